/*
 * Drives the player side of a music-server session. TSBPControl handles server commands (stream,
 * volume, graphics), answers status requests and starts a TCueAudioThread for each new stream. A
 * cue thread creates and connects the stream, then calls OnOpened so the control can choose the
 * other of channels 0 and 1 and the fades. It then opens the new channel paused, fades or stops
 * the old one and waits for the new one's threshold, and OnDone reports the outcome. cueLock_
 * guards the pending and current cue threads, and stateLock_ guards the reported figures and the
 * flags that pick the next status record.
 */
#include "service/control/SBPControlMod.hpp"

#include "platform/core/System.hpp"
#include "service/audio/EndianSwap16Stream.hpp"
#include "service/audio/PlayerModule.hpp"
#include "service/remote/RmtDisplayMod.hpp"
#include "service/remote/ServerDisplay.hpp"
#include "shared/config/CLI_RemoteCodes.hpp"
#include "shared/config/SPConfigObject.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Channels 0 and 1 get a 10-second buffer and a 25% threshold until a cue reconfigures its channel
// with the server's threshold.
constexpr uint16_t kBufferSeconds = 10;
constexpr uint16_t kThresholdPercent = 25;
// A wait with nothing else due ends on a signal or a stop; this only bounds it.
constexpr auto kLongWait = std::chrono::hours(1);

// Milliseconds of audio in a byte count, rounded to nearest: 441000 bytes at 176400 bytes per
// second give 2500. Every caller first checks that the rate is above 0.
uint32_t MsOf(int64_t bytes, uint32_t bytesPerSecond)
{
    return static_cast<uint32_t>(std::nearbyint(static_cast<double>(bytes) / bytesPerSecond * 1000.0));
}

}  // namespace

// ---- Cue thread -----------------------------------------------------------------

TCueAudioThread::TCueAudioThread(TCueRecord record, IPlayerChannels& channels, IAudioStreamOpener& opener)
    : record_(std::move(record)), channels_(channels), opener_(opener)
{
}

// Stops before waiting, so a blocked connect or channel wait returns and WaitFor can finish.
TCueAudioThread::~TCueAudioThread()
{
    Stop();
    WaitFor();
}

void TCueAudioThread::Stop()
{
    // Terminate sets the flag. The abort ends a connect in progress, and WakeWaiters wakes a
    // channel wait so it checks Terminated again.
    Terminate();
    {
        // Pairs with OpenSource. Either the stream was published before this point and is aborted
        // here, or OpenSource sees Terminated under the same lock and never connects.
        std::lock_guard lock(sourceLock_);
        if (opening_)
            opening_->Abort();
    }
    channels_.WakeWaiters();
}

bool TCueAudioThread::Wait(uint16_t channel, TChannelEvent event, Clock::time_point deadline)
{
    // The stop predicate lets the channel wait end as soon as this thread is terminated.
    return channels_.WaitChannel(channel, event, deadline, [this] { return Terminated(); });
}

bool TCueAudioThread::Wait(uint16_t channel, TChannelEvent event)
{
    // With no deadline, the wait is only bounded by kLongWait and otherwise ends on an event, an
    // idle channel or a stop.
    return Wait(channel, event, Clock::now() + kLongWait);
}

// OnDone runs at the end whatever happened. It reports failed when opening or the cue did not
// succeed or anything threw.
void TCueAudioThread::Execute()
{
    bool ok = false;
    try {
        ok = OpenSource();
        // OnOpened fills in the channels, fades and skip offset in record_, and RunCue reads them,
        // so OnOpened must come first. A stop during it skips the run.
        if (ok && !Terminated()) {
            if (OnOpened)
                OnOpened(this, record_);
            ok = !Terminated() && RunCue();
        }
    } catch (...) {
        ok = false;
    }
    if (OnDone)
        OnDone(this, Terminated(), record_, !ok);
}

