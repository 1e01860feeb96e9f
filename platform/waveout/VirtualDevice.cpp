// The virtual output device: plays blocks in real time into a WAV file and
// writes a timeline of what happened (format in WaveOut.hpp).

#include "platform/core/FileDescriptor.hpp"
#include "platform/waveout/WaveOutBackend.hpp"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v)
{
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

class TVirtualWaveOut final : public WaveOutHandle {
public:
    TVirtualWaveOut(const WAVEFORMATEX& format, TFileDescriptor wav, FILE* timeline)
        : format_(format), wav_(std::move(wav)), timeline_(timeline)
    {
        WriteWavHeader();
        LogAt(MonotonicMs(), "open", " %u %u %u", format_.nSamplesPerSec, format_.nChannels, format_.wBitsPerSample);
    }

    ~TVirtualWaveOut() override { Shutdown(); }

    // The pacing thread delivers the notifications too.
    bool PumpsCallbacks() const override { return true; }

    void Start() override
    {
        Callbacks->WakeHook = [this] {
            // The pacing thread itself posts done notifications and pumps
            // them on its next turn; only other posters need to wake it.
            if (std::this_thread::get_id() != pacer_)
                wake_.notify_all();
        };
        std::lock_guard lock(mutex_);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "zp-vout");
            try {
                Run();
            } catch (...) {
                Fail();
            }
        });
        pacer_ = thread_.get_id();
        Callbacks->SetPumpThread(pacer_);
    }

    void Write(WAVEHDR* header) override
    {
        bool wasEmpty;
        {
            std::unique_lock lock(mutex_);
            if (failed_) {
                // No pacing thread any more: the block comes back at once.
                ReturnBlock(*Callbacks, header);
                lock.unlock();
                Callbacks->Pump();
                return;
            }
            wasEmpty = queue_.empty();
            queue_.push_back({header, nextBlock_++});
        }
        // A block behind others changes nothing for the pacing thread.
        if (wasEmpty)
            wake_.notify_all();
    }

    void Pause() override
    {
        std::lock_guard lock(mutex_);
        if (paused_)
            return;
        FlushPlayed();
        paused_ = true;
        Log("pause");
        wake_.notify_all();
    }

    void Restart() override
    {
        std::lock_guard lock(mutex_);
        if (!paused_)
            return;
        paused_ = false;
        Log("restart");
        wake_.notify_all();
    }

    void Reset() override
    {
        std::lock_guard lock(mutex_);
        FlushPlayed();
        Log("reset");
        for (const auto& q : queue_)
            ReturnBlock(*Callbacks, q.Header);
        queue_.clear();
        headStarted_ = false;
        headOffset_ = 0;
        wake_.notify_all();
    }

    bool HasBlocks() override
    {
        std::lock_guard lock(mutex_);
        return !queue_.empty();
    }

    // What is in the WAV data, and what the clock has run through since the
    // head block (re)started: the pacing thread notes ended blocks a few at
    // a time, and each block starts where the one before it ended.
    uint64_t PlayedBytes() override
    {
        std::lock_guard lock(mutex_);
        if (paused_ || !segActive_ || queue_.empty())
            return played_;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - segStart_);
        uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0)) * format_.nSamplesPerSec /
                         1000000000ull * format_.nBlockAlign;
        uint64_t heard = played_;
        uint32_t offset = headOffset_;
        for (const Queued& q : queue_) {
            const uint32_t left = q.Header->dwBufferLength - offset;
            if (bytes <= left)
                return heard + bytes;
            heard += left;
            bytes -= left;
            offset = 0;
        }
        return heard;
    }

    void Shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        std::lock_guard lock(mutex_);
        Log("close");
        wav_.Reset();
        std::fclose(timeline_);
    }

