// The ALSA backend. The handles of one PCM name and format share one ALSA
// stream (TAlsaStream); its mixer thread is the only thread that calls ALSA on
// that stream.

#include "platform/waveout/WaveOutBackend.hpp"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <vector>

namespace {

void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

constexpr unsigned kPeriodUs = 20000;  // shorter periods cut the end of a drain on some servers
constexpr unsigned kPeriodsPerBuffer = 8;
// The mixer writes up to this many periods at once and is woken when as
// much room is free: half the buffer, so a few wake-ups a second feed it.
// This also keeps the wake-up threshold (avail_min) above a sound server's
// cycle (quantum) of up to 80 ms: below it, a blocking write on PipeWire's
// plugin spins, since the plugin reports room at every cycle while alsa-lib
// waits for avail_min.
constexpr unsigned kPeriodsPerWrite = kPeriodsPerBuffer / 2;

class TAlsaStream;

class TAlsaWaveOut final : public WaveOutHandle {
public:
    explicit TAlsaWaveOut(std::shared_ptr<TAlsaStream> stream) : stream_(std::move(stream)) {}
    ~TAlsaWaveOut() override { Shutdown(); }

    void Write(WAVEHDR* header) override;
    void Pause() override;
    void Restart() override;
    void Reset() override;
    bool HasBlocks() override;
    void Shutdown() override;
    uint32_t Underruns() override;
    uint64_t PlayedBytes() override;

    // Guarded by the stream's mutex.
    std::deque<WAVEHDR*> Queue;  // blocks not yet fully handed to ALSA
    uint32_t HeadOffset = 0;     // bytes of the head block already handed over
    std::deque<std::pair<WAVEHDR*, uint64_t>> InFlight;  // handed over; device frame at their end
    bool Paused = false;
    // Underrun bookkeeping. Sounding: the handle has handed sound over since it
    // was opened, reset or paused. Starved: silence has gone out since then
    // where its sound should have been; the next sound it hands over follows a
    // gap, which counts in UnderrunCount. Silence after a handle's last block
    // is never followed by its sound, so it does not count.
    bool Sounding = false;
    bool Starved = false;
    uint32_t UnderrunCount = 0;
    // Position: the bytes handed to the mix since the open, the device frame
    // at the end of the last of them, and the last position reported (it
    // never goes back).
    uint64_t MixedBytes = 0;
    uint64_t MixedEnd = 0;
    uint64_t Heard = 0;

private:
    std::shared_ptr<TAlsaStream> stream_;
};

struct StreamKey {
    std::string Pcm;
    uint32_t Rate;
    uint16_t Channels;
    uint16_t Bits;
    bool operator==(const StreamKey&) const = default;
};

class TAlsaStream {
public:
    TAlsaStream(StreamKey key, snd_pcm_t* pcm, snd_pcm_uframes_t period, snd_pcm_uframes_t chunk,
                snd_pcm_uframes_t buffer, bool canPause)
        : Key(std::move(key)), pcm_(pcm), period_(period), chunk_(chunk), buffer_(buffer),
          lowWater_(std::max(2 * period, buffer / 2)), tail_(2 * buffer), canPause_(canPause),
          frameBytes_(Key.Channels * Key.Bits / 8)
    {
        mix_.resize(chunk_ * frameBytes_);
        acc_.resize(chunk_ * Key.Channels);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "zp-alsa-mix");
            try {
                Run();
            } catch (...) {
                Fail();
            }
        });
    }

    ~TAlsaStream()
    {
        {
            std::lock_guard lock(Mutex);
            stop_ = true;
        }
        Wake.notify_all();
        thread_.join();
        // What is left is the silence behind the last block (or nothing after a
        // reset): let it run out, so that a sound server plays the last block
        // to its end.
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING)
            snd_pcm_drain(pcm_);
        snd_pcm_close(pcm_);
    }

    void Add(TAlsaWaveOut* h)
    {
        std::lock_guard lock(Mutex);
        handles_.push_back(h);
    }
    // Returns true when no handle is left.
    bool Remove(TAlsaWaveOut* h)
    {
        std::lock_guard lock(Mutex);
        std::erase(handles_, h);
        return handles_.empty();
    }

    // Reset of a handle: drop what the device still holds when nobody else
    // has sound in it. Under Mutex.
    void ResetHandle(TAlsaWaveOut* h)
    {
        // What was heard stays; what the device still holds is not heard.
        h->MixedBytes = HeardBytes(h);
        h->MixedEnd = 0;
        const bool had = !h->InFlight.empty();
        ReturnAllBlocks(h);
        h->HeadOffset = 0;
        h->Sounding = h->Starved = false;
        if (had && std::none_of(handles_.begin(), handles_.end(), [](TAlsaWaveOut* o) {
                return !o->InFlight.empty() || (!o->Queue.empty() && !o->Paused);
            }))
            dropRequested_ = true;
        Wake.notify_all();
    }

    // Bytes of the handle's sound heard so far: what went into the mix less
    // what the device has not played yet, from the device's count at the
    // mixer's last look and the time since. Under Mutex.
    uint64_t HeardBytes(TAlsaWaveOut* h)
    {
        uint64_t heard = heardFrames_;
        if (clockRuns_) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - heardAt_);
            heard = std::min<uint64_t>(written_, heard + static_cast<uint64_t>(us.count()) * Key.Rate / 1000000);
        }
        const uint64_t unheard = h->MixedEnd > heard ? (h->MixedEnd - heard) * frameBytes_ : 0;
        h->Heard = std::max(h->Heard, h->MixedBytes - std::min(h->MixedBytes, unheard));
        return h->Heard;
    }

    // Whether the mixer thread has given up; a write then comes back at once.
    bool Failed() const { return failed_; }  // under Mutex

    const StreamKey Key;
    std::mutex Mutex;
    std::condition_variable Wake;