bool TCueAudioThread::OpenSource()
{
    // Create does not connect, so the stream can be published for Stop to abort before the
    // blocking Connect.
    std::unique_ptr<TStream> stream = opener_.Create(record_.Request);
    {
        std::lock_guard lock(sourceLock_);
        if (Terminated())
            return false;
        opening_ = stream.get();
    }
    const bool connected = opener_.Connect(*stream, record_.Request);
    {
        std::lock_guard lock(sourceLock_);
        // Cleared before the stream can be moved on, so Stop never aborts a stream it no longer
        // reaches.
        opening_ = nullptr;
    }
    if (!connected || Terminated())
        return false;
    // When SwapBytes is set, the stream is wrapped in TEndianSwap16Stream, which is handed
    // ownership of it.
    if (record_.SwapBytes)
        stream = std::make_unique<TEndianSwap16Stream>(stream.release(), true);
    record_.Source = std::move(stream);
    record_.Opened = true;
    return true;
}

bool TCueAudioThread::RunCue()
{
    IPlayerChannels& player = channels_;
    const uint16_t newCh = record_.NewChannel;
    const uint16_t oldCh = record_.OldChannel;
    try {
        const TTransitionFades fades =
            TransitionFadesOf(record_.TransitionType, record_.FadeInMs, record_.FadeOutMs);

        // The new channel is configured with the server's threshold, then opened forward-only from
        // 0 with the fade-in. It opens paused, so nothing sounds until CueFinished restarts it.
        player.ConfigureChannel(newCh, record_.DeviceId, kBufferSeconds, record_.Threshold, true);
        if (record_.Container == TAudioContainer::Wave)
            player.OpenPcmChannel(newCh, record_.Format, std::move(record_.Source), false, 0, fades.FadeInMs,
                                  record_.FadeInStartDb);
        else
            player.OpenEncodedChannel(newCh, std::move(record_.Source), record_.Container, false, 0, fades.FadeInMs,
                                      record_.FadeInStartDb);

        // An old track still playing is run out only after its source has delivered all it will.
        if (player.ChannelBusy(oldCh)) {
            // A wait that ends on kLongWait just waits again. Only the event, an idle channel or a
            // stop end the loop.
            while (!Terminated() && !Wait(oldCh, TChannelEvent::SourceFinished)) {
            }

            // The default plan is kept when the old channel went idle or the thread was stopped
            // meanwhile, and the loop below then does not run.
            TRunOutPlan plan;
            double startLevel = 0;
            if (!Terminated() && player.ChannelBusy(oldCh)) {
                player.UpdateChannelStats(oldCh);
                int64_t size = 0;
                uint32_t rate = 0;
                player.GetStreamInfo(oldCh, size, rate);
                uint32_t remaining = 0;
                if (rate > 0) {
                    // The audio still buffered is the PCM position minus the played bytes: 2646000
                    // and 2469600 at 176400 bytes per second are 15000 and 14000 ms, leaving 1000.
                    const uint32_t total = MsOf(player.GetPcmPosition(oldCh), rate);
                    const uint32_t played = MsOf(player.GetPlayedBytes(oldCh), rate);
                    remaining = played < total ? total - played : 0;
                }
                // The fade starts from the old channel's current level and ends at FadeOutEndDb.
                startLevel = player.GetChannelVolume(oldCh);
                plan = PlanRunOut(remaining, fades.FadeOutMs, startLevel, record_.FadeOutEndDb,
                                  record_.SkipOffsetMs);
            }

            // Each fade step is due a step's time after the one before it,
            // counted from the end of the delay; a late wake-up catches up.
            const Clock::time_point start = Clock::now();
            const Clock::time_point stopAt = start + milliseconds(plan.StopAfterMs);
            const Clock::time_point fadeStart = start + milliseconds(plan.DelayMs);
            uint32_t stepsDone = 0;
            while (!Terminated() && player.ChannelBusy(oldCh)) {
                const Clock::time_point now = Clock::now();
                // StopAfterMs 0 means no forced stop: the old track plays to its end.
                if (plan.StopAfterMs != 0 && now >= stopAt) {
                    player.StopChannel(oldCh, false);
                    break;
                }
                Clock::time_point next = now + kLongWait;
                if (plan.Fading && stepsDone < plan.Steps) {
                    // The steps due since fadeStart: with a 50 ms step, 230 ms past fadeStart
                    // makes 4 due.
                    const auto due = now < fadeStart ? 0u
                                                     : static_cast<uint32_t>((now - fadeStart) /
                                                                             milliseconds(kFadeStepMs));
                    if (std::min(due, plan.Steps) > stepsDone) {
                        stepsDone = std::min(due, plan.Steps);
                        // The level is set from startLevel, so steps missed by a late wake-up are
                        // caught up in one jump.
                        player.SetChannelVolume(oldCh, startLevel + plan.StepDb * stepsDone);
                    }
                    // The next wake-up is the following step's due time, counted from fadeStart,
                    // so the timing does not drift.
                    if (stepsDone < plan.Steps)
                        next = fadeStart + milliseconds(kFadeStepMs) * (stepsDone + 1);
                }
                if (plan.StopAfterMs != 0)
                    next = std::min(next, stopAt);
                // Waiting for Idle ends the loop as soon as the old channel finishes. Otherwise
                // the wait wakes at the next step or at the stop time.
                Wait(oldCh, TChannelEvent::Idle, next);
            }
        }

        // Also ends if the new channel has gone idle, and the return below then reports failure.
        while (!Terminated() && player.ChannelBusy(newCh) && !Wait(newCh, TChannelEvent::ThresholdReached)) {
        }
        if (Terminated()) {
            // A stopped cue stops every channel before returning.
            player.StopAllChannels();
            return false;
        }
        return player.ChannelBusy(newCh);
    } catch (const std::exception& e) {
        // The text is kept for the warning CueFinished raises.
        error_ = e.what();
        return false;
    } catch (...) {
        return false;
    }
}

