// The volume and fade stage and its fade schedule.

#include "service/audio/PcmVolumeSeekStream.hpp"
#include "tests/service/audio/SourceFakes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 16-bit PCM format. cbSize is set to 22 so that BlockOfATenthOfASecond can see the stage
// report its own format with cbSize 0.
WAVEFORMATEX Pcm16(uint32_t rate, uint16_t channels)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = static_cast<uint16_t>(2 * channels);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = 16;
    f.cbSize = 22;
    return f;
}

// 44.1 kHz stereo is 176400 bytes a second, so a tenth of a second is 17640 bytes, the block size
// the fade tests read in.
const WAVEFORMATEX kCd = Pcm16(44100, 2);

// Encodes samples little-endian, low byte first. The cast to uint16_t keeps a negative sample's
// two's-complement bits.
Bytes Samples(const std::vector<int16_t>& s)
{
    Bytes b(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
        b[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) & 0xFF);
        b[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) >> 8);
    }
    return b;
}

int16_t SampleAt(const Bytes& b, size_t i)
{
    // Rebuilds sample i from its two little-endian bytes, the reverse of Samples.
    return static_cast<int16_t>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
}

// Gives the expected output of one sample at a level from the same table BuildGainTable fills. The
// table is indexed by the sample plus 32768, so -32768 is entry 0 and 32767 is entry 65535.
int16_t Scaled(double db, int16_t s)
{
    TGainTable t;
    BuildGainTable(db, t);
    return t[static_cast<size_t>(s + 32768)];
}

// The block is about a tenth of a second of the format and the buffer is eight blocks. That gives
// 17640 and 141120 for CD audio, and 4408 (not 4410) and 35264 for 22050 Hz mono. A format too
// slow for one block gives 0 for both, and reads then return nothing.
TEST(PcmVolumeSeekStream, BlockOfATenthOfASecond)
{
    struct Case {
        WAVEFORMATEX format;
        int32_t block;
        int32_t buffer;
    };
    WAVEFORMATEX slow = Pcm16(8000, 1);
    // At 79 bytes a second, a tenth of a second is under 8 bytes.
    slow.nAvgBytesPerSec = 79;
    const Case cases[] = {{kCd, 17640, 141120}, {Pcm16(22050, 1), 4408, 35264}, {slow, 0, 0}};
    for (const auto& c : cases) {
        TPcmVolumeSeekStream s(new TMemoryStream(Bytes(1000, 1)), true, true, c.format);
        EXPECT_EQ(c.block, s.BlockSize());
        EXPECT_EQ(c.buffer, s.BufferSize());
        // The unary plus promotes the 16-bit field so that EXPECT_EQ compares two ints.
        EXPECT_EQ(0, +s.Format().cbSize);
        if (c.block == 0) {
            uint8_t b[16];
            EXPECT_EQ(0, s.Read(b, 16));
        }
    }
}

TEST(PcmVolumeSeekStream, SteadyLevels)
{
    const std::vector<int16_t> in = {0, 1, -1, 16384, 20000, -20000, 32767, -32768};
    struct Case {
        double db;
        std::vector<int16_t> out;
        double currentDb;
    };
    // The level is clamped to -64..63.5 dB: -80 reads back as -64 and 100 as 63.5. At 6 dB, 16384
    // becomes 32688 (about twice) and 20000 clips to 32767. At -24 dB, 16384 becomes 1034 (about a
    // sixteenth), and -32768 gives -2068 against 2067 for 32767.
    const Case cases[] = {
        {0.0, in, 0.0},
        {-64.0, std::vector<int16_t>(in.size(), 0), -64.0},
        {-80.0, std::vector<int16_t>(in.size(), 0), -64.0},
        {6.0, {0, 1, -1, 32688, 32767, -32768, 32767, -32768}, 6.0},
        {-24.0, {0, 0, 0, 1034, 1262, -1262, 2067, -2068}, -24.0},
        {100.0, {0, 1496, -1496, 32767, 32767, -32768, 32767, -32768}, 63.5},
    };
    for (const auto& c : cases) {
        TPcmVolumeSeekStream s(new TMemoryStream(Samples(in)), true, false, kCd);
        s.SetVolumeDb(c.db);
        EXPECT_EQ(c.currentDb, s.CurrentDb());
        const Bytes out = fakes::ReadAll(s, 5);
        ASSERT_EQ(in.size() * 2, out.size());
        for (size_t i = 0; i < in.size(); ++i)
            EXPECT_EQ(c.out[i], SampleAt(out, i)) << c.db << " dB, sample " << in[i];
    }

    // At 0 dB any bytes pass unchanged, an odd count and other sample sizes too.
    Bytes odd(1001);
    // The bytes follow i*7 modulo 256, so any change to a byte or to their order shows.
    for (size_t i = 0; i < odd.size(); ++i)
        odd[i] = static_cast<uint8_t>(i * 7);
    // An 8-bit format still passes untouched at the default 0 dB.
    WAVEFORMATEX eightBit = Pcm16(44100, 1);
    eightBit.wBitsPerSample = 8;
    TPcmVolumeSeekStream s(new TMemoryStream(odd), true, false, eightBit);
    EXPECT_EQ(odd, fakes::ReadAll(s, 333));
}

