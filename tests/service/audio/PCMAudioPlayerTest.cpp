/*
 * Tests TPCMAudioPlayer against a virtual device. The fixture points the virtual-audio environment
 * variable at a temp dir, where each run writes vout-NNNN.wav and a .timeline of device events. A
 * Source feeds bytes through OnFillBlock, and the player starts paused with its blocks filled.
 * RestartOutput plays them, and OnFinished sets an event the tests wait on. The played bytes,
 * block sizing, peaks, position, pause, stop, deletion, reader exceptions and open failures are
 * all checked against the input.
 */
#include "service/audio/PCMAudioPlayer.hpp"
#include "tests/support/TestSupport.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

WAVEFORMATEX Pcm(uint32_t rate, uint16_t channels, uint16_t bits = 16)
{
    // For 44100 Hz stereo 16-bit, align = 4 and the rate gives 176400 bytes per second.
    const auto align = static_cast<uint16_t>(channels * bits / 8);
    return {WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

std::string Samples(const std::vector<int16_t>& v)
{
    // Each sample is written low byte first.
    std::string s(v.size() * 2, '\0');
    for (size_t i = 0; i < v.size(); ++i) {
        s[2 * i] = static_cast<char>(v[i] & 0xFF);
        s[2 * i + 1] = static_cast<char>((v[i] >> 8) & 0xFF);
    }
    return s;
}

// n frames of a ramp on each channel, channel c scaled to its own peak.
std::string Ramp(size_t frames, std::vector<int16_t> peaks)
{
    std::vector<int16_t> v;
    for (size_t i = 0; i < frames; ++i)
        for (int16_t p : peaks)
            v.push_back(static_cast<int16_t>(static_cast<int32_t>(i % 101) * p / 100 - (i % 2 ? 0 : p / 2)));
    return Samples(v);
}

// This applies the same gain table the player should use, giving the expected output for a level.
std::string Scaled(std::string pcm, double db)
{
    TGainTable t;
    BuildGainTable(db, t);
    ApplyGainTable(t, reinterpret_cast<uint8_t*>(pcm.data()), pcm.size());
    return pcm;
}

// Serves a byte string through OnFillBlock; may throw after a number of bytes.
struct Source {
    explicit Source(std::string data) : Data(std::move(data)) {}
    std::string Data;
    size_t Pos = 0;
    size_t ThrowAt = std::string::npos;

    // Each call copies at most size bytes, never going past ThrowAt. Once Pos reaches ThrowAt, the
    // next call throws. An empty read reports end with status -17.
    void Fill(uint8_t* buffer, int32_t size, bool& end, int32_t& count, int32_t& status)
    {
        if (Pos >= ThrowAt)
            throw std::runtime_error("decoder failed");
        const size_t n = std::min<size_t>({static_cast<size_t>(size), Data.size() - Pos, ThrowAt - Pos});
        std::memcpy(buffer, Data.data() + Pos, n);
        Pos += n;
        count = static_cast<int32_t>(n);
        end = n == 0;
        status = n == 0 ? -17 : 0;
    }
};

using testsupport::EnvGuard;

using testsupport::WaitUntil;

class PlayerTest : public ::testing::Test {
protected:
    // A player on the virtual device.
    std::unique_ptr<TPCMAudioPlayer> Make(const WAVEFORMATEX& f, Source& src, uint16_t seconds = 2, int device = -1)
    {
        // The channel is 3, and the callbacks below check it. The Source is captured by reference,
        // so it must outlive the player.
        auto p = std::make_unique<TPCMAudioPlayer>(f, device, 3, seconds);
        p->OnFillBlock = [&src](TPCMAudioPlayer*, uint16_t channel, uint8_t* b, int32_t size, bool& end,
                                int32_t& count, int32_t& status) {
            EXPECT_EQ(3, channel);
            src.Fill(b, size, end, count, status);
        };
        // The call count and channel are recorded so tests can check for exactly one OnFinished on
        // channel 3.
        p->OnFinished = [this](TPCMAudioPlayer*, uint16_t channel) {
            finishedChannel_ = channel;
            ++finishedCalls_;
            finished_.SetEvent();
        };
        return p;
    }
    bool WaitFinished(std::chrono::milliseconds t = 10s) { return finished_.WaitFor(t); }
    std::string Played(int n = 1)
    {
        char name[32];
        std::snprintf(name, sizeof name, "vout-%04d.wav", n);
        const std::string wav = testsupport::ReadFile(dir_.File(name));
        // The 44-byte WAV header is dropped, and a missing or short file counts as nothing played.
        return wav.size() >= 44 ? wav.substr(44) : std::string();
    }
    std::string Timeline(int n = 1)
    {
        char name[32];
        std::snprintf(name, sizeof name, "vout-%04d.timeline", n);
        return testsupport::ReadFile(dir_.File(name));
    }

    // dir_ is declared first, so it is created before the environment guard refers to its path and
    // destroyed after it.
    testsupport::TempDir dir_;
    EnvGuard virtual_{"ZANDORPLAY_VIRTUAL_AUDIO", dir_.Path()};
    TEvent finished_;
    std::atomic<int> finishedCalls_{0};
    std::atomic<int> finishedChannel_{-1};
};

TEST_F(PlayerTest, BlockSizeAndCount)
{
    struct Case {
        WAVEFORMATEX Format;
        uint16_t Seconds;
        int32_t Error;
        uint16_t BlockBytes;
        int Blocks;
    };
    // The expectations fit one block per 1/16 s rounded down to whole frames, such as 176400 / 16
    // = 11025 → 11024. They also fit 16 blocks per second plus one, at most 80. An 8-bit format is
    // rejected with -15 and no blocks.
    const Case cases[] = {
        {Pcm(8000, 1, 8), 1, -15, 0, 0},
        {Pcm(8000, 1), 1, 0, 1000, 17},
        {Pcm(8000, 1), 0, 0, 1000, 17},  // 0 s counts as 1
        {Pcm(44100, 2), 10, 0, 11024, 80},
        {Pcm(44100, 2), 2, 0, 11024, 33},
        {Pcm(44100, 2), 60, 0, 11024, 80},  // above 20 s counts as 20
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Format.nSamplesPerSec << " Hz " << c.Format.wBitsPerSample << " bits "
                                        << c.Seconds << " s");
        Source src(std::string(1 << 20, '\1'));
        finished_.ResetEvent();
        auto p = Make(c.Format, src, c.Seconds);
        p->Start();
        if (c.Error != 0) {
            ASSERT_TRUE(WaitFinished());
            EXPECT_EQ(c.Error, p->ErrorCode());
            EXPECT_EQ(0, p->BlockCount());
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] { return p->BlockCount() > 0; }));
        EXPECT_EQ(c.BlockBytes, p->BlockBytes());
        EXPECT_EQ(c.Blocks, p->BlockCount());
        EXPECT_EQ(static_cast<uint32_t>(c.Blocks) * c.BlockBytes, p->TotalBlockBytes());
        // After Start, the player fills its blocks but stays paused until RestartOutput.
        EXPECT_TRUE(p->Paused());
        p->Stop();
        ASSERT_TRUE(WaitFinished());
        EXPECT_EQ(0, p->ErrorCode());
    }
}