// ---- Player control -----------------------------------------------------------------

TSBPControl::TSBPControl()
    : SBModule(std::make_unique<TSBModule>()),
      PlayerMod(std::make_unique<TPlayerMod>()),
      Settings(std::make_unique<TSPConfigObject>()),
      RemoteDisplayMod(std::make_unique<TRemoteDisplayMod>()),
      ConfigFileName(ExeDirectory() + "ZandorPlaySvc.config")
{
    // Each session event is routed to its handler; the sender argument is not used.
    SBModule->OnStrm = [this](TSBModule*, const TStrmCommand& c) { HandleStrm(c); };
    SBModule->OnAudg = [this](TSBModule*, const TAudgCommand& c) { HandleAudg(c); };
    SBModule->OnGrfe = [this](TSBModule*, const TGrfeCommand& c) { HandleGrfe(c); };
    SBModule->OnGrfb = [this](TSBModule*, const TGrfbCommand& c) { HandleGrfb(c); };
    SBModule->OnStatusRequest = [this](TSBModule*, TStatRecord& r, bool& skip) { HandleStatusRequest(r, skip); };
    SBModule->OnWarning = [this](TSBModule*, const std::string& text) { Warn(text); };
    // The rest of the class works only through session_, channels_, display_ and opener_. Here
    // they point at the owned modules.
    session_ = SBModule.get();
    channels_ = PlayerMod.get();
    ownDisplay_ = std::make_unique<TServerDisplay>(*RemoteDisplayMod);
    display_ = ownDisplay_.get();
    ownOpener_ = std::make_unique<THttpAudioStreamOpener>();
    opener_ = ownOpener_.get();
    WireParts();
}

TSBPControl::TSBPControl(const TSBPControlParts& parts)
    : Settings(std::make_unique<TSPConfigObject>()),
      RemoteDisplayMod(std::make_unique<TRemoteDisplayMod>()),
      ConfigFileName(ExeDirectory() + "ZandorPlaySvc.config"),
      session_(parts.Session),
      channels_(parts.Channels),
      display_(parts.Display),
      opener_(parts.Opener)
{
    // Session and channels must be given. Display and opener fall back to owned ones, and SBModule
    // and PlayerMod stay empty.
    if (!session_ || !channels_)
        throw Exception("The player control needs a server session and playback channels");
    if (!display_) {
        ownDisplay_ = std::make_unique<TServerDisplay>(*RemoteDisplayMod);
        display_ = ownDisplay_.get();
    }
    if (!opener_) {
        ownOpener_ = std::make_unique<THttpAudioStreamOpener>();
        opener_ = ownOpener_.get();
    }
    WireParts();
}

