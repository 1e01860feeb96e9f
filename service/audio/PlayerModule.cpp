/*
 * Runs a fixed set of playback channels, each with its settings and, while busy, a chain of
 * stages: a statistics wrapper owning the source, an optional decoder to PCM, the volume stage and
 * a player. Open builds the chain under channelLock_ and starts the player. The player's reader
 * thread pulls blocks through FillBlock, and its finish callback ChannelFinished frees the chain,
 * leaving the player to be reaped by the next Open or a waiting stop. Each state change is
 * announced on changed_, which WaitChannel and the stop calls wait on under channelLock_. The
 * query calls read figures cached by UpdateChannelStats.
 */
#include "service/audio/PlayerModule.hpp"

#include "service/audio/AudioToPcmStream.hpp"
#include "service/audio/PcmVolumeSeekStream.hpp"
#include "service/audio/StreamReaderStats.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

const char* const kInvalidChannel = "Invalid player channel!";
const char* const kNotConfigured = "The selected player channel is not configured for playback!";
const char* const kInUse = "The selected player channel is currently in use!";

}  // namespace

TPlayerMod::TPlayerMod()
{
    // Each channel starts usable without ConfigureChannel, with device -1, an 8-second buffer and
    // a 25 percent start threshold.
    for (auto& c : channels_) {
        c.Configured = true;
        c.DeviceId = -1;
        c.VolumeDb = 0;
        c.BufferSeconds = 8;
        c.ThresholdPercent = 25;
        c.PlayerVolume = false;
    }
}

TPlayerMod::~TPlayerMod()
{
    StopAllChannels();
}

void TPlayerMod::ConfigureChannel(uint16_t channel, int32_t deviceId, uint16_t bufferSeconds,
                                  uint16_t thresholdPercent, bool playerVolume)
{
    if (channel >= ChannelCount)
        return;
    std::lock_guard lock(channelLock_);
    auto& c = channels_[channel];
    c.DeviceId = deviceId;
    c.BufferSeconds = bufferSeconds;
    c.ThresholdPercent = thresholdPercent;
    c.PlayerVolume = playerVolume;
    c.Configured = true;
    changed_.notify_all();  // a run's threshold may be reached now
}

void TPlayerMod::OpenPcmChannel(uint16_t channel, const WAVEFORMATEX& format, std::unique_ptr<TStream> source,
                                bool seekable, uint32_t startMs, uint32_t fadeMs, double fadeStartDb)
{
    Open(channel, &format, std::move(source), false, TAudioContainer::Wave, seekable, startMs, fadeMs, fadeStartDb);
}

void TPlayerMod::OpenEncodedChannel(uint16_t channel, std::unique_ptr<TStream> source, bool isMp3, bool seekable,
                                    uint32_t startMs, uint32_t fadeMs, double fadeStartDb)
{
    OpenEncodedChannel(channel, std::move(source), isMp3 ? TAudioContainer::Mp3 : TAudioContainer::Wave, seekable,
                       startMs, fadeMs, fadeStartDb);
}

void TPlayerMod::OpenEncodedChannel(uint16_t channel, std::unique_ptr<TStream> source, TAudioContainer container,
                                    bool seekable, uint32_t startMs, uint32_t fadeMs, double fadeStartDb)
{
    Open(channel, nullptr, std::move(source), true, container, seekable, startMs, fadeMs, fadeStartDb);
}