// Fade-in with the default settings: 3 s from -24 dB to 0 dB at 44.1 kHz stereo.
TEST(PcmVolumeSeekStream, FadeInMovesOneStepPerBlock)
{
    // There are 40 blocks of a constant 20000. A 3000 ms fade spans 30 blocks, so the 24 dB climb
    // is 0.8 dB a block.
    const int32_t block = 17640;
    const Bytes in = Samples(std::vector<int16_t>(block / 2 * 40, 20000));
    TPcmVolumeSeekStream s(new TMemoryStream(in), true, false, kCd);
    s.SetVolumeDb(-24.0);
    s.AddFade(0, 3000, 0.0);
    Bytes out(block);
    for (int k = 1; k <= 40; ++k) {
        ASSERT_EQ(block, s.Read(out.data(), block));
        // The level steps before each block is scaled. After block k it is -24+0.8k, and block 30
        // reaches 0 dB, where Fading turns false and the level holds.
        const double want = k >= 30 ? 0.0 : -24.0 + 0.8 * k;
        EXPECT_NEAR(want, s.CurrentDb(), 1e-9) << "block " << k;
        EXPECT_EQ(k < 30, s.Fading()) << "block " << k;
        EXPECT_EQ(Scaled(want, 20000), SampleAt(out, 0)) << "block " << k;
        // block/2 - 1 is the block's last sample. Its match with the first shows that one level
        // covers the whole block.
        EXPECT_EQ(SampleAt(out, 0), SampleAt(out, block / 2 - 1)) << "block " << k;
    }
}

TEST(PcmVolumeSeekStream, FadeScheduleRules)
{
    const int32_t block = 17640;
    const Bytes in = Samples(std::vector<int16_t>(block / 2 * 12, 20000));
    Bytes out(block);
    {
        // A fade without duration spans no byte.
        TPcmVolumeSeekStream s(new TMemoryStream(in), true, false, kCd);
        s.SetVolumeDb(-10.0);
        // A zero-length fade leaves the level set just before at -10 dB.
        s.AddFade(0, 0, 0.0);
        s.Read(out.data(), block);
        EXPECT_EQ(-10.0, s.CurrentDb());
    }
    {
        // Setting the volume stops a fade at the new level.
        TPcmVolumeSeekStream s(new TMemoryStream(in), true, false, kCd);
        s.SetVolumeDb(-24.0);
        s.AddFade(0, 3000, 0.0);
        s.Read(out.data(), block);
        // This is set one block into a fade. The next block is scaled at -12 dB, not at a fade
        // step.
        s.SetVolumeDb(-12.0);
        s.Read(out.data(), block);
        EXPECT_EQ(-12.0, s.CurrentDb());
        EXPECT_FALSE(s.Fading());
        EXPECT_EQ(Scaled(-12.0, 20000), SampleAt(out, 0));
    }
    {
        // A fade later than the end of the stream never fires.
        TPcmVolumeSeekStream s(new TMemoryStream(in), true, false, kCd);
        // The fade would start at 5000 ms, but the 12 blocks end at 1.2 s.
        s.AddFade(5000, 1000, -30.0);
        fakes::ReadAll(s, block);
        EXPECT_EQ(0.0, s.CurrentDb());
    }
    {
        // A fade starts at the first block that begins inside its span.
        TPcmVolumeSeekStream s(new TMemoryStream(in), true, false, kCd);
        s.AddFade(250, 500, -10.0);  // bytes 44100 .. 132300: blocks 4 to 8 begin inside
        for (int k = 1; k <= 3; ++k)
            s.Read(out.data(), block);
        EXPECT_EQ(0.0, s.CurrentDb());
        s.Read(out.data(), block);
        // A 500 ms fade spans five blocks, so 10 dB comes in 2 dB steps. Block 4, beginning at
        // byte 52920, is the first inside 44100..132300.
        EXPECT_NEAR(-2.0, s.CurrentDb(), 1e-9);
    }
}