private:
    // Every block of the handle comes back, those at the device first. Under Mutex.
    static void ReturnAllBlocks(TAlsaWaveOut* h)
    {
        for (auto& [hdr, end] : h->InFlight)
            ReturnBlock(*h->Callbacks, hdr);
        h->InFlight.clear();
        for (WAVEHDR* hdr : h->Queue)
            ReturnBlock(*h->Callbacks, hdr);
        h->Queue.clear();
    }

    // The mixer thread met an exception: every block of every handle comes
    // back, and the stream plays nothing more.
    void Fail() noexcept
    {
        try {
            std::lock_guard lock(Mutex);
            failed_ = true;
            for (TAlsaWaveOut* h : handles_)
                ReturnAllBlocks(h);
        } catch (...) {
        }
    }

    // Frames the device has played out of those written. Mixer thread.
    uint64_t PlayedFrames()
    {
        const snd_pcm_state_t st = snd_pcm_state(pcm_);
        if (st == SND_PCM_STATE_RUNNING || st == SND_PCM_STATE_PREPARED || st == SND_PCM_STATE_PAUSED ||
            st == SND_PCM_STATE_DRAINING) {
            snd_pcm_sframes_t delay = 0;
            if (snd_pcm_delay(pcm_, &delay) == 0) {
                delay = std::clamp<snd_pcm_sframes_t>(delay, 0, static_cast<snd_pcm_sframes_t>(written_));
                return written_ - static_cast<uint64_t>(delay);
            }
        }
        return written_;
    }

    void ReturnPlayed(uint64_t played)
    {
        for (TAlsaWaveOut* h : handles_) {
            while (!h->InFlight.empty() && h->InFlight.front().second <= played) {
                ReturnBlock(*h->Callbacks, h->InFlight.front().first);
                h->InFlight.pop_front();
            }
        }
    }

    // Silence goes out where the sound of every playing handle outside
    // `mixing` belongs. Under Mutex.
    void MarkStarved(const std::vector<TAlsaWaveOut*>& mixing)
    {
        for (TAlsaWaveOut* h : handles_)
            if (!h->Paused && h->Sounding && std::find(mixing.begin(), mixing.end(), h) == mixing.end())
                h->Starved = true;
    }

    // Sums up to `most` (at most chunk_) frames of the active handles into
    // mix_; returns the frame count. Under Mutex.
    snd_pcm_uframes_t Mix(const std::vector<TAlsaWaveOut*>& active, snd_pcm_uframes_t most)
    {
        std::fill(acc_.begin(), acc_.end(), 0);
        mixed_.clear();
        snd_pcm_uframes_t frames = 0;
        const bool eight = Key.Bits == 8;
        for (TAlsaWaveOut* h : active) {
            if (h->Starved) {
                ++h->UnderrunCount;
                h->Starved = false;
            }
            h->Sounding = true;
            snd_pcm_uframes_t done = 0;
            while (done < most && !h->Queue.empty()) {
                WAVEHDR* hdr = h->Queue.front();
                const uint32_t len = hdr->dwBufferLength - hdr->dwBufferLength % frameBytes_;
                const uint32_t avail = (len - std::min(len, h->HeadOffset)) / frameBytes_;
                const auto take = static_cast<uint32_t>(std::min<snd_pcm_uframes_t>(avail, most - done));
                const uint8_t* src = hdr->lpData + h->HeadOffset;
                int32_t* dst = acc_.data() + done * Key.Channels;
                const uint32_t samples = take * Key.Channels;
                if (eight) {
                    for (uint32_t i = 0; i < samples; ++i)
                        dst[i] += static_cast<int32_t>(src[i]) - 128;
                } else {
                    for (uint32_t i = 0; i < samples; ++i)
                        dst[i] += static_cast<int16_t>(static_cast<uint16_t>(src[2 * i] | (src[2 * i + 1] << 8)));
                }
                done += take;
                h->MixedBytes += take * frameBytes_;
                h->HeadOffset += take * frameBytes_;
                if (h->HeadOffset >= len) {
                    h->InFlight.emplace_back(hdr, written_ + done);
                    h->Queue.pop_front();
                    h->HeadOffset = 0;
                }
            }
            if (done > 0)
                h->MixedEnd = written_ + done;
            frames = std::max(frames, done);
            mixed_.push_back(done);
        }
        // A playing handle that filled less of the mix than the longest one
        // has a gap in its sound here (unless that was its last block).
        for (size_t i = 0; i < active.size(); ++i)
            if (mixed_[i] < frames)
                active[i]->Starved = true;
        MarkStarved(active);
        const size_t samples = frames * Key.Channels;
        if (eight) {
            for (size_t i = 0; i < samples; ++i)
                mix_[i] = static_cast<uint8_t>(std::clamp(acc_[i], -128, 127) + 128);
        } else {
            for (size_t i = 0; i < samples; ++i) {
                const auto v = static_cast<uint16_t>(std::clamp(acc_[i], -32768, 32767));
                mix_[2 * i] = static_cast<uint8_t>(v);
                mix_[2 * i + 1] = static_cast<uint8_t>(v >> 8);
            }
        }
        return frames;
    }

    // Writes mix_ (blocking); Mutex is not held. On a failure that recovery
    // cannot mend, the frames count as played. Returns false when the device
    // had run dry (an underrun) before these frames reached it.
    bool WriteOut(snd_pcm_uframes_t frames)
    {
        const uint8_t* p = mix_.data();
        snd_pcm_uframes_t left = frames;
        int failures = 0;
        bool fed = true;
        while (left > 0) {
            const snd_pcm_sframes_t r = snd_pcm_writei(pcm_, p, left);
            if (r >= 0) {
                p += static_cast<size_t>(r) * frameBytes_;
                left -= static_cast<snd_pcm_uframes_t>(r);
                continue;
            }
            if (r == -EPIPE)
                fed = false;
            // An underrun (-EPIPE) or a suspend (-ESTRPIPE): prepare again and
            // write the same frames.
            if (++failures > 3 || snd_pcm_recover(pcm_, static_cast<int>(r), 1) < 0) {
                snd_pcm_drop(pcm_);
                snd_pcm_prepare(pcm_);
                std::this_thread::sleep_for(std::chrono::microseconds(kPeriodUs));
                break;
            }
        }
        return fed;
    }

    // Waits until chunk_ frames of room are free (avail_min), or a while.
    // Mutex is not held. Where the PCM's descriptors report room before
    // avail_min is reached (a sound server whose cycle is longer than a
    // chunk), the wait ends at once; a period's sleep then keeps it from
    // spinning.
    void AwaitRoom()
    {
        const int timeoutMs = static_cast<int>(2 * buffer_ * 1000 / Key.Rate) + 1;
        if (snd_pcm_wait(pcm_, timeoutMs) < 0)
            return;  // an underrun or a suspend: the next write recovers
        const snd_pcm_sframes_t room = snd_pcm_avail(pcm_);
        if (room >= 0 && static_cast<snd_pcm_uframes_t>(room) < chunk_)
            std::this_thread::sleep_for(std::chrono::microseconds(kPeriodUs));
    }

    // Writes frames of mix_ with Mutex released; afterwards, under Mutex
    // again, a device that had run dry counts against the playing handles.
    void Write(std::unique_lock<std::mutex>& lock, snd_pcm_uframes_t frames)
    {
        lock.unlock();
        Start();
        const bool fed = WriteOut(frames);
        lock.lock();
        written_ += frames;
        if (!fed)
            MarkStarved({});
    }

    // Frames in the ALSA buffer not yet taken by the device, or -1 when
    // unknown. Mixer thread.
    snd_pcm_sframes_t Buffered()
    {
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
        if (avail < 0)
            return -1;
        return std::max<snd_pcm_sframes_t>(static_cast<snd_pcm_sframes_t>(buffer_) - avail, 0);
    }

    // A playing handle has sound in the device but nothing queued: its next
    // block is on the way. Instead of padding with silence at once, which
    // would put a gap into its sound, wait while the device still holds more
    // than lowWater_ frames. Returns true when it waited (the caller looks
    // again). Under Mutex, on the mixer thread.
    bool AwaitNextBlock(std::unique_lock<std::mutex>& lock)
    {
        snd_pcm_state_t st = snd_pcm_state(pcm_);
        const snd_pcm_sframes_t buffered = Buffered();
        if (st == SND_PCM_STATE_PREPARED && buffered > 0) {
            // Below the start threshold, so nothing plays yet: give the next
            // blocks a buffer's time to come, then start with what is there
            // rather than fill the rest with silence.
            if (startWaits_ < kPeriodsPerBuffer) {
                ++startWaits_;
                Wake.wait_for(lock, std::chrono::microseconds(kPeriodUs));
                return true;
            }
            if (snd_pcm_start(pcm_) == 0)
                st = SND_PCM_STATE_RUNNING;
        }
        startWaits_ = 0;
        if (st != SND_PCM_STATE_RUNNING || buffered <= static_cast<snd_pcm_sframes_t>(lowWater_))
            return false;
        // Look again when the level may have reached lowWater_, and at least
        // every period, so that played blocks go back promptly.
        const auto frames = std::min<snd_pcm_sframes_t>(buffered - static_cast<snd_pcm_sframes_t>(lowWater_),
                                                        static_cast<snd_pcm_sframes_t>(period_));
        Wake.wait_for(lock, std::chrono::microseconds(std::max<int64_t>(1000, frames * 1000000 / Key.Rate)));
        return true;
    }

    void Run()
    {
        // Best effort: a real-time priority keeps the device fed on a busy
        // machine. Without the privilege the thread stays as it is.
        sched_param param{};
        param.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

        std::unique_lock lock(Mutex);
        std::vector<TAlsaWaveOut*> active;
        while (!stop_) {
            if (dropRequested_) {
                dropRequested_ = false;
                snd_pcm_drop(pcm_);
                snd_pcm_prepare(pcm_);
                devicePaused_ = false;
            }
            heardFrames_ = PlayedFrames();
            heardAt_ = std::chrono::steady_clock::now();
            clockRuns_ = snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING;
            ReturnPlayed(heardFrames_);

            active.clear();
            bool playingInFlight = false;
            bool pausedInFlight = false;
            for (TAlsaWaveOut* h : handles_) {
                if (!h->Paused && !h->Queue.empty())
                    active.push_back(h);
                if (!h->InFlight.empty())
                    (h->Paused ? pausedInFlight : playingInFlight) = true;
            }

            if (!active.empty()) {
                if (devicePaused_) {
                    snd_pcm_pause(pcm_, 0);
                    devicePaused_ = false;
                }
                // Room first, then the mix, which then goes out at once: a
                // handle that starts meanwhile joins the very next frames.
                Start();
                const snd_pcm_sframes_t room = snd_pcm_avail(pcm_);
                if (room >= 0 && static_cast<snd_pcm_uframes_t>(room) < chunk_ &&
                    snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) {
                    lock.unlock();
                    AwaitRoom();
                    lock.lock();
                    continue;  // the handles may have changed meanwhile
                }
                // Before the start, the room left fills the buffer and starts it.
                const snd_pcm_uframes_t frames =
                    Mix(active, room > 0 ? std::min(static_cast<snd_pcm_uframes_t>(room), chunk_) : chunk_);
                silenceLeft_ = tail_;
                stopped_ = false;
                Write(lock, frames);
                continue;
            }

            if (pausedInFlight && !playingInFlight && canPause_ && !devicePaused_ &&
                snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && snd_pcm_pause(pcm_, 1) == 0)
                devicePaused_ = true;
            if (devicePaused_ && !playingInFlight) {
                Wake.wait(lock);
                continue;
            }
            if (devicePaused_) {
                snd_pcm_pause(pcm_, 0);
                devicePaused_ = false;
            }
            if (playingInFlight && AwaitNextBlock(lock))
                continue;
            if (!pausedInFlight && !playingInFlight && silenceLeft_ == 0) {
                // Idle: stop the stream cleanly (only silence is left in
                // it) rather than let it run dry; an underrun makes some
                // sound servers drop or garble a cycle.
                if (!stopped_) {
                    snd_pcm_drop(pcm_);
                    snd_pcm_prepare(pcm_);
                    stopped_ = true;
                    MarkStarved({});
                }
                Wake.wait(lock);
                continue;
            }
            stopped_ = false;
            // Blocks still in the device: keep it running with silence until
            // they have come out, and a while longer, since a sound server
            // may hold more than it reports and drops it at an underrun.
            if (!pausedInFlight && !playingInFlight)
                silenceLeft_ -= std::min(silenceLeft_, period_);
            std::fill(mix_.begin(), mix_.end(), Key.Bits == 8 ? 0x80 : 0);
            MarkStarved({});
            Write(lock, period_);
        }
    }

    // Prepares the stream after an underrun or a drop. Mixer thread, Mutex not held.
    void Start()
    {
        const snd_pcm_state_t st = snd_pcm_state(pcm_);
        if (st == SND_PCM_STATE_XRUN || st == SND_PCM_STATE_SETUP || st == SND_PCM_STATE_SUSPENDED)
            snd_pcm_prepare(pcm_);
    }

    snd_pcm_t* const pcm_;
    const snd_pcm_uframes_t period_;
    const snd_pcm_uframes_t chunk_;  // frames mixed and written at most at once
    const snd_pcm_uframes_t buffer_;
    // While a playing handle's next block is on the way, the device is let
    // run down to this many frames before silence goes in.
    const snd_pcm_uframes_t lowWater_;
    const snd_pcm_uframes_t tail_;  // silence written after the last sound
    snd_pcm_uframes_t silenceLeft_ = 0;  // mixer thread
    // The device's played frames at the mixer's last look, when that was,
    // and whether the device was running then. Under Mutex.
    uint64_t heardFrames_ = 0;
    std::chrono::steady_clock::time_point heardAt_{};
    bool clockRuns_ = false;
    unsigned startWaits_ = 0;            // mixer thread: AwaitNextBlock's waits before a start
    bool stopped_ = true;                // mixer thread: dropped while idle
    const bool canPause_;
    const uint32_t frameBytes_;
    std::vector<uint8_t> mix_;
    std::vector<int32_t> acc_;
    std::vector<snd_pcm_uframes_t> mixed_;  // frames each active handle gave to the last mix
    std::vector<TAlsaWaveOut*> handles_;  // guarded by Mutex
    uint64_t written_ = 0;                // frames handed to ALSA; guarded by Mutex
    bool stop_ = false;
    bool failed_ = false;  // guarded by Mutex
    bool dropRequested_ = false;
    bool devicePaused_ = false;  // mixer thread only
    std::thread thread_;
};