void TPlayerMod::Open(uint16_t channel, const WAVEFORMATEX* format, std::unique_ptr<TStream> source, bool encoded,
                      TAudioContainer container, bool seekable, uint32_t startMs, uint32_t fadeMs,
                      double fadeStartDb)
{
    // Every exit before the statistics wrapper owns the source frees it with
    // the unique_ptr.
    if (channel >= ChannelCount)
        throw Exception(kInvalidChannel);
    // Declared before the lock, so it is destroyed after the lock is released; a throw before it
    // is filled leaves the last run's player on the channel.
    std::unique_ptr<TPCMAudioPlayer> ended;  // the last run's player, reaped once the lock is released
    std::lock_guard lock(channelLock_);
    auto& c = channels_[channel];
    if (!c.Configured)
        throw Exception(kNotConfigured);
    if (c.Busy)
        throw Exception(kInUse);
    ended = std::move(c.Player);

    std::unique_ptr<TPCMAudioPlayer> player;
    try {
        c.ReadCount = 0;
        c.SourceEndSeen = c.ThresholdSeen = false;
        c.Underruns = 0;
        c.Stats = std::make_unique<TStreamReaderStats>(source.get(), true);
        source.release();  // owned by the statistics wrapper from here on
        WAVEFORMATEX pcm{};
        if (encoded) {
            c.Converter = std::make_unique<TAudioToPcmStream>(c.Stats.get(), container, seekable, nullptr);
            pcm = c.Converter->PcmFormat();
        } else {
            pcm = *format;
        }

        // The start time becomes a byte offset, rounded and then cut down to a multiple of 4
        // bytes, a whole frame of 16-bit stereo: at 176400 bytes per second, 1003 ms gives
        // 176929.2, then 176929, then 176928. The offset is in PCM bytes, so an encoded source is
        // positioned through its decoder.
        if (seekable && startMs > 0 && pcm.nAvgBytesPerSec != 0) {
            auto offset = static_cast<int64_t>(
                std::nearbyint(static_cast<double>(pcm.nAvgBytesPerSec) * startMs / 1000.0));
            offset = offset / 4 * 4;
            if (encoded)
                c.Converter->SetPosition(offset);
            else
                c.Stats->SetPosition(offset);
        }
        // The position the stream reports after the seek, not the computed offset; GetPlayedBytes
        // adds it to the player's count.
        c.StartOffset = !seekable ? 0 : encoded ? c.Converter->GetPosition() : c.Stats->Position();

        TStream* pcmSource = encoded ? static_cast<TStream*>(c.Converter.get()) : c.Stats.get();
        // The stage does not own its source: c.Converter or c.Stats does, so the stage is always
        // reset before them, as in the catch block and in FinishLocked.
        c.VolumeStage = std::make_unique<TPcmVolumeSeekStream>(pcmSource, false, seekable, pcm);

        player = std::make_unique<TPCMAudioPlayer>(c.VolumeStage->Format(), c.DeviceId, channel, c.BufferSeconds);
        player->OnFinished = [this](TPCMAudioPlayer* sender, uint16_t ch) { ChannelFinished(sender, ch); };
        player->OnFillBlock = [this](TPCMAudioPlayer* p, uint16_t ch, uint8_t* buffer, int32_t size, bool& end,
                                     int32_t& count, int32_t& status) {
            FillBlock(p, ch, buffer, size, end, count, status);
        };

        // A stream of unknown length cannot bound a fade, and a fade of length
        // 0 never moves: without a duration the channel volume applies at once.
        if (fadeMs > 0) {
            // The stage starts at fadeStartDb, and the fade is cut to the play length: 5000 ms on
            // a 3000 ms stream fades over 3000 ms, and a length of 0 turns the fade off.
            c.VolumeStage->SetVolumeDb(fadeStartDb);
            const uint32_t duration = c.VolumeStage->DurationMs();
            fadeMs = duration == 0 ? 0 : std::min(fadeMs, duration);
        }
        if (fadeMs > 0) {
            // Exactly one of player and stage carries the channel volume while the other stays at
            // 0 dB, the split SetChannelVolume keeps; with PlayerVolume the stage fades to 0 dB
            // under the player's level.
            if (c.PlayerVolume) {
                c.VolumeStage->StartFade(fadeMs, 0.0);
                player->SetVolumeDb(c.VolumeDb);
            } else {
                c.VolumeStage->StartFade(fadeMs, c.VolumeDb);
                player->SetVolumeDb(0.0);
            }
        } else if (c.PlayerVolume) {
            player->SetVolumeDb(c.VolumeDb);
            c.VolumeStage->SetVolumeDb(0.0);
        } else {
            c.VolumeStage->SetVolumeDb(c.VolumeDb);
            player->SetVolumeDb(0.0);
        }

        // An encoded run reports the decoder's PCM size; a PCM run reports the size the stage took
        // from its source at creation.
        c.PcmSize = encoded ? c.Converter->GetSize() : c.VolumeStage->GetSize();
        c.BytesPerSecond = pcm.nAvgBytesPerSec;
        c.Player = std::move(player);
        // Player and Busy are set before Start because FillBlock and ChannelFinished, called from
        // the player's threads, check them to recognise their run.
        c.Busy = true;
        c.Player->Start();
    } catch (...) {
        // Freed from the outermost stage inward, each before the stage it reads from.
        c.Busy = false;
        c.Player.reset();
        player.reset();
        c.VolumeStage.reset();
        c.Converter.reset();
        c.Stats.reset();  // and with it the source
        throw;
    }
}

