/*
 * Drives TPlayerMod channels end to end against a virtual audio output. The fixture points
 * ZANDORPLAY_VIRTUAL_AUDIO at a temporary directory, and the tests read back the numbered
 * vout-NNNN.wav recordings and .timeline event logs it leaves there. TTestSource is an in-memory
 * source that can hold reads at a gate, throw, hide its size and report its destruction.
 * THttpServer answers one request over loopback and can stall mid-body. Most tests open a channel,
 * wait for ThresholdReached, restart it and wait for Idle, then compare the recording with PCM
 * scaled through the same gain table functions.
 */
#include "service/audio/AudioToPcmStream.hpp"
#include "service/audio/EndianSwap16Stream.hpp"
#include "service/audio/PlayerModule.hpp"
#include "service/net/HttpHelpers.hpp"
#include "tests/support/TestSupport.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

WAVEFORMATEX Pcm(uint32_t rate, uint16_t channels)
{
    const auto align = static_cast<uint16_t>(channels * 2);
    // The aggregate follows WAVEFORMATEX field order: tag, channels, rate, byte rate, block align,
    // bits, cbSize.
    return {WAVE_FORMAT_PCM, channels, rate, rate * align, align, 16, 0};
}

// Pseudo-random samples, never silent.
std::string Signal(size_t samples, uint32_t seed = 1)
{
    std::string s(samples * 2, '\0');
    uint32_t x = 2463534242u + seed;
    for (size_t i = 0; i < samples; ++i) {
        // This is a xorshift step with shifts 13, 17 and 5. The seed changes the whole sequence,
        // so signals with different seeds differ.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // Samples fall in -20000..19999.
        const auto v = static_cast<int16_t>(static_cast<int32_t>(x % 40000) - 20000);
        s[2 * i] = static_cast<char>(v & 0xFF);
        s[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    return s;
}

std::string Scaled(std::string pcm, double db)
{
    TGainTable t;
    BuildGainTable(db, t);
    // The expected recording at a level is built with the same BuildGainTable and ApplyGainTable
    // calls.
    ApplyGainTable(t, reinterpret_cast<uint8_t*>(pcm.data()), pcm.size());
    return pcm;
}

std::string Swapped(std::string pcm)
{
    // Makes the big-endian form. An odd final byte stays where it is.
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        std::swap(pcm[i], pcm[i + 1]);
    return pcm;
}

// An in-memory source that reports its destruction, can hold back its data
// behind a gate (until it is aborted), can throw, and can hide its size.
class TTestSource : public TStream {
public:
    // destroyed may be null when a test does not track the source.
    TTestSource(std::string data, std::atomic<bool>* destroyed) : data_(std::move(data)), destroyed_(destroyed) {}
    ~TTestSource() override
    {
        if (destroyed_)
            *destroyed_ = true;
    }
    using TStream::Seek;
    int32_t Read(void* buffer, int32_t count) override
    {
        std::unique_lock lock(mutex_);
        // At the gate, the read marks itself waiting for WaitAtGate and sleeps until Open moves
        // the gate or Abort ends it.
        if (pos_ >= gate_) {
            waiting_ = true;
            cond_.notify_all();
            cond_.wait(lock, [&] { return pos_ < gate_ || aborted_; });
            waiting_ = false;
        }
        if (aborted_)
            return 0;
        // Each read stops short of ThrowAt, so the throw comes on the read after the last good
        // byte.
        if (pos_ >= ThrowAt)
            throw std::runtime_error("decoder failed");
        // Each read is capped by the request, the data left, the gate and ThrowAt. At the end of
        // the data it returns 0.
        const size_t n = std::min({static_cast<size_t>(count), data_.size() - pos_, gate_ - pos_, ThrowAt - pos_});
        std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        return static_cast<int32_t>(n);
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        std::lock_guard lock(mutex_);
        // With HideSize set, an soEnd seek reports 0, so the size looks like zero.
        if (HideSize && origin == TSeekOrigin::soEnd)
            return 0;
        const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                             : origin == TSeekOrigin::soCurrent ? static_cast<int64_t>(pos_)
                                                                : static_cast<int64_t>(data_.size());
        // Positions are clamped into 0..size, so out-of-range seeks never leave the data.
        pos_ = static_cast<size_t>(std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(data_.size())));
        return static_cast<int64_t>(pos_);
    }
    // Once aborted, a waiting read wakes and every later read returns 0.
    void Abort() override
    {
        {
            std::lock_guard lock(mutex_);
            aborted_ = true;
        }
        cond_.notify_all();
    }
    void Open(size_t gate)
    {
        {
            std::lock_guard lock(mutex_);
            // A gate of 0 holds every read, and npos lets all data through.
            gate_ = gate;
        }
        cond_.notify_all();
    }
    // True once a read waits at the gate.
    bool WaitAtGate(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, timeout, [this] { return waiting_; });
    }
    size_t ThrowAt = std::string::npos;
    bool HideSize = false;

private:
    std::string data_;
    std::atomic<bool>* destroyed_;
    std::mutex mutex_;
    std::condition_variable cond_;
    size_t pos_ = 0;
    // npos means no gate.
    size_t gate_ = std::string::npos;
    bool waiting_ = false;
    bool aborted_ = false;
};

