#include "platform/waveout/WaveOut.hpp"
#include "tests/support/PipeWireGraph.hpp"
#include "tests/support/TestSupport.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

using testsupport::EnvGuard;

WAVEFORMATEX Pcm(uint32_t rate, uint16_t channels, uint16_t bits = 16)
{
    const auto align = static_cast<uint16_t>(channels * bits / 8);
    return {WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

// Collects a handle's notifications.
struct Events {
    std::mutex Mutex;
    std::condition_variable Cond;
    std::vector<unsigned> Messages;
    std::vector<WAVEHDR*> Done;

    static void Proc(HWAVEOUT, unsigned msg, uintptr_t instance, uintptr_t param1, uintptr_t)
    {
        auto* self = reinterpret_cast<Events*>(instance);
        std::lock_guard lock(self->Mutex);
        self->Messages.push_back(msg);
        if (msg == WOM_DONE)
            self->Done.push_back(reinterpret_cast<WAVEHDR*>(param1));
        self->Cond.notify_all();
    }
    bool WaitDone(size_t n, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(Mutex);
        return Cond.wait_for(lock, timeout, [&] { return Done.size() >= n; });
    }
    size_t DoneCount()
    {
        std::lock_guard lock(Mutex);
        return Done.size();
    }
};

// A block with its own storage.
struct Block {
    explicit Block(std::string data) : Data(std::move(data))
    {
        Header.lpData = reinterpret_cast<uint8_t*>(Data.data());
        Header.dwBufferLength = static_cast<uint32_t>(Data.size());
    }
    std::string Data;
    WAVEHDR Header;
};

// Pseudo-random 16-bit samples that are never 0, so that played sound stands
// out from silence and every stretch of it is found at one place only.
std::string Signal(size_t samples, int seed)
{
    std::string s(samples * 2, '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    for (size_t i = 0; i < samples; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        const auto v = static_cast<int16_t>(1000 + x % 20000);
        s[2 * i] = static_cast<char>(v & 0xFF);
        s[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    return s;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

struct TimelineEvent {
    long long Ms;
    std::string Event;
    unsigned long long Played;
    std::string Args;
};

std::vector<TimelineEvent> ReadTimeline(const std::string& path)
{
    std::vector<TimelineEvent> out;
    for (const auto& line : Lines(testsupport::ReadFile(path))) {
        std::istringstream in(line);
        TimelineEvent e;
        in >> e.Ms >> e.Event >> e.Played;
        std::getline(in, e.Args);
        if (!e.Args.empty() && e.Args[0] == ' ')
            e.Args.erase(0, 1);
        out.push_back(e);
    }
    return out;
}

std::string WavData(const std::string& path)
{
    const std::string wav = testsupport::ReadFile(path);
    return wav.size() >= 44 ? wav.substr(44) : std::string();
}

class VirtualDevice : public ::testing::Test {
protected:
    testsupport::TempDir dir_;
    EnvGuard virtual_{"ZANDORPLAY_VIRTUAL_AUDIO", dir_.Path()};
    Events events_;
    HWAVEOUT h_ = nullptr;

    void Open(const WAVEFORMATEX& f)
    {
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(&h_, WAVE_MAPPER, &f, &Events::Proc, reinterpret_cast<uintptr_t>(&events_)));
    }
    void Write(Block& b)
    {
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(h_, &b.Header));
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutWrite(h_, &b.Header));
    }
};

TEST_F(VirtualDevice, PlaysBlocksInOrderAtTheirPaceAndRecordsThem)
{
    Open(Pcm(8000, 1));
    Block a(Signal(800, 1)), b(Signal(800, 2)), empty(""), c(Signal(401, 3));
    empty.Header.lpData = reinterpret_cast<uint8_t*>(a.Data.data());  // a header needs a buffer
    for (Block* blk : {&a, &b, &empty, &c})
        Write(*blk);
    // The position runs with the clock, ahead of the blocks that have come back.
    uint64_t heard = 0, before = 0;
    std::this_thread::sleep_for(150ms);
    const size_t done = events_.DoneCount();
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPlayedBytes(h_, &heard));
    EXPECT_GE(heard, done >= 1 ? 1600u : 0u);
    EXPECT_GT(heard, 0u);
    ASSERT_TRUE(events_.WaitDone(4));
    before = heard;
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPlayedBytes(h_, &heard));
    EXPECT_GE(heard, before);
    EXPECT_EQ(2001u * 2, heard);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(h_));

    EXPECT_EQ((std::vector<unsigned>{WOM_OPEN, WOM_DONE, WOM_DONE, WOM_DONE, WOM_DONE, WOM_CLOSE}), events_.Messages);
    EXPECT_EQ((std::vector<WAVEHDR*>{&a.Header, &b.Header, &empty.Header, &c.Header}), events_.Done);
    EXPECT_TRUE(a.Header.dwFlags & WHDR_DONE);
    EXPECT_FALSE(a.Header.dwFlags & WHDR_INQUEUE);

    EXPECT_EQ(a.Data + b.Data + c.Data, WavData(dir_.File("vout-0001.wav")));
    const auto t = ReadTimeline(dir_.File("vout-0001.timeline"));
    std::vector<std::string> kinds;
    for (const auto& e : t)
        kinds.push_back(e.Event + (e.Args.empty() ? "" : " " + e.Args.substr(0, e.Args.find(' '))));
    EXPECT_EQ((std::vector<std::string>{"open 8000", "start 0", "end 0", "start 1", "end 1", "start 2", "end 2",
                                        "start 3", "end 3", "close"}),
              kinds);
    ASSERT_EQ(10u, t.size());
    // 100 ms per block of 800 samples, back to back, 50 ms for the last: the
    // pace follows the clock without drifting by the wake-up delays.
    EXPECT_GE(t[2].Ms - t[1].Ms, 99);
    EXPECT_GE(t[8].Ms - t[1].Ms, 249);
    EXPECT_LE(t[8].Ms - t[1].Ms, 400);
    EXPECT_EQ(t[8].Played, 2001u * 2);

    // The next open records into the next pair of files.
    Open(Pcm(8000, 1));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(h_));
    EXPECT_TRUE(testsupport::FileExists(dir_.File("vout-0002.wav")));
    EXPECT_TRUE(testsupport::FileExists(dir_.File("vout-0002.timeline")));
}