void TPlayerMod::FillBlock(TPCMAudioPlayer* player, uint16_t channel, uint8_t* buffer, int32_t size,
                           bool& endOfData, int32_t& count, int32_t& status)
{
    // -3 is what a channel number out of range returns; every other exit sets the status itself.
    status = -3;
    count = 0;
    if (channel >= ChannelCount)
        return;
    // Runs on the player's reader thread and reads and writes the channel without channelLock_.
    auto& c = channels_[channel];
    // The chain belongs to this run until ChannelFinished, which comes only
    // after this reader thread has ended; it is set before the player starts.
    if (c.Player.get() != player || !c.VolumeStage) {
        status = PlayerError::EndOfData;
        return;
    }
    int32_t n = 0;
    try {
        n = c.VolumeStage->Read(buffer, size);
    } catch (...) {
        n = 0;  // a decoder failure ends the data; what was read still plays
    }
    // A count of 0 or less, or an exception from the chain, ends the data for the player.
    endOfData = n <= 0;
    if (n > 0) {
        // ReadCount counts blocks delivered; ThresholdMet compares it with the player's block
        // count.
        ++c.ReadCount;
        count = n;
        status = 0;
    } else {
        c.ReadCount = 99;
        status = PlayerError::EndOfData;
    }

    // The waiters hear of the source's end and of the threshold when either
    // first shows; ChannelLock is taken for the notification only.
    const bool ended = c.Stats->EndOfStream();
    // The end of the source counts as reaching the threshold, so a short track can start before
    // the buffer fills to the percentage.
    const bool reached = ended || ThresholdMet(c.ThresholdPercent, player->BlockCount(), c.ReadCount);
    // SourceEndSeen and ThresholdSeen hold what the previous block saw, so a notification goes out
    // only on the block where either first turns true.
    const bool changed = (ended && !c.SourceEndSeen) || (reached && !c.ThresholdSeen);
    c.SourceEndSeen = ended;
    c.ThresholdSeen = reached;
    if (changed) {
        {
            // Taking and dropping channelLock_ before notifying means a waiter that has checked
            // its condition under the lock is already waiting and cannot miss the wakeup.
            std::lock_guard lock(channelLock_);
        }
        changed_.notify_all();
    }
}

std::string TPlayerMod::FinishLocked(TChannel& c)
{
    // Runs with channelLock_ held; the final figures are copied from the player before the chain
    // is freed, so queries after the run still see them.
    TPCMAudioPlayer* player = c.Player.get();
    c.PlayedBytes = player->GetPosition();
    c.PlayerError = player->ErrorCode();  // how the run ended stays readable
    c.Underruns = player->Underruns();
    c.PeakLeft = c.PeakRight = 0;
    // Stage first, then decoder, then the statistics wrapper with the source, each before the
    // stage it reads from.
    c.VolumeStage.reset();
    c.Converter.reset();
    c.Stats.reset();
    c.Busy = false;  // the player stays until it is reaped
    changed_.notify_all();
    // The warning is returned rather than raised, so the caller can pass it on after releasing
    // channelLock_.
    if (c.Underruns == 0)
        return {};
    return "The sound of a track on player channel " + std::to_string(player->Channel()) + " broke off " +
           std::to_string(c.Underruns) + (c.Underruns == 1 ? " time" : " times") +
           ": the audio data did not reach the audio device in time. If this happens often, check the network "
           "link to the server and the load on this computer.";
}

void TPlayerMod::Warn(uint16_t channel, const std::string& text)
{
    if (!text.empty() && OnWarning)
        OnWarning(this, channel, text);
}