// Open streams, by PCM name and format. A stream leaves the list when its last
// handle leaves. Lock order: g_streamsMutex before a stream's Mutex.
std::mutex g_streamsMutex;
std::vector<std::shared_ptr<TAlsaStream>> g_streams;

MMRESULT OpenError(int err)
{
    switch (-err) {
    case EBUSY:
    case EAGAIN:
        return MMSYSERR_ALLOCATED;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return MMSYSERR_NODRIVER;
    case ENOMEM:
        return MMSYSERR_NOMEM;
    default:
        return MMSYSERR_ERROR;
    }
}

struct PcmCloser {
    void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};

// Names the calling thread for as long as it lives, then restores its name:
// threads that a library starts meanwhile inherit the name, so that they show
// as such in a per-thread CPU breakdown.
class TThreadNameScope {
public:
    explicit TThreadNameScope(const char* name)
    {
        if (pthread_getname_np(pthread_self(), old_, sizeof old_) == 0)
            pthread_setname_np(pthread_self(), name);
        else
            old_[0] = 0;
    }
    ~TThreadNameScope()
    {
        if (old_[0])
            pthread_setname_np(pthread_self(), old_);
    }
    TThreadNameScope(const TThreadNameScope&) = delete;
    TThreadNameScope& operator=(const TThreadNameScope&) = delete;

private:
    char old_[16] = {};
};

