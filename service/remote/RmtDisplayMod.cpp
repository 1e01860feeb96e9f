/*
 * Links the player to a serial remote-and-display device. Incoming bytes form
 * carriage-return-ended text lines, which are looked up in a code map and reported through
 * OnIrCode. Outgoing frames wait in three single-frame slots (brightness, status, screen), marked
 * in the pending_ bitmask and guarded by lock_. A TComTxThread polls about every 33 ms, sends at
 * most one frame per pass and sleeps on a condition variable when idle. On each pass it also
 * watches the port: after a failure it closes the port, warns once and retries opening every
 * ReopenInterval.
 */
#include "service/remote/RmtDisplayMod.hpp"

#include "platform/core/Exception.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

using namespace std::chrono_literals;

// Stop only requests the end; WaitFor then blocks until Execute has returned, so OnPoll and
// OnTerminated are finished before the members go away.
TComTxThread::~TComTxThread()
{
    Stop();
    WaitFor();
}

void TComTxThread::Wake()
{
    // Notifying under mutex_ means a waiter that has checked its predicate but not yet started
    // waiting cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    wake_.notify_all();
}

void TComTxThread::Stop()
{
    // Terminate sets the flag that Execute's loop and its wait predicate test; Wake cuts a current
    // wait short.
    Terminate();
    Wake();
}

// Each pass polls, then pauses for 1 ms when busy or 33 ms otherwise. When HasWork is assigned, it
// then sleeps until the thread is terminated, HasWork returns true, or the WakeAt time arrives.
void TComTxThread::Execute()
{
    while (!Terminated()) {
        bool busy = false;
        try {
            if (OnPoll)
                OnPoll(this, busy);
        } catch (...) {
            // An exception from OnPoll is swallowed, and a 100 ms pause keeps a failing poll from
            // spinning.
            if (!Terminated())
                WaitTerminated(100ms);
            continue;
        }
        if (Terminated())
            break;
        WaitTerminated(busy ? 1ms : 33ms);
        if (HasWork) {
            std::unique_lock lock(mutex_);
            const auto ready = [this] { return Terminated() || HasWork(); };
            // WakeAt supplies a deadline, such as the reopen time of a lost port, so the wait ends
            // then even if nobody calls Wake.
            if (const auto at = WakeAt ? WakeAt() : std::nullopt)
                wake_.wait_until(lock, *at, ready);
            else
                wake_.wait(lock, ready);
        }
    }
    if (OnTerminated)
        OnTerminated(this);
}

