/*
 * Keeps every serial port option in one device control block and maps enumerated values, flags and
 * queue sizes to and from it. The two flow sub-objects hold copies of their fields: each setter
 * that changes a value calls back into TComOptions, which writes all of that sub-object's fields
 * into the block. The accessors SoftwareFlow and HardwareFlow reload the copies from the block
 * first, so changes made directly through Dcb() show up there. Assign copies only the block and
 * the queue sizes, then reloads both sub-objects without going through their setters.
 */
#include "shared/serial/ComRxOptions.hpp"

#include <algorithm>
#include <array>

namespace {

constexpr std::array<uint32_t, ComBaudRateCount> kBaudRates = {
    110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200,
    38400, 57600, 115200, 128000, 172800, 230400, 256000, 460800, 921600,
};

}  // namespace

uint32_t ComBaudRateValue(TComBaudRate rate)
{
    // A value past the table, such as a cast from a larger number, gives 0 rather than reading out
    // of bounds.
    return rate < ComBaudRateCount ? kBaudRates[rate] : 0;
}

void TComSoftwareFlow::SetRxFlow(bool v)
{
    // Changed runs only on a real change, so setting a value it already has writes nothing back.
    if (rxFlow_ != v) {
        rxFlow_ = v;
        Changed();
    }
}

void TComSoftwareFlow::SetTxFlow(bool v)
{
    if (txFlow_ != v) {
        txFlow_ = v;
        Changed();
    }
}

void TComSoftwareFlow::SetXonChar(char v)
{
    if (xonChar_ != v) {
        xonChar_ = v;
        Changed();
    }
}

void TComSoftwareFlow::SetXoffChar(char v)
{
    if (xoffChar_ != v) {
        xoffChar_ = v;
        Changed();
    }
}

void TComSoftwareFlow::SetTxAfterRxOff(bool v)
{
    if (txAfterRxOff_ != v) {
        txAfterRxOff_ = v;
        Changed();
    }
}

void TComSoftwareFlow::Changed()
{
    // Writes all five fields back, not just the one set; a reference to the sub-object kept across
    // direct edits of the block would undo those edits here.
    owner_.StoreSoftwareFlow();
}

void TComHardwareFlow::SetTxUseCtsFlow(bool v)
{
    if (ctsFlow_ != v) {
        ctsFlow_ = v;
        Changed();
    }
}

void TComHardwareFlow::SetTxUseDsrFlow(bool v)
{
    if (dsrFlow_ != v) {
        dsrFlow_ = v;
        Changed();
    }
}

void TComHardwareFlow::SetTxDsrSensitivity(bool v)
{
    if (dsrSensitivity_ != v) {
        dsrSensitivity_ = v;
        Changed();
    }
}

void TComHardwareFlow::SetTxDtrState(TComDtrState v)
{
    if (dtr_ != v) {
        dtr_ = v;
        Changed();
    }
}

void TComHardwareFlow::SetRxRTSState(TComRtsState v)
{
    if (rts_ != v) {
        rts_ = v;
        Changed();
    }
}

void TComHardwareFlow::Changed()
{
    // The block is updated before OnChanged runs, so the handler reads the new values from
    // Options().
    owner_.StoreHardwareFlow();
    if (OnChanged)
        OnChanged(this);
}

TComOptions::TComOptions() : softwareFlow_(*this), hardwareFlow_(*this)
{
    // The control block starts zeroed; the flow defaults are written into it so
    // that reading a flow object back gives them.
    StoreSoftwareFlow();
    // With the defaults the flag word becomes 0x1090: TxContinueOnXoff 0x80, DTR enabled 1<<4 =
    // 0x10, RTS enabled 1<<12 = 0x1000. BaudRate stays 0, so it reads back as Com_br1200 until it
    // is set.
    StoreHardwareFlow();
}

void TComOptions::Assign(const TComOptions& other)
{
    dcb_ = other.dcb_;
    inQueueSize_ = other.inQueueSize_;
    outQueueSize_ = other.outQueueSize_;
    LoadSoftwareFlow();
    // The sub-objects' own OnChanged handlers are kept, and no OnChanged runs for the new values.
    LoadHardwareFlow();
}

int TComOptions::ClampQueueSize(int v)
{
    v = std::clamp(v, 256, 65536);
    // Rounds up, for example 1000 becomes 4*256 = 1024. Out-of-range values are clamped first, so
    // 100 gives 256 and 70000 gives 65536, which are already multiples.
    if (v % 256 != 0)
        v = (v / 256 + 1) * 256;
    return v;
}

TComBaudRate TComOptions::BaudRate() const
{
    // A rate written straight into the block that is not in the table, such as 250000, matches
    // nothing.
    const auto it = std::find(kBaudRates.begin(), kBaudRates.end(), dcb_.BaudRate);
    if (it == kBaudRates.end())
        return Com_br1200;
    return static_cast<TComBaudRate>(it - kBaudRates.begin());
}

void TComOptions::SetBaudRate(TComBaudRate v)
{
    if (v < ComBaudRateCount)
        dcb_.BaudRate = kBaudRates[v];
}

