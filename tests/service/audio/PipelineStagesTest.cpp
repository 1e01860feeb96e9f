// The byte swap and statistics stages.

#include "service/audio/EndianSwap16Stream.hpp"
#include "service/audio/StreamReaderStats.hpp"
#include "tests/service/audio/SourceFakes.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes count 0, 1, ... and wrap at 256, so neighbouring bytes always differ and every swap shows.
Bytes Counting(size_t n)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{0});
    return b;
}

// Swapped pairs counted from the first byte of the stream; an odd final byte as it was.
Bytes Swapped(const Bytes& in)
{
    Bytes out = in;
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        std::swap(out[i], out[i + 1]);
    return out;
}

TEST(EndianSwap16Stream, PairsBytesFromTheStartOfTheStreamWhateverTheFills)
{
    struct Case {
        const char* name;
        size_t size;
        std::vector<int32_t> sourceChunks;
        int32_t readChunk;
    };
    // The chunk lists make the source return odd counts, so a stage that paired bytes within each
    // fill would swap the wrong bytes.
    const Case cases[] = {
        {"whole fills, odd final byte", 70001, {}, 32768},
        {"a stalled network read of odd length mid-stream", 70000, {32768, 1001, 32768, 3}, 5000},
        {"odd counts throughout", 20001, {1, 3, 7, 333}, 7},
        {"single bytes", 101, {1}, 2},
    };
    for (const auto& c : cases) {
        const Bytes data = Counting(c.size);
        TEndianSwap16Stream s(new fakes::TForwardOnlySource(data, c.sourceChunks), true);
        EXPECT_EQ(Swapped(data), fakes::ReadAll(s, c.readChunk)) << c.name;
        uint8_t b;
        // Past the end, further reads keep returning 0.
        EXPECT_EQ(0, s.Read(&b, 1)) << c.name;
    }
}

TEST(EndianSwap16Stream, AskingThePositionDropsTheBufferedBytes)
{
    const Bytes data = Counting(100000);
    TEndianSwap16Stream s(new TMemoryStream(data), true);
    Bytes head(10);
    ASSERT_EQ(10, s.Read(head.data(), 10));
    // Position answers with the source position after the stage's read-ahead, which the test takes
    // as 32768. The bytes still held after the first ten are dropped, so the next read starts at
    // source byte 32768.
    EXPECT_EQ(TEndianSwap16Stream::BufferSize, s.Position());
    Bytes next(4);
    ASSERT_EQ(4, s.Read(next.data(), 4));
    const Bytes want = Swapped(Bytes(data.begin() + 32768, data.begin() + 32772));
    EXPECT_EQ(want, next);
    // The stage is read-only: Write returns 0.
    EXPECT_EQ(0, s.Write(next.data(), 4));
}

TEST(StreamReaderStats, CountsAndSetsEndOnlyOnAnEmptyRead)
{
    TStreamReaderStats s(new fakes::TForwardOnlySource(Counting(10), {3}), true);
    Bytes buf(8);
    // Reads return 3, 3, 3 and 1 byte from the 10 bytes.
    EXPECT_EQ(3, s.Read(buf.data(), 8));
    EXPECT_FALSE(s.EndOfStream());
    EXPECT_EQ(3, s.Read(buf.data(), 8));
    EXPECT_EQ(3, s.Read(buf.data(), 8));
    EXPECT_EQ(1, s.Read(buf.data(), 8));
    // A short read does not set EndOfStream; only the empty read after it does.
    EXPECT_FALSE(s.EndOfStream());
    EXPECT_EQ(0, s.Read(buf.data(), 8));
    EXPECT_TRUE(s.EndOfStream());
    EXPECT_EQ(10, s.BytesRead());

    // Without a source, reads return 0, the stream counts as ended, and Seek gives 0.
    TStreamReaderStats none(nullptr, false);
    EXPECT_EQ(0, none.Read(buf.data(), 8));
    EXPECT_TRUE(none.EndOfStream());
    EXPECT_EQ(0, none.Seek(int64_t{5}, TSeekOrigin::soBeginning));
}

}  // namespace
