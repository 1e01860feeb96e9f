#pragma once

#include "platform/core/Thread.hpp"
#include "platform/waveout/WaveFormat.hpp"
#include "service/audio/AudioToPcmStream.hpp"
#include "service/audio/PlayerChannels.hpp"
#include "service/control/AudioStreamOpener.hpp"
#include "service/control/StreamPlan.hpp"
#include "service/protocol/SBPModule.hpp"
#include "service/protocol/ServerMessages.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TSPConfigObject;
class TRemoteDisplayMod;
class TPlayerMod;
class IPlayerDisplay;

// What a cue thread needs to bring in the next track. The request and the
// format come from the "strm"; the channels, the skip-ahead and the fades are
// filled in once the stream is open.
struct TCueRecord {
    TAudioRequest Request;
    bool SwapBytes = false;           // big-endian PCM
    std::unique_ptr<TStream> Source;  // the opened stream; passes to the channel
    WAVEFORMATEX Format{};            // for PCM streams
    TAudioContainer Container = TAudioContainer::Wave;
    bool AutoStart = false;
    int32_t DeviceId = -1;
    uint16_t NewChannel = 0;
    uint16_t OldChannel = 0;
    uint16_t Threshold = 0;
    uint32_t SkipOffsetMs = 0;
    uint32_t FadeInMs = 0;
    uint32_t FadeOutMs = 0;
    int32_t FadeInStartDb = 0;
    int32_t FadeOutEndDb = 0;
    char TransitionType = '0';
    uint8_t TransitionPeriod = 0;
    bool Opened = false;  // the stream was opened
};

// Fetches a new track's stream, then opens it on the idle channel, lets the
// old track run out (fading it out when the transition asks for it), waits
// until the new channel has buffered its threshold, and reports through
// OnDone on this thread. Every wait is on the channels' signals, a deadline
// or a stop.
class TCueAudioThread : public TThread {
public:
    TCueAudioThread(TCueRecord record, IPlayerChannels& channels, IAudioStreamOpener& opener);
    ~TCueAudioThread() override;

    // Terminates the thread, aborts a fetch in progress and wakes it where it
    // waits on a channel; WaitFor then joins it. Any thread.
    void Stop();

    // Called once on this thread when the stream is open, to fill in the
    // record's channels and fades. The cue goes on unless it was stopped.
    std::function<void(TCueAudioThread* sender, TCueRecord& record)> OnOpened;
    // Called once on this thread when the cue ends: terminated, the record, failed.
    std::function<void(TCueAudioThread* sender, bool terminated, const TCueRecord& record, bool failed)> OnDone;

    // Why the cue failed (an open that raised), or empty. Read in OnDone.
    const std::string& Error() const { return error_; }

protected:
    void Execute() override;

private:
    bool OpenSource();
    bool RunCue();
    // Waits until the channel is idle or has reached the event, or the cue
    // is stopped, or the deadline passes; true when the channel is idle or
    // has reached the event.
    bool Wait(uint16_t channel, TChannelEvent event, std::chrono::steady_clock::time_point deadline);
    bool Wait(uint16_t channel, TChannelEvent event);

    TCueRecord record_;
    IPlayerChannels& channels_;
    IAudioStreamOpener& opener_;
    std::string error_;
    std::mutex sourceLock_;     // guards opening_; innermost
    TStream* opening_ = nullptr;  // the stream being connected, for Stop
};

// The collaborators a player control is given instead of making its own.
struct TSBPControlParts {
    IServerSession* Session = nullptr;
    IPlayerChannels* Channels = nullptr;
    IPlayerDisplay* Display = nullptr;
    IAudioStreamOpener* Opener = nullptr;
};

// The player control module: owns the settings, the server connection, the
// channels and the remote/display bridge; acts on the server's commands and
// reports the player's state.
//
// Threads: switching on and off, creation and destruction on the service
// thread; the command handlers and HandleStatusRequest on the connection
// thread, which never waits on the network or sleeps in a handler; a track's
// fetch, CueOpened and CueFinished on its cue thread; SendIrCode on the serial
// receive thread.
//
// Lock order: stateLock_ may be held while the channels' lock, the display's
// lock or the connection's write lock is taken, never the other way round.
// cueLock_ guards only the cue holders and is never held while calling out.
// No lock is held while waiting for a cue thread, which takes stateLock_ when
// it ends.
class TSBPControl {
public:
    // The real modules, made and owned here.
    TSBPControl();
    // Given ones (not owned); SBModule and PlayerMod stay empty.
    explicit TSBPControl(const TSBPControlParts& parts);
    ~TSBPControl();
    TSBPControl(const TSBPControl&) = delete;
    TSBPControl& operator=(const TSBPControl&) = delete;