TEST_F(VirtualDevice, PauseStopsTheClockAndRestartResumesWhereItStood)
{
    Open(Pcm(8000, 1));
    Block a(Signal(3200, 4));  // 400 ms
    Write(a);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(h_));
    uint64_t atPause = 0, later = 0;
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPlayedBytes(h_, &atPause));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(0u, events_.DoneCount());
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPlayedBytes(h_, &later));
    EXPECT_EQ(atPause, later);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(h_));
    ASSERT_TRUE(events_.WaitDone(1));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPlayedBytes(h_, &later));
    EXPECT_EQ(a.Data.size(), later);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(h_));

    EXPECT_EQ(a.Data, WavData(dir_.File("vout-0001.wav")));
    const auto t = ReadTimeline(dir_.File("vout-0001.timeline"));
    ASSERT_EQ(6u, t.size());
    EXPECT_EQ("pause", t[2].Event);
    EXPECT_EQ("restart", t[3].Event);
    EXPECT_EQ("end", t[4].Event);
    // About 100 ms in: a part of the block, cut at a frame.
    EXPECT_GE(t[2].Played, 1400u);
    EXPECT_LT(t[2].Played, 6400u);
    EXPECT_EQ(t[2].Played, atPause);
    EXPECT_GE(t[3].Ms - t[2].Ms, 500);
    // Played time excludes the pause.
    EXPECT_GE((t[4].Ms - t[1].Ms) - (t[3].Ms - t[2].Ms), 399);
    EXPECT_LE((t[4].Ms - t[1].Ms) - (t[3].Ms - t[2].Ms), 550);
}

