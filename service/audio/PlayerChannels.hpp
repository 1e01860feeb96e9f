#pragma once

#include "platform/core/Stream.hpp"
#include "platform/waveout/WaveFormat.hpp"
#include "service/audio/AudioToPcmStream.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// What a channel can be waited for.
enum class TChannelEvent {
    Idle,              // no run: never opened, played out or stopped
    SourceFinished,    // the source has delivered its last byte (or the channel is idle)
    ThresholdReached,  // enough is buffered to start the sound (or the channel is idle)
};

// The playback channels as the player control drives them. TPlayerMod is the
// real one; a test hands the control a fake.
class IPlayerChannels {
public:
    virtual ~IPlayerChannels() = default;

    virtual void ConfigureChannel(uint16_t channel, int32_t deviceId, uint16_t bufferSeconds,
                                  uint16_t thresholdPercent, bool playerVolume) = 0;
    // Opens the channel, paused, on source (taken over: freed on failure too).
    // Raises Exception with a text for the log when it cannot.
    virtual void OpenPcmChannel(uint16_t channel, const WAVEFORMATEX& format, std::unique_ptr<TStream> source,
                                bool seekable, uint32_t startMs, uint32_t fadeMs, double fadeStartDb) = 0;
    virtual void OpenEncodedChannel(uint16_t channel, std::unique_ptr<TStream> source, TAudioContainer container,
                                    bool seekable, uint32_t startMs, uint32_t fadeMs, double fadeStartDb) = 0;
    // Ends the channel's run; its source is aborted so that a read blocked on
    // the network returns. With wait, returns once the channel is idle.
    virtual void StopChannel(uint16_t channel, bool wait) = 0;
    virtual void StopAllChannels() = 0;

    virtual bool ChannelBusy(uint16_t channel) = 0;
    // Paused, with no timed restart due.
    virtual bool ChannelPaused(uint16_t channel) = 0;
    virtual bool SourceFinished(uint16_t channel) = 0;
    virtual bool ThresholdReached(uint16_t channel) = 0;
    virtual void SetChannelVolume(uint16_t channel, double db) = 0;
    virtual double GetChannelVolume(uint16_t channel) = 0;
    // Pausing or restarting cancels a timed restart.
    virtual void PauseChannel(uint16_t channel) = 0;
    virtual void RestartChannel(uint16_t channel) = 0;
    // Restarts the paused channel's sound at the given time, on a thread of
    // the channel's own; returns at once.
    virtual void RestartChannelAt(uint16_t channel, std::chrono::steady_clock::time_point when) = 0;
    virtual void UpdateChannelStats(uint16_t channel) = 0;

    // Figures of the last UpdateChannelStats.
    virtual void GetChannelPeaks(uint16_t channel, uint32_t& left, uint32_t& right) = 0;
    virtual int64_t GetPcmPosition(uint16_t channel) = 0;
    virtual int64_t GetBytesReceived(uint16_t channel) = 0;
    virtual int64_t GetPlayedBytes(uint16_t channel) = 0;
    virtual void GetStreamInfo(uint16_t channel, int64_t& size, uint32_t& bytesPerSecond) = 0;
    virtual void GetBufferFigures(uint16_t channel, uint32_t& streamSize, uint32_t& streamFill,
                                  uint32_t& outputSize, uint32_t& outputFill) = 0;

    // Waits until the channel is idle or has reached the event, stop() returns
    // true or the deadline passes; returns whether the channel is idle or has
    // reached it. stop is called under the channels' lock and must take no
    // lock of theirs. WakeWaiters makes every waiter call its stop again.
    virtual bool WaitChannel(uint16_t channel, TChannelEvent event, std::chrono::steady_clock::time_point deadline,
                             const std::function<bool()>& stop) = 0;
    virtual void WakeWaiters() = 0;
};
