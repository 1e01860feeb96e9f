// The virtual output device: plays blocks in real time into a WAV file and
// writes a timeline of what happened (format in WaveOut.hpp).

#include "platform/waveout/WaveOutBackend.hpp"

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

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
    TVirtualWaveOut(const WAVEFORMATEX& format, int wavFd, FILE* timeline)
        : format_(format), wavFd_(wavFd), timeline_(timeline)
    {
        pending_.reserve(format_.nAvgBytesPerSec * 2);
        WriteWavHeader();
        Log("open", " %u %u %u", format_.nSamplesPerSec, format_.nChannels, format_.wBitsPerSample);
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
        segActive_ = false;
        Log("pause");
        wake_.notify_all();
    }

    void Restart() override
    {
        std::lock_guard lock(mutex_);
        if (!paused_)
            return;
        paused_ = false;
        continuous_ = false;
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
        continuous_ = false;
        segActive_ = false;
        wake_.notify_all();
    }

    bool HasBlocks() override
    {
        std::lock_guard lock(mutex_);
        return !queue_.empty();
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
        ::close(wavFd_);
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

    // Under mutex_.
    void Log(const char* event) { Log(event, "%s", ""); }
    void Log(const char* event, const char* fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        std::fprintf(timeline_, "%lld %s %llu", static_cast<long long>(MonotonicMs()), event,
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
        (void)!::pwrite(wavFd_, h, sizeof h, 0);
    }

    // Appends bytes of the head block to the WAV data. Under mutex_.
    void Play(const uint8_t* data, uint32_t count)
    {
        if (count == 0)
            return;
        // Kept in memory and written with the header, about once a second.
        pending_.insert(pending_.end(), data, data + count);
        played_ += count;
    }

    // Writes the bytes played since the last call, then the header. Under mutex_.
    void WriteWav()
    {
        if (!pending_.empty()) {
            (void)!::pwrite(wavFd_, pending_.data(), pending_.size(),
                            static_cast<off_t>(44 + played_ - pending_.size()));
            pending_.clear();
        }
        WriteWavHeader();
    }

    Clock::duration Duration(uint32_t bytes) const
    {
        const uint64_t frames = bytes / format_.nBlockAlign;
        return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
            frames * 1000000000ull / format_.nSamplesPerSec));
    }

    // Records the part of the head block that has played since segStart_.
    // Under mutex_.
    void FlushPlayed()
    {
        if (paused_ || queue_.empty() || !headStarted_ || !segActive_)
            return;
        WAVEHDR* h = queue_.front().Header;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - segStart_);
        const uint64_t frames =
            static_cast<uint64_t>(elapsed.count()) * format_.nSamplesPerSec / 1000000000ull;
        const uint32_t left = h->dwBufferLength - headOffset_;
        const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(frames * format_.nBlockAlign, left));
        Play(h->lpData + headOffset_, bytes);
        headOffset_ += bytes;
        continuous_ = false;
    }

    void Run()
    {
        std::unique_lock lock(mutex_);
        Clock::time_point lastEnd{};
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
            const Queued head = queue_.front();
            WAVEHDR* h = head.Header;
            if (!headStarted_) {
                headStarted_ = true;
                headOffset_ = 0;
                Log("start", " %llu %u", static_cast<unsigned long long>(head.Number), h->dwBufferLength);
            }
            if (!segActive_) {
                // Back-to-back blocks follow the previous end exactly, so that
                // the pace does not drift with wake-up latency.
                segStart_ = continuous_ ? lastEnd : Clock::now();
                segEnd_ = segStart_ + Duration(h->dwBufferLength - headOffset_);
                segActive_ = true;
                continuous_ = true;
            }
            const uint32_t offsetAtStart = headOffset_;
            const bool interrupted = wake_.wait_until(lock, segEnd_, [&] {
                return stopping_ || paused_ || Callbacks->Pending() || queue_.empty() || queue_.front().Header != h ||
                       headOffset_ != offsetAtStart;
            });
            if (interrupted)
                continue;  // notifications to deliver, or paused, reset or closing
            Play(h->lpData + headOffset_, h->dwBufferLength - headOffset_);
            headOffset_ = h->dwBufferLength;
            Log("end", " %llu %u", static_cast<unsigned long long>(head.Number), h->dwBufferLength);
            queue_.pop_front();
            headStarted_ = false;
            headOffset_ = 0;
            segActive_ = false;
            lastEnd = segEnd_;
            continuous_ = !queue_.empty();
            ReturnBlock(*Callbacks, h);
        }
    }

    const WAVEFORMATEX format_;
    const int wavFd_;
    FILE* const timeline_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queue_;
    uint64_t nextBlock_ = 0;
    uint64_t played_ = 0;
    std::vector<uint8_t> pending_;  // played, not yet in the file
    int64_t lastFlushMs_ = 0;
    bool paused_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    bool headStarted_ = false;
    uint32_t headOffset_ = 0;
    bool continuous_ = false;
    bool segActive_ = false;  // segStart_/segEnd_ time the head block's current stretch
    Clock::time_point segStart_{};
    Clock::time_point segEnd_{};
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
        const int tfd = ::open((base + ".timeline").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (tfd < 0) {
            if (errno == EEXIST)
                continue;
            return MMSYSERR_NODRIVER;
        }
        const int wfd = ::open((base + ".wav").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        FILE* timeline = ::fdopen(tfd, "w");
        if (wfd < 0 || !timeline) {
            if (wfd >= 0)
                ::close(wfd);
            if (timeline)
                std::fclose(timeline);
            else
                ::close(tfd);
            return MMSYSERR_NODRIVER;
        }
        out = std::make_unique<TVirtualWaveOut>(format, wfd, timeline);
        return MMSYSERR_NOERROR;
    }
    return MMSYSERR_ALLOCATED;
}