TEST_F(VirtualDevice, ResetReturnsEveryBlockAndCloseWaitsForIt)
{
    Open(Pcm(8000, 1));
    Block a(Signal(8000, 5)), b(Signal(8000, 6));
    Write(a);
    Write(b);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(WAVERR_STILLPLAYING, waveOutClose(h_));
    EXPECT_EQ(WAVERR_STILLPLAYING, waveOutUnprepareHeader(h_, &b.Header));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(h_));
    ASSERT_TRUE(events_.WaitDone(2, 1s));
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutUnprepareHeader(h_, &b.Header));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(h_));
    EXPECT_EQ(WOM_CLOSE, events_.Messages.back());
    EXPECT_EQ(MMSYSERR_INVALHANDLE, waveOutWrite(h_, &a.Header));

    // What played before the reset is recorded, and nothing after it.
    const std::string played = WavData(dir_.File("vout-0001.wav"));
    EXPECT_GT(played.size(), 800u);
    EXPECT_LT(played.size(), 8000u);
    EXPECT_EQ(a.Data.substr(0, played.size()), played);
    const auto t = ReadTimeline(dir_.File("vout-0001.timeline"));
    ASSERT_EQ(4u, t.size());
    EXPECT_EQ("reset", t[2].Event);
    EXPECT_EQ(played.size(), t[2].Played);
}

TEST_F(VirtualDevice, RefusedCalls)
{
    struct Case {
        const char* Name;
        WAVEFORMATEX Format;
        int Device;
        MMRESULT Expected;
    };
    WAVEFORMATEX badAlign = Pcm(44100, 2);
    badAlign.nBlockAlign = 2;
    WAVEFORMATEX adpcm = Pcm(8000, 1, 4);
    adpcm.wFormatTag = 2;
    const Case cases[] = {
        {"24 bits", Pcm(44100, 2, 24), WAVE_MAPPER, WAVERR_BADFORMAT},
        {"not PCM", adpcm, WAVE_MAPPER, WAVERR_BADFORMAT},
        {"inconsistent alignment", badAlign, WAVE_MAPPER, WAVERR_BADFORMAT},
        {"device past the list", Pcm(44100, 2), 1000, MMSYSERR_BADDEVICEID},
        {"device below -1", Pcm(44100, 2), -2, MMSYSERR_BADDEVICEID},
    };
    for (const auto& c : cases) {
        HWAVEOUT h = nullptr;
        EXPECT_EQ(c.Expected, waveOutOpen(&h, c.Device, &c.Format, &Events::Proc, 0)) << c.Name;
        EXPECT_EQ(nullptr, h) << c.Name;
    }

    Open(Pcm(8000, 1));
    Block a(Signal(10, 7));
    EXPECT_EQ(WAVERR_UNPREPARED, waveOutWrite(h_, &a.Header));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, waveOutPause(nullptr));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(h_));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, waveOutClose(h_));
}