void TSBPControl::WireParts()
{
    // Both channels are configured for the default device (-1) from the start, so a channel is
    // configured before any cue opens it.
    SetPlaybackDevice(-1);
    RemoteDisplayMod->OnIrCode = [this](TRemoteDisplayMod*, uint32_t code) { SendIrCode(code); };
    RemoteDisplayMod->OnWarning = [this](TRemoteDisplayMod*, const std::string& text) { Warn(text); };
}

void TSBPControl::Warn(const std::string& text)
{
    if (OnWarning)
        OnWarning(this, text);
}

TSBPControl::~TSBPControl()
{
    // Cue threads are ended before the session and channels they call into are switched off.
    StopCueThreads();
    SwitchOff();
}

bool TSBPControl::Active() const
{
    return session_->IsActive();
}

void TSBPControl::SetActive(bool value)
{
    // LastComError is cleared on every call, even one that changes nothing.
    LastComError.clear();
    if (value == Active())
        return;
    if (value)
        SwitchOn();
    else
        SwitchOff();
}

void TSBPControl::SetPlaybackDevice(int index)
{
    DeviceIndex = index;
    // Only channels 0 and 1 are used; CueOpened alternates between them.
    for (uint16_t ch = 0; ch < 2; ++ch)
        channels_->ConfigureChannel(ch, index, kBufferSeconds, kThresholdPercent, true);
}

void TSBPControl::SwitchOn()
{
    Settings->Load(ConfigFileName);
    // List entry 0 is "Windows Default", the default device (-1); entry k is device k-1.
    SetPlaybackDevice(Settings->PlaybackDeviceIndex - 1);

    TRemoteCodeLists lists;
    for (const auto& row : Settings->RemotePrimary)
        lists.Primary.push_back(row.Text);
    for (const auto& row : Settings->RemoteSecondary)
        lists.Secondary.push_back(row.Text);
    // Each row index of the code lists is turned into a command code by RemoteCommandCode.
    RemoteDisplayMod->SetCodeMap(lists, [](int index) { return RemoteCommandCode(index); });

    // A serial port that fails to open is noted in LastComError and does not prevent the server
    // connect.
    if (Settings->EnableComPort) {
        SetComPortName("COM" + std::to_string(Settings->ComPort));
        try {
            RemoteDisplayMod->SetActive(true);
        } catch (const std::exception& e) {
            LastComError = e.what();
        }
    } else {
        SetComPortName("");
    }

    session_->Connect(Settings->ServerAddress, Settings->ServerPort, Settings->GetMacBytes());
}

void TSBPControl::SwitchOff()
{
    // Always: a thread that is still connecting must end before the modules it uses.
    session_->Disconnect();
    StopCueThreads();
    // Channels are stopped after the cue threads, so no cue opens one again afterwards.
    channels_->StopAllChannels();
    if (RemoteDisplayMod->IsActive())
        RemoteDisplayMod->SetActive(false);
}

bool TSBPControl::IsRemoteActive() const
{
    return RemoteDisplayMod && RemoteDisplayMod->IsActive();
}

std::string TSBPControl::GetComPortName() const
{
    return RemoteDisplayMod ? RemoteDisplayMod->PortName : std::string();
}

void TSBPControl::SetComPortName(const std::string& name)
{
    if (!RemoteDisplayMod)
        return;
    // The port is closed first and reopened on the new name only if it was open, so an empty name
    // leaves it closed.
    const bool wasActive = RemoteDisplayMod->IsActive();
    RemoteDisplayMod->SetActive(false);
    RemoteDisplayMod->PortName = name;
    if (wasActive && !name.empty())
        RemoteDisplayMod->SetActive(true);
}

void TSBPControl::SendIrCode(uint32_t code)
{
    session_->SendIr(code);
}

void TSBPControl::SendAnimationComplete()
{
    session_->SendAnic();
}

