/*
 * Tests core platform pieces: TStream's seek-based members and their errors, TMemoryStream,
 * TFileStream open errors, TThread termination, OnTerminate and kept exceptions, an auto-reset
 * TEvent, the executable directory, big-endian byte helpers and Format with long output. The two
 * small TStream subclasses probe the base class. One overrides no Seek, the other only the 32-bit
 * form, so the tests show Position, Size and SetPosition being built on whichever Seek exists.
 */
#include "platform/core/ByteOrder.hpp"
#include "platform/core/Exception.hpp"
#include "platform/core/Stream.hpp"
#include "platform/core/System.hpp"
#include "platform/core/Thread.hpp"

#include <array>
#include <gtest/gtest.h>

namespace {

// Overrides neither seek form.
class TNoSeekStream : public TStream {
public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t) override { return 0; }
};

// Overrides only the 32-bit seek form.
class TSeek32Stream : public TStream {
public:
    using TStream::Seek;
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t) override { return 0; }
    // Origin 0, 1 and any other value act as beginning, current and end, with the end fixed at 100
    // bytes.
    int32_t Seek(int32_t offset, uint16_t origin) override
    {
        if (origin == 0)
            pos = offset;
        else if (origin == 1)
            pos += offset;
        else
            pos = 100 + offset;
        return pos;
    }
    int32_t pos = 0;
};

TEST(StreamContract, SeekWithoutOverrideNamesTheClass)
{
    TNoSeekStream s;
    try {
        s.Seek(int64_t{0}, TSeekOrigin::soCurrent);
        FAIL() << "no exception";
    } catch (const EStreamError& e) {
        // The message carries the dynamic class name, TNoSeekStream, not TStream.
        EXPECT_STREQ("TNoSeekStream.Seek not implemented", e.what());
    }
    EXPECT_THROW(s.Seek(int32_t{0}, uint16_t{1}), EStreamError);
    EXPECT_THROW(s.Position(), EStreamError);
    EXPECT_THROW(s.Size(), EStreamError);
    // After a failure the stream still reports the same error, not a stale state.
    EXPECT_THROW(s.Position(), EStreamError);
}

TEST(StreamContract, DefaultsBuildOnThe32BitSeek)
{
    TSeek32Stream s;
    s.pos = 7;
    // 100 comes from the override's end branch with offset 0: 100 + 0.
    EXPECT_EQ(100, s.Size());
    EXPECT_EQ(7, s.Position());  // size restored the position
    s.SetPosition(42);
    EXPECT_EQ(42, s.pos);
    // 1 << 40 does not fit the 32-bit offset the override takes, so the 64-bit form must throw
    // ERangeError instead of passing on a cut-down offset.
    EXPECT_THROW(s.Seek(int64_t{1} << 40, TSeekOrigin::soBeginning), ERangeError);
    EXPECT_THROW(s.SetSize(int64_t{1} << 40), ERangeError);
}

TEST(StreamContract, MemoryStreamReadsWritesAndSeeks)
{
    TMemoryStream m;
    EXPECT_EQ(5, m.Write("hello", 5));
    EXPECT_EQ(5, m.Size());
    m.SetPosition(1);
    char buf[8] = {};
    // Position 1 leaves 4 of the 5 bytes, so asking for 8 returns 4; buf's zero fill ends the
    // string.
    EXPECT_EQ(4, m.Read(buf, 8));
    EXPECT_STREQ("ello", buf);
    // At the end, a read returns 0 instead of failing.
    EXPECT_EQ(0, m.Read(buf, 8));
}

TEST(FileStream, MissingFileNamesThePath)
{
    try {
        TFileStream f("/nonexistent/dir/file", TFileStream::Mode::OpenRead);
        FAIL();
    } catch (const EFileError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("/nonexistent/dir/file"));
    }
}

class TCountingThread : public TThread {
public:
    // Terminating here stops Execute while the derived members it reads still exist.
    ~TCountingThread() override { TerminateAndWait(); }
    int loops = 0;
    bool throwIt = false;

protected:
    void Execute() override
    {
        if (throwIt)
            throw Exception("boom");
        // Each wait may last an hour, so the timing check in the test below only passes if
        // termination ends this wait at once.
        while (!WaitTerminated(std::chrono::hours(1)))
            ++loops;
    }
};