TEST_F(PlayerTest, SetVolumeDbKeepsToItsLimits)
{
    TPCMAudioPlayer p(Pcm(8000, 1), -1, 0, 1);
    // The level is clamped to -63…16 dB, and values inside the range are kept as given.
    const std::pair<double, double> cases[] = {{-70, -63}, {20, 16}, {-12.5, -12.5}, {0, 0}};
    for (const auto& [in, out] : cases) {
        p.SetVolumeDb(in);
        EXPECT_EQ(out, p.VolumeDb()) << in;
    }
}

TEST_F(PlayerTest, PlaysEverySampleThroughTheVolumeTableAndMeasuresPeaks)
{
    // 0.3 s of stereo plus a short last block, with full-scale samples that
    // +6 dB must limit.
    std::string data = Ramp(2400, {1000, 20000}) + Samples({32767, -32768, -32768, 32767}) + Ramp(77, {100, 200});
    Source src(data);
    auto p = Make(Pcm(8000, 2), src);
    p->SetVolumeDb(6);
    p->Start();
    ASSERT_TRUE(WaitUntil([&] { return p->BlockCount() > 0; }));
    p->RestartOutput();
    ASSERT_TRUE(WaitFinished());
    p->WaitFor();
    EXPECT_EQ(0, p->ErrorCode());
    EXPECT_EQ(1, finishedCalls_.load());
    EXPECT_EQ(3, finishedChannel_.load());

    const std::string played = Played();
    EXPECT_EQ(Scaled(data, 6), played);
    // At +6 dB the full-scale samples stay at the 16-bit limits instead of wrapping.
    EXPECT_EQ(Samples({32767, -32768, -32768, 32767}), played.substr(2400 * 4, 8));
    uint32_t left = 0, right = 0;
    p->GetPeakLevels(left, right);
    // -32768 gives a peak of 32768.
    EXPECT_EQ(32768u, left);
    EXPECT_EQ(32768u, right);
    // The position is counted in bytes played, so it reaches the data size.
    EXPECT_EQ(static_cast<int64_t>(data.size()), p->GetPosition());
}

