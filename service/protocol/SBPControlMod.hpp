#pragma once

#include "platform/core/Stream.hpp"
#include "platform/core/Thread.hpp"
#include "platform/waveout/WaveFormat.hpp"
#include "service/protocol/SBPModule.hpp"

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
class TClientHttpStream;

// What a cue thread needs to bring in the next track.
struct TCueRecord {
    std::unique_ptr<TStream> Source;  // the opened stream; passes to the channel
    WAVEFORMATEX Format{};            // for PCM streams
    bool IsMp3 = false;
    bool IsFlac = false;
    bool AutoStart = false;
    TPlayerMod* Player = nullptr;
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
};

// Opens a new track on the idle channel, lets the old track run out (fading it
// out when the transition asks for it), waits until the new channel has
// buffered its threshold, then reports through OnDone on this thread.
class TCueAudioThread : public TThread {
public:
    explicit TCueAudioThread(TCueRecord record);
    ~TCueAudioThread() override;

    // Terminates the thread and wakes it where it waits on a channel; WaitFor
    // then joins it.
    void Stop();

    // Called once on this thread when the cue ends: terminated, the record, failed.
    std::function<void(TCueAudioThread* sender, bool terminated, const TCueRecord& record, bool failed)> OnDone;

    // Why the cue failed (an open that raised), or empty. Read in OnDone.
    const std::string& Error() const { return error_; }

    // Extra fade-out time and fade step of a transition.
    static constexpr uint32_t kFadeOutExtraMs = 375;
    static constexpr uint32_t kFadeStepMs = 100;

protected:
    void Execute() override;

private:
    bool RunCue();
    // Waits up to the poll step; true when terminated.
    bool Step();
    // Waits until the channel is idle, the thread is terminated or the time
    // is up; true when the channel is idle.
    bool WaitForChannel(uint16_t channel, uint32_t ms);

    TCueRecord record_;
    TPlayerMod* const player_;  // record_.Player, for other threads
    std::string error_;
};

// The player control module: owns the settings, the server connection, the
// channels and the remote/display bridge; acts on the server's commands and
// reports the player's state.
//
// Threads: switching on and off, creation and destruction on the service thread;
// the frame handlers and HandleStatusRequest on the connection thread;
// CueFinished on a cue thread; SendIrCode on the serial receive thread.
//
// Lock order: stateLock_ may be held while the channel lock of PlayerMod or the
// connection's write lock is taken, never the other way round. No lock is held
// while waiting for the cue thread, which takes stateLock_ when it ends.
class TSBPControl {
public:
    TSBPControl();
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
    // A track that cannot be played, with a text for the event log. Called on
    // the cue thread, without a lock of this class.
    std::function<void(TSBPControl* sender, const std::string& text)> OnWarning;

    // Sends a STAT record for the event when the server connection is up. Any thread.
    void SendStat(std::string_view code, uint16_t channel);

    // Connection thread.
    void HandleStrm(const TStrmCommand& strm);
    void HandleAudg(const TAudgCommand& audg);
    void HandleGrfe(const TGrfeCommand& grfe);
    void HandleGrfb(const TGrfbCommand& grfb);
    void HandleStatusRequest(TStatRecord& record, bool& skip);

    // The running cue thread, or none.
    TCueAudioThread* CueThread() const { return cueThread_.load(); }
    uint16_t CurrentChannel() const { return currentChannel_.load(); }
    int32_t ServerVolumeDb() const { return serverVolumeDb_.load(); }

    // The brightness parameters for a "grfb" code; false for a code without an entry.
    static bool BrightnessParameters(uint8_t code, std::array<uint8_t, 4>& parameters);
    // Draws a "grfe" bitmap (4 bytes a column) into the 1280-byte screen image.
    static void DrawBitmap(const uint8_t* bitmap, size_t bytes, uint8_t* image);

private:
    void SwitchOn();
    void SwitchOff();
    void StartStream(const TStrmCommand& strm);
    // A connected HTTP stream answering 200, or none.
    std::unique_ptr<TClientHttpStream> OpenAudioStream(const TStrmCommand& strm, WAVEFORMATEX& format,
                                                       bool& playable);
    void CueFinished(TCueAudioThread* sender, bool terminated, const TCueRecord& record, bool failed);
    // Terminates the cue thread and waits until it has ended.
    void StopCueThread();
    // With stateLock_ held. runEnded: the channel's track has played out, so
    // an idle channel reports the figures of its last run rather than none.
    void BuildStat(std::string_view code, uint16_t channel, TStatRecord& record,
                   const std::array<uint8_t, 4>& serverTimestamp = {}, bool runEnded = false);
    void SendStatLocked(std::string_view code, uint16_t channel);
    void SendLevelFrame(uint16_t channel);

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
    bool smallDisplay_ = false;
    uint8_t brightness_ = 0;
    std::array<uint8_t, 8> statusFrame_{};
    std::array<uint8_t, 1284> screenFrame_{};
    std::array<uint8_t, 8> brightnessFrame_{};

    // The cue thread: owned by cueHolder_ (under cueLock_); cueThread_ is what
    // the status handler and waiters read, cleared by the thread as it ends.
    std::mutex cueLock_;
    std::unique_ptr<TCueAudioThread> cueHolder_;
    std::atomic<TCueAudioThread*> cueThread_{nullptr};

    // The HTTP fetch in progress on the connection thread, so that switching
    // off can abort it.
    std::mutex httpLock_;
    TClientHttpStream* pendingHttp_ = nullptr;
    bool switchingOff_ = false;  // no new fetch starts while switching off
};
