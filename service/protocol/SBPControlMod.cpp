/*
 * Connects a server link (SBModule) to a two-channel audio player, a remote display and the
 * settings. The constructor routes server commands to the handlers below. A stream-start command
 * fetches the audio over HTTP and hands it to a TCueAudioThread. That thread opens the audio on
 * the idle channel, fades or cuts the old channel, waits for the new buffer's threshold and
 * reports through CueFinished. Status records are built under stateLock_, and decoderDoneSent_ and
 * underrunSent_ let each end-of-track report go out once. cueLock_ guards ownership of the cue
 * thread, and httpLock_ guards the fetch that SwitchOff may abort.
 */
#include "service/protocol/SBPControlMod.hpp"

#include "platform/core/ByteOrder.hpp"
#include "platform/core/System.hpp"
#include "service/audio/EndianSwap16Stream.hpp"
#include "service/audio/PlayerModule.hpp"
#include "service/net/HttpHelpers.hpp"
#include "service/remote/RmtDisplayMod.hpp"
#include "shared/config/CLI_RemoteCodes.hpp"
#include "shared/config/SPConfigObject.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Seconds of buffer given to ConfigureChannel for every channel, both here and in each cue.
constexpr uint16_t kBufferSeconds = 10;
// Threshold used only when SetPlaybackDevice configures the channels; a cue uses the threshold
// sent with its command.
constexpr uint16_t kThresholdPercent = 25;
// Bytes that DrawBitmap clears and fills: 320 columns / 16 = 20 bands, × 32 words × 2 bytes =
// 1280.
constexpr size_t kScreenImageSize = 1280;
// How often a cue thread looks at a new channel's buffering (briefly: a track
// waiting for its threshold delays the start of the sound), and at the old
// channel's source while it is still being read. The old channel's end wakes
// the thread at once.
constexpr auto kCuePollStep = 5ms;
// Length of each wait on the old channel while its source is still being read.
constexpr uint32_t kSourcePollMs = 50;
// The longest wait on the old channel when nothing else is due.
constexpr uint32_t kRunOutWaitMs = 1000;

// Turns the one-character rate code into samples per second; any other character gives 44100, so
// an unknown code still yields a rate above zero.
uint32_t SampleRateOf(uint8_t c)
{
    switch (c) {
    case '0': return 11025;
    case '1': return 22050;
    case '2': return 32000;
    case '3': return 44100;
    case '4': return 48000;
    case '5': return 8000;
    case '6': return 12000;
    case '7': return 16000;
    case '8': return 24000;
    case '9': return 96000;
    default: return 44100;
    }
}

// Strips every byte up to and including space (control characters, CR, LF, tab) from both ends.
// The unsigned cast keeps bytes above 127. An all-blank string gives an empty result.
std::string TrimBlanks(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

// Breaks on CR, LF or a CRLF pair, which counts as one break. Empty lines between breaks are kept,
// but a final break adds no empty tail. Example: "GET / HTTP\r\nHost: x\r\n\r\n" gives "GET /
// HTTP", "Host: x" and "".
std::vector<std::string> SplitRequestLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// Byte count to milliseconds, rounded to nearest: 88200 bytes at 176400 bytes/s gives 500. Each
// caller checks the rate is above 0 first.
uint32_t MsOf(int64_t bytes, uint32_t bytesPerSecond)
{
    return static_cast<uint32_t>(std::nearbyint(static_cast<double>(bytes) / bytesPerSecond * 1000.0));
}

}  // namespace

// ---- Cue thread -----------------------------------------------------------------

TCueAudioThread::TCueAudioThread(TCueRecord record) : record_(std::move(record)), player_(record_.Player) {}

// Stop before WaitFor, so that Execute has returned before the record and player reference go
// away.
TCueAudioThread::~TCueAudioThread()
{
    Stop();
    WaitFor();
}

// Waking the player's waiters makes a WaitChannelIdle in progress notice termination instead of
// running out its time-out.
void TCueAudioThread::Stop()
{
    Terminate();
    if (player_)
        player_->WakeWaiters();
}

bool TCueAudioThread::Step()
{
    return WaitTerminated(kCuePollStep);
}

// A computed wait of 0 becomes 1 ms. The predicate lets Stop end the wait early.
bool TCueAudioThread::WaitForChannel(uint16_t channel, uint32_t ms)
{
    return player_->WaitChannelIdle(channel, std::chrono::milliseconds(std::max<uint32_t>(ms, 1)),
                                    [this] { return Terminated(); });
}