TEST_F(PlayerTest, PeaksPerChannelAndPerQuery)
{
    Source src(Ramp(4000, {1000, 20000}));  // 0.5 s mono-sized blocks of stereo
    auto p = Make(Pcm(8000, 2), src);
    p->Start();
    ASSERT_TRUE(WaitUntil([&] { return p->BlockCount() > 0; }));
    p->RestartOutput();
    // The first reading after blocks have come back from the device.
    uint32_t left = 0, right = 0;
    ASSERT_TRUE(WaitUntil([&] {
        p->GetPeakLevels(left, right);
        return left != 0 || right != 0;
    }));
    // With the Ramp above, left peaks at 1000 and right at 20000, taken per channel.
    EXPECT_EQ(1000u, left);
    EXPECT_EQ(20000u, right);
    ASSERT_TRUE(WaitFinished());

    // Mono: both peaks are the maximum over all samples.
    finished_.ResetEvent();
    Source mono(Samples({5, -700, 300, 9}) + std::string(4000, '\0'));
    auto m = Make(Pcm(8000, 1), mono);
    m->Start();
    ASSERT_TRUE(WaitUntil([&] { return m->BlockCount() > 0; }));
    m->RestartOutput();
    ASSERT_TRUE(WaitFinished());
    m->GetPeakLevels(left, right);
    // The largest magnitude in the mono data is |-700|.
    EXPECT_EQ(700u, left);
    EXPECT_EQ(700u, right);
}

TEST_F(PlayerTest, PositionStandsStillWhilePausedAndNothingIsLost)
{
    // 12000 mono frames at 16000 Hz are 24000 bytes. Waiting for 8000 bytes means about 0.25 s has
    // played.
    const std::string data = Ramp(12000, {3000});  // 0.75 s mono
    Source src(data);
    auto p = Make(Pcm(16000, 1), src);
    p->Start();
    ASSERT_TRUE(WaitUntil([&] { return p->BlockCount() > 0; }));
    EXPECT_EQ(0, p->GetPosition());
    p->RestartOutput();
    ASSERT_TRUE(WaitUntil([&] { return p->GetPosition() >= 8000; }));
    p->PauseOutput();
    std::this_thread::sleep_for(50ms);  // a block that ended just before the pause is returned
    const int64_t atPause = p->GetPosition();
    std::this_thread::sleep_for(300ms);
    // The position must not move for 300 ms while paused.
    EXPECT_EQ(atPause, p->GetPosition());
    EXPECT_TRUE(p->Paused());
    p->RestartOutput();
    ASSERT_TRUE(WaitUntil([&] { return p->GetPosition() > atPause; }));
    ASSERT_TRUE(WaitFinished());
    // After pausing and resuming, every byte still plays exactly once, in order.
    EXPECT_EQ(data, Played());
    EXPECT_NE(std::string::npos, Timeline().find(" pause "));
}

TEST_F(PlayerTest, StopWhilePausedReturnsEveryBlockAndStillFinishes)
{
    Source src(std::string(160000, '\3'));
    auto p = Make(Pcm(8000, 1), src);
    p->Start();
    // FreeBytes reaching 0 while never restarted means every block has been filled but none
    // played.
    ASSERT_TRUE(WaitUntil([&] { return p->FreeBytes() == 0 && p->BlockCount() > 0; }));
    p->Stop();
    ASSERT_TRUE(WaitFinished());
    p->WaitFor();
    EXPECT_EQ(1, finishedCalls_.load());
    // Stopping before any output writes no samples, yet the device is reset and closed, and
    // OnFinished runs once.
    EXPECT_EQ("", Played());
    const std::string t = Timeline();
    EXPECT_NE(std::string::npos, t.find(" reset "));
    EXPECT_NE(std::string::npos, t.find(" close "));
}

TEST_F(PlayerTest, DeletingAPlayingPlayerEndsItsRunFirst)
{
    Source src(std::string(160000, '\3'));
    auto p = Make(Pcm(8000, 1), src);
    p->Start();
    ASSERT_TRUE(WaitUntil([&] { return p->BlockCount() > 0; }));
    p->RestartOutput();
    ASSERT_TRUE(WaitUntil([&] { return p->GetPosition() > 0; }));
    // The player is destroyed mid-play, and OnFinished must have run before reset returns.
    p.reset();
    // The run ended, with the device closed, before the delete returned.
    EXPECT_EQ(1, finishedCalls_.load());
    EXPECT_NE(std::string::npos, Timeline().find(" close "));
}

TEST_F(PlayerTest, ReaderExceptionEndsTheDataAndWhatWasReadPlays)
{
    // 1500 mono frames are 3000 bytes, which is three blocks of 1000. The source throws at that
    // point, so the second copy is never read.
    const std::string data = Ramp(1500, {4000});  // 3 blocks of 1000 bytes
    Source src(data + data);
    src.ThrowAt = data.size();
    auto p = Make(Pcm(8000, 1), src);
    p->Start();
    ASSERT_TRUE(WaitUntil([&] { return p->BlockCount() > 0; }));
    p->RestartOutput();
    ASSERT_TRUE(WaitFinished());
    // The reader's exception ends the data like an end of stream and leaves no error code.
    EXPECT_EQ(0, p->ErrorCode());
    EXPECT_EQ(data, Played());
}

TEST_F(PlayerTest, OpenFailuresEndTheRunWithTheirCode)
{
    Source src("");
    // Device 1000 fails to open with -9, before any block is made.
    auto p = Make(Pcm(8000, 1), src, 1, 1000);
    p->Start();
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(-9, p->ErrorCode());
    EXPECT_EQ(0, p->BlockCount());
    EXPECT_EQ(0u, p->FreeBytes());
}

}  // namespace