void TPlayerMod::ChannelFinished(TPCMAudioPlayer* sender, uint16_t channel)
{
    if (channel >= ChannelCount)
        return;
    std::string warning;
    {
        std::lock_guard lock(channelLock_);
        auto& c = channels_[channel];
        // A finish from a player that is no longer the channel's current one, or for a run already
        // finished, changes nothing, so it cannot end a newer run.
        if (c.Busy && c.Player.get() == sender)
            warning = FinishLocked(c);
    }
    // Warn runs outside the lock, so an OnWarning handler that calls back into this object does
    // not try to take the non-recursive channelLock_ a second time.
    Warn(channel, warning);
}

void TPlayerMod::StopChannel(uint16_t channel, bool wait)
{
    if (channel >= ChannelCount)
        return;
    // Declared before the lock, so the reaped player is destroyed after the lock is released.
    std::unique_ptr<TPCMAudioPlayer> ended;  // reaped once the lock is released
    std::unique_lock lock(channelLock_);
    auto& c = channels_[channel];
    if (!c.Configured)
        return;
    if (TPCMAudioPlayer* player = Running(c)) {
        // A read blocked on the network returns: each stage passes the
        // abort on to its source.
        if (c.VolumeStage)
            c.VolumeStage->Abort();
        // Without wait the player stays on the channel, to be reaped by the next Open or a waiting
        // stop.
        player->Stop();
        if (!wait)
            return;
        // The player ends the run on its own thread (ChannelFinished).
        changed_.wait(lock, [&] { return !c.Busy || c.Player.get() != player; });
    }
    // TakeEnded runs only for a waiting call, after the run has ended or its player has been
    // replaced.
    if (wait)
        ended = TakeEnded(c);
}

void TPlayerMod::StopAllChannels()
{
    // Each channel is stopped and waited for in turn; the second wait under one lock covers any
    // run still busy, and all players are reaped together once the lock is released.
    for (uint16_t c = 0; c < ChannelCount; ++c)
        StopChannel(c, true);
    std::array<std::unique_ptr<TPCMAudioPlayer>, ChannelCount> ended;  // reaped once the lock is released
    std::unique_lock lock(channelLock_);
    changed_.wait(lock, [this] {
        return std::none_of(channels_.begin(), channels_.end(), [](const TChannel& c) { return c.Busy; });
    });
    for (uint16_t c = 0; c < ChannelCount; ++c)
        ended[c] = TakeEnded(channels_[c]);
}

bool TPlayerMod::WaitChannel(uint16_t channel, TChannelEvent event, std::chrono::steady_clock::time_point deadline,
                             const std::function<bool()>& stop)
{
    // A channel number out of range counts as reached, as an idle channel does.
    if (channel >= ChannelCount)
        return true;
    std::unique_lock lock(channelLock_);
    const auto& c = channels_[channel];
    auto done = [&] { return ReachedLocked(c, event) || (stop && stop()); };
    // A deadline of time_point::max waits with no timeout instead of being passed to wait_until.
    if (deadline == std::chrono::steady_clock::time_point::max())
        changed_.wait(lock, done);
    else
        changed_.wait_until(lock, deadline, done);
    // Rechecked after the wait, so an exit through stop() or the deadline still reports true when
    // the event has come.
    return ReachedLocked(c, event);
}

bool TPlayerMod::WaitChannelIdle(uint16_t channel, std::chrono::milliseconds timeout,
                                 const std::function<bool()>& stop)
{
    return WaitChannel(channel, TChannelEvent::Idle, std::chrono::steady_clock::now() + timeout, stop);
}

bool TPlayerMod::ReachedLocked(const TChannel& c, TChannelEvent event) const
{
    // A channel that is not configured or has no running player counts as having reached every
    // event, which is what lets an Idle wait end.
    const TPCMAudioPlayer* player = Running(c);
    if (!c.Configured || !player)
        return true;
    switch (event) {
    case TChannelEvent::Idle:
        // A running channel is never idle.
        return false;
    case TChannelEvent::SourceFinished:
        return c.Stats->EndOfStream();
    case TChannelEvent::ThresholdReached:
        return ThresholdLocked(c, *player);
    }
    return false;
}

bool TPlayerMod::ThresholdLocked(const TChannel& c, const TPCMAudioPlayer& player)
{
    // The end of the source meets any threshold.
    if (c.Stats && c.Stats->EndOfStream())
        return true;
    return ThresholdMet(c.ThresholdPercent, player.BlockCount(), c.ReadCount);
}