// A loopback HTTP server with one response; it may stop sending after some
// bytes and hold the connection open until it is destroyed.
class THttpServer {
public:
    // A stallAfter of npos sends the whole body. Without giveLength the body ends only when the
    // connection closes.
    THttpServer(std::string body, size_t stallAfter = std::string::npos, bool giveLength = true)
        : body_(std::move(body)), stallAfter_(stallAfter), giveLength_(giveLength)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        // Port 0 lets the system choose a free port, which getsockname reads back.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~THttpServer()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        // Shutting down the listening socket ends a pending accept4 when no client came. Shutting
        // down the client socket ends the recv loop of a stalled response, so join returns.
        cond_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        if (client_ >= 0)
            ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/audio"; }
    // True once the client has closed the connection.
    bool ClientGone(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        // clientGone_ is set only on the stalled path, once the loop ends.
        return cond_.wait_for(lock, timeout, [this] { return clientGone_; });
    }

private:
    void Serve()
    {
        // Serves a single connection. The request is read once and not parsed.
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        client_ = c;
        char req[4096];
        (void)!::recv(c, req, sizeof req, 0);
        std::string head = "HTTP/1.0 200 OK\r\nContent-Type: audio/x-test\r\n";
        if (giveLength_)
            head += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
        head += "\r\n";
        // The head and the body, up to stallAfter bytes, go out in one send.
        const std::string out = head + body_.substr(0, std::min(stallAfter_, body_.size()));
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (stallAfter_ < body_.size()) {
            // Hold the connection until the client closes it or the test ends.
            char b;
            // recv returns 0 once the client closes, or fails after the destructor's shutdown.
            // Either way the loop ends.
            while (::recv(c, &b, 1, 0) > 0) {
            }
            std::lock_guard lock(mutex_);
            clientGone_ = true;
            cond_.notify_all();
        }
        ::close(c);
    }
    std::string body_;
    size_t stallAfter_;
    bool giveLength_;
    int fd_ = -1;
    // This is atomic because the destructor reads it from the test thread while Serve sets it.
    std::atomic<int> client_{-1};
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool stop_ = false;
    bool clientGone_ = false;
    std::thread thread_;
};

using testsupport::EnvGuard;

using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;

// Waits for the channel's event with a deadline far beyond any run here:
// true when the wait ended because the event came, before the deadline, so
// that a missing wake-up shows as a failure rather than as a slow test.
bool WokenBy(TPlayerMod& mod, uint16_t channel, TChannelEvent event)
{
    const Clock::time_point deadline = Clock::now() + 60s;
    // Both checks are needed: WaitChannel's result alone would not tell a wake-up from the
    // deadline.
    return mod.WaitChannel(channel, event, deadline, nullptr) && Clock::now() < deadline;
}

int64_t Ms(Clock::time_point t)
{
    // Gives steady-clock milliseconds, the scale in which the timeline times are compared below.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The <ms> of each timeline line with the event, in order.
std::vector<int64_t> EventTimes(const std::string& timeline, const std::string& event)
{
    std::vector<int64_t> out;
    std::istringstream in(timeline);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        int64_t ms = 0;
        std::string name;
        // Lines whose first field is not a number are skipped.
        if (fields >> ms >> name && name == event)
            out.push_back(ms);
    }
    return out;
}

std::unique_ptr<TStream> HttpSource(const std::string& url)
{
    auto http = std::make_unique<TClientHttpStream>(16384);
    // A failed request only marks the test failed. The stream is returned either way.
    EXPECT_TRUE(http->Get(url, false));
    EXPECT_EQ(200, http->StatusCode);
    return http;
}