// Runs on the cue thread, so OnDone does too. Any exception counts as failure, and OnDone receives
// failed = !ok together with whether Terminate was called.
void TCueAudioThread::Execute()
{
    bool ok = false;
    try {
        ok = RunCue();
    } catch (...) {
        ok = false;
    }
    if (OnDone)
        OnDone(this, Terminated(), record_, !ok);
}

// Transition codes '1' and '4' fade both ways, '2' fades in only and '3' fades out only; any other
// code fades neither. Each fade-out gets kFadeOutExtraMs added.
bool TCueAudioThread::RunCue()
{
    TPlayerMod& player = *record_.Player;
    const uint16_t newCh = record_.NewChannel;
    const uint16_t oldCh = record_.OldChannel;
    try {
        uint32_t fadeIn = 0, fadeOut = 0;
        switch (record_.TransitionType) {
        case '1':
        case '4':
            fadeIn = record_.FadeInMs;
            fadeOut = record_.FadeOutMs + kFadeOutExtraMs;
            break;
        case '2':
            fadeIn = record_.FadeInMs;
            break;
        case '3':
            fadeOut = record_.FadeOutMs + kFadeOutExtraMs;
            break;
        default:
            break;
        }

        // The new channel gets the threshold from the server command. Source is moved into the
        // player below, so record_.Source is empty afterwards.
        player.ConfigureChannel(newCh, record_.DeviceId, kBufferSeconds, record_.Threshold, true);
        if (record_.IsMp3 || record_.IsFlac)
            player.OpenEncodedChannel(newCh, std::move(record_.Source),
                                      record_.IsFlac ? TAudioContainer::Flac : TAudioContainer::Mp3, false, 0, fadeIn,
                                      record_.FadeInStartDb);
        else
            player.OpenPcmChannel(newCh, record_.Format, std::move(record_.Source), false, 0, fadeIn,
                                  record_.FadeInStartDb);

        // Remaining time can only be measured once the old source has been read to its end, so the
        // loop waits in kSourcePollMs steps until then.
        if (player.ChannelBusy(oldCh)) {
            while (!Terminated() && player.ChannelBusy(oldCh) && !player.SourceFinished(oldCh))
                WaitForChannel(oldCh, kSourcePollMs);

            bool fading = false;
            uint32_t delay = 0;
            double level = 0, step = 0;
            uint32_t stopAfter = 0;
            if (player.ChannelBusy(oldCh)) {
                player.UpdateChannelStats(oldCh);
                int64_t size = 0;
                uint32_t rate = 0;
                player.GetStreamInfo(oldCh, size, rate);
                uint32_t remaining = 0;
                if (rate > 0) {
                    // total is the time decoded so far and played is the time heard. Example at
                    // 176400 bytes/s: a position of 1764000 gives 10000 ms, 1587600 played gives
                    // 9000 ms, so 1000 ms remain.
                    const uint32_t total = MsOf(player.GetPcmPosition(oldCh), rate);
                    const uint32_t played = MsOf(player.GetPlayedBytes(oldCh), rate);
                    remaining = played < total ? total - played : 0;
                }
                // A fade longer than what remains starts now and is shortened to fit. Otherwise it
                // is delayed: 9000 ms remaining with a 3000 ms fade waits 6000 ms.
                if (fadeOut != 0 && remaining != 0) {
                    if (remaining < fadeOut) {
                        fadeOut = remaining;
                        delay = 0;
                    } else {
                        delay = remaining - fadeOut;
                    }
                    level = player.GetChannelVolume(oldCh);
                    // The fade is split into steps of kFadeStepMs, at least one, and each step
                    // moves the volume by an equal share of the gap from the current level to
                    // FadeOutEndDb.
                    const uint32_t steps = std::max<uint32_t>(1, fadeOut / kFadeStepMs);
                    step = (record_.FadeOutEndDb - level) / steps;
                    fading = true;
                }
                // A skip offset cuts the old track short: 9000 ms remaining with a 2000 ms skip
                // stops it after 7000 ms. When the skip covers the remainder, 1 is used because 0
                // means no stop.
                if (record_.SkipOffsetMs != 0)
                    stopAfter = record_.SkipOffsetMs >= remaining ? 1 : remaining - record_.SkipOffsetMs;
            }

            const uint32_t start = GetTickCount();
            uint32_t fadeMark = start;
            // Loops until the old channel goes idle or the thread is stopped. Stopping early
            // leaves the fade where it is.
            while (!Terminated() && player.ChannelBusy(oldCh)) {
                if (stopAfter != 0 && GetTickCount() - start >= stopAfter) {
                    player.StopChannel(oldCh, false);
                    break;
                }
                if (fading && fadeOut > 0) {
                    const uint32_t e = GetTickCount() - fadeMark;
                    // When the delay ends, fadeMark is reset so the first step is timed from the
                    // start of the fade.
                    if (delay != 0) {
                        if (e >= delay) {
                            delay = 0;
                            fadeMark = GetTickCount();
                        }
                    } else if (e >= kFadeStepMs) {
                        fadeMark = GetTickCount();
                        fadeOut = fadeOut > e ? fadeOut - e : 0;
                        level += step;
                        player.SetChannelVolume(oldCh, level);
                    }
                }
                // Until the next stop or fade step is due, or the old track ends.
                uint32_t wait = kRunOutWaitMs;
                // The wait is capped at the time left before the stop is due.
                if (stopAfter != 0) {
                    const uint32_t e = GetTickCount() - start;
                    wait = std::min(wait, stopAfter > e ? stopAfter - e : 0);
                }
                // The wait is capped at the time left until the fade's start or its next step.
                if (fading && fadeOut > 0) {
                    const uint32_t e = GetTickCount() - fadeMark;
                    const uint32_t due = delay != 0 ? delay : kFadeStepMs;
                    wait = std::min(wait, due > e ? due - e : 0);
                }
                WaitForChannel(oldCh, wait);
            }
        }

        // The new track's start is reported only after its buffer reaches the threshold, checked
        // every kCuePollStep.
        while (!Terminated() && player.ChannelBusy(newCh) && !player.ThresholdReached(newCh))
            Step();
        // A stopped cue silences both channels and counts as failed.
        if (Terminated()) {
            player.StopAllChannels();
            return false;
        }
        // Success needs the new channel to still be busy. A channel that ended while buffering
        // fails the cue.
        return player.ChannelBusy(newCh);
    } catch (const std::exception& e) {
        // Saved for Error(); CueFinished puts it in the warning. Exceptions that are not
        // std::exception leave it empty.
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
    // Server commands and status requests from SBModule are routed to the handlers below.
    SBModule->OnStrm = [this](TSBModule*, const TStrmCommand& c) { HandleStrm(c); };
    SBModule->OnAudg = [this](TSBModule*, const TAudgCommand& c) { HandleAudg(c); };
    SBModule->OnGrfe = [this](TSBModule*, const TGrfeCommand& c) { HandleGrfe(c); };
    SBModule->OnGrfb = [this](TSBModule*, const TGrfbCommand& c) { HandleGrfb(c); };
    SBModule->OnStatusRequest = [this](TSBModule*, TStatRecord& r, bool& skip) { HandleStatusRequest(r, skip); };

    // Configures both channels for the default device (-1) until SwitchOn loads the configured
    // one.
    SetPlaybackDevice(-1);

    screenFrame_ = {};
    // Only the first four bytes are set. HandleGrfe rewrites byte 3 for the display size, and
    // DrawBitmap fills the image from byte 4 on.
    screenFrame_[0] = 0xA5, screenFrame_[1] = 0xA6, screenFrame_[2] = 0xA7, screenFrame_[3] = 0x01;
    // Bytes 4 to 7 are replaced by HandleGrfb when the brightness code is known.
    brightnessFrame_ = {0xA5, 0xA6, 0xA7, 0x03, 0x02, 0x06, 0x03, 0x7A};
    // Bytes 5 and 6 receive the channel peaks in SendLevelFrame.
    statusFrame_ = {0xA5, 0xA6, 0xA7, 0x04, 0x01, 0x00, 0x00, 0x00};

    // Codes received by the remote display are passed straight on to the server.
    RemoteDisplayMod->OnIrCode = [this](TRemoteDisplayMod*, uint32_t code) { SendIrCode(code); };
}

TSBPControl::~TSBPControl()
{
    // The cue thread ends before SwitchOff, so no OnDone callback runs during or after teardown.
    StopCueThread();
    SwitchOff();
}

bool TSBPControl::Active() const
{
    return SBModule && SBModule->IsActive();
}

// LastComError is cleared even when the state does not change.
void TSBPControl::SetActive(bool value)
{
    LastComError.clear();
    if (value == Active())
        return;
    if (value)
        SwitchOn();
    else
        SwitchOff();
}

// Both channels, 0 and 1, get the same device, buffer and threshold.
void TSBPControl::SetPlaybackDevice(int index)
{
    DeviceIndex = index;
    for (uint16_t ch = 0; ch < 2; ++ch)
        PlayerMod->ConfigureChannel(ch, index, kBufferSeconds, kThresholdPercent, true);
}

// Everything the connection's handlers use is configured first; Connect comes last.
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
    // Code lists are mapped to command codes by list position.
    RemoteDisplayMod->SetCodeMap(lists, [](int index) { return RemoteCommandCode(index); });

    // A failure to open the port is only recorded in LastComError; the server connection still
    // starts.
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

    SBModule->Connect(Settings->ServerAddress, Settings->ServerPort, Settings->GetMacBytes());
}