void TPlayerMod::WakeWaiters()
{
    {
        std::lock_guard lock(channelLock_);
    }
    // The empty lock scope orders this notification after any waiter's condition check, as in
    // FillBlock.
    changed_.notify_all();
}

bool TPlayerMod::ChannelBusy(uint16_t channel)
{
    if (channel >= ChannelCount)
        return false;
    std::lock_guard lock(channelLock_);
    const auto& c = channels_[channel];
    return c.Configured && c.Busy;
}

bool TPlayerMod::ChannelPaused(uint16_t channel)
{
    if (channel >= ChannelCount)
        return false;
    std::lock_guard lock(channelLock_);
    const TPCMAudioPlayer* p = Running(channels_[channel]);
    // A channel with no running player is not paused.
    return p && p->Paused();
}

bool TPlayerMod::SourceFinished(uint16_t channel)
{
    if (channel >= ChannelCount)
        return true;
    std::lock_guard lock(channelLock_);
    const auto& c = channels_[channel];
    // No statistics wrapper means no run, which counts as finished.
    return !c.Configured || !c.Stats || c.Stats->EndOfStream();
}

bool TPlayerMod::ThresholdReached(uint16_t channel)
{
    if (channel >= ChannelCount)
        return false;
    std::lock_guard lock(channelLock_);
    const auto& c = channels_[channel];
    const TPCMAudioPlayer* p = Running(c);
    return c.Configured && p && ThresholdLocked(c, *p);
}

bool ThresholdMet(uint16_t thresholdPercent, int blocks, uint32_t reads)
{
    // need is the percentage of the player's blocks, rounded, held to at least 1 and, above the
    // block count, to one below it; the threshold is met once more reads than need have been made.
    // At 25 percent of 10 blocks, 2.5 rounds to 2 under the default rounding mode, so the third
    // read meets it; at 200 percent, need 20 falls to 9 and the tenth read meets it.
    if (blocks <= 0)
        return false;
    auto need = static_cast<int64_t>(std::nearbyint(thresholdPercent / 100.0 * blocks));
    if (need > blocks)
        need = blocks - 1;
    if (need < 1)
        need = 1;
    return need < static_cast<int64_t>(reads);
}

void TPlayerMod::SetChannelVolume(uint16_t channel, double db)
{
    if (channel >= ChannelCount)
        return;
    std::lock_guard lock(channelLock_);
    auto& c = channels_[channel];
    // Kept even when idle, for the next Open; a running channel gets the level on the side that
    // carries it, and on the stage this ends any fade in progress.
    c.VolumeDb = db;
    if (TPCMAudioPlayer* p = Running(c)) {
        if (c.PlayerVolume)
            p->SetVolumeDb(db);
        else if (c.VolumeStage)
            c.VolumeStage->SetVolumeDb(db);
    }
}

double TPlayerMod::GetChannelVolume(uint16_t channel)
{
    if (channel >= ChannelCount)
        return 0;
    std::lock_guard lock(channelLock_);
    const auto& c = channels_[channel];
    // An unconfigured channel reports 0 dB.
    return c.Configured ? c.VolumeDb : 0;
}

void TPlayerMod::PauseChannel(uint16_t channel)
{
    if (channel >= ChannelCount)
        return;
    std::lock_guard lock(channelLock_);
    // Pause and restart act only on a running player; an idle channel ignores them.
    if (TPCMAudioPlayer* p = Running(channels_[channel]))
        p->PauseOutput();
}

void TPlayerMod::RestartChannel(uint16_t channel)
{
    if (channel >= ChannelCount)
        return;
    std::lock_guard lock(channelLock_);
    if (TPCMAudioPlayer* p = Running(channels_[channel]))
        p->RestartOutput();
}

void TPlayerMod::RestartChannelAt(uint16_t channel, std::chrono::steady_clock::time_point when)
{
    if (channel >= ChannelCount)
        return;
    std::lock_guard lock(channelLock_);
    if (TPCMAudioPlayer* p = Running(channels_[channel]))
        p->RestartOutputAt(when);
}