class ChannelTest : public ::testing::Test {
protected:
    std::string Played(int n = 1)
    {
        char name[32];
        std::snprintf(name, sizeof name, "vout-%04d.wav", n);
        const std::string wav = testsupport::ReadFile(dir_.File(name));
        // Skips the 44-byte canonical WAV header. A missing or shorter file gives an empty string.
        return wav.size() >= 44 ? wav.substr(44) : std::string();
    }
    std::string Timeline(int n = 1)
    {
        char name[32];
        std::snprintf(name, sizeof name, "vout-%04d.timeline", n);
        return testsupport::ReadFile(dir_.File(name));
    }
    // Starts the channel once it has buffered and waits for its end.
    void PlayToEnd(uint16_t ch)
    {
        ASSERT_TRUE(WokenBy(mod_, ch, TChannelEvent::ThresholdReached));
        mod_.RestartChannel(ch);
        ASSERT_TRUE(WokenBy(mod_, ch, TChannelEvent::Idle));
        EXPECT_FALSE(mod_.ChannelBusy(ch));
    }

    // Members are built in declaration order and destroyed in reverse. The variable is therefore
    // set before mod_ exists, and mod_ is gone before the variable and the directory go.
    testsupport::TempDir dir_;
    EnvGuard virtual_{"ZANDORPLAY_VIRTUAL_AUDIO", dir_.Path()};
    TPlayerMod mod_;
};

TEST_F(ChannelTest, OpenErrorsFreeTheSourceAndLeaveARunningChannelAlone)
{
    const WAVEFORMATEX f = Pcm(8000, 1);
    std::atomic<bool> freed{false};
    try {
        // Channel 4 is out of range, yet the source passed in must still be freed.
        mod_.OpenPcmChannel(4, f, std::make_unique<TTestSource>("", &freed), false, 0, 0, 0);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ("Invalid player channel!", e.what());
    }
    EXPECT_TRUE(freed);

    std::atomic<bool> firstFreed{false};
    auto first = std::make_unique<TTestSource>(Signal(8000), &firstFreed);
    mod_.OpenPcmChannel(1, f, std::move(first), false, 0, 0, 0);
    freed = false;
    try {
        // A busy channel refuses a second open. It frees the new source and keeps the first one
        // playing.
        mod_.OpenPcmChannel(1, f, std::make_unique<TTestSource>("", &freed), false, 0, 0, 0);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ("The selected player channel is currently in use!", e.what());
    }
    EXPECT_TRUE(freed);
    EXPECT_TRUE(mod_.ChannelBusy(1));
    EXPECT_FALSE(firstFreed);

    // A source that the converter cannot read: the stage's error, and nothing kept.
    freed = false;
    // Bytes the converter cannot read make OpenEncodedChannel throw, and the channel stays free.
    EXPECT_ANY_THROW(mod_.OpenEncodedChannel(2, std::make_unique<TTestSource>(std::string(4000, 'x'), &freed), true,
                                             false, 0, 0, 0));
    EXPECT_TRUE(freed);
    EXPECT_FALSE(mod_.ChannelBusy(2));

    mod_.StopChannel(1, true);
    EXPECT_TRUE(firstFreed);
    EXPECT_FALSE(mod_.ChannelBusy(1));
}

TEST_F(ChannelTest, PcmPlaysScaledByTheChannelGainInEitherStage)
{
    // This is 8246 samples, about half a second of 8 kHz stereo.
    const std::string data = Signal(4000 * 2 + 123 * 2);  // about 0.5 s of stereo
    int n = 0;
    for (const bool playerVolume : {true, false}) {
        SCOPED_TRACE(playerVolume ? "player table" : "volume stage");
        // The last argument picks whether the channel gain is applied in the player or in the
        // volume stage. Both must give the same bytes.
        mod_.ConfigureChannel(0, -1, 2, 25, playerVolume);
        mod_.SetChannelVolume(0, -6);
        std::atomic<bool> freed{false};
        mod_.OpenPcmChannel(0, Pcm(8000, 2), std::make_unique<TTestSource>(data, &freed), false, 0, 0, 0);
        PlayToEnd(0);
        EXPECT_TRUE(freed);
        EXPECT_EQ(Scaled(data, -6), Played(++n));
        // The played-byte count matches the whole source.
        EXPECT_EQ(static_cast<int64_t>(data.size()), mod_.GetPlayedBytes(0));
        EXPECT_TRUE(mod_.SourceFinished(0));
    }
}

