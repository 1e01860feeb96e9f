// The WAVE reader: the chunk walk on well-formed and damaged headers, reads
// that keep to the data chunk, and positions on both kinds of source.

#include "tests/service/audio/SourceFakes.hpp"
#include "service/audio/WaveReaderStream.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian, the byte order RIFF fields use.
void Put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The declared size defaults to the payload length, and any other value writes a header that
// disagrees with the bytes that follow. An odd payload gets a pad byte the size does not count: 13
// payload bytes take 8 + 13 + 1 = 22.
void Chunk(Bytes& b, const char* id, const Bytes& payload, uint32_t declared = UINT32_MAX)
{
    b.insert(b.end(), id, id + 4);
    Put32(b, declared == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : declared);
    b.insert(b.end(), payload.begin(), payload.end());
    if (payload.size() % 2 == 1)
        b.push_back(0);
}

// A fmt payload: 16 bytes of PCM record, or 18 + extra with cbSize.
Bytes Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes* extra = nullptr)
{
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // Two channels of 16 bits give a block align of 4 and a byte rate of 44100 × 4 = 176400.
    f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.cbSize = extra ? static_cast<uint16_t>(extra->size()) : 0;
    const auto* p = reinterpret_cast<const uint8_t*>(&f);
    // Takes the struct's first 16 bytes for a bare PCM record, or 18 including cbSize when extra
    // follows. With 5 extra bytes the payload is 23 bytes, which is odd.
    Bytes b(p, p + (extra ? 18 : 16));
    if (extra)
        b.insert(b.end(), extra->begin(), extra->end());
    return b;
}