void TPlayerMod::UpdateChannelStats(uint16_t channel)
{
    if (channel >= ChannelCount)
        return;
    std::lock_guard lock(channelLock_);
    auto& c = channels_[channel];
    // Takes a snapshot of the running player's and stages' figures for the Get calls; an idle
    // channel keeps the figures of its last snapshot or of FinishLocked.
    TPCMAudioPlayer* p = Running(c);
    if (!c.Configured || !p)
        return;
    c.PlayedBytes = p->GetPosition();
    if (c.Stats) {
        c.BytesReceived = c.Stats->BytesRead();
        // Zeros when the statistics wrapper has no buffer figures to give.
        if (!c.Stats->GetBufferFigures(c.StreamBufferSize, c.StreamBufferFill))
            c.StreamBufferSize = c.StreamBufferFill = 0;
    }
    if (c.VolumeStage)
        c.PcmPosition = c.VolumeStage->Position();
    c.TotalBlockBytes = p->TotalBlockBytes();
    c.FreeBytes = p->FreeBytes();
    c.PlayerError = p->ErrorCode();
    c.Underruns = p->Underruns();
    p->GetPeakLevels(c.PeakLeft, c.PeakRight);
}

void TPlayerMod::GetChannelPeaks(uint16_t channel, uint32_t& left, uint32_t& right)
{
    left = right = 0;
    if (channel >= ChannelCount)
        return;
    std::lock_guard lock(channelLock_);
    left = channels_[channel].PeakLeft;
    right = channels_[channel].PeakRight;
}

int64_t TPlayerMod::GetPcmPosition(uint16_t channel)
{
    if (channel >= ChannelCount)
        return 0;
    std::lock_guard lock(channelLock_);
    return channels_[channel].PcmPosition;
}

int64_t TPlayerMod::GetBytesReceived(uint16_t channel)
{
    if (channel >= ChannelCount)
        return 0;
    std::lock_guard lock(channelLock_);
    return channels_[channel].BytesReceived;
}

int64_t TPlayerMod::GetPlayedBytes(uint16_t channel)
{
    if (channel >= ChannelCount)
        return 0;
    std::lock_guard lock(channelLock_);
    // Adds the start position so that the count is in bytes of the whole stream: a start at 176928
    // plus 352800 played gives 529728.
    return channels_[channel].StartOffset + channels_[channel].PlayedBytes;
}

void TPlayerMod::GetStreamInfo(uint16_t channel, int64_t& size, uint32_t& bytesPerSecond)
{
    size = 0;
    bytesPerSecond = 0;
    if (channel >= ChannelCount)
        return;
    std::lock_guard lock(channelLock_);
    size = channels_[channel].PcmSize;
    bytesPerSecond = channels_[channel].BytesPerSecond;
}

void TPlayerMod::GetBufferFigures(uint16_t channel, uint32_t& streamSize, uint32_t& streamFill, uint32_t& outputSize,
                                  uint32_t& outputFill)
{
    streamSize = streamFill = outputSize = outputFill = 0;
    if (channel >= ChannelCount)
        return;
    std::lock_guard lock(channelLock_);
    const auto& c = channels_[channel];
    // An idle channel reports zeros, though its cached figures remain.
    if (!c.Busy)
        return;
    streamSize = c.StreamBufferSize;
    // Fill is clamped to size, and output fill is what is not free, never below 0: with 65536
    // bytes in all and 70000 free, it is 0.
    streamFill = std::min(c.StreamBufferFill, c.StreamBufferSize);
    outputSize = c.TotalBlockBytes;
    outputFill = c.TotalBlockBytes - std::min(c.FreeBytes, c.TotalBlockBytes);
}

void TPlayerMod::GetPlayerFigures(uint16_t channel, uint32_t& totalBlockBytes, uint32_t& freeBytes,
                                  int32_t& playerError)
{
    totalBlockBytes = freeBytes = 0;
    playerError = 0;
    if (channel >= ChannelCount)
        return;
    std::lock_guard lock(channelLock_);
    totalBlockBytes = channels_[channel].TotalBlockBytes;
    freeBytes = channels_[channel].FreeBytes;
    // PlayerError and Underruns are also set by FinishLocked, so they tell how the last run ended
    // after it is over.
    playerError = channels_[channel].PlayerError;
}

uint32_t TPlayerMod::GetChannelUnderruns(uint16_t channel)
{
    if (channel >= ChannelCount)
        return 0;
    std::lock_guard lock(channelLock_);
    return channels_[channel].Underruns;
}
