#include "service/remote/RmtDisplayMod.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

using namespace std::chrono_literals;

TComTxThread::~TComTxThread()
{
    Stop();
    WaitFor();
}

void TComTxThread::Wake()
{
    std::lock_guard lock(mutex_);
    wake_.notify_all();
}

void TComTxThread::Stop()
{
    Terminate();
    Wake();
}

void TComTxThread::Execute()
{
    while (!Terminated()) {
        bool busy = false;
        try {
            if (OnPoll)
                OnPoll(this, busy);
        } catch (...) {
            if (!Terminated())
                WaitTerminated(100ms);
            continue;
        }
        if (Terminated())
            break;
        WaitTerminated(busy ? 1ms : 33ms);
        if (HasWork) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return Terminated() || HasWork(); });
        }
    }
    if (OnTerminated)
        OnTerminated(this);
}

bool TRemoteDisplayMod::TNoCaseLess::operator()(const std::string& a, const std::string& b) const
{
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
    ComRx1.OnData = [this](void* sender, uint8_t data) { ComRx1Data(sender, data); };
    rxText_.reserve(MaxLineLength);
}

TRemoteDisplayMod::~TRemoteDisplayMod()
{
    SetActive(false);
}

bool TRemoteDisplayMod::IsActive() const
{
    return ComRx1.Active() || txRunning_.load();
}

void TRemoteDisplayMod::SetActive(bool on)
{
    if (on == IsActive())
        return;
    if (on) {
        rxText_.clear();
        rxOverflow_ = false;
        {
            std::lock_guard lock(lock_);
            pending_ = 0;
        }
        ComRx1.PortName = PortName;
        ComRx1.SetActive(true);
        auto thread = std::make_unique<TComTxThread>();
        thread->OnPoll = [this](TComTxThread* sender, bool& busy) { Poll(sender, busy); };
        thread->OnTerminated = [this](TComTxThread*) { txRunning_ = false; };
        thread->HasWork = [this] { return HasFrames() && ComRx1.Active(); };
        txRunning_ = true;
        std::lock_guard lock(txMutex_);
        txThread_ = std::move(thread);
        txThread_->Start();
        return;
    }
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
    ComRx1.SetActive(false);
}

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

void TRemoteDisplayMod::Poll(TComTxThread*, bool&)
{
    // Busy is never set: one frame at most every 33 ms.
    if (!HasFrames() || !ComRx1.Active())
        return;
    size_t length = 0;
    {
        std::lock_guard lock(lock_);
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
            length = std::memcmp(screenSlot_.data(), small, 4) == 0 ? SmallScreenFrameSize : ScreenFrameSize;
        }
    }
    // A frame that does not go out is lost.
    if (length != 0 && ComRx1.Active())
        ComRx1.Write(sendBuffer_.data(), static_cast<uint16_t>(length), 1000);
}

void TRemoteDisplayMod::ComRx1Data(void*, uint8_t data)
{
    if (data == 13) {
        const bool overflow = rxOverflow_;
        const std::string text = std::move(rxText_);
        rxText_.clear();
        rxOverflow_ = false;
        if (overflow)
            return;
        const std::optional<uint32_t> code = FindCode(text);
        if (code && *code != 0 && OnIrCode)
            OnIrCode(this, *code);
        return;
    }
    if (data < 32 || rxOverflow_)
        return;
    if (rxText_.size() >= MaxLineLength) {
        rxOverflow_ = true;
        rxText_.clear();
        return;
    }
    rxText_ += static_cast<char>(data);
}

void TRemoteDisplayMod::ReceiveBytes(std::span<const uint8_t> data)
{
    for (const uint8_t byte : data)
        ComRx1Data(&ComRx1, byte);
}

void TRemoteDisplayMod::SetCodeMap(const TRemoteCodeLists& lists, const TRemoteCommandCodeFunc& standardCode)
{
    std::lock_guard lock(codeMapMutex_);
    codeMap_.clear();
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
    return codeMap_.emplace(text, code).second;
}

std::optional<uint32_t> TRemoteDisplayMod::FindCode(const std::string& text) const
{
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