void TSBPControl::StopCueThreads()
{
    std::unique_ptr<TCueAudioThread> pending, cue;
    {
        // Both threads are taken out under cueLock_ but stopped and waited for outside it, because
        // CueOpened takes cueLock_ on a cue thread and would block a wait held under it.
        std::lock_guard lock(cueLock_);
        pending = std::move(pendingCue_);
        cue = std::move(cue_);
    }
    // Both threads are stopped before either is waited for, so they wind down together.
    for (auto* thread : {pending.get(), cue.get()}) {
        if (thread)
            thread->Stop();
    }
    for (auto* thread : {pending.get(), cue.get()}) {
        if (thread)
            thread->WaitFor();
    }
}

// ---- Status records ---------------------------------------------------------------

void TSBPControl::BuildStat(std::string_view code, uint16_t channel, TStatRecord& record,
                            const std::array<uint8_t, 4>& serverTimestamp, bool runEnded)
{
    // Three cases: an ended run reports its final played time, a running channel its current
    // figures, and anything else zeros.
    if (runEnded && !channels_->ChannelBusy(channel)) {
        // The track has played out: its elapsed time is all that was heard.
        int64_t size = 0;
        uint32_t rate = 0;
        channels_->GetStreamInfo(channel, size, rate);
        bytesPerSecond_ = rate;
        bytesReceived_ = static_cast<uint64_t>(channels_->GetBytesReceived(channel));
        // Elapsed time includes the offset accumulated by 'a' commands: 88200 played bytes at
        // 176400 per second plus 30000 gives 30500 ms.
        elapsedMs_ = rate > 0 ? MsOf(channels_->GetPlayedBytes(channel), rate) + skipOffsetMs_ : 0;
    } else if (channels_->ChannelBusy(channel)) {
        channels_->UpdateChannelStats(channel);
        // bytesReceived_ briefly holds the played bytes to compute the elapsed time, then takes
        // the received count.
        bytesReceived_ = static_cast<uint64_t>(channels_->GetPlayedBytes(channel));
        int64_t size = 0;
        uint32_t rate = 0;
        channels_->GetStreamInfo(channel, size, rate);
        bytesPerSecond_ = rate;
        // With a rate of 0 the previous elapsedMs_ stays, but ElapsedMs is sent as 0.
        if (rate > 0)
            elapsedMs_ = MsOf(static_cast<int64_t>(bytesReceived_), rate) + skipOffsetMs_;
        bytesReceived_ = static_cast<uint64_t>(channels_->GetBytesReceived(channel));
    } else {
        bytesReceived_ = 0;
        elapsedMs_ = 0;
    }
    // A level frame goes out with every status record built.
    SendLevelFrame(channel);
    TStatFields fields;
    channels_->GetBufferFigures(channel, fields.StreamBufferSize, fields.StreamBufferFill, fields.OutputBufferSize,
                                fields.OutputBufferFill);
    fields.Code = code;
    fields.BytesReceived = bytesReceived_;
    fields.TickCount = GetTickCount();
    fields.ElapsedMs = bytesPerSecond_ > 0 ? elapsedMs_ : 0;
    fields.ServerTimestamp = serverTimestamp;
    FillStatRecord(record, fields);
}

void TSBPControl::SendStatLocked(std::string_view code, uint16_t channel)
{
    // When not connected nothing is built, so the stored figures stay as they were.
    if (!session_->IsConnected())
        return;
    TStatRecord record{};
    BuildStat(code, channel, record);
    session_->SendStat(record);
}

void TSBPControl::SendStat(std::string_view code, uint16_t channel)
{
    // stateLock_ is not recursive: callers that already hold it use SendStatLocked.
    std::lock_guard lock(stateLock_);
    SendStatLocked(code, channel);
}

void TSBPControl::SendLevelFrame(uint16_t channel)
{
    if (!display_->WantsLevels())
        return;
    uint32_t left = 0, right = 0;
    if (channels_->ChannelBusy(channel))
        channels_->GetChannelPeaks(channel, left, right);
    display_->ShowLevels(left, right);
}