TComParity TComOptions::Parity() const
{
    if (!Flag(ComDcbFlag::Parity))
        return Com_pNone;
    // The block's numbering (1 odd, 2 even) differs from the enumeration's order (Com_pEven before
    // Com_pOdd).
    switch (dcb_.Parity) {
    case 1:
        return Com_pOdd;
    case 2:
        return Com_pEven;
    case 3:
        return Com_pMark;
    default:
        return Com_pNone;
    }
}

void TComOptions::SetParity(TComParity v)
{
    switch (v) {
    case Com_pEven:
        SetFlag(ComDcbFlag::Parity, true);
        dcb_.Parity = 2;
        break;
    case Com_pOdd:
        SetFlag(ComDcbFlag::Parity, true);
        dcb_.Parity = 1;
        break;
    case Com_pMark:
        SetFlag(ComDcbFlag::Parity, true);
        dcb_.Parity = 3;
        break;
    default:
        // Com_pNone and any value outside the enumeration clear both the flag and the value.
        SetFlag(ComDcbFlag::Parity, false);
        dcb_.Parity = 0;
        break;
    }
}

TComDataBits TComOptions::DataBits() const
{
    switch (dcb_.ByteSize) {
    case 5:
        return Com_dbFive;
    case 7:
        return Com_dbSeven;
    default:
        return Com_dbEight;
    }
}

void TComOptions::SetDataBits(TComDataBits v)
{
    dcb_.ByteSize = v == Com_dbFive ? 5 : v == Com_dbSeven ? 7 : 8;
}

TComStopBits TComOptions::StopBits() const
{
    switch (dcb_.StopBits) {
    case 1:
        return Com_sbOneAndHalf;
    case 2:
        return Com_sbTwo;
    default:
        return Com_sbOne;
    }
}

void TComOptions::SetStopBits(TComStopBits v)
{
    dcb_.StopBits = v == Com_sbOneAndHalf ? 1 : v == Com_sbTwo ? 2 : 0;
}

TComSoftwareFlow& TComOptions::SoftwareFlow()
{
    LoadSoftwareFlow();
    return softwareFlow_;
}

TComHardwareFlow& TComOptions::HardwareFlow()
{
    LoadHardwareFlow();
    return hardwareFlow_;
}

void TComOptions::StoreSoftwareFlow()
{
    SetFlag(ComDcbFlag::InX, softwareFlow_.rxFlow_);
    SetFlag(ComDcbFlag::OutX, softwareFlow_.txFlow_);
    SetFlag(ComDcbFlag::TxContinueOnXoff, softwareFlow_.txAfterRxOff_);
    dcb_.XonChar = softwareFlow_.xonChar_;
    dcb_.XoffChar = softwareFlow_.xoffChar_;
}

void TComOptions::LoadSoftwareFlow()
{
    softwareFlow_.rxFlow_ = Flag(ComDcbFlag::InX);
    softwareFlow_.txFlow_ = Flag(ComDcbFlag::OutX);
    softwareFlow_.txAfterRxOff_ = Flag(ComDcbFlag::TxContinueOnXoff);
    softwareFlow_.xonChar_ = dcb_.XonChar;
    softwareFlow_.xoffChar_ = dcb_.XoffChar;
}

void TComOptions::StoreHardwareFlow()
{
    SetFlag(ComDcbFlag::OutxCtsFlow, hardwareFlow_.ctsFlow_);
    SetFlag(ComDcbFlag::OutxDsrFlow, hardwareFlow_.dsrFlow_);
    SetFlag(ComDcbFlag::DsrSensitivity, hardwareFlow_.dsrSensitivity_);
    // Each two-bit field is cleared by its mask before the new state is shifted in; Com_rtsToggle
    // (3) fills both bits.
    dcb_.Flags = (dcb_.Flags & ~ComDcbFlag::DtrControlMask) |
                 (static_cast<uint32_t>(hardwareFlow_.dtr_) << ComDcbFlag::DtrControlShift);
    dcb_.Flags = (dcb_.Flags & ~ComDcbFlag::RtsControlMask) |
                 (static_cast<uint32_t>(hardwareFlow_.rts_) << ComDcbFlag::RtsControlShift);
}

void TComOptions::LoadHardwareFlow()
{
    hardwareFlow_.ctsFlow_ = Flag(ComDcbFlag::OutxCtsFlow);
    hardwareFlow_.dsrFlow_ = Flag(ComDcbFlag::OutxDsrFlow);
    hardwareFlow_.dsrSensitivity_ = Flag(ComDcbFlag::DsrSensitivity);
    const uint32_t dtr = (dcb_.Flags & ComDcbFlag::DtrControlMask) >> ComDcbFlag::DtrControlShift;
    // The two DTR bits can hold 3, which no TComDtrState has; that value reads as Com_dtrEnabled.
    // All four RTS values are valid, so RTS needs no such check.
    hardwareFlow_.dtr_ = dtr <= Com_dtrHandshake ? static_cast<TComDtrState>(dtr) : Com_dtrEnabled;
    hardwareFlow_.rts_ = static_cast<TComRtsState>((dcb_.Flags & ComDcbFlag::RtsControlMask) >>
                                                   ComDcbFlag::RtsControlShift);
}