TEST(Thread, TerminateWakesAWaitAndRunsOnTerminate)
{
    TCountingThread t;
    std::atomic<TThread*> sender{nullptr};
    t.OnTerminate = [&](TThread* s) { sender = s; };
    t.Start();
    const uint32_t start = GetTickCount();
    t.TerminateAndWait();
    // Under a second shows that the hour-long wait in Execute was woken, not timed out.
    EXPECT_LT(GetTickCount() - start, 1000u);
    EXPECT_EQ(&t, sender.load());
    EXPECT_TRUE(t.Finished());
}

TEST(Thread, AnEscapingExceptionIsKeptNotFatal)
{
    TCountingThread t;
    t.throwIt = true;
    bool ended = false;
    t.OnTerminate = [&](TThread*) { ended = true; };
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(ended);
    // The exception thrown in Execute is kept as an exception_ptr, and rethrowing it shows that
    // its type survives.
    ASSERT_TRUE(t.FatalException);
    EXPECT_THROW(std::rethrow_exception(t.FatalException), Exception);
}

TEST(Event, AutoResetReleasesOneWait)
{
    TEvent e(false, false);
    EXPECT_FALSE(e.WaitFor(std::chrono::milliseconds(1)));
    e.SetEvent();
    EXPECT_TRUE(e.WaitFor(std::chrono::milliseconds(1)));
    // The first successful wait consumed the signal, so this one times out.
    EXPECT_FALSE(e.WaitFor(std::chrono::milliseconds(1)));
}

TEST(System, ExecutableDirectoryEndsInSlash)
{
    const std::string dir = ExeDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ('/', dir.back());
    // rfind(dir, 0) == 0 checks that the module file name starts with the directory.
    EXPECT_EQ(0u, GetModuleFileNameStr().rfind(dir, 0));
}

struct ByteOrderCase {
    uint32_t value;
    std::array<uint8_t, 4> bytes;  // most significant first
};

TEST(ByteOrder, BigEndianIntegersInBuffers)
{
    // High bits set in every byte catch sign extension of a byte.
    const ByteOrderCase cases[] = {
        {0x00000000u, {0x00, 0x00, 0x00, 0x00}},
        {0x12345678u, {0x12, 0x34, 0x56, 0x78}},
        {0x80FF7F01u, {0x80, 0xFF, 0x7F, 0x01}},
        {0xFFFFFFFEu, {0xFF, 0xFF, 0xFF, 0xFE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Written into a buffer with guard bytes on both sides.
        std::array<uint8_t, 6> buffer;
        buffer.fill(0xA5);
        PutUInt32BigEndian(buffer.data() + 1, c.value);
        // For 0x12345678 the buffer must read A5 12 34 56 78 A5.
        EXPECT_EQ((std::array<uint8_t, 6>{0xA5, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3], 0xA5}), buffer);
        EXPECT_EQ(c.value, GetUInt32BigEndian(c.bytes.data()));

        const auto low = static_cast<uint16_t>(c.value);
        buffer.fill(0xA5);
        // The 16-bit value is the low half, so it matches the last two of the four bytes: 0x5678
        // is written as 56 78.
        PutUInt16BigEndian(buffer.data() + 1, low);
        EXPECT_EQ((std::array<uint8_t, 6>{0xA5, c.bytes[2], c.bytes[3], 0xA5, 0xA5, 0xA5}), buffer);
        EXPECT_EQ(low, GetUInt16BigEndian(c.bytes.data() + 2));

        // Bytes put together least significant first and then swapped must equal the big-endian
        // read of the same bytes.
        EXPECT_EQ(GetUInt32BigEndian(c.bytes.data()),
                  SwapBytes32((uint32_t{c.bytes[3]} << 24) | (uint32_t{c.bytes[2]} << 16) |
                              (uint32_t{c.bytes[1]} << 8) | c.bytes[0]));
    }
    EXPECT_EQ(0x78563412u, SwapBytes32(0x12345678u));

    std::array<uint8_t, 10> bytes;
    bytes.fill(0xA5);
    PutInt64BigEndian(bytes.data() + 1, 0x0102030405060708ull);
    EXPECT_EQ((std::array<uint8_t, 10>{0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 0xA5}), bytes);
    PutInt64BigEndian(bytes.data() + 1, 0xFEDCBA9876543210ull);
    EXPECT_EQ((std::array<uint8_t, 10>{0xA5, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xA5}), bytes);
}

TEST(Format, FormatsLongTexts)
{
    const std::string big(5000, 'x');
    // A 5000-character argument must come back whole, with the suffix after it.
    EXPECT_EQ(big + "!", Format("%s!", big.c_str()));
}

}  // namespace
