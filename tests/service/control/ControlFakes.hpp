/*
 * Test doubles for the server session, the player channels and the audio fetch, each keeping what
 * the control did under its own mutex and condition variable. Every change notifies that
 * condition, so a test can block through WaitUntil, with a time limit, until a stat code has been
 * sent, a channel has reached a state or a fetch has started. FakeChannels holds four channel
 * records that the control's calls change and that tests read through Get and set through Set. Its
 * WaitChannel wakes on the same notifications, including WakeWaiters. FakeOpener records the
 * requested URLs and, by its mode, answers, fails or blocks Connect until that stream's Abort.
 */
#pragma once

// Small stand-ins for what the player control drives: the server session, the
// playback channels and the audio fetch. Each records what the control did
// and lets a test wait for it with a bound.

#include "service/audio/PlayerChannels.hpp"
#include "service/control/AudioStreamOpener.hpp"
#include "service/protocol/SBPModule.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits until pred() holds or the time is up, under the given lock and condition.
template <typename Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond, std::chrono::milliseconds limit,
               Pred pred)
{
    // Returns whether pred held when the wait ended; the predicate form also absorbs spurious
    // wakes.
    return cond.wait_for(lock, limit, pred);
}

class FakeSession : public IServerSession {
public:
    void Connect(const std::string&, const std::string&, const TMacAddress&) override { active_ = true; }
    void Disconnect() override { active_ = false; }
    bool IsActive() const override { return active_; }
    bool IsConnected() const override { return true; }
    bool SendStat(const TStatRecord& record) override
    {
        std::lock_guard lock(mutex_);
        // Takes the four bytes at offset 8 of the record as the code.
        codes_.emplace_back(reinterpret_cast<const char*>(record.data() + 8), 4);
        cond_.notify_all();
        return true;
    }
    bool SendIr(uint32_t) override { return true; }
    bool SendAnic() override { return true; }

    std::vector<std::string> Codes()
    {
        std::lock_guard lock(mutex_);
        return codes_;
    }
    // Codes sent from index `from` on.
    std::vector<std::string> CodesSince(size_t from)
    {
        std::lock_guard lock(mutex_);
        // from is clamped to the size, so an index past the end gives an empty list rather than an
        // invalid range.
        return {codes_.begin() + static_cast<std::ptrdiff_t>(std::min(from, codes_.size())), codes_.end()};
    }
    size_t Count()
    {
        std::lock_guard lock(mutex_);
        return codes_.size();
    }
    // Waits for the code to be sent at or after index `from`.
    bool WaitFor(const std::string& code, size_t from = 0, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex_);
        // Scans from `from` on each wake, so a code sent before the call, at or after that index,
        // is found at once.
        return WaitUntil(lock, cond_, limit, [&] {
            for (size_t i = from; i < codes_.size(); ++i)
                if (codes_[i] == code)
                    return true;
            return false;
        });
    }

    // Public and unguarded: tests set it directly, and Connect and Disconnect write it too.
    bool active_ = true;

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> codes_;
};

// Two-or-more channels with the state a test sets. A run opened on a channel
// stays busy until the test finishes it or the control stops it.
class FakeChannels : public IPlayerChannels {
public:
    // Get copies the whole record under the lock, so a test always sees one consistent state.
    struct Channel {
        bool Busy = false;
        bool Paused = false;
        bool SourceFinished = false;
        bool Threshold = false;
        double VolumeDb = 0;
        int64_t PcmPosition = 0;
        int64_t PlayedBytes = 0;
        uint32_t BytesPerSecond = 0;
        bool RestartDue = false;
        // Written by RestartChannelAt; RestartDue stays set until a pause or restart clears it.
        Clock::time_point RestartAt{};
        int Restarts = 0;
        int Pauses = 0;
        int Opens = 0;
        std::vector<std::pair<Clock::time_point, double>> Volumes;
        // Stamped only when a busy channel stops, so stopping an idle channel keeps the earlier
        // time.
        Clock::time_point StoppedAt{};
    };

    // What a new run looks like: its threshold reached at once, by default.
    bool ThresholdAtOpen = true;