// switchingOff_ is set under httpLock_, so OpenAudioStream cannot register a new fetch between the
// abort and Disconnect. It is cleared again afterwards.
void TSBPControl::SwitchOff()
{
    // A fetch in progress on the connection thread would hold Disconnect for
    // its time-outs: abort it first.
    {
        std::lock_guard lock(httpLock_);
        switchingOff_ = true;
        if (pendingHttp_)
            pendingHttp_->Abort();
    }
    // Always: a thread that is still connecting must end before the modules it uses.
    SBModule->Disconnect();
    {
        std::lock_guard lock(httpLock_);
        switchingOff_ = false;
    }
    // Once the connection has ended, the cue thread, the channels and the remote port are stopped
    // in that order.
    StopCueThread();
    PlayerMod->StopAllChannels();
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

// The port is closed before it is renamed. It reopens only when it was open and the new name is
// not empty, so an empty name leaves it closed.
void TSBPControl::SetComPortName(const std::string& name)
{
    if (!RemoteDisplayMod)
        return;
    const bool wasActive = RemoteDisplayMod->IsActive();
    RemoteDisplayMod->SetActive(false);
    RemoteDisplayMod->PortName = name;
    if (wasActive && !name.empty())
        RemoteDisplayMod->SetActive(true);
}

void TSBPControl::SendIrCode(uint32_t code)
{
    SBModule->SendIr(code);
}

void TSBPControl::SendAnimationComplete()
{
    SBModule->SendAnic();
}

// Ownership is taken under cueLock_, but the stop and the join happen after the lock is released,
// so cueLock_ is not held while the thread ends.
void TSBPControl::StopCueThread()
{
    std::unique_ptr<TCueAudioThread> thread;
    {
        std::lock_guard lock(cueLock_);
        thread = std::move(cueHolder_);
    }
    if (thread) {
        thread->Stop();
        thread->WaitFor();
    }
    // Cleared only after the join, so HandleStatusRequest holds back "STMu" until the old cue is
    // gone.
    cueThread_.store(nullptr);
}

// ---- Status records ---------------------------------------------------------------

void TSBPControl::BuildStat(std::string_view code, uint16_t channel, TStatRecord& record,
                            const std::array<uint8_t, 4>& serverTimestamp, bool runEnded)
{
    // Three cases. A track that ran out takes its elapsed time from the played bytes. A busy
    // channel refreshes its figures first. An idle channel otherwise reports zeros. Example:
    // 441000 played bytes at 176400 bytes/s is 2500 ms, plus a 2000 ms skip offset, is 4500 ms.
    if (runEnded && !PlayerMod->ChannelBusy(channel)) {
        // The track has played out: its elapsed time is all that was heard.
        int64_t size = 0;
        uint32_t rate = 0;
        PlayerMod->GetStreamInfo(channel, size, rate);
        bytesPerSecond_ = rate;
        bytesReceived_ = static_cast<uint64_t>(PlayerMod->GetBytesReceived(channel));
        elapsedMs_ = rate > 0 ? MsOf(PlayerMod->GetPlayedBytes(channel), rate) + skipOffsetMs_ : 0;
    } else if (PlayerMod->ChannelBusy(channel)) {
        PlayerMod->UpdateChannelStats(channel);
        // bytesReceived_ briefly holds the played bytes to compute the elapsed time. It is then
        // overwritten with the received bytes, which is the figure reported.
        bytesReceived_ = static_cast<uint64_t>(PlayerMod->GetPlayedBytes(channel));
        int64_t size = 0;
        uint32_t rate = 0;
        PlayerMod->GetStreamInfo(channel, size, rate);
        bytesPerSecond_ = rate;
        if (rate > 0)
            elapsedMs_ = MsOf(static_cast<int64_t>(bytesReceived_), rate) + skipOffsetMs_;
        bytesReceived_ = static_cast<uint64_t>(PlayerMod->GetBytesReceived(channel));
    } else {
        bytesReceived_ = 0;
        elapsedMs_ = 0;
    }
    // Every status record also refreshes the level display.
    SendLevelFrame(channel);
    TStatFields fields;
    PlayerMod->GetBufferFigures(channel, fields.StreamBufferSize, fields.StreamBufferFill, fields.OutputBufferSize,
                                fields.OutputBufferFill);
    fields.Code = code;
    fields.BytesReceived = bytesReceived_;
    fields.TickCount = GetTickCount();
    // An unknown rate reports no elapsed time, even if an earlier value remains.
    fields.ElapsedMs = bytesPerSecond_ > 0 ? elapsedMs_ : 0;
    fields.ServerTimestamp = serverTimestamp;
    FillStatRecord(record, fields);
}

// The caller holds stateLock_. Nothing is built while the server link is down.
void TSBPControl::SendStatLocked(std::string_view code, uint16_t channel)
{
    if (!SBModule->IsConnected())
        return;
    TStatRecord record{};
    BuildStat(code, channel, record);
    SBModule->SendStat(record);
}

void TSBPControl::SendStat(std::string_view code, uint16_t channel)
{
    std::lock_guard lock(stateLock_);
    SendStatLocked(code, channel);
}

// Each peak is shifted right 10 bits and its low 8 bits are kept: a peak of 32768 shows as 32.
// Only the small display gets level frames.
void TSBPControl::SendLevelFrame(uint16_t channel)
{
    if (!smallDisplay_ || !IsRemoteActive())
        return;
    uint32_t left = 0, right = 0;
    if (PlayerMod->ChannelBusy(channel))
        PlayerMod->GetChannelPeaks(channel, left, right);
    statusFrame_[5] = static_cast<uint8_t>((left >> 10) & 0xFF);
    statusFrame_[6] = static_cast<uint8_t>((right >> 10) & 0xFF);
    RemoteDisplayMod->QueueStatusFrame(statusFrame_);
}

// Per request: a busy channel whose source has ended sends one "STMd", and otherwise "STMt". An
// idle channel sends "STMd" once, then "STMu" once, but "STMu" waits while a cue thread exists.
// After that, requests are skipped.
void TSBPControl::HandleStatusRequest(TStatRecord& record, bool& skip)
{
    std::lock_guard lock(stateLock_);
    skip = false;
    const uint16_t ch = currentChannel_.load();
    if (PlayerMod->ChannelBusy(ch)) {
        if (!decoderDoneSent_ && PlayerMod->SourceFinished(ch)) {
            decoderDoneSent_ = true;
            BuildStat("STMd", ch, record);
        } else {
            BuildStat("STMt", ch, record);
        }
    } else if (!decoderDoneSent_) {
        decoderDoneSent_ = true;
        BuildStat("STMd", ch, record, {}, true);
    } else if (!underrunSent_ && !cueThread_.load()) {
        decoderDoneSent_ = true;
        underrunSent_ = true;
        BuildStat("STMu", ch, record, {}, true);
    } else {
        skip = true;
    }
}

// ---- Server commands ---------------------------------------------------------------

void TSBPControl::HandleStrm(const TStrmCommand& strm)
{
    // The channel is read once here; 's' and 't' read it again.
    const char c = strm.Command;
    const uint32_t v = strm.Interval;
    const uint16_t ch = currentChannel_.load();

    switch (c) {
    case 'a': {
        std::lock_guard lock(stateLock_);
        // Accumulates the skip offset. It is added to every elapsed time and shortens the old
        // track in the next cue.
        skipOffsetMs_ += v;
        break;
    }
    case 'f':
    case 'q': {
        // Stopping both channels leaves nothing to report, so both end flags are set and only the
        // status sent here goes out.
        StopCueThread();
        PlayerMod->StopAllChannels();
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
        // With an interval, a pause under 1000 ms is slept through here and playback restarts; a
        // longer one restarts at once. Without an interval the channel stays paused and "STMp" is
        // sent.
        if (PlayerMod->ChannelBusy(ch) && !PlayerMod->ChannelPaused(ch)) {
            PlayerMod->PauseChannel(ch);
            if (v != 0) {
                // A short pause is served here; one of a second or more ends at once.
                if (v < 1000)
                    SleepMs(v);
                PlayerMod->RestartChannel(ch);
            } else {
                SendStat("STMp", ch);
            }
        }
        break;
    case 'u':
        if (PlayerMod->ChannelBusy(ch) && PlayerMod->ChannelPaused(ch)) {
            if (v != 0) {
                // Unsigned difference between the given tick and now: a tick 300 ms ahead sleeps
                // 300 ms before restarting. A tick already past wraps to a large value and
                // restarts at once.
                const uint32_t wait = v - GetTickCount();
                if (wait < 1000)
                    SleepMs(wait);
                PlayerMod->RestartChannel(ch);
            } else {
                PlayerMod->RestartChannel(ch);
                SendStat("STMr", ch);
            }
        }
        break;
    case 's':
        StartStream(strm);
        break;
    case 't':
        if (SBModule->IsConnected()) {
            // The four interval bytes are echoed back as the server timestamp.
            const std::array<uint8_t, 4> timestamp = strm.IntervalBytes;
            std::lock_guard lock(stateLock_);
            TStatRecord record{};
            BuildStat("STMt", currentChannel_.load(), record, timestamp);
            SBModule->SendStat(record);
        }
        break;
    default: {
        std::lock_guard lock(stateLock_);
        // Any other command is only recorded.
        lastCommand_ = c;
        break;
    }
    }
}

std::unique_ptr<TClientHttpStream> TSBPControl::OpenAudioStream(const TStrmCommand& strm, WAVEFORMATEX& format,
                                                                bool& playable)
{
    format = {};
    playable = true;
    // PCM codes set the wave format, and only 16-bit is playable. Example: rate '3', two channels,
    // size '1' gives a block of 4 bytes and 176400 bytes/s. Other formats leave the format zeroed.
    if (strm.Format == 'p') {
        const uint32_t rate = SampleRateOf(static_cast<uint8_t>(strm.PcmSampleRate));
        const uint16_t channels = strm.PcmChannels == '1' ? 1 : 2;
        uint16_t bits = 0, bytesPerSample = 0;
        switch (strm.PcmSampleSize) {
        case '0': bits = 8, bytesPerSample = 1; break;
        case '1': bits = 16, bytesPerSample = 2; break;
        case '2': bits = 20, bytesPerSample = 4; break;
        case '3': bits = 32, bytesPerSample = 4; break;
        default: break;
        }
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = channels;
        format.nSamplesPerSec = rate;
        format.wBitsPerSample = bits;
        format.nBlockAlign = static_cast<uint16_t>(channels * bytesPerSample);
        format.nAvgBytesPerSec = rate * format.nBlockAlign;
        {
            std::lock_guard lock(stateLock_);
            // Stored even when the format turns out not to be playable.
            bytesPerSecond_ = format.nAvgBytesPerSec;
        }
        playable = format.nAvgBytesPerSec > 0 && rate > 0 && channels > 0 && bits == 16;
        if (!playable)
            return nullptr;
    }
    {
        std::lock_guard lock(stateLock_);
        bytesReceived_ = 0;
        elapsedMs_ = 0;
    }

    const std::string& request = strm.HttpRequest;
    const std::vector<std::string> lines = SplitRequestLines(request);
    // The path is the text between the first and second blanks of the first request line: "GET
    // /a?x=1 HTTP/1.0" gives "/a?x=1". A line with no blank is kept whole, and an empty line gives
    // "/".
    std::string path = lines.empty() ? std::string() : TrimBlanks(lines[0]);
    if (path.empty()) {
        path = "/";
    } else {
        const size_t blank = path.find(' ');
        if (blank != std::string::npos) {
            path.erase(0, blank + 1);
            const size_t next = path.find(' ');
            if (next != std::string::npos)
                path.erase(next);
        }
    }

    const uint8_t* ip = strm.ServerIp.data();
    const uint16_t port = strm.ServerPort;
    // The IP bytes from the command are used unless all four are zero; then the configured server
    // is used. A zero port likewise falls back to the configured port.
    const std::string host = GetUInt32BigEndian(ip) != 0
                                 ? std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                                       std::to_string(ip[2]) + "." + std::to_string(ip[3])
                                 : Settings->ServerAddress;
    const std::string hostPort = host + ":" + (port != 0 ? std::to_string(port) : Settings->ServerPort);

    // The body is read until the peer closes, with at most 10 s per read wait. The non-blank lines
    // after the first become request headers.
    auto http = std::make_unique<TClientHttpStream>(32768);
    http->ReadToClose = true;
    http->ReadTimeout = std::chrono::seconds(10);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string header = TrimBlanks(lines[i]);
        if (!header.empty())
            http->RequestHeaders.push_back(header);
    }
    {
        // Registered so that SwitchOff can abort the fetch. During a switch-off no fetch starts.
        std::lock_guard lock(httpLock_);
        if (switchingOff_)
            return nullptr;
        pendingHttp_ = http.get();
    }
    const bool ok = http->Get("http://" + hostPort + path, false);
    {
        std::lock_guard lock(httpLock_);
        pendingHttp_ = nullptr;
    }
    // A failed fetch or any status other than 200 yields no stream; the HTTP stream is destroyed
    // here.
    if (!ok || http->StatusCode != 200)
        return nullptr;
    return http;
}

void TSBPControl::StartStream(const TStrmCommand& strm)
{
    // The server hears of a stream that cannot be played only after its
    // "STMc": an "STMn" on its own would leave the track showing as playing.
    SendStat("STMc", currentChannel_.load());
    // A format other than 'p', 'm' or 'f' opens nothing and is reported as "STMn" below.
    const char fmt = strm.Format;
    std::unique_ptr<TStream> stream;
    WAVEFORMATEX format{};
    if (fmt == 'p' || fmt == 'm' || fmt == 'f') {
        bool playable = false;
        stream = OpenAudioStream(strm, format, playable);
    }
    if (!stream) {
        // The track still playing, and a cue waiting for it to run out, go on.
        std::lock_guard lock(stateLock_);
        decoderDoneSent_ = true;
        underrunSent_ = true;
        SendStatLocked("STMn", currentChannel_.load());
        return;
    }
    // A cue still running (or just finishing) ends before the next one starts.
    StopCueThread();

    // Endian code '0' wraps the PCM stream in a 16-bit byte swap.
    if (fmt == 'p' && strm.PcmEndian == '0')
        stream = std::make_unique<TEndianSwap16Stream>(stream.release(), true);

    const uint16_t oldChannel = currentChannel_.load();
    SendStat("STMe", oldChannel);
    // Channels alternate 0 and 1, so the new track never takes the channel the old one is on.
    const uint16_t newChannel = static_cast<uint16_t>((oldChannel + 1) & 1);
    const int32_t volume = serverVolumeDb_.load();
    PlayerMod->SetChannelVolume(newChannel, volume);

    TCueRecord cue;
    cue.Source = std::move(stream);
    cue.Format = format;
    cue.IsMp3 = fmt == 'm';
    cue.IsFlac = fmt == 'f';
    cue.AutoStart = strm.Autostart != '0';
    cue.Player = PlayerMod.get();
    cue.DeviceId = DeviceIndex;
    cue.NewChannel = newChannel;
    cue.OldChannel = oldChannel;
    cue.Threshold = strm.Threshold;
    {
        std::lock_guard lock(stateLock_);
        cue.SkipOffsetMs = skipOffsetMs_;
    }
    const uint8_t period = strm.TransitionPeriod;
    cue.TransitionType = strm.TransitionType;
    // A nonzero period from the command sets both fades in seconds (3 gives 3000 ms); otherwise
    // the configured lengths apply. With type '0', RunCue ignores the fade lengths.
    if (period != 0 || cue.TransitionType == '0') {
        cue.FadeInMs = cue.FadeOutMs = period * 1000u;
    } else {
        cue.FadeInMs = static_cast<uint32_t>(Settings->FadeInMS);
        cue.FadeOutMs = static_cast<uint32_t>(Settings->FadeOutMS);
    }
    // Start and end levels are offsets from the server volume.
    cue.FadeInStartDb = volume + Settings->FadeInStartLevel;
    cue.FadeOutEndDb = volume + Settings->FadeOutEndLevel;

    // cueHolder_ owns the thread; cueThread_ is the raw pointer that HandleStatusRequest and
    // CueFinished check without cueLock_. Both are stored before Start, so the OnDone callback
    // finds its own pointer.
    auto thread = std::make_unique<TCueAudioThread>(std::move(cue));
    thread->OnDone = [this](TCueAudioThread* sender, bool terminated, const TCueRecord& record, bool failed) {
        CueFinished(sender, terminated, record, failed);
    };
    TCueAudioThread* raw = thread.get();
    {
        std::lock_guard lock(cueLock_);
        cueHolder_ = std::move(thread);
        cueThread_.store(raw);
    }
    raw->Start();
}

// Runs on the cue thread. The skip offset is consumed by every cue, whatever its outcome.
void TSBPControl::CueFinished(TCueAudioThread* sender, bool terminated, const TCueRecord& record, bool failed)
{
    {
        // Clearing the flags and reporting the start go together, so that no
        // "STMd" of the new track can overtake its "STMs" or "STMl".
        std::lock_guard lock(stateLock_);
        skipOffsetMs_ = 0;
        if (!failed) {
            // On success the new channel becomes current and its end reports are allowed again.
            // AutoStart restarts the channel and sends "STMs"; without it, "STMl" is sent.
            currentChannel_.store(record.NewChannel);
            decoderDoneSent_ = false;
            underrunSent_ = false;
            if (record.AutoStart) {
                PlayerMod->RestartChannel(record.NewChannel);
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
    // Warns only for a failure that was not stopped and carries a message.
    if (failed && !terminated && !sender->Error().empty() && OnWarning)
        OnWarning(this, "A track from the music server cannot be played: " + sender->Error() +
                            " The server moves on to the next track.");
    // Only this thread's own reference is cleared; a newer cue may already run.
    TCueAudioThread* expected = sender;
    // Clears cueThread_ only while it still points to this sender.
    cueThread_.compare_exchange_strong(expected, nullptr);
}

// The louder side sets the level; integer division truncates toward zero. Gains of 128 give 0,
// gains of 0 give 128/-4 = -32, and 100 gives 28/-4 = -7. The value is stored so the next new
// channel starts at it.
void TSBPControl::HandleAudg(const TAudgCommand& audg)
{
    const int32_t left = audg.LeftGain;
    const int32_t right = audg.RightGain;
    const int64_t m = std::max(left, right);
    const auto db = static_cast<int32_t>((128 - m) / -4);
    serverVolumeDb_.store(db);
    PlayerMod->SetChannelVolume(0, db);
    PlayerMod->SetChannelVolume(1, db);
}

// Each 4 bytes form one 32-pixel column, most significant bit first, and 16 columns make a band.
// Pixel (column c, row r) sets bit c%16 of 16-bit word (c/16)*32 + r, low byte first. Example:
// column 17, byte 0, bit 0x80 sets image[64] |= 0x02. At most 320 columns are drawn.
void TSBPControl::DrawBitmap(const uint8_t* bitmap, size_t bytes, uint8_t* image)
{
    std::memset(image, 0, kScreenImageSize);
    const size_t columns = std::min<size_t>(bytes / 4, 320);
    for (size_t c = 0; c < columns; ++c) {
        const size_t band = c / 16;
        const unsigned bit = static_cast<unsigned>(c % 16);
        for (size_t j = 0; j < 4; ++j) {
            const uint8_t b = bitmap[4 * c + j];
            for (unsigned k = 0; k < 8; ++k) {
                if (b & (0x80u >> k)) {
                    const size_t row = 8 * j + k;
                    const size_t word = band * 32 + row;
                    image[2 * word + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
                }
            }
        }
    }
}

void TSBPControl::HandleGrfe(const TGrfeCommand& grfe)
{
    // The frame length: the bitmap, the opcode and 4 bytes before the bitmap.
    const size_t length = grfe.Bitmap.size() + 8u;
    const uint8_t* bitmap = grfe.Bitmap.data();
    const size_t bitmapBytes = grfe.Bitmap.size();
    // An all-zero bitmap sends no frame and leaves smallDisplay_ unchanged.
    if (std::any_of(bitmap, bitmap + bitmapBytes, [](uint8_t b) { return b != 0; })) {
        std::lock_guard lock(stateLock_);
        // Small when the frame is at most 1120 bytes, which means a bitmap of at most 1112 bytes.
        smallDisplay_ = length <= 1120;
        if (IsRemoteActive()) {
            DrawBitmap(bitmap, bitmapBytes, screenFrame_.data() + 4);
            screenFrame_[3] = smallDisplay_ ? 0x02 : 0x01;
            RemoteDisplayMod->QueueScreenFrame(screenFrame_);
        }
    }
    // Animation completion is reported for any nonzero transition, whether or not a frame was
    // drawn.
    if (grfe.Transition != 0)
        SendAnimationComplete();
}

// Known codes fill the four parameter bytes and return true; any other code returns false and
// leaves p as it was.
bool TSBPControl::BrightnessParameters(uint8_t code, std::array<uint8_t, 4>& p)
{
    switch (code) {
    case 0: p = {0x02, 0x03, 0x02, 0x03}; return true;
    case 1: p = {0x02, 0x04, 0x03, 0x7B}; return true;
    case 2: p = {0x02, 0x05, 0x03, 0x7C}; return true;
    case 3: p = {0x02, 0x06, 0x04, 0x7D}; return true;
    case 4: p = {0x0A, 0x06, 0x03, 0x05}; return true;
    case 5: p = {0x7A, 0x06, 0x03, 0x05}; return true;
    case 255: p = {0x02, 0x02, 0x02, 0x02}; return true;
    default: return false;
    }
}

// The code is always recorded. An unknown code queues the frame with its previous parameter bytes.
void TSBPControl::HandleGrfb(const TGrfbCommand& grfb)
{
    const uint8_t code = grfb.Brightness;
    std::lock_guard lock(stateLock_);
    brightness_ = code;
    std::array<uint8_t, 4> p{};
    if (BrightnessParameters(code, p))
        std::copy(p.begin(), p.end(), brightnessFrame_.begin() + 4);
    if (IsRemoteActive())
        RemoteDisplayMod->QueueBrightnessFrame(brightnessFrame_);
}