void TSBPControl::HandleStatusRequest(TStatRecord& record, bool& skip)
{
    std::lock_guard lock(stateLock_);
    skip = false;
    // While busy the answer is 'STMt', or one 'STMd' when the source has ended. When idle it sends
    // one 'STMd', then one 'STMu' once no cue runs, and after that skip.
    const uint16_t ch = currentChannel_.load();
    if (channels_->ChannelBusy(ch)) {
        if (!decoderDoneSent_ && channels_->SourceFinished(ch)) {
            decoderDoneSent_ = true;
            BuildStat("STMd", ch, record);
        } else {
            BuildStat("STMt", ch, record);
        }
    } else if (!decoderDoneSent_) {
        decoderDoneSent_ = true;
        // An idle channel whose 'STMd' is still due reports its final figures.
        BuildStat("STMd", ch, record, {}, true);
    } else if (!underrunSent_ && !CueRunning()) {
        decoderDoneSent_ = true;
        underrunSent_ = true;
        BuildStat("STMu", ch, record, {}, true);
    } else {
        skip = true;
    }
}

// ---- Server commands ---------------------------------------------------------------

void TSBPControl::HandleStrm(const TStrmCommand& command)
{
    const char c = command.Command;
    const uint32_t v = command.Interval;
    // The channel is read once, when the command arrives.
    const uint16_t ch = currentChannel_.load();

    switch (c) {
    case 'a': {
        std::lock_guard lock(stateLock_);
        // 'a' adds the interval to the offset that elapsed times include.
        skipOffsetMs_ += v;
        break;
    }
    case 'f':
    case 'q': {
        // 'f' and 'q' stop all playback. Both flags are set so no later 'STMd' or 'STMu' follows,
        // and one record goes out now: 'STMu' for 'q', which also clears the offset, and 'STMd'
        // for 'f'.
        StopCueThreads();
        channels_->StopAllChannels();
        std::lock_guard lock(stateLock_);
        if (c == 'q')
            skipOffsetMs_ = 0;
        bytesReceived_ = 0;
        elapsedMs_ = 0;
        decoderDoneSent_ = true;
        underrunSent_ = true;
        SendStatLocked(c == 'q' ? "STMu" : "STMd", currentChannel_.load());
        break;
    }
    case 'p':
        // Only a busy, unpaused channel is paused. A non-zero interval makes it a timed pause that
        // restarts by itself and sends no 'STMp'.
        if (channels_->ChannelBusy(ch) && !channels_->ChannelPaused(ch)) {
            channels_->PauseChannel(ch);
            if (v != 0) {
                // A short pause ends on the channel's own thread; one of a
                // second or more ends at once.
                const uint32_t delay = PauseIntervalDelayMs(v);
                if (delay != 0)
                    channels_->RestartChannelAt(ch, Clock::now() + milliseconds(delay));
                else
                    channels_->RestartChannel(ch);
            } else {
                SendStat("STMp", ch);
            }
        }
        break;
    case 'u':
        if (channels_->ChannelBusy(ch) && channels_->ChannelPaused(ch)) {
            if (v != 0) {
                // With an interval, the restart delay comes from UnpauseDelayMs using the current
                // tick count, and a delay of 0 restarts now. Without an interval it restarts now
                // and reports 'STMr'.
                const uint32_t delay = UnpauseDelayMs(v, GetTickCount());
                if (delay != 0)
                    channels_->RestartChannelAt(ch, Clock::now() + milliseconds(delay));
                else
                    channels_->RestartChannel(ch);
            } else {
                channels_->RestartChannel(ch);
                SendStat("STMr", ch);
            }
        }
        break;
    case 's':
        StartStream(command);
        break;
    case 't':
        if (session_->IsConnected()) {
            std::lock_guard lock(stateLock_);
            TStatRecord record{};
            // The command's interval bytes are echoed as the server timestamp.
            BuildStat("STMt", currentChannel_.load(), record, command.IntervalBytes);
            session_->SendStat(record);
        }
        break;
    default: {
        std::lock_guard lock(stateLock_);
        // Other commands are only noted.
        lastCommand_ = c;
        break;
    }
    }
}

void TSBPControl::RefuseStream()
{
    // The track still playing, and a cue waiting for it to run out, go on.
    std::lock_guard lock(stateLock_);
    // Both flags are set, so no 'STMd' or 'STMu' follows for the current channel once it idles.
    decoderDoneSent_ = true;
    underrunSent_ = true;
    SendStatLocked("STMn", currentChannel_.load());
}