    // Sub-modules, in the order they are created; destroyed in reverse.
    std::unique_ptr<TSBModule> SBModule;
    std::unique_ptr<TPlayerMod> PlayerMod;
    std::unique_ptr<TSPConfigObject> Settings;
    std::unique_ptr<TRemoteDisplayMod> RemoteDisplayMod;

    // Directory of the executable + "ZandorPlaySvc.config".
    std::string ConfigFileName;
    // Wave-out device of both channels; -1 = the default device.
    int DeviceIndex = -1;
    // Message of the last failed COM port activation; cleared at each switch.
    std::string LastComError;

    // True while the connection thread runs (from switch-on to switch-off).
    bool Active() const;
    // Clears LastComError; switches on or off when value differs from Active.
    void SetActive(bool value);
    void SetPlaybackDevice(int index);

    bool IsRemoteActive() const;
    std::string GetComPortName() const;
    // Deactivates the bridge, sets its port name, and reactivates it when it was
    // active and the name is not empty.
    void SetComPortName(const std::string& name);

    // Sends "IR  " with the code to the server. Serial receive thread.
    void SendIrCode(uint32_t code);
    void SendAnimationComplete();
    // A text for the event log: a track that cannot be played (on its cue
    // thread), a server connection that fell out of step (on the connection
    // thread), a remote device that went away (on the bridge's transmit
    // thread). Called without a lock of this class; set before switching on.
    std::function<void(TSBPControl* sender, const std::string& text)> OnWarning;

    // Sends a STAT record for the event when the server connection is up. Any thread.
    void SendStat(std::string_view code, uint16_t channel);

    // Connection thread.
    void HandleStrm(const TStrmCommand& command);
    void HandleAudg(const TAudgCommand& command);
    void HandleGrfe(const TGrfeCommand& command);
    void HandleGrfb(const TGrfbCommand& command);
    void HandleStatusRequest(TStatRecord& record, bool& skip);

    // True while a cue thread runs: one fetching a track, or one cueing it.
    bool CueRunning() const { return runningCues_.load() > 0; }
    uint16_t CurrentChannel() const { return currentChannel_.load(); }
    int32_t ServerVolumeDb() const { return serverVolumeDb_.load(); }

private:
    void WireParts();
    void Warn(const std::string& text);
    void SwitchOn();
    void SwitchOff();
    void StartStream(const TStrmCommand& command);
    // Sets both flags and reports the track as not playable.
    void RefuseStream();
    void CueOpened(TCueAudioThread* sender, TCueRecord& record);
    void CueFinished(TCueAudioThread* sender, bool terminated, const TCueRecord& record, bool failed);
    // Terminates every cue thread, the fetching one too, and waits until they
    // have ended.
    void StopCueThreads();
    // With stateLock_ held. runEnded: the channel's track has played out, so
    // an idle channel reports the figures of its last run rather than none.
    void BuildStat(std::string_view code, uint16_t channel, TStatRecord& record,
                   const std::array<uint8_t, 4>& serverTimestamp = {}, bool runEnded = false);
    void SendStatLocked(std::string_view code, uint16_t channel);
    void SendLevelFrame(uint16_t channel);

    // The real display over RemoteDisplayMod, and the real fetcher, when no
    // others were given.
    std::unique_ptr<IPlayerDisplay> ownDisplay_;
    std::unique_ptr<IAudioStreamOpener> ownOpener_;
    IServerSession* session_ = nullptr;
    IPlayerChannels* channels_ = nullptr;
    IPlayerDisplay* display_ = nullptr;
    IAudioStreamOpener* opener_ = nullptr;

    std::mutex stateLock_;  // figures and flags below; see the class notes for the order
    std::atomic<uint16_t> currentChannel_{0};
    std::atomic<int32_t> serverVolumeDb_{0};
    uint32_t skipOffsetMs_ = 0;
    uint64_t bytesPerSecond_ = 0;
    uint64_t bytesReceived_ = 0;
    uint32_t elapsedMs_ = 0;
    bool decoderDoneSent_ = false;
    bool underrunSent_ = false;
    char lastCommand_ = 0;

    // The cue threads: pendingCue_ fetches a new track while cue_, the one
    // before it, may still wait for the old track to run out. Once its
    // stream is open the pending cue stops the older one and takes its place.
    mutable std::mutex cueLock_;  // guards the two holders only; see the class notes
    std::unique_ptr<TCueAudioThread> pendingCue_;
    std::unique_ptr<TCueAudioThread> cue_;
    std::atomic<int> runningCues_{0};  // started and not yet through CueFinished
};