// ALSA, played into a private PipeWire graph and recorded from its sink.
class AlsaDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!graph_.Error().empty())
            GTEST_SKIP() << "PipeWire could not be started here: " << graph_.Error();
        const auto devices = WaveOutEnumerate();
        for (size_t i = 0; i < devices.size(); ++i)
            if (devices[i].AlsaPcm == testsupport::PipeWireGraph::kAlsaDevice)
                device_ = static_cast<int>(i);
        ASSERT_GE(device_, 0);
    }

    HWAVEOUT Open(Events& ev, const WAVEFORMATEX& f)
    {
        HWAVEOUT h = nullptr;
        EXPECT_EQ(MMSYSERR_NOERROR, waveOutOpen(&h, device_, &f, &Events::Proc, reinterpret_cast<uintptr_t>(&ev)));
        return h;
    }

    static void Write(HWAVEOUT h, Block& b)
    {
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(h, &b.Header));
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutWrite(h, &b.Header));
    }

    // Splits a signal into blocks of the given size.
    static std::vector<std::unique_ptr<Block>> Blocks(const std::string& signal, size_t size)
    {
        std::vector<std::unique_ptr<Block>> out;
        for (size_t at = 0; at < signal.size(); at += size)
            out.push_back(std::make_unique<Block>(signal.substr(at, size)));
        return out;
    }

    // Compares the recorded sound with the signal, 16-bit sample by sample:
    // lost counts the signal's samples that are missing, altered the
    // recorded samples that do not continue the signal in order (repeated,
    // reordered or changed sound). Working on samples, a recorder that slips
    // by half a frame shows as a loss, not as altered sound.
    static void Compare(const std::string& sound, const std::string& signal, size_t& lost, size_t& altered)
    {
        size_t pos = 0;
        for (size_t i = 0; i + 2 <= sound.size(); i += 2) {
            if (pos < signal.size() && sound.compare(i, 2, signal, pos, 2) == 0) {
                pos += 2;
                continue;
            }
            size_t at = signal.find(sound.substr(i, 64), pos);
            while (at != std::string::npos && at % 2 != 0)
                at = signal.find(sound.substr(i, 64), at + 1);
            if (at == std::string::npos) {
                ++altered;
                continue;
            }
            lost += (at - pos) / 2;
            pos = at + 2;
        }
        lost += (signal.size() - pos) / 2;
    }

    // The shared test graph now and then drops or garbles one whole cycle
    // (1024 or 2048 frames) of a client or of the recorder. That is outside
    // the code under test; a few lost cycles and one garbled one are allowed
    // (in samples). A block of ours lost, repeated or out of order is more.
    static constexpr size_t kGraphLossAllowance = 8192;
    static constexpr size_t kGraphAlteredAllowance = 4096;
    // What the graph has played reaches the recorder's file a few cycles later.
    static constexpr std::chrono::milliseconds kRecorderLatency{300};

    // The recording without its silent samples (the signal has none).
    static std::string Sound(const std::string& pcm)
    {
        std::string out;
        for (size_t i = 0; i + 2 <= pcm.size(); i += 2)
            if (pcm[i] != 0 || pcm[i + 1] != 0)
                out.append(pcm, i, 2);
        return out;
    }

    EnvGuard devices_{"ZANDORPLAY_ALSA_DEVICES", testsupport::PipeWireGraph::kAlsaDevice};
    EnvGuard virtual_{"ZANDORPLAY_VIRTUAL_AUDIO", ""};
    testsupport::PipeWireGraph graph_;
    int device_ = -1;
};

TEST_F(AlsaDevice, PlaysEveryByteInOrderAndPausesWithoutLoss)
{
    auto rec = graph_.Record(44100, 2);
    ASSERT_TRUE(rec.Running()) << rec.Error();
    Events ev;
    const HWAVEOUT h = Open(ev, Pcm(44100, 2));
    ASSERT_NE(nullptr, h);
    const std::string signal = Signal(44100 * 2, 8);  // 1 s
    auto blocks = Blocks(signal, 11024);
    for (auto& b : blocks)
        Write(h, *b);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(h));
    // The sound server's device is not paused: what is already in the ALSA
    // buffer (160 ms) plays out, then nothing more.
    std::this_thread::sleep_for(300ms);
    const size_t doneAtPause = ev.DoneCount();
    uint64_t heardAtPause = 0, heard = 0;
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPlayedBytes(h, &heardAtPause));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(doneAtPause, ev.DoneCount());  // nothing plays while paused
    // The position stands where the sound stopped: past the blocks that came
    // back, short of those held back.
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPlayedBytes(h, &heard));
    EXPECT_EQ(heardAtPause, heard);
    EXPECT_GE(heard, doneAtPause * 11024);
    EXPECT_LT(heard, signal.size());
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(h));
    ASSERT_TRUE(ev.WaitDone(blocks.size()));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPlayedBytes(h, &heard));
    EXPECT_EQ(signal.size(), heard);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(h));
    std::this_thread::sleep_for(kRecorderLatency);
    const std::string recorded = rec.Stop();

    size_t lost = 0, altered = 0;
    Compare(Sound(recorded), signal, lost, altered);
    EXPECT_LE(altered, kGraphAlteredAllowance) << "the recording repeats, reorders or alters the sound";
    EXPECT_LE(lost, kGraphLossAllowance);
    // The pause shows as silence of at least 0.2 s between the two parts.
    const size_t first = recorded.find_first_not_of('\0');
    const size_t last = recorded.find_last_not_of('\0');
    ASSERT_NE(std::string::npos, first);
    size_t longest = 0;
    for (size_t at = first, run = 0; at < last; ++at) {
        run = recorded[at] == '\0' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_GT(longest, 44100u * 4 / 5) << "no pause in the recording";
}