// Odd source counts are topped up: blocks stay whole, only the last is short,
// so a fade takes exactly one step per whole block.
TEST(PcmVolumeSeekStream, OddSourceReadsStillFillWholeBlocks)
{
    const int32_t block = 17640;
    // Three whole blocks plus 100 samples leave a last block of 200 bytes.
    const Bytes in = Samples(std::vector<int16_t>(block / 2 * 3 + 100, 1000));
    TPcmVolumeSeekStream s(new fakes::TForwardOnlySource(in, {1, 333, 4097, 7}), true, false, kCd);
    s.SetVolumeDb(-40.0);
    s.StartFade(10000, 0.0);  // 100 blocks: 0.4 dB per block
    Bytes out(block);
    std::vector<int32_t> sizes;
    for (int32_t n; (n = s.Read(out.data(), block)) > 0;)
        sizes.push_back(n);
    EXPECT_EQ((std::vector<int32_t>{block, block, block, 200}), sizes);
    // Four reads, the short last one included, each take one 0.4 dB step: -40 + 1.6.
    EXPECT_NEAR(-40.0 + 4 * 0.4, s.CurrentDb(), 1e-9);
}

TEST(PcmVolumeSeekStream, SeekRulesOnSeekableAndForwardOnlySources)
{
    // One second of CD audio, which is why DurationMs below is 1000.
    const int64_t size = 176400;
    Bytes data(static_cast<size_t>(size));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 251);
    struct Case {
        int64_t offset;
        TSeekOrigin origin;
        int64_t seekable;     // -1: the position before; -2: that plus the offset
        int64_t forwardOnly;  // -1: the position before
    };
    // The seekable stage clamps into 0..size, and an soEnd offset counts back from the end: 1000
    // gives size-1000. In the table, the forward-only stage moves only for the first and third
    // rows and otherwise returns its position unchanged.
    const Case cases[] = {
        {0, TSeekOrigin::soBeginning, 0, 0},
        {0, TSeekOrigin::soCurrent, -1, -1},
        {0, TSeekOrigin::soEnd, size, size},
        {1000, TSeekOrigin::soBeginning, 1000, -1},
        {-7, TSeekOrigin::soBeginning, 0, -1},
        {size + 1, TSeekOrigin::soBeginning, size, -1},
        {1000, TSeekOrigin::soEnd, size - 1000, -1},
        {-100, TSeekOrigin::soCurrent, -2, -1},
    };
    TPcmVolumeSeekStream seekable(new TMemoryStream(data), true, true, kCd);
    TPcmVolumeSeekStream forward(new fakes::TForwardOnlySource(data, {999}, size), true, false, kCd);
    EXPECT_EQ(size, seekable.Size());
    EXPECT_EQ(size, forward.Size());
    Bytes buf(17640);
    for (const auto& c : cases) {
        const int64_t before = seekable.Position();
        const int64_t fwdBefore = forward.Position();
        const int64_t got = seekable.Seek(c.offset, c.origin);
        // Decodes the table's markers -1 and -2 into the expected position.
        EXPECT_EQ(c.seekable == -1 ? before : c.seekable == -2 ? before + c.offset : c.seekable, got) << c.offset;
        EXPECT_EQ(c.forwardOnly == -1 ? fwdBefore : c.forwardOnly, forward.Seek(c.offset, c.origin)) << c.offset;
        // Reading goes on from the new position.
        const int32_t n = seekable.Read(buf.data(), 100);
        // After the soEnd 0 and size+1 seeks the position is size, and no bytes remain to compare.
        if (got < size) {
            ASSERT_EQ(100, n);
            EXPECT_EQ(data[static_cast<size_t>(got)], buf[0]) << c.offset;
        }
        // This only advances the forward-only stage; its result is not checked.
        forward.Read(buf.data(), 100);
    }
    EXPECT_EQ(1000u, TPcmVolumeSeekStream(new TMemoryStream(data), true, true, kCd).DurationMs());
}