private:
    // The pacing thread met an exception: every block comes back, the device
    // plays nothing more.
    void Fail() noexcept
    {
        try {
            {
                std::lock_guard lock(mutex_);
                failed_ = true;
                for (const auto& q : queue_)
                    ReturnBlock(*Callbacks, q.Header);
                queue_.clear();
            }
            Callbacks->Pump();
        } catch (...) {
        }
    }

    struct Queued {
        WAVEHDR* Header;
        uint64_t Number;
    };

    // An event now. Under mutex_.
    void Log(const char* event) { LogAt(MonotonicMs(), event, "%s", ""); }

    // Block events carry the moment the block started or ended, which the
    // pacing thread may note a little later, several blocks at a time.
    void LogBlock(Clock::time_point at, const char* event, const Queued& q)
    {
        LogAt(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(), event,
              " %llu %u", static_cast<unsigned long long>(q.Number), q.Header->dwBufferLength);
    }

    void LogAt(int64_t ms, const char* event, const char* fmt, ...) __attribute__((format(printf, 4, 5)))
    {
        std::fprintf(timeline_, "%lld %s %llu", static_cast<long long>(ms), event,
                     static_cast<unsigned long long>(played_));
        va_list args;
        va_start(args, fmt);
        std::vfprintf(timeline_, fmt, args);
        va_end(args);
        std::fputc('\n', timeline_);
        // Block events reach the file at least every second; the others, and
        // the WAV header with them, at once.
        const int64_t now = MonotonicMs();
        const bool blockEvent = std::strcmp(event, "start") == 0 || std::strcmp(event, "end") == 0;
        if (!blockEvent || now - lastFlushMs_ >= 1000) {
            std::fflush(timeline_);
            WriteWav();
            lastFlushMs_ = now;
        }
    }

    void WriteWavHeader()
    {
        uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        const auto data = static_cast<uint32_t>(played_);
        Put32(h + 4, 36 + data);
        Put32(h + 16, 16);
        Put16(h + 20, WAVE_FORMAT_PCM);
        Put16(h + 22, format_.nChannels);
        Put32(h + 24, format_.nSamplesPerSec);
        Put32(h + 28, format_.nAvgBytesPerSec);
        Put16(h + 32, format_.nBlockAlign);
        Put16(h + 34, format_.wBitsPerSample);
        h[36] = 'd', h[37] = 'a', h[38] = 't', h[39] = 'a';
        Put32(h + 40, data);
        (void)!::pwrite(wav_.Get(), h, sizeof h, 0);
    }

    // Appends bytes of the head block to the WAV data. They are written from
    // the block itself by WritePlayed, before the block can come back to its
    // owner. Under mutex_.
    void Play(const uint8_t* data, uint32_t count)
    {
        if (count == 0)
            return;
        if (unwrittenCount_ == unwritten_.size())
            WritePlayed();
        unwritten_[unwrittenCount_++] = {const_cast<uint8_t*>(data), count};
        unwrittenBytes_ += count;
        played_ += count;
    }

    // Writes the bytes played since the last call, in one call. Under mutex_.
    void WritePlayed()
    {
        if (unwrittenCount_ > 0)
            (void)!::pwritev(wav_.Get(), unwritten_.data(), static_cast<int>(unwrittenCount_),
                             static_cast<off_t>(44 + played_ - unwrittenBytes_));
        unwrittenCount_ = 0;
        unwrittenBytes_ = 0;
    }

    void WriteWav()
    {
        WritePlayed();
        WriteWavHeader();
    }

    Clock::duration Duration(uint32_t bytes) const
    {
        const uint64_t frames = bytes / format_.nBlockAlign;
        return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
            frames * 1000000000ull / format_.nSamplesPerSec));
    }

    // The moment the head block ends, playing on from segStart_.
    Clock::time_point HeadEnd() const
    {
        return segStart_ + Duration(queue_.front().Header->dwBufferLength - headOffset_);
    }

    // Plays what has ended by `now`: each ended block goes to the WAV data, is
    // logged at the moment it ended and comes back; the next one starts at
    // that same moment, so the pace does not drift with wake-up latency.
    // Under mutex_.
    void Advance(Clock::time_point now)
    {
        while (segActive_ && !queue_.empty()) {
            const Clock::time_point end = HeadEnd();
            if (end > now)
                break;
            const Queued head = queue_.front();
            WAVEHDR* h = head.Header;
            Play(h->lpData + headOffset_, h->dwBufferLength - headOffset_);
            LogBlock(end, "end", head);
            queue_.pop_front();
            ReturnBlock(*Callbacks, h);
            headOffset_ = 0;
            headStarted_ = false;
            segActive_ = false;
            if (!queue_.empty()) {
                headStarted_ = true;
                LogBlock(end, "start", queue_.front());
                segStart_ = end;
                segActive_ = true;
            }
        }
        // The returned blocks are delivered to their owner only after this.
        WritePlayed();
    }

    // Plays what has been heard up to now, the head block's played part
    // included, and stops the clock: before a pause or a reset. Under mutex_.
    void FlushPlayed()
    {
        if (paused_ || !segActive_)
            return;
        const Clock::time_point now = Clock::now();
        Advance(now);
        if (segActive_ && !queue_.empty()) {
            WAVEHDR* h = queue_.front().Header;
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - segStart_);
            const uint64_t frames =
                static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0)) * format_.nSamplesPerSec / 1000000000ull;
            const uint32_t left = h->dwBufferLength - headOffset_;
            const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(frames * format_.nBlockAlign, left));
            Play(h->lpData + headOffset_, bytes);
            headOffset_ += bytes;
            WritePlayed();
        }
        segActive_ = false;
    }

    // When the pacing thread next returns blocks: at the end of the first
    // block that leaves at most kKeepQueued blocks queued behind it, and after
    // at most kMaxBatch blocks. A writer that keeps several blocks queued then
    // gets them back a few at a time, with fewer wake-ups; one that keeps few
    // gets each back as it ends. Under mutex_, with the head playing.
    Clock::time_point NextWake() const
    {
        const size_t n = queue_.size();
        const size_t last = std::min(n > kKeepQueued + 1 ? n - 1 - kKeepQueued : 0, kMaxBatch - 1);
        Clock::time_point at = HeadEnd();
        for (size_t i = 1; i <= last; ++i)
            at += Duration(queue_[i].Header->dwBufferLength);
        return at;
    }

    void Run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (Callbacks->Pending()) {
                lock.unlock();
                Callbacks->Pump();
                lock.lock();
                continue;
            }
            if (stopping_)
                return;
            if (paused_ || queue_.empty()) {
                wake_.wait(lock, [this] {
                    return stopping_ || Callbacks->Pending() || (!paused_ && !queue_.empty());
                });
                continue;
            }
            if (!segActive_) {
                // From idle, after a pause or after a reset: the clock starts now.
                segStart_ = Clock::now();
                segActive_ = true;
                if (!headStarted_) {
                    headStarted_ = true;
                    LogBlock(segStart_, "start", queue_.front());
                }
            }
            Advance(Clock::now());
            if (Callbacks->Pending() || queue_.empty())
                continue;  // blocks to return first; the writer may queue more
            const Clock::time_point wakeAt = NextWake();
            wake_.wait_until(lock, wakeAt, [this] { return stopping_ || paused_ || Callbacks->Pending() || !segActive_; });
        }
    }

    static constexpr size_t kKeepQueued = 2;
    static constexpr size_t kMaxBatch = 4;

    const WAVEFORMATEX format_;
    TFileDescriptor wav_;  // closed by Shutdown
    FILE* const timeline_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queue_;
    uint64_t nextBlock_ = 0;
    uint64_t played_ = 0;
    // Played, not yet in the file: pieces of blocks still queued or not yet
    // delivered back.
    std::array<iovec, 16> unwritten_{};
    size_t unwrittenCount_ = 0;
    uint64_t unwrittenBytes_ = 0;
    int64_t lastFlushMs_ = 0;
    bool paused_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    bool headStarted_ = false;  // the head block's "start" is logged
    uint32_t headOffset_ = 0;   // bytes of the head block already played
    bool segActive_ = false;    // the head block plays on from headOffset_, which began at segStart_
    Clock::time_point segStart_{};
    std::thread thread_;
    std::thread::id pacer_;  // set in Start before the handle is used
};

}  // namespace

MMRESULT OpenVirtualWaveOut(const std::string& directory, const WAVEFORMATEX& format,
                            std::unique_ptr<WaveOutHandle>& out)
{
    // The timeline is created exclusively: the first free number wins, also
    // between processes sharing the directory.
    for (unsigned n = 1; n <= 9999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/vout-%04u", n);
        const std::string base = directory + name;
        TFileDescriptor tfd(::open((base + ".timeline").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!tfd) {
            if (errno == EEXIST)
                continue;
            return MMSYSERR_NODRIVER;
        }
        TFileDescriptor wav(::open((base + ".wav").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!wav)
            return MMSYSERR_NODRIVER;
        FILE* timeline = ::fdopen(tfd.Get(), "w");
        if (!timeline)
            return MMSYSERR_NODRIVER;
        tfd.Release();  // the stream owns it now
        out = std::make_unique<TVirtualWaveOut>(format, std::move(wav), timeline);
        return MMSYSERR_NOERROR;
    }
    return MMSYSERR_ALLOCATED;
}