TEST_F(ChannelTest, HttpSourcesPlayEndToEndAndAPauseHoldsThePosition)
{
    // An MP3 made from a known signal, and the same PCM big-endian.
    const std::string wav = dir_.File("in.wav"), mp3 = dir_.File("in.mp3");
    // Makes one second of noise as a WAV and encodes it to MP3. system returns 0 only if both
    // commands succeed.
    ASSERT_EQ(0, std::system(("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 1 pinknoise vol 0.3 && lame --quiet -b 128 " +
                              wav + " " + mp3)
                                 .c_str()));
    std::string decoded;
    {
        TFileStream file(mp3, TFileStream::Mode::OpenRead);
        TAudioToPcmStream dec(&file, true, false, nullptr);
        char buf[8192];
        for (int32_t r; (r = dec.Read(buf, sizeof buf)) > 0;)
            decoded.append(buf, static_cast<size_t>(r));
    }
    // The reference decode reads the file through TAudioToPcmStream, and the recording must equal
    // it scaled by -9 dB.
    ASSERT_GT(decoded.size(), 100000u);

    mod_.ConfigureChannel(0, -1, 2, 25, true);
    mod_.SetChannelVolume(0, -9);
    {
        THttpServer server(testsupport::ReadFile(mp3));
        mod_.OpenEncodedChannel(0, HttpSource(server.Url()), true, false, 0, 0, 0);
        ASSERT_TRUE(WaitUntil([&] { return mod_.ThresholdReached(0); }));
        mod_.RestartChannel(0);
        // Plays until more than 50000 bytes are out. UpdateChannelStats refreshes the count
        // GetPlayedBytes returns.
        ASSERT_TRUE(WaitUntil([&] {
            mod_.UpdateChannelStats(0);
            return mod_.GetPlayedBytes(0) > 50000;
        }));
        mod_.PauseChannel(0);
        EXPECT_TRUE(mod_.ChannelPaused(0));
        // The first reading comes 60 ms after the pause, so the two readings 300 ms apart can be
        // compared.
        std::this_thread::sleep_for(60ms);
        mod_.UpdateChannelStats(0);
        const int64_t atPause = mod_.GetPlayedBytes(0);
        std::this_thread::sleep_for(300ms);
        mod_.UpdateChannelStats(0);
        EXPECT_EQ(atPause, mod_.GetPlayedBytes(0));
        EXPECT_GT(mod_.GetBytesReceived(0), 0);
        mod_.RestartChannel(0);
        ASSERT_TRUE(WaitUntil([&] { return !mod_.ChannelBusy(0); }));
    }
    // The comparison sits in EXPECT_TRUE so that a failure prints the two sizes rather than both
    // whole recordings.
    EXPECT_TRUE(Played(1) == Scaled(decoded, -9)) << "MP3 recording differs: " << Played(1).size() << " bytes, "
                                                  << decoded.size() << " decoded";
    EXPECT_NE(std::string::npos, Timeline(1).find(" pause "));

    const std::string pcm = Signal(8000 * 2, 7);  // 0.5 s at 16 kHz stereo
    {
        // The server sends big-endian PCM, and the swap stage restores it before the channel plays
        // it.
        THttpServer server(Swapped(pcm));
        auto http = HttpSource(server.Url());
        mod_.OpenPcmChannel(0, Pcm(16000, 2), std::make_unique<TEndianSwap16Stream>(http.release(), true), false, 0,
                            0, 0);
        PlayToEnd(0);
    }
    EXPECT_EQ(Scaled(pcm, -9), Played(2));
}

TEST_F(ChannelTest, StopWithWaitEndsABlockedNetworkReadAndFreesTheChain)
{
    // Big-endian PCM: the HTTP stream sits behind the byte swap.
    const std::string pcm = Signal(16000 * 2 * 4);
    // 256000 bytes, of which only the first 200000 are sent before the server holds the connection
    // open.
    THttpServer server(Swapped(pcm), 200000);
    auto http = HttpSource(server.Url());
    mod_.OpenPcmChannel(0, Pcm(16000, 2), std::make_unique<TEndianSwap16Stream>(http.release(), true), false, 0, 0,
                        0);
    ASSERT_TRUE(WaitUntil([&] { return mod_.ThresholdReached(0); }));
    std::this_thread::sleep_for(100ms);  // the reader now waits on the stalled connection
    const auto before = std::chrono::steady_clock::now();
    mod_.StopChannel(0, true);
    // A waiting stop must end the blocked network read within 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_FALSE(mod_.ChannelBusy(0));
    EXPECT_TRUE(mod_.SourceFinished(0));  // no statistics wrapper left
    // The server seeing the close shows that the HTTP stream was freed along with the chain.
    EXPECT_TRUE(server.ClientGone(3s));
}