bool TRemoteDisplayMod::TNoCaseLess::operator()(const std::string& a, const std::string& b) const
{
    // Compares byte by byte after tolower, so "Abc" and "aBC" are equivalent; a proper prefix
    // sorts first.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

TRemoteDisplayMod::TRemoteDisplayMod()
{
    TComOptions& o = ComRx1.Options();
    o.SetBaudRate(Com_br115200);
    o.SetParity(Com_pNone);
    o.SetDataBits(Com_dbEight);
    o.SetStopBits(Com_sbOne);
    o.SetInQueueSize(2048);
    o.SetOutQueueSize(1024);
    o.SetAbortOnError(false);
    o.SetPassNulls(false);
    o.SetReplaceOnError(false);
    o.SetErrorChar(0);
    o.SetEofChar(0);
    o.SetEventChar(0);
    TComSoftwareFlow& sw = o.SoftwareFlow();
    sw.SetRxFlow(false);
    sw.SetTxFlow(false);
    sw.SetXonChar(0);
    sw.SetXoffChar(0);
    TComHardwareFlow& hw = o.HardwareFlow();
    hw.SetTxUseCtsFlow(false);
    hw.SetTxUseDsrFlow(false);
    hw.SetTxDtrState(Com_dtrEnabled);
    hw.SetRxRTSState(Com_rtsEnabled);
    ComRx1.SyncCallbacks = false;
    // The port delivers received data one byte at a time to ComRx1Data.
    ComRx1.OnData = [this](void* sender, uint8_t data) { ComRx1Data(sender, data); };
    ComRx1.OnError = [this](void*, int error, bool&) { ComRx1Error(error); };
    rxText_.reserve(MaxLineLength);
}

TRemoteDisplayMod::~TRemoteDisplayMod()
{
    SetActive(false);
}

bool TRemoteDisplayMod::IsActive() const
{
    // A port closed by WatchPort still counts as active while the transmitter thread runs.
    return ComRx1.Active() || txRunning_.load();
}

void TRemoteDisplayMod::SetActive(bool on)
{
    if (on == IsActive())
        return;
    if (on) {
        // Clearing receive and transmit state first keeps a half line or stale frames from the
        // previous session from being used.
        rxText_.clear();
        rxOverflow_ = false;
        {
            std::lock_guard lock(lock_);
            pending_ = 0;
        }
        portError_ = 0;
        lost_ = false;
        ComRx1.PortName = PortName;
        // The port opens before any thread exists, so if opening throws, no thread is started.
        ComRx1.SetActive(true);
        auto thread = std::make_unique<TComTxThread>();
        thread->OnPoll = [this](TComTxThread* sender, bool& busy) { Poll(sender, busy); };
        thread->OnTerminated = [this](TComTxThread*) { txRunning_ = false; };
        // While lost, there is work only once the reopen time is reached; otherwise there is work
        // for a pending error, a closed port or a queued frame.
        thread->HasWork = [this] {
            if (lost_)
                return TComTxThread::TClock::now() >= nextReopen_;
            return portError_ != 0 || !ComRx1.Active() || HasFrames();
        };
        thread->WakeAt = [this]() -> std::optional<TComTxThread::TClock::time_point> {
            if (lost_)
                return nextReopen_;
            return std::nullopt;
        };
        // Setting txRunning_ before Start keeps it from overwriting the false that OnTerminated
        // writes when the thread ends.
        txRunning_ = true;
        std::lock_guard lock(txMutex_);
        txThread_ = std::move(thread);
        txThread_->Start();
        return;
    }
    // The thread is taken out under txMutex_ and awaited outside it, so WakeTransmitter is not
    // blocked for the whole wait.
    std::unique_ptr<TComTxThread> thread;
    {
        std::lock_guard lock(txMutex_);
        thread = std::move(txThread_);
    }
    if (thread) {
        thread->Stop();
        thread->WaitFor();
    }
    txRunning_ = false;
    // The port closes only after the thread has ended, so Poll cannot write into it while it is
    // closing.
    ComRx1.SetActive(false);
    lost_ = false;
}

// Each slot keeps only the newest frame, which replaces an unsent one of the same kind. Frames are
// dropped while the port is closed, including while it is lost.
void TRemoteDisplayMod::QueueStatusFrame(std::span<const uint8_t, ShortFrameSize> frame)
{
    if (!ComRx1.Active())
        return;
    {
        std::lock_guard lock(lock_);
        std::copy(frame.begin(), frame.end(), statusSlot_.begin());
        pending_ |= StatusPending;
    }
    WakeTransmitter();
}

void TRemoteDisplayMod::QueueBrightnessFrame(std::span<const uint8_t, ShortFrameSize> frame)
{
    if (!ComRx1.Active())
        return;
    {
        std::lock_guard lock(lock_);
        std::copy(frame.begin(), frame.end(), brightnessSlot_.begin());
        pending_ |= BrightnessPending;
    }
    WakeTransmitter();
}

void TRemoteDisplayMod::QueueScreenFrame(std::span<const uint8_t, ScreenFrameSize> frame)
{
    if (!ComRx1.Active())
        return;
    {
        std::lock_guard lock(lock_);
        std::copy(frame.begin(), frame.end(), screenSlot_.begin());
        pending_ |= ScreenPending;
    }
    WakeTransmitter();
}

void TRemoteDisplayMod::WakeTransmitter()
{
    std::lock_guard lock(txMutex_);
    if (txThread_)
        txThread_->Wake();
}

bool TRemoteDisplayMod::HasFrames() const
{
    std::lock_guard lock(lock_);
    return pending_ != 0;
}

void TRemoteDisplayMod::ComRx1Error(int error)
{
    // An error code of 0 is stored as EIO, so any failure leaves portError_ non-zero.
    portError_ = error != 0 ? error : EIO;
    WakeTransmitter();
}

std::string TRemoteDisplayMod::LostText(int error) const
{
    return Format("The Zandor Remote on com port \"%s\" stopped working (%s): the device was unplugged or its port "
                  "failed. The player closed the port and opens it again by itself when the device is back; plug "
                  "the device in again.",
                  PortName.c_str(), std::strerror(error));
}

bool TRemoteDisplayMod::WatchPort()
{
    const auto now = TComTxThread::TClock::now();
    if (!lost_) {
        // Exchanging with 0 reads and clears the error in one step, so each failure is handled
        // once.
        int error = portError_.exchange(0);
        if (error == 0 && ComRx1.Active())
            return true;
        // A failed read ends the receive thread; a failed write leaves it to
        // find the same. Either way the descriptor belongs to a device that
        // is gone: close it, which waits for the receive thread.
        ComRx1.SetActive(false);
        {
            std::lock_guard lock(lock_);
            pending_ = 0;
        }
        // The receive thread has ended: no failure of the closed port can
        // come after this one.
        if (const int last = portError_.exchange(0); error == 0)
            error = last;
        nextReopen_ = now + ReopenInterval;
        lost_ = true;
        if (OnWarning)
            OnWarning(this, LostText(error != 0 ? error : EIO));
        return false;
    }
    // The port is lost and its retry time has not come yet.
    if (now < nextReopen_)
        return false;
    try {
        ComRx1.SetActive(true);
    } catch (const std::exception&) {
        // Not back yet (no such device, or another program holds it).
        nextReopen_ = now + ReopenInterval;
        return false;
    }
    lost_ = false;
    return true;
}

void TRemoteDisplayMod::Poll(TComTxThread*, bool&)
{
    // Busy is never set: one frame at most every 33 ms.
    if (!WatchPort() || !HasFrames())
        return;
    size_t length = 0;
    {
        std::lock_guard lock(lock_);
        // Priority is brightness, then status, then screen, one frame per pass. With all three
        // pending, they go out on three passes roughly 33 ms apart.
        if (pending_ & BrightnessPending) {
            std::copy(brightnessSlot_.begin(), brightnessSlot_.end(), sendBuffer_.begin());
            pending_ &= static_cast<uint8_t>(~BrightnessPending);
            length = ShortFrameSize;
        } else if (pending_ & StatusPending) {
            std::copy(statusSlot_.begin(), statusSlot_.end(), sendBuffer_.begin());
            pending_ &= static_cast<uint8_t>(~StatusPending);
            length = ShortFrameSize;
        } else if (pending_ & ScreenPending) {
            sendBuffer_ = screenSlot_;
            pending_ &= static_cast<uint8_t>(~ScreenPending);
            static constexpr uint8_t small[4] = {0xA5, 0xA6, 0xA7, 0x02};
            // A screen frame starting with these four bytes is sent as SmallScreenFrameSize bytes,
            // any other as ScreenFrameSize bytes; both are taken from the same full-size slot.
            length = std::memcmp(screenSlot_.data(), small, 4) == 0 ? SmallScreenFrameSize : ScreenFrameSize;
        }
    }
    // A frame that does not go out is lost.
    if (length != 0 && ComRx1.Active())
        ComRx1.Write(sendBuffer_.data(), static_cast<uint16_t>(length), 1000);
}

void TRemoteDisplayMod::ComRx1Data(void*, uint8_t data)
{
    // Byte 13 ends a line. The text and the overflow flag are taken and reset before the lookup,
    // so the next line starts empty.
    if (data == 13) {
        const bool overflow = rxOverflow_;
        const std::string text = std::move(rxText_);
        rxText_.clear();
        rxOverflow_ = false;
        // A line that overflowed is dropped whole rather than matched on what remains of it.
        if (overflow)
            return;
        const std::optional<uint32_t> code = FindCode(text);
        // A code of 0 counts as no command, such as a text mapped when no standardCode was given.
        if (code && *code != 0 && OnIrCode)
            OnIrCode(this, *code);
        return;
    }
    // Other control bytes, such as line feed, are ignored, and so is everything after an overflow
    // until the next 13.
    if (data < 32 || rxOverflow_)
        return;
    // Once MaxLineLength characters are held, one more character marks the line as overflowed.
    if (rxText_.size() >= MaxLineLength) {
        rxOverflow_ = true;
        rxText_.clear();
        return;
    }
    rxText_ += static_cast<char>(data);
}

void TRemoteDisplayMod::ReceiveBytes(std::span<const uint8_t> data)
{
    // Injected bytes take the same path as bytes read from the port.
    for (const uint8_t byte : data)
        ComRx1Data(&ComRx1, byte);
}

void TRemoteDisplayMod::SetCodeMap(const TRemoteCodeLists& lists, const TRemoteCommandCodeFunc& standardCode)
{
    std::lock_guard lock(codeMapMutex_);
    codeMap_.clear();
    // The Primary list goes in before Secondary, and emplace keeps the first entry. A text found
    // in both lists therefore keeps the Primary row's code; the row index is what standardCode
    // receives.
    for (const auto* list : {&lists.Primary, &lists.Secondary}) {
        for (size_t row = 0; row < list->size(); ++row) {
            const std::string& text = (*list)[row];
            if (!text.empty())
                codeMap_.emplace(text, standardCode ? standardCode(static_cast<int>(row)) : 0u);
        }
    }
}

void TRemoteDisplayMod::ClearCodeMap()
{
    std::lock_guard lock(codeMapMutex_);
    codeMap_.clear();
}

bool TRemoteDisplayMod::AddCode(const std::string& text, uint32_t code)
{
    std::lock_guard lock(codeMapMutex_);
    // Returns false and keeps the existing code when the text is already mapped.
    return codeMap_.emplace(text, code).second;
}

std::optional<uint32_t> TRemoteDisplayMod::FindCode(const std::string& text) const
{
    // codeMapMutex_ lets the map be replaced or extended while received lines are being looked up.
    std::lock_guard lock(codeMapMutex_);
    const auto it = codeMap_.find(text);
    if (it == codeMap_.end())
        return std::nullopt;
    return it->second;
}

size_t TRemoteDisplayMod::CodeMapCount() const
{
    std::lock_guard lock(codeMapMutex_);
    return codeMap_.size();
}