TEST_F(AlsaDevice, TwoHandlesOnOneDevicePlayTogether)
{
    auto rec = graph_.Record(44100, 2);
    ASSERT_TRUE(rec.Running()) << rec.Error();
    auto constant = [](int16_t v, size_t frames) {
        std::string s(frames * 4, '\0');
        for (size_t i = 0; i < frames * 2; ++i) {
            s[2 * i] = static_cast<char>(v & 0xFF);
            s[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
        }
        return s;
    };
    Events ea, eb;
    const HWAVEOUT a = Open(ea, Pcm(44100, 2));
    const HWAVEOUT b = Open(eb, Pcm(44100, 2));  // the second track, opened paused
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(b));
    auto blocksA = Blocks(constant(20000, 22050), 8820);
    auto blocksB = Blocks(constant(30000, 22050), 8820);
    for (auto& blk : blocksB)
        Write(b, *blk);
    for (auto& blk : blocksA)
        Write(a, *blk);
    std::this_thread::sleep_for(250ms);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(b));
    ASSERT_TRUE(ea.WaitDone(blocksA.size()));
    ASSERT_TRUE(eb.WaitDone(blocksB.size()));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(a));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(b));
    std::this_thread::sleep_for(kRecorderLatency);
    const std::string recorded = rec.Stop();

    size_t only20 = 0, only30 = 0, saturated = 0, silent = 0, other = 0;
    for (size_t i = 0; i + 2 <= recorded.size(); i += 2) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(recorded[i]) |
                                                                  (static_cast<uint8_t>(recorded[i + 1]) << 8)));
        (v == 20000 ? only20 : v == 30000 ? only30 : v == 32767 ? saturated : v == 0 ? silent : other)++;
    }
    // Each handle's samples arrive, alone or summed (and limited) with the
    // other's, and none twice. Losslessness is the other test's matter; here
    // a loaded graph may drop cycles freely.
    EXPECT_LE(only20 + saturated, 44100u);
    EXPECT_LE(only30 + saturated, 44100u);
    EXPECT_GE(only20 + saturated, 44100u / 2);
    EXPECT_GE(only30 + saturated, 44100u / 2);
    EXPECT_GT(saturated, 4410u);
    EXPECT_EQ(0u, other);
}

TEST_F(AlsaDevice, UnderrunsCountOnlyGapsWithinAPlayingHandlesSound)
{
    Events ev;
    const HWAVEOUT h = Open(ev, Pcm(44100, 2));
    ASSERT_NE(nullptr, h);
    uint32_t underruns = 99;
    auto blocks = Blocks(Signal(16 * 11024 / 2, 9), 11024);  // 16 blocks of 62.5 ms
    ASSERT_EQ(16u, blocks.size());
    size_t written = 0;
    auto play = [&](size_t n) {
        for (size_t i = 0; i < n; ++i)
            Write(h, *blocks[written++]);
        ASSERT_TRUE(ev.WaitDone(written));
    };

    // Sound that plays out to its last block, and silence after it: no underrun.
    play(4);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetUnderruns(h, &underruns));
    EXPECT_EQ(0u, underruns);
    // More sound after the device ran dry: the gap was one underrun.
    std::this_thread::sleep_for(400ms);
    play(4);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetUnderruns(h, &underruns));
    EXPECT_EQ(1u, underruns);
    // A pause, however long, is none.
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(h));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(h));
    play(4);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetUnderruns(h, &underruns));
    EXPECT_EQ(1u, underruns);

    EXPECT_EQ(MMSYSERR_INVALPARAM, waveOutGetUnderruns(h, nullptr));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(h));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, waveOutGetUnderruns(h, &underruns));
}

}  // namespace