    void ConfigureChannel(uint16_t, int32_t, uint16_t, uint16_t, bool) override {}
    void OpenPcmChannel(uint16_t channel, const WAVEFORMATEX&, std::unique_ptr<TStream>, bool, uint32_t, uint32_t,
                        double) override
    {
        Open(channel);
    }
    void OpenEncodedChannel(uint16_t channel, std::unique_ptr<TStream>, TAudioContainer, bool, uint32_t, uint32_t,
                            double) override
    {
        Open(channel);
    }
    void StopChannel(uint16_t channel, bool) override
    {
        Change([&] {
            auto& c = ch_[channel];
            if (c.Busy)
                c.StoppedAt = Clock::now();
            c.Busy = false;
        });
    }
    void StopAllChannels() override
    {
        // Stops each of the four records, whichever the control has opened.
        for (uint16_t i = 0; i < ch_.size(); ++i)
            StopChannel(i, true);
    }
    bool ChannelBusy(uint16_t channel) override { return Get(channel).Busy; }
    bool ChannelPaused(uint16_t channel) override
    {
        const Channel c = Get(channel);
        // A channel with a restart scheduled no longer reports paused, although Paused stays set
        // until RestartChannel.
        return c.Paused && !c.RestartDue;
    }
    bool SourceFinished(uint16_t channel) override
    {
        const Channel c = Get(channel);
        // An idle channel counts as finished.
        return !c.Busy || c.SourceFinished;
    }
    bool ThresholdReached(uint16_t channel) override
    {
        const Channel c = Get(channel);
        // The threshold counts only while a run is open.
        return c.Busy && c.Threshold;
    }
    void SetChannelVolume(uint16_t channel, double db) override
    {
        Change([&] {
            ch_[channel].VolumeDb = db;
            ch_[channel].Volumes.emplace_back(Clock::now(), db);
        });
    }
    double GetChannelVolume(uint16_t channel) override { return Get(channel).VolumeDb; }
    void PauseChannel(uint16_t channel) override
    {
        Change([&] {
            ch_[channel].Paused = true;
            ch_[channel].RestartDue = false;
            ++ch_[channel].Pauses;
        });
    }
    void RestartChannel(uint16_t channel) override
    {
        Change([&] {
            ch_[channel].Paused = false;
            ch_[channel].RestartDue = false;
            ++ch_[channel].Restarts;
        });
    }
    void RestartChannelAt(uint16_t channel, Clock::time_point when) override
    {
        Change([&] {
            ch_[channel].RestartDue = true;
            ch_[channel].RestartAt = when;
        });
    }
    void UpdateChannelStats(uint16_t) override {}
    void GetChannelPeaks(uint16_t, uint32_t& left, uint32_t& right) override { left = right = 0; }
    int64_t GetPcmPosition(uint16_t channel) override { return Get(channel).PcmPosition; }
    int64_t GetBytesReceived(uint16_t) override { return 0; }
    int64_t GetPlayedBytes(uint16_t channel) override { return Get(channel).PlayedBytes; }
    void GetStreamInfo(uint16_t channel, int64_t& size, uint32_t& bytesPerSecond) override
    {
        size = 0;
        bytesPerSecond = Get(channel).BytesPerSecond;
    }
    void GetBufferFigures(uint16_t, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) override { a = b = c = d = 0; }
    // An idle channel meets every event. The wait ends on any change that meets the event, at the
    // deadline, or when stop returns true. The result says whether the event was met, so a stop or
    // timeout gives false unless it happened meanwhile.
    bool WaitChannel(uint16_t channel, TChannelEvent event, Clock::time_point deadline,
                     const std::function<bool()>& stop) override
    {
        std::unique_lock lock(mutex_);
        auto reached = [&] {
            const Channel& c = ch_[channel];
            switch (event) {
            case TChannelEvent::Idle: return !c.Busy;
            case TChannelEvent::SourceFinished: return !c.Busy || c.SourceFinished;
            case TChannelEvent::ThresholdReached: return !c.Busy || c.Threshold;
            }
            return false;
        };
        // stop runs with mutex_ held, so it must not call back into this object.
        cond_.wait_until(lock, deadline, [&] { return reached() || (stop && stop()); });
        return reached();
    }
    // An empty change only notifies, so blocked WaitChannel calls check their stop predicate
    // again.
    void WakeWaiters() override { Change([] {}); }