MMRESULT OpenStream(const StreamKey& key, std::shared_ptr<TAlsaStream>& out)
{
    // A sound server's plugin starts its threads while the stream is set up.
    const TThreadNameScope name("zp-alsa-lib");
    snd_lib_error_set_handler(SilentAlsaErrors);
    snd_pcm_t* raw = nullptr;
    // Non-blocking open: a busy device answers at once instead of waiting.
    int err = snd_pcm_open(&raw, key.Pcm.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0)
        return OpenError(err);
    std::unique_ptr<snd_pcm_t, PcmCloser> pcm(raw);
    snd_pcm_nonblock(raw, 0);

    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(raw, hw) < 0)
        return MMSYSERR_ERROR;
    unsigned rate = key.Rate;
    if (snd_pcm_hw_params_set_access(raw, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(raw, hw, key.Bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(raw, hw, key.Channels) < 0 ||
        snd_pcm_hw_params_set_rate(raw, hw, rate, 0) < 0)
        return WAVERR_BADFORMAT;
    unsigned periodUs = kPeriodUs;
    unsigned bufferUs = kPeriodUs * kPeriodsPerBuffer;
    int dir = 0;
    snd_pcm_hw_params_set_period_time_near(raw, hw, &periodUs, &dir);
    snd_pcm_hw_params_set_buffer_time_near(raw, hw, &bufferUs, &dir);
    if ((err = snd_pcm_hw_params(raw, hw)) < 0)
        return err == -EBUSY ? MMSYSERR_ALLOCATED : WAVERR_BADFORMAT;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    if (period == 0)
        return MMSYSERR_ERROR;
    // Pause through the device only on sound cards: sound servers' plugins
    // (PipeWire, PulseAudio) and dmix lose frames around a pause, so there the
    // blocks are held back instead.
    const snd_pcm_type_t type = snd_pcm_type(raw);
    const bool canPause = snd_pcm_hw_params_can_pause(hw) != 0 &&
                          (type == SND_PCM_TYPE_HW || type == SND_PCM_TYPE_PLUG);

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(raw, sw);
    snd_pcm_sw_params_set_start_threshold(raw, sw, buffer);
    const snd_pcm_uframes_t chunk = std::min(buffer, period * kPeriodsPerWrite);
    snd_pcm_sw_params_set_avail_min(raw, sw, chunk);
    if (snd_pcm_sw_params(raw, sw) < 0 || snd_pcm_prepare(raw) < 0)
        return MMSYSERR_ERROR;

    out = std::make_shared<TAlsaStream>(key, pcm.release(), period, chunk, buffer, canPause);
    return MMSYSERR_NOERROR;
}

}  // namespace