void TSBPControl::StartStream(const TStrmCommand& command)
{
    // The server hears of a stream that cannot be played only after its
    // "STMc": an "STMn" on its own would leave the track showing as playing.
    SendStat("STMc", currentChannel_.load());
    const char fmt = command.Format;
    // Only the formats 'p', 'm' and 'f' are accepted; anything else is refused at once.
    if (fmt != 'p' && fmt != 'm' && fmt != 'f') {
        RefuseStream();
        return;
    }
    TCueRecord cue;
    if (fmt == 'p') {
        const bool playable = PcmFormatOf(command, cue.Format);
        {
            std::lock_guard lock(stateLock_);
            bytesPerSecond_ = cue.Format.nAvgBytesPerSec;
        }
        if (!playable) {
            RefuseStream();
            return;
        }
    }
    {
        std::lock_guard lock(stateLock_);
        bytesReceived_ = 0;
        elapsedMs_ = 0;
    }

    cue.Request = AudioRequestOf(command, Settings->ServerAddress, Settings->ServerPort);
    // Byte swapping applies to PCM only, when the endian field is '0'.
    cue.SwapBytes = fmt == 'p' && command.PcmEndian == '0';
    cue.Container = fmt == 'm' ? TAudioContainer::Mp3 : fmt == 'f' ? TAudioContainer::Flac : TAudioContainer::Wave;
    cue.AutoStart = command.Autostart != '0';
    cue.DeviceId = DeviceIndex;
    cue.Threshold = command.Threshold;
    cue.TransitionType = command.TransitionType;
    cue.TransitionPeriod = command.TransitionPeriod;

    // The thread holds the channels and opener by reference, and StopCueThreads in the destructor
    // ends it before they go.
    auto thread = std::make_unique<TCueAudioThread>(std::move(cue), *channels_, *opener_);
    thread->OnOpened = [this](TCueAudioThread* sender, TCueRecord& record) { CueOpened(sender, record); };
    thread->OnDone = [this](TCueAudioThread* sender, bool terminated, const TCueRecord& record, bool failed) {
        CueFinished(sender, terminated, record, failed);
    };

    // A fetch still in progress for an earlier "s" is given up.
    std::unique_ptr<TCueAudioThread> superseded;
    {
        std::lock_guard lock(cueLock_);
        superseded = std::move(pendingCue_);
    }
    // The superseded cue is stopped and waited for outside cueLock_, because its OnOpened takes
    // that lock.
    if (superseded) {
        superseded->Stop();
        superseded->WaitFor();
        superseded.reset();
    }
    TCueAudioThread* raw = thread.get();
    {
        std::lock_guard lock(cueLock_);
        pendingCue_ = std::move(thread);
        // Counted until CueFinished, or taken back below if no thread starts.
        ++runningCues_;
    }
    try {
        raw->Start();
    } catch (...) {
        // No thread: the track is refused like one that cannot be fetched.
        {
            std::lock_guard lock(cueLock_);
            // The thread is taken back only if no later StartStream replaced it, and it is then
            // freed at the end of the scope.
            if (pendingCue_.get() == raw)
                thread = std::move(pendingCue_);
        }
        --runningCues_;
        RefuseStream();
    }
}