    // Test side.
    Channel Get(uint16_t channel)
    {
        std::lock_guard lock(mutex_);
        return ch_[channel];
    }
    void Set(uint16_t channel, const std::function<void(Channel&)>& f)
    {
        Change([&] { f(ch_[channel]); });
    }
    // Waits until pred holds for the channel.
    bool WaitFor(uint16_t channel, const std::function<bool(const Channel&)>& pred,
                 std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex_);
        return WaitUntil(lock, cond_, limit, [&] { return pred(ch_[channel]); });
    }

private:
    // Throws while the channel is busy; the throw leaves Change before its notify, and the lock
    // guard releases the mutex. Otherwise the record is reset, keeping VolumeDb and counting one
    // more open. The new run is busy and paused, with its threshold set by ThresholdAtOpen.
    void Open(uint16_t channel)
    {
        Change([&] {
            auto& c = ch_[channel];
            if (c.Busy)
                throw Exception("The selected player channel is currently in use!");
            const double volume = c.VolumeDb;
            const int opens = c.Opens;
            // The reset drops the previous run's counters, volume history and stop time.
            c = Channel{};
            c.Busy = true;
            c.Paused = true;
            c.Threshold = ThresholdAtOpen;
            c.VolumeDb = volume;
            c.Opens = opens + 1;
        });
    }
    template <typename F>
    void Change(F f)
    {
        // Every mutation goes through here and notifies while still holding the lock, so all
        // waiters re-check their predicates.
        std::lock_guard lock(mutex_);
        f();
        cond_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    // Channel indices must be below 4; operator[] does not check them.
    std::array<Channel, 4> ch_{};
};

// The audio fetch: answers at once (or fails), or holds the request until it
// is aborted, like a server that trickles its answer.
class FakeOpener : public IAudioStreamOpener {
public:
    enum class Mode { Answer, Fail, HoldUntilAborted };

    // Its Read always returns 0. It carries the abort flag that a held Connect waits on.
    class Stream : public TStream {
    public:
        int32_t Read(void*, int32_t) override { return 0; }
        int32_t Write(const void*, int32_t) override { return 0; }
        void Abort() override
        {
            std::lock_guard lock(Mutex);
            Aborted = true;
            Cond.notify_all();
        }
        std::mutex Mutex;
        std::condition_variable Cond;
        bool Aborted = false;
    };

    std::unique_ptr<TStream> Create(const TAudioRequest& request) override
    {
        std::lock_guard lock(mutex_);
        urls_.push_back(request.Url);
        cond_.notify_all();
        return std::make_unique<Stream>();
    }
    bool Connect(TStream& stream, const TAudioRequest&) override
    {
        // The static_cast requires a stream made by this opener's Create.
        auto& s = static_cast<Stream&>(stream);
        Mode mode;
        {
            std::lock_guard lock(mutex_);
            mode = mode_;
            // holding_ counts Connect calls in progress in every mode, so WaitHolding also sees a
            // fetch that answers or fails while it runs.
            ++holding_;
            cond_.notify_all();
        }
        bool ok = mode == Mode::Answer;
        if (mode == Mode::HoldUntilAborted) {
            std::unique_lock lock(s.Mutex);
            // Waits at most 30 s, so a test that never aborts still ends. A held fetch reports
            // failure whether or not it was aborted.
            s.Cond.wait_for(lock, 30s, [&] { return s.Aborted; });
            ok = false;
        }
        std::lock_guard lock(mutex_);
        --holding_;
        cond_.notify_all();
        return ok;
    }

    void SetMode(Mode mode)
    {
        std::lock_guard lock(mutex_);
        mode_ = mode;
    }
    std::vector<std::string> Urls()
    {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    // Waits until a fetch is being held.
    bool WaitHolding(std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex_);
        return WaitUntil(lock, cond_, limit, [&] { return holding_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    Mode mode_ = Mode::Answer;
    int holding_ = 0;
    std::vector<std::string> urls_;
};