TEST_F(ChannelTest, StopsAbortAReadWaitingAtAnySourceAndReapThePlayer)
{
    // A waiting stop, and the destructor's, on a run whose source waits for data.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "StopChannel");
        std::atomic<bool> freed{false};
        auto mod = std::make_unique<TPlayerMod>();
        auto src = std::make_unique<TTestSource>(Signal(16000), &freed);
        // The gate stops reads at byte 4000, so once the channel has started a read waits
        // mid-stream.
        src->Open(4000);
        TTestSource* gate = src.get();
        mod->OpenPcmChannel(2, Pcm(8000, 1), std::move(src), false, 0, 0, 0);
        mod->RestartChannel(2);
        ASSERT_TRUE(gate->WaitAtGate(10s));
        if (destroy) {
            // Destroying the module must abort the waiting read and free the source just as
            // StopChannel does.
            mod.reset();
        } else {
            mod->StopChannel(2, true);
            EXPECT_FALSE(mod->ChannelBusy(2));
        }
        EXPECT_TRUE(freed);
    }
}

TEST_F(ChannelTest, ThresholdCountsReadsOrTheEndOfTheSource)
{
    const WAVEFORMATEX f = Pcm(44100, 2);
    mod_.ConfigureChannel(0, -1, 10, 25, true);
    auto src = std::make_unique<TTestSource>(Signal(44100 * 2 * 8), nullptr);
    TTestSource* gate = src.get();
    // The gate lets through 110240 bytes, not enough for the threshold, so the timed wait must
    // fail until the gate opens.
    gate->Open(11024 * 10);
    mod_.OpenPcmChannel(0, f, std::move(src), false, 0, 0, 0);
    // 80 blocks at 25 %: 21 reads needed.
    EXPECT_FALSE(mod_.WaitChannel(0, TChannelEvent::ThresholdReached, Clock::now() + 300ms, nullptr));
    EXPECT_FALSE(mod_.ThresholdReached(0));
    gate->Open(std::string::npos);
    EXPECT_TRUE(WokenBy(mod_, 0, TChannelEvent::ThresholdReached));
    EXPECT_TRUE(mod_.ThresholdReached(0));
    mod_.StopChannel(0, true);

    // A source that ends first counts as buffered at once.
    mod_.OpenPcmChannel(0, f, std::make_unique<TTestSource>(Signal(2000), nullptr), false, 0, 0, 0);
    EXPECT_TRUE(WokenBy(mod_, 0, TChannelEvent::ThresholdReached));
    EXPECT_TRUE(mod_.ThresholdReached(0));
    EXPECT_TRUE(mod_.SourceFinished(0));
    mod_.StopChannel(0, true);
}

TEST_F(ChannelTest, WaitsEndOnTheirEventOnAnIdleChannelOrOnTheirStop)
{
    // Idle channels, and channels that do not exist, count as there.
    for (const auto event : {TChannelEvent::Idle, TChannelEvent::SourceFinished, TChannelEvent::ThresholdReached}) {
        // With an unbounded deadline, a missed answer would hang. Each call must return true at
        // once.
        EXPECT_TRUE(mod_.WaitChannel(1, event, Clock::time_point::max(), nullptr));
        EXPECT_TRUE(mod_.WaitChannel(4, event, Clock::time_point::max(), nullptr));
    }

    // The end of a source that fits the buffer, while the channel stays paused.
    mod_.ConfigureChannel(0, -1, 2, 25, true);
    mod_.OpenPcmChannel(0, Pcm(8000, 1), std::make_unique<TTestSource>(Signal(2000), nullptr), false, 0, 0, 0);
    // Threshold and end are both reached without a restart, so the channel stays busy and paused.
    EXPECT_TRUE(WokenBy(mod_, 0, TChannelEvent::SourceFinished));
    EXPECT_TRUE(mod_.ChannelBusy(0));
    EXPECT_TRUE(mod_.ChannelPaused(0));
    mod_.StopChannel(0, true);

    // A stop that comes true ends the wait once WakeWaiters is called.
    auto src = std::make_unique<TTestSource>(Signal(2000), nullptr);
    // A gate of 0 holds every read, so SourceFinished never comes and only the stop predicate can
    // end the wait.
    src->Open(0);
    mod_.OpenPcmChannel(0, Pcm(8000, 1), std::move(src), false, 0, 0, 0);
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);  // most likely blocked by now
        stop = true;
        mod_.WakeWaiters();
    });
    const Clock::time_point deadline = Clock::now() + 60s;
    // A wait ended by the predicate returns false.
    EXPECT_FALSE(mod_.WaitChannel(0, TChannelEvent::SourceFinished, deadline, [&] { return stop.load(); }));
    EXPECT_LT(Clock::now(), deadline);  // woken, not timed out
    waker.join();
    mod_.StopChannel(0, true);
}