void TSBPControl::CueOpened(TCueAudioThread* sender, TCueRecord& record)
{
    // The cue before this one ends here: it may still wait for the old track.
    std::unique_ptr<TCueAudioThread> older;
    {
        std::lock_guard lock(cueLock_);
        // A cue no longer pending was taken by StopCueThreads or a newer StartStream, which waits
        // for it. Terminating makes Execute skip RunCue.
        if (pendingCue_.get() != sender) {
            // Stopped: a stop has taken it over and ends it.
            sender->Terminate();
            return;
        }
        // The pending cue becomes current, and the former current cue is ended even if it is still
        // running out a track.
        older = std::move(cue_);
        cue_ = std::move(pendingCue_);
    }
    if (older) {
        older->Stop();
        older->WaitFor();
        older.reset();
    }
    // If stopped meanwhile, the record is left unfilled and Execute skips RunCue.
    if (sender->Terminated())
        return;

    const uint16_t oldChannel = currentChannel_.load();
    SendStat("STMe", oldChannel);
    // Alternates the channels: 0 gives 1 and 1 gives 0.
    const uint16_t newChannel = static_cast<uint16_t>((oldChannel + 1) & 1);
    const int32_t volume = serverVolumeDb_.load();
    // The new channel starts at the server volume, from which the fade levels below are offset.
    channels_->SetChannelVolume(newChannel, volume);

    record.NewChannel = newChannel;
    record.OldChannel = oldChannel;
    {
        std::lock_guard lock(stateLock_);
        record.SkipOffsetMs = skipOffsetMs_;
    }
    // A transition period in seconds, or type '0', sets both fades: period 3 gives 3000 ms each.
    // Otherwise the configured fade lengths apply.
    if (record.TransitionPeriod != 0 || record.TransitionType == '0') {
        record.FadeInMs = record.FadeOutMs = record.TransitionPeriod * 1000u;
    } else {
        record.FadeInMs = static_cast<uint32_t>(Settings->FadeInMS);
        record.FadeOutMs = static_cast<uint32_t>(Settings->FadeOutMS);
    }
    // Server volume -10 dB with a start level of -30 gives -40 dB.
    record.FadeInStartDb = volume + Settings->FadeInStartLevel;
    record.FadeOutEndDb = volume + Settings->FadeOutEndLevel;
}

void TSBPControl::CueFinished(TCueAudioThread* sender, bool terminated, const TCueRecord& record, bool failed)
{
    // Opened is set only after the stream connected, so without it the fetch failed or was stopped
    // first.
    if (!record.Opened) {
        // The fetch failed or was given up: the track still playing, and the
        // cue waiting for it, go on.
        if (!terminated)
            RefuseStream();
    } else {
        // Clearing the flags and reporting the start go together, so that no
        // "STMd" of the new track can overtake its "STMs" or "STMl".
        std::lock_guard lock(stateLock_);
        skipOffsetMs_ = 0;
        if (!failed) {
            // The new channel becomes current only on success, and status requests follow it from
            // here.
            currentChannel_.store(record.NewChannel);
            decoderDoneSent_ = false;
            underrunSent_ = false;
            if (record.AutoStart) {
                // Autostart sounds the paused channel now and reports 'STMs'. Otherwise it stays
                // paused, and 'STMl' reports it loaded.
                channels_->RestartChannel(record.NewChannel);
                SendStatLocked("STMs", record.NewChannel);
            } else {
                SendStatLocked("STMl", record.NewChannel);
            }
        } else if (!terminated) {
            // The track still playing stays current, so its status keeps flowing.
            decoderDoneSent_ = true;
            underrunSent_ = true;
            SendStatLocked("STMn", currentChannel_.load());
        }
    }
    // The warning is raised outside stateLock_, only for a cue that connected, failed by itself
    // and left an error text.
    if (record.Opened && failed && !terminated && !sender->Error().empty() && OnWarning)
        OnWarning(this, "A track from the music server cannot be played: " + sender->Error() +
                            " The server moves on to the next track.");
    // Decremented last, so 'STMu' stays held back until all reporting above is done.
    --runningCues_;
}

void TSBPControl::HandleAudg(const TAudgCommand& command)
{
    // The volume is kept for channels opened later and applied to both channels now.
    const int32_t db = VolumeDbOf(command);
    serverVolumeDb_.store(db);
    channels_->SetChannelVolume(0, db);
    channels_->SetChannelVolume(1, db);
}

void TSBPControl::HandleGrfe(const TGrfeCommand& command)
{
    // An all-zero bitmap is not drawn, and a non-zero transition is acknowledged at once.
    if (std::any_of(command.Bitmap.begin(), command.Bitmap.end(), [](uint8_t b) { return b != 0; }))
        display_->ShowBitmap(command.Bitmap);
    if (command.Transition != 0)
        SendAnimationComplete();
}

void TSBPControl::HandleGrfb(const TGrfbCommand& command)
{
    // The brightness is passed on to the display unchanged.
    display_->SetBrightness(command.Brightness);
}
