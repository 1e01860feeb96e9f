#pragma once

#include "platform/core/Exception.hpp"
#include "platform/core/Stream.hpp"
#include "platform/waveout/WaveFormat.hpp"
#include "service/audio/AudioToPcmStream.hpp"
#include "service/audio/PCMAudioPlayer.hpp"
#include "service/audio/PlayerChannels.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TStreamReaderStats;
class TAudioToPcmStream;
class TPcmVolumeSeekStream;

// Four playback channels (0 to 3). A channel joins a source stream to a
// wave-out player: statistics wrapper (owning the source), a format converter
// for encoded sources, the volume and fade stage, and a TPCMAudioPlayer that
// pulls from it. The player opens paused; RestartChannel starts the sound.
//
// Threads: the control threads call the operations; a player's reader thread
// calls FillBlock (without ChannelLock); a player's own thread calls
// ChannelFinished at the end of its run.
//
// Each channel owns its player. A run that ends only marks the channel idle;
// the player stays until the owner reaps it (joins its thread and deletes it):
// at the channel's next open, at a waiting StopChannel, in StopAllChannels and
// in the destructor, always after ChannelLock has been released, since the
// ending player takes it.
//
// Waits: a waiter blocks on one condition variable with ChannelLock. It is
// notified when a channel becomes idle (ChannelFinished), when its source has
// delivered its last byte and when its threshold is reached (both seen by the
// reader thread after a read, on the change only), when a channel is
// configured, and by WakeWaiters. A notifier that changed the state without
// ChannelLock takes it before notifying, so that no wake-up is lost.
//
// Lock order: ChannelLock may be held while a player's device lock or queue
// lock or the volume stage's lock is taken, never the other way round. No
// player or stage calls back into this class while holding a lock of its own.
class TPlayerMod : public IPlayerChannels {
public:
    static constexpr uint16_t ChannelCount = 4;

    TPlayerMod();
    // Stops every channel and waits for it.
    ~TPlayerMod() override;
    TPlayerMod(const TPlayerMod&) = delete;
    TPlayerMod& operator=(const TPlayerMod&) = delete;

    // The threshold applies to a run in progress at once.
    void ConfigureChannel(uint16_t channel, int32_t deviceId, uint16_t bufferSeconds, uint16_t thresholdPercent,
                          bool playerVolume) override;
    // Opens the channel on source (taken over: freed on every failure too).
    // Raises Exception "Invalid player channel!", "The selected player channel
    // is not configured for playback!", "The selected player channel is
    // currently in use!", or what a stage raises.
    void OpenPcmChannel(uint16_t channel, const WAVEFORMATEX& format, std::unique_ptr<TStream> source, bool seekable,
                        uint32_t startMs, uint32_t fadeMs, double fadeStartDb) override;
    void OpenEncodedChannel(uint16_t channel, std::unique_ptr<TStream> source, bool isMp3, bool seekable,
                            uint32_t startMs, uint32_t fadeMs, double fadeStartDb);
    void OpenEncodedChannel(uint16_t channel, std::unique_ptr<TStream> source, TAudioContainer container,
                            bool seekable, uint32_t startMs, uint32_t fadeMs, double fadeStartDb) override;
    // Ends the channel's run. The top of the chain is aborted, so that a read
    // blocked on the network returns. With wait, returns once the channel is
    // idle with its chain freed and its player reaped.
    void StopChannel(uint16_t channel, bool wait) override;
    void StopAllChannels() override;

    bool ChannelBusy(uint16_t channel) override;
    // See IPlayerChannels. true at once for an invalid channel.
    bool WaitChannel(uint16_t channel, TChannelEvent event, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& stop) override;
    // WaitChannel for TChannelEvent::Idle, up to timeout from now.
    bool WaitChannelIdle(uint16_t channel, std::chrono::milliseconds timeout, const std::function<bool()>& stop);
    void WakeWaiters() override;
    bool ChannelPaused(uint16_t channel) override;
    bool SourceFinished(uint16_t channel) override;
    bool ThresholdReached(uint16_t channel) override;
    void SetChannelVolume(uint16_t channel, double db) override;
    double GetChannelVolume(uint16_t channel) override;
    void PauseChannel(uint16_t channel) override;
    void RestartChannel(uint16_t channel) override;
    // The player's own thread restarts the sound (TPCMAudioPlayer::RestartOutputAt).
    void RestartChannelAt(uint16_t channel, std::chrono::steady_clock::time_point when) override;
    void UpdateChannelStats(uint16_t channel) override;