TEST_F(ChannelTest, ATimedRestartStartsTheSoundOnTimeUnlessAPauseComesFirst)
{
    const std::string data = Signal(1600);  // 0.2 s at 8 kHz mono
    mod_.ConfigureChannel(0, -1, 1, 25, true);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "paused before the time" : "restarted on time");
        const int n = cancel ? 2 : 1;
        mod_.OpenPcmChannel(0, Pcm(8000, 1), std::make_unique<TTestSource>(data, nullptr), false, 0, 0, 0);
        ASSERT_TRUE(WokenBy(mod_, 0, TChannelEvent::SourceFinished));
        EXPECT_TRUE(mod_.ChannelPaused(0));

        const Clock::time_point when = Clock::now() + 300ms;
        // RestartChannelAt returns at once. The timeline then shows no restart yet, though the
        // channel no longer reads as paused.
        mod_.RestartChannelAt(0, when);
        // Returned before the sound restarted; paused, with a restart due.
        EXPECT_TRUE(EventTimes(Timeline(n), "restart").empty());
        EXPECT_FALSE(mod_.ChannelPaused(0));
        if (!cancel) {
            ASSERT_TRUE(WokenBy(mod_, 0, TChannelEvent::Idle));
            const auto restarts = EventTimes(Timeline(n), "restart");
            ASSERT_EQ(1u, restarts.size());
            // The timeline's restart time must be no earlier than the requested time and within 3
            // s after it.
            EXPECT_GE(restarts[0], Ms(when));
            EXPECT_LT(restarts[0], Ms(when) + 3000);
            EXPECT_EQ(data, Played(n));
            continue;
        }
        mod_.PauseChannel(0);
        EXPECT_TRUE(mod_.ChannelPaused(0));
        // Had the restart stood, the channel would have played out by then.
        EXPECT_FALSE(mod_.WaitChannel(0, TChannelEvent::Idle, when + 1500ms, nullptr));
        EXPECT_TRUE(EventTimes(Timeline(n), "restart").empty());
        EXPECT_TRUE(mod_.ChannelPaused(0));
        mod_.StopChannel(0, true);
    }
}

// The threshold is met once the read count exceeds percent times blocks over 100, rounded half to
// even and raised to at least 1. A share above the block count is cut to one less than the count,
// and with no blocks the threshold is never met.
TEST(ChannelThreshold, ReadsNeededForEachShareOfTheBlocks)
{
    struct Case {
        uint16_t Percent;
        int Blocks;
        uint32_t FirstMet;  // the read count at which the buffer counts as filled
    };
    const Case cases[] = {
        {25, 80, 21},   // 20 blocks
        {100, 80, 81},  // all 80
        {150, 80, 80},  // above the count: 79
        {10, 4, 2},     // 0.4 rounds to 0, raised to 1
        {50, 5, 3},     // 2.5 rounds to the even 2
        {70, 5, 5},     // 3.5 rounds to the even 4
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ThresholdMet(c.Percent, c.Blocks, c.FirstMet - 1)) << c.Percent << " % of " << c.Blocks;
        EXPECT_TRUE(ThresholdMet(c.Percent, c.Blocks, c.FirstMet)) << c.Percent << " % of " << c.Blocks;
    }
    EXPECT_FALSE(ThresholdMet(25, 0, 1000));  // no player blocks yet
}