TEST(PcmVolumeStreamFader, LevelBetweenScheduledFades)
{
    // 176400 bytes make one second, so each millisecond of a fade is 176.4 bytes.
    TPcmVolumeStreamFader f(176400);
    EXPECT_EQ(0.0, f.LevelAt(0).LevelDb);
    f.AddFade(0, 1000, -10.0);  // ends at 176400
    f.AddFade(1000, 1000, -30.0);  // ends at 352800
    f.AddFade(3000, 1000, 0.0);  // ends at 705600
    struct Case {
        int64_t pos;
        double level;
        double next;
        uint32_t ms;
    };
    // Between entries the level moves linearly from the end of one entry to the end of the next.
    // 264600 lies halfway from 176400 to 352800, giving -20, and 529200 lies halfway from 352800
    // to 705600, giving -15. MsToNext counts to the end of the entry being approached: 352800 to
    // 705600 is 2000 ms.
    const Case cases[] = {
        {0, -10.0, -10.0, 0},
        {176400, -10.0, -30.0, 1000},
        {264600, -20.0, -30.0, 500},
        {352800, -30.0, 0.0, 2000},
        {529200, -15.0, 0.0, 1000},
        {705600, 0.0, 0.0, 0},
    };
    for (const auto& c : cases) {
        const TFadeLevel l = f.LevelAt(c.pos);
        EXPECT_DOUBLE_EQ(c.level, l.LevelDb) << c.pos;
        EXPECT_DOUBLE_EQ(c.next, l.NextLevelDb) << c.pos;
        EXPECT_EQ(c.ms, l.MsToNext) << c.pos;
    }
    // Each entry fires once, in its span only.
    TPcmVolumeStreamFader g(176400);
    g.AddFade(0, 1000, -10.0);
    g.AddFade(2000, 1000, -20.0);
    // An entry is returned once, at a position inside its span. The second call at 100 finds it
    // already used, and 200000 lies between the two spans.
    ASSERT_NE(nullptr, g.NextFadeAt(0));
    EXPECT_EQ(nullptr, g.NextFadeAt(100));
    EXPECT_EQ(nullptr, g.NextFadeAt(200000));
    const TFadeEntry* e = g.NextFadeAt(352800);
    ASSERT_NE(nullptr, e);
    // Ids count from 1 in the order of AddFade, so the second entry is 2.
    EXPECT_EQ(2u, e->Id);
    for (int i = 0; i < 200; ++i)
        g.AddFade(9000, 10, 0.0);
    EXPECT_EQ(TPcmVolumeStreamFader::MaxEntries, g.Count());
}

// The channel code sets the volume from its own thread while the reader reads:
// every block is scaled through one whole table, never a half-built one. A
// table rebuilt in place would show as mixed blocks here now and then, and as
// a data race under ThreadSanitizer every time.
TEST(PcmVolumeSeekStream, VolumeChangesFromAnotherThreadScaleWholeBlocks)
{
    const WAVEFORMATEX format = Pcm16(22050, 1);  // blocks of 4408 bytes
    const int32_t block = 4408;
    const int blocks = 600;
    std::vector<int16_t> ramp(static_cast<size_t>(block / 2 * blocks));
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>(static_cast<int32_t>(i * 37 % 65536) - 32768);
    const Bytes in = Samples(ramp);
    TPcmVolumeSeekStream s(new TMemoryStream(in), true, false, format);
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    // Flips the level between 20 and -6 dB about every 20 microseconds until the reader is done.
    std::thread control([&] {
        for (int i = 0; !done.load(); ++i) {
            s.SetVolumeDb(i % 2 ? -6.0 : 20.0);
            ++changes;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    TGainTable low, high;
    // These are the two reference tables that every output block must match as a whole.
    BuildGainTable(-6.0, low);
    BuildGainTable(20.0, high);
    Bytes out(static_cast<size_t>(block));
    int mixed = 0;
    for (int k = 0; k < blocks; ++k) {
        // At least one level change for every four blocks, however the
        // threads are scheduled.
        while (changes.load() < k / 4 + 1)
            std::this_thread::yield();
        if (s.Read(out.data(), block) != block) {
            ADD_FAILURE() << "short block " << k;
            break;
        }
        bool isLow = true, isHigh = true;
        for (int32_t i = 0; i < block / 2; ++i) {
            const int16_t x = ramp[static_cast<size_t>(k * block / 2 + i)];
            const int16_t y = SampleAt(out, static_cast<size_t>(i));
            isLow &= y == low[static_cast<size_t>(x + 32768)];
            isHigh &= y == high[static_cast<size_t>(x + 32768)];
        }
        // A block counts as mixed only if it matches neither table throughout.
        mixed += !(isLow || isHigh);
    }
    done = true;
    control.join();
    EXPECT_EQ(0, mixed);
}

}  // namespace