Bytes Riff(const Bytes& chunks, uint32_t riffSize = UINT32_MAX)
{
    Bytes b{'R', 'I', 'F', 'F'};
    // The default size counts WAVE plus the chunks. A given size, such as 0, is written as is.
    Put32(b, riffSize == UINT32_MAX ? static_cast<uint32_t>(chunks.size() + 4) : riffSize);
    b.insert(b.end(), {'W', 'A', 'V', 'E'});
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

Bytes Audio(size_t n)
{
    Bytes b(n);
    // The values run (i × 7 + 3) mod 256, so a shifted start or a lost byte changes the compared
    // content.
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Every way the source can hand bytes over: at once and in small odd pieces.
const std::vector<std::vector<int32_t>> kPieces = {{}, {1, 3, 2, 7}};

std::string OpenError(const Bytes& file)
{
    try {
        // Pieces of 5, 1, 3 split the 4-byte header fields across reads. The function returns an
        // empty string when opening succeeds, otherwise the exception text.
        fakes::TForwardOnlySource src(file, {5, 1, 3});
        TWaveReaderStream reader(&src, false, false);
        return "";
    } catch (const Exception& e) {
        return e.what();
    }
}

}  // namespace

TEST(WaveReader, OpensTheDataChunkPastOtherChunksAndKeepsToIt)
{
    const Bytes audio = Audio(1001);  // odd: a pad byte follows
    Bytes chunks;
    Chunk(chunks, "fmt ", Fmt(1, 2, 44100, 16));
    Chunk(chunks, "LIST", Bytes(13, 'x'));  // odd size, pad byte included in the skip
    Chunk(chunks, "data", audio);
    Chunk(chunks, "id3 ", Bytes(40, 'T'));  // trailing: never delivered
    for (const auto& pieces : kPieces) {
        fakes::TForwardOnlySource src(Riff(chunks), pieces);
        TWaveReaderStream reader(&src, false, false);
        EXPECT_EQ(1, reader.FormatTag());
        EXPECT_EQ(16u, reader.FormatSize());
        EXPECT_EQ(18u, reader.FormatLength());  // a 16-byte record reads cbSize 0
        EXPECT_EQ(44100u, reader.Format()->nSamplesPerSec);
        EXPECT_EQ(1001, reader.Size());
        // The reader stops at the data end, so the source has given 12 (RIFF header) + 24 (fmt) +
        // 22 (LIST with pad) + 8 + 1001 bytes. The pad after the data and the id3 chunk stay
        // unread.
        EXPECT_EQ(audio, fakes::ReadAll(reader, 256));
        // A zero-count read past the end returns 0 even with a null buffer.
        EXPECT_EQ(0, reader.Read(nullptr, 0));
        // Nothing after the data chunk was read from the source.
        EXPECT_EQ(12u + 24 + 8 + 14 + 8 + 1001, src.Consumed());
    }
}

TEST(WaveReader, FormatChunksOfOddOrOversizedLengthAreSkippedToTheirEnd)
{
    const Bytes audio = Audio(64);
    const Bytes extra(5, 0xAB);
    struct Case {
        const char* Name;
        Bytes Fmt;
        // What FormatSize should report: 18 + 5 = 23 for the odd record, without its pad, or the
        // cap for the long one.
        uint32_t Kept;
    } cases[] = {
        {"odd size with its pad byte", Fmt(2, 1, 8000, 4, &extra), 23},
        {"larger than what is kept", [] {
             // 5000 bytes of fmt, beyond what is kept, so the reader must skip the rest of the
             // chunk to find data.
             Bytes f = Fmt(1, 1, 8000, 16);
             f.resize(5000, 0x55);
             return f;
         }(), TWaveReaderStream::MaxFormatSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes chunks;
        Chunk(chunks, "fmt ", c.Fmt);
        Chunk(chunks, "data", audio);
        for (const auto& pieces : kPieces) {
            fakes::TForwardOnlySource src(Riff(chunks), pieces);
            TWaveReaderStream reader(&src, false, false);
            EXPECT_EQ(c.Kept, reader.FormatSize());
            // The tag is the payload's first byte, read little-endian; both tags here are below
            // 256.
            EXPECT_EQ(c.Fmt[0], reader.FormatTag());
            EXPECT_EQ(audio, fakes::ReadAll(reader, 100));
        }
    }
}

TEST(WaveReader, DamagedHeadersRaiseTheirTextOrEndCleanly)
{
    Bytes good;
    Chunk(good, "fmt ", Fmt(1, 2, 44100, 16));
    Chunk(good, "data", Audio(400));
    const Bytes goodFile = Riff(good);

    Bytes shortFmt = Riff({});
    Chunk(shortFmt, "fmt ", Fmt(1, 2, 44100, 16), 40);  // declares 40, the stream ends after 16

    Bytes bigExtra;  // cbSize says more than the chunk holds
    Chunk(bigExtra, "fmt ", [] {
        Bytes f = Fmt(2, 1, 8000, 4);
        f.insert(f.end(), {0xFF, 0x7F});  // cbSize 32767
        return f;
    }());
    Chunk(bigExtra, "data", Audio(10));

    Bytes hugeChunk;  // a chunk size that runs far past the RIFF size
    Chunk(hugeChunk, "fmt ", Fmt(1, 1, 8000, 16));
    Chunk(hugeChunk, "JUNK", Bytes(4), 0xFFFFFFF0u);
    Chunk(hugeChunk, "data", Audio(10));

    Bytes noData;  // RIFF size 0: the search gives up after 64 KiB of other chunks
    Chunk(noData, "fmt ", Fmt(1, 1, 8000, 16));
    // Twenty chunks of 8 + 4000 bytes put the data chunk 80160 bytes past fmt, beyond 64 KiB.
    for (int i = 0; i < 20; ++i)
        Chunk(noData, "JUNK", Bytes(4000, 0));
    Chunk(noData, "data", Audio(10));

    Bytes notWave = goodFile;
    // Byte 8 starts the WAVE tag and byte 3 ends the RIFF tag.
    notWave[8] = 'A';
    Bytes notRiff = goodFile;
    notRiff[3] = 'X';

    // The RIFF header is bytes 0–11, the fmt chunk 12–35 and the data header starts at 36. The
    // cuts at 10, 15 and 36 therefore fall in each of these.
    struct Case {
        const char* Name;
        Bytes File;
        std::string Error;
    } cases[] = {
        {"empty", {}, "Invalid wave format in stream!"},
        {"cut in the RIFF header", Bytes(goodFile.begin(), goodFile.begin() + 10), "Invalid wave format in stream!"},
        {"cut in the fmt chunk header", Bytes(goodFile.begin(), goodFile.begin() + 15),
         "Invalid wave format in stream!"},
        {"cut before the data chunk", Bytes(goodFile.begin(), goodFile.begin() + 36),
         "Invalid wave format in stream!"},
        {"not RIFF", notRiff, "Invalid wave format in stream!"},
        {"not WAVE", notWave, "Invalid wave format in stream!"},
        {"fmt shorter than declared", shortFmt, "Unable to read from wave stream"},
        {"extra bytes past the fmt chunk", Riff(bigExtra), "Incomplete wave format information in stream!"},
        {"chunk size past the RIFF size", Riff(hugeChunk), "Invalid wave format in stream!"},
        {"RIFF size 0 without data in reach", Riff(noData, 0), "Invalid wave format in stream!"},
    };
    // Each damaged header must fail in the constructor with exactly its text; an empty string
    // means it opened.
    for (const auto& c : cases)
        EXPECT_EQ(c.Error, OpenError(c.File)) << c.Name;
}

TEST(WaveReader, UnsizedRiffAndOversizedDataEndWithTheSource)
{
    // A stream written on the fly: RIFF size 0 and a data size it never
    // reaches. The reader opens it and ends where the source ends.
    Bytes chunks;
    Chunk(chunks, "fmt ", Fmt(1, 2, 44100, 16));
    chunks.insert(chunks.end(), {'d', 'a', 't', 'a'});
    // A data size of 0xFFFFFFFF, far beyond the 3000 bytes that follow.
    Put32(chunks, 0xFFFFFFFFu);
    const Bytes audio = Audio(3000);
    chunks.insert(chunks.end(), audio.begin(), audio.end());
    // The RIFF size is 0 and pieces are at most 700, so reads come back short and the end shows
    // only when the source returns 0.
    fakes::TForwardOnlySource src(Riff(chunks, 0), {700});
    TWaveReaderStream reader(&src, false, false);
    EXPECT_EQ(audio, fakes::ReadAll(reader, 512));
}

TEST(WaveReader, SeeksMoveASeekableSourceAndReportOnAForwardOnlyOne)
{
    Bytes chunks;
    Chunk(chunks, "fmt ", Fmt(1, 1, 8000, 16));
    const Bytes audio = Audio(1000);
    Chunk(chunks, "data", audio);
    const Bytes file = Riff(chunks);

    // TMemoryStream can seek, so the reader opened with true moves it. Positions count from the
    // data start: 12 + 24 + 8 = 44.
    TMemoryStream memory(file);
    TWaveReaderStream seekable(&memory, true, false);
    const int64_t start = seekable.DataStart();
    EXPECT_EQ(44, start);
    EXPECT_EQ(600, seekable.Seek(int64_t{600}, TSeekOrigin::soBeginning));
    uint8_t b[8];
    ASSERT_EQ(8, seekable.Read(b, 8));
    EXPECT_EQ(0, std::memcmp(b, audio.data() + 600, 8));
    EXPECT_EQ(900, seekable.Seek(int64_t{100}, TSeekOrigin::soEnd));  // counts back from the end
    EXPECT_EQ(Bytes(audio.begin() + 900, audio.end()), fakes::ReadAll(seekable, 64));

    fakes::TForwardOnlySource forward(file, {});
    TWaveReaderStream reader(&forward, false, false);
    ASSERT_EQ(8, reader.Read(b, 8));
    // On a forward-only source every seek, whatever its origin, reports the 8 bytes read so far
    // and moves nothing.
    for (auto origin : {TSeekOrigin::soBeginning, TSeekOrigin::soCurrent, TSeekOrigin::soEnd})
        EXPECT_EQ(8, reader.Seek(int64_t{500}, origin));
    ASSERT_EQ(8, reader.Read(b, 8));
    // The next read carries on at audio byte 8, so none of the seeks skipped data.
    EXPECT_EQ(0, std::memcmp(b, audio.data() + 8, 8));
}