TEST_F(ChannelTest, FadesAreBoundByTheStreamAndSkippedWithoutADuration)
{
    // 8000 samples of stereo make 4000 frames, half a second at 8 kHz. The tail of 1600 bytes is
    // the last 400 frames.
    const std::string data = Signal(8000 * 2 / 2);  // 0.5 s at 8 kHz stereo
    const size_t tail = 800 * 2;                     // the last 0.05 s
    // Sums absolute sample values as a rough loudness measure.
    auto level = [](const std::string& s) {
        double sum = 0;
        for (size_t i = 0; i + 1 < s.size(); i += 2)
            sum += std::abs(static_cast<int16_t>(static_cast<uint8_t>(s[i]) | (static_cast<uint8_t>(s[i + 1]) << 8)));
        return sum;
    };
    mod_.ConfigureChannel(0, -1, 2, 25, true);

    // A 5 s fade on 0.5 s of sound is cut to 0.5 s: the end is at full level.
    mod_.OpenPcmChannel(0, Pcm(8000, 2), std::make_unique<TTestSource>(data, nullptr), false, 0, 5000, -24);
    PlayToEnd(0);
    const std::string faded = Played(1);
    ASSERT_EQ(data.size(), faded.size());
    EXPECT_LT(level(faded.substr(0, tail)), 0.2 * level(data.substr(0, tail)));
    EXPECT_GT(level(faded.substr(data.size() - tail)), 0.7 * level(data.substr(data.size() - tail)));

    // No size: no fade, the channel volume from the first sample on.
    auto hidden = std::make_unique<TTestSource>(data, nullptr);
    // With the size hidden, the fade has no length to fit into and is dropped, so the recording is
    // just the -3 dB channel volume.
    hidden->HideSize = true;
    mod_.SetChannelVolume(0, -3);
    mod_.OpenPcmChannel(0, Pcm(8000, 2), std::move(hidden), false, 0, 5000, -24);
    PlayToEnd(0);
    EXPECT_EQ(Scaled(data, -3), Played(2));
}

TEST_F(ChannelTest, StartOffsetCountsInThePlayedBytes)
{
    const std::string data = Signal(8000);  // 1 s at 8 kHz mono
    mod_.ConfigureChannel(0, -1, 1, 25, true);
    // An offset of 250 ms at 16000 bytes a second skips the first 4000 bytes.
    mod_.OpenPcmChannel(0, Pcm(8000, 1), std::make_unique<TTestSource>(data, nullptr), true, 250, 0, 0);
    PlayToEnd(0);
    EXPECT_EQ(data.substr(4000), Played());
    // The played-byte count includes the skipped 4000 bytes, so it equals the whole source.
    EXPECT_EQ(static_cast<int64_t>(data.size()), mod_.GetPlayedBytes(0));
}

TEST_F(ChannelTest, ASourceThatThrowsEndsTheDataAndWhatWasReadPlays)
{
    const std::string data = Signal(8000);
    auto src = std::make_unique<TTestSource>(data, nullptr);
    // Reads stop at byte 6000 and the next read throws.
    src->ThrowAt = 6000;
    mod_.ConfigureChannel(0, -1, 1, 25, true);
    mod_.OpenPcmChannel(0, Pcm(8000, 1), std::move(src), false, 0, 0, 0);
    PlayToEnd(0);
    const std::string played = Played();
    // What plays is an unchanged prefix of the data, no longer than the part read before the
    // throw.
    EXPECT_EQ(data.substr(0, played.size()), played);
    EXPECT_LE(played.size(), 6000u);
    uint32_t total = 0, freeBytes = 0;
    int32_t error = -1;
    mod_.GetPlayerFigures(0, total, freeBytes, error);
    // The throw ends the data without leaving a player error in the figures.
    EXPECT_EQ(0, error);
}

TEST_F(ChannelTest, InvalidChannelNumbersAreIgnored)
{
    // Each call names a channel that does not exist. Each must do nothing and return the defaults
    // checked below.
    mod_.StopChannel(7, true);
    mod_.SetChannelVolume(4, -3);
    EXPECT_EQ(0, mod_.GetChannelVolume(4));
    EXPECT_FALSE(mod_.ChannelBusy(4));
    EXPECT_TRUE(mod_.SourceFinished(4));
    EXPECT_FALSE(mod_.ThresholdReached(4));
    EXPECT_EQ(0, mod_.GetPlayedBytes(4));
}

}  // namespace