    // The figures of the last UpdateChannelStats; 0 for an invalid channel.
    void GetChannelPeaks(uint16_t channel, uint32_t& left, uint32_t& right) override;
    int64_t GetPcmPosition(uint16_t channel) override;
    int64_t GetBytesReceived(uint16_t channel) override;
    int64_t GetPlayedBytes(uint16_t channel) override;
    void GetStreamInfo(uint16_t channel, int64_t& size, uint32_t& bytesPerSecond) override;
    // At the last update of a running channel: the network source's receive
    // buffer (size, bytes in it; 0 for a source without one) and the
    // player's blocks (their bytes, the bytes of those filled or at the
    // device). All 0 for an idle or invalid channel.
    void GetBufferFigures(uint16_t channel, uint32_t& streamSize, uint32_t& streamFill, uint32_t& outputSize,
                          uint32_t& outputFill) override;
    // The player's block total, free bytes and error code at the last update.
    void GetPlayerFigures(uint16_t channel, uint32_t& totalBlockBytes, uint32_t& freeBytes, int32_t& playerError);
    // The run's underruns (TPCMAudioPlayer::Underruns) at the last update, or
    // the final count once the run has ended; 0 again at the next open.
    uint32_t GetChannelUnderruns(uint16_t channel);

    // Called once at the end of a run whose sound was broken by underruns,
    // with a text for the event log; on the player's thread, without
    // ChannelLock. Set it before the first open.
    std::function<void(TPlayerMod* sender, uint16_t channel, const std::string& text)> OnWarning;

private:
    struct TChannel {
        // The player of the current or the last run; set before it starts.
        std::unique_ptr<TPCMAudioPlayer> Player;
        bool Busy = false;  // a run: from its open until ChannelFinished
        std::unique_ptr<TStreamReaderStats> Stats;
        std::unique_ptr<TAudioToPcmStream> Converter;
        std::unique_ptr<TPcmVolumeSeekStream> VolumeStage;
        int64_t StartOffset = 0;
        int32_t DeviceId = -1;
        bool Configured = false;
        double VolumeDb = 0;
        bool PlayerVolume = false;
        uint16_t BufferSeconds = 0;
        // Written under ChannelLock; the reader thread reads it without.
        std::atomic<uint16_t> ThresholdPercent{0};
        std::atomic<uint32_t> ReadCount{0};  // written by the reader thread
        // What the reader thread saw after its last read, so that it signals
        // a change only. Its own during a run; cleared at the open.
        bool SourceEndSeen = false;
        bool ThresholdSeen = false;
        int64_t PlayedBytes = 0;
        int64_t PcmSize = 0;
        uint32_t BytesPerSecond = 0;
        uint32_t PeakLeft = 0;
        uint32_t PeakRight = 0;
        int64_t BytesReceived = 0;
        uint32_t StreamBufferSize = 0;
        uint32_t StreamBufferFill = 0;
        int64_t PcmPosition = 0;
        uint32_t TotalBlockBytes = 0;
        uint32_t FreeBytes = 0;
        int32_t PlayerError = 0;
        uint32_t Underruns = 0;
    };

    void Open(uint16_t channel, const WAVEFORMATEX* format, std::unique_ptr<TStream> source, bool encoded,
              TAudioContainer container, bool seekable, uint32_t startMs, uint32_t fadeMs, double fadeStartDb);
    void FillBlock(TPCMAudioPlayer* player, uint16_t channel, uint8_t* buffer, int32_t size, bool& endOfData,
                   int32_t& count, int32_t& status);
    void ChannelFinished(TPCMAudioPlayer* sender, uint16_t channel);
    // With ChannelLock held: records the run's figures, frees the chain and
    // marks the channel idle. Returns the warning for OnWarning, or "".
    std::string FinishLocked(TChannel& c);
    // With ChannelLock held: whether the channel is idle or has reached the event.
    bool ReachedLocked(const TChannel& c, TChannelEvent event) const;
    // With ChannelLock held, for a channel with a run.
    static bool ThresholdLocked(const TChannel& c, const TPCMAudioPlayer& player);
    // With ChannelLock held: the player of the run in progress, or nullptr.
    static TPCMAudioPlayer* Running(const TChannel& c) { return c.Busy ? c.Player.get() : nullptr; }
    // With ChannelLock held: the player of an ended run, for the caller to
    // reap once it has released the lock; nullptr during a run.
    static std::unique_ptr<TPCMAudioPlayer> TakeEnded(TChannel& c)
    {
        return c.Busy ? nullptr : std::move(c.Player);
    }
    // Without ChannelLock.
    void Warn(uint16_t channel, const std::string& text);

    std::mutex channelLock_;  // ChannelLock; see the class notes for the order
    std::condition_variable changed_;  // with channelLock_; see the class notes on waits
    std::array<TChannel, ChannelCount> channels_;
};

// The buffering rule of ThresholdReached while the source has not ended:
// need = percent of the player's blocks, to the nearest (a half to even), at
// most blocks - 1 when above the block count, at least 1; met once more reads
// than need have been made. Never met without blocks.
bool ThresholdMet(uint16_t thresholdPercent, int blocks, uint32_t reads);