void TAlsaWaveOut::Write(WAVEHDR* header)
{
    {
        std::lock_guard lock(stream_->Mutex);
        if (stream_->Failed()) {
            ReturnBlock(*Callbacks, header);
            return;
        }
        Queue.push_back(header);
    }
    stream_->Wake.notify_all();
}

void TAlsaWaveOut::Pause()
{
    {
        std::lock_guard lock(stream_->Mutex);
        Paused = true;
        // Silence while paused is not a gap, nor is the pause itself.
        Sounding = Starved = false;
    }
    stream_->Wake.notify_all();
}

void TAlsaWaveOut::Restart()
{
    {
        std::lock_guard lock(stream_->Mutex);
        Paused = false;
    }
    stream_->Wake.notify_all();
}

void TAlsaWaveOut::Reset()
{
    std::lock_guard lock(stream_->Mutex);
    stream_->ResetHandle(this);
}

bool TAlsaWaveOut::HasBlocks()
{
    std::lock_guard lock(stream_->Mutex);
    return !Queue.empty() || !InFlight.empty();
}

uint32_t TAlsaWaveOut::Underruns()
{
    if (!stream_)
        return UnderrunCount;  // shut down: the mixer no longer sees this handle
    std::lock_guard lock(stream_->Mutex);
    return UnderrunCount;
}

uint64_t TAlsaWaveOut::PlayedBytes()
{
    if (!stream_)
        return Heard;
    std::lock_guard lock(stream_->Mutex);
    return stream_->HeardBytes(this);
}

void TAlsaWaveOut::Shutdown()
{
    if (!stream_)
        return;
    std::shared_ptr<TAlsaStream> last;
    {
        std::lock_guard lock(g_streamsMutex);
        if (stream_->Remove(this))
            std::erase(g_streams, stream_);
        last = std::move(stream_);
    }
    // The stream is closed here when this was its last handle.
}

MMRESULT OpenAlsaWaveOut(const std::string& pcmName, const WAVEFORMATEX& format,
                         std::unique_ptr<WaveOutHandle>& out)
{
    const StreamKey key{pcmName, format.nSamplesPerSec, format.nChannels, format.wBitsPerSample};
    std::lock_guard lock(g_streamsMutex);
    std::shared_ptr<TAlsaStream> stream;
    for (const auto& s : g_streams)
        if (s->Key == key)
            stream = s;
    if (!stream) {
        const MMRESULT r = OpenStream(key, stream);
        if (r != MMSYSERR_NOERROR)
            return r;
        g_streams.push_back(stream);
    }
    auto h = std::make_unique<TAlsaWaveOut>(stream);
    stream->Add(h.get());
    out = std::move(h);
    return MMSYSERR_NOERROR;
}
