#pragma once

#include <cstdint>
#include <functional>

// Options of a serial port: line settings, flow control and the special
// characters, held in a device control block that ComRx turns into termios
// settings when the port opens.

enum TComBaudRate : uint8_t {
    Com_br110,
    Com_br300,
    Com_br600,
    Com_br1200,
    Com_br2400,
    Com_br4800,
    Com_br9600,
    Com_br14400,
    Com_br19200,
    Com_br38400,
    Com_br57600,
    Com_br115200,
    Com_br128000,
    Com_br172800,
    Com_br230400,
    Com_br256000,
    Com_br460800,
    Com_br921600,
};
constexpr int ComBaudRateCount = Com_br921600 + 1;
// The rate in bits per second of each TComBaudRate, in enumeration order.
uint32_t ComBaudRateValue(TComBaudRate rate);

enum TComParity : uint8_t { Com_pNone, Com_pEven, Com_pOdd, Com_pMark };
enum TComDataBits : uint8_t { Com_dbFive, Com_dbSeven, Com_dbEight };
enum TComStopBits : uint8_t { Com_sbOne, Com_sbOneAndHalf, Com_sbTwo };
enum TComDtrState : uint8_t { Com_dtrDisabled, Com_dtrEnabled, Com_dtrHandshake };
enum TComRtsState : uint8_t { Com_rtsDisabled, Com_rtsEnabled, Com_rtsHandshake, Com_rtsToggle };
enum TComModemEvent : uint8_t { cme_RING, cme_CTS, cme_DSR, cme_RLSD, cme_BREAK };

// A set of TComModemEvent values: bit n stands for the event of value n.
class TComModemEvents {
public:
    constexpr TComModemEvents() = default;
    constexpr explicit TComModemEvents(uint8_t bits) : bits_(bits & 0x1F) {}
    constexpr bool Contains(TComModemEvent e) const { return (bits_ >> e) & 1u; }
    constexpr void Include(TComModemEvent e) { bits_ |= static_cast<uint8_t>(1u << e); }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr uint8_t Bits() const { return bits_; }
    constexpr bool operator==(const TComModemEvents&) const = default;

private:
    uint8_t bits_ = 0;
};

// Flag word of TComDcb, bit by bit. DTR and RTS control take two bits each.
namespace ComDcbFlag {
constexpr uint32_t Binary = 1u << 0;
constexpr uint32_t Parity = 1u << 1;
constexpr uint32_t OutxCtsFlow = 1u << 2;
constexpr uint32_t OutxDsrFlow = 1u << 3;
constexpr int DtrControlShift = 4;
constexpr uint32_t DtrControlMask = 3u << DtrControlShift;
constexpr uint32_t DsrSensitivity = 1u << 6;
constexpr uint32_t TxContinueOnXoff = 1u << 7;
constexpr uint32_t OutX = 1u << 8;
constexpr uint32_t InX = 1u << 9;
constexpr uint32_t ErrorChar = 1u << 10;
constexpr uint32_t Null = 1u << 11;
constexpr int RtsControlShift = 12;
constexpr uint32_t RtsControlMask = 3u << RtsControlShift;
constexpr uint32_t AbortOnError = 1u << 14;
}  // namespace ComDcbFlag

// The device control block: 28 bytes, everything but the length zero when new.
// Parity values: 0 none, 1 odd, 2 even, 3 mark. Stop bits: 0 one, 1 one and a
// half, 2 two.
struct TComDcb {
    uint32_t DCBlength = 28;
    uint32_t BaudRate = 0;
    uint32_t Flags = 0;
    uint16_t Reserved = 0;
    uint16_t XonLim = 0;
    uint16_t XoffLim = 0;
    uint8_t ByteSize = 0;
    uint8_t Parity = 0;
    uint8_t StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    uint16_t Reserved1 = 0;
};
static_assert(sizeof(TComDcb) == 28);

class TComOptions;

// XON/XOFF flow control. Every change of a value is reported to the options
// object, which copies the whole sub-object into its control block.
class TComSoftwareFlow {
public:
    bool RxFlow() const { return rxFlow_; }
    bool TxFlow() const { return txFlow_; }
    char XonChar() const { return xonChar_; }
    char XoffChar() const { return xoffChar_; }
    bool TxAfterRxOff() const { return txAfterRxOff_; }
    void SetRxFlow(bool v);
    void SetTxFlow(bool v);
    void SetXonChar(char v);
    void SetXoffChar(char v);
    void SetTxAfterRxOff(bool v);

private:
    friend class TComOptions;
    explicit TComSoftwareFlow(TComOptions& owner) : owner_(owner) {}
    void Changed();

    TComOptions& owner_;
    bool rxFlow_ = false;
    bool txFlow_ = false;
    char xonChar_ = 0x11;
    char xoffChar_ = 0x13;
    bool txAfterRxOff_ = true;
};

// Modem-line flow control. OnChanged (sender: this object) runs after every
// change of a value, once the options object has taken it over.
class TComHardwareFlow {
public:
    bool TxUseCtsFlow() const { return ctsFlow_; }
    bool TxUseDsrFlow() const { return dsrFlow_; }
    bool TxDsrSensitivity() const { return dsrSensitivity_; }
    TComDtrState TxDtrState() const { return dtr_; }
    TComRtsState RxRTSState() const { return rts_; }
    void SetTxUseCtsFlow(bool v);
    void SetTxUseDsrFlow(bool v);
    void SetTxDsrSensitivity(bool v);
    void SetTxDtrState(TComDtrState v);
    void SetRxRTSState(TComRtsState v);

    std::function<void(TComHardwareFlow* sender)> OnChanged;

private:
    friend class TComOptions;
    explicit TComHardwareFlow(TComOptions& owner) : owner_(owner) {}
    void Changed();

    TComOptions& owner_;
    bool ctsFlow_ = false;
    bool dsrFlow_ = false;
    bool dsrSensitivity_ = false;
    TComDtrState dtr_ = Com_dtrEnabled;
    TComRtsState rts_ = Com_rtsEnabled;
};

// The options of one port. Not copyable (the flow sub-objects refer to it);
// Assign copies the values of another.
//
// Enumerated options read back from the control block: a baud rate outside the
// list reads as Com_br1200, data bits other than 5 and 7 as Com_dbEight, parity
// as Com_pNone unless the parity flag is set and the value is 1, 2 or 3, stop
// bits other than 1 and 2 as Com_sbOne.
class TComOptions {
public:
    static constexpr int DefaultInQueueSize = 2048;
    static constexpr int DefaultOutQueueSize = 1024;

    TComOptions();
    TComOptions(const TComOptions&) = delete;
    TComOptions& operator=(const TComOptions&) = delete;
    void Assign(const TComOptions& other);

    const TComDcb& Dcb() const { return dcb_; }
    // The control block itself, for callers that fill it directly.
    TComDcb& Dcb() { return dcb_; }

    bool AbortOnError() const { return Flag(ComDcbFlag::AbortOnError); }
    void SetAbortOnError(bool v) { SetFlag(ComDcbFlag::AbortOnError, v); }
    // Clamped to 256..65536, then raised to a multiple of 256.
    int InQueueSize() const { return inQueueSize_; }
    void SetInQueueSize(int v) { inQueueSize_ = ClampQueueSize(v); }
    int OutQueueSize() const { return outQueueSize_; }
    void SetOutQueueSize(int v) { outQueueSize_ = ClampQueueSize(v); }

    TComBaudRate BaudRate() const;
    // A value outside the enumeration is ignored.
    void SetBaudRate(TComBaudRate v);
    TComParity Parity() const;
    void SetParity(TComParity v);
    TComDataBits DataBits() const;
    void SetDataBits(TComDataBits v);
    TComStopBits StopBits() const;
    void SetStopBits(TComStopBits v);

    // Both refresh the sub-object from the control block first.
    TComSoftwareFlow& SoftwareFlow();
    TComHardwareFlow& HardwareFlow();

    // True: received null bytes are discarded; false: they are delivered.
    bool PassNulls() const { return Flag(ComDcbFlag::Null); }
    void SetPassNulls(bool v) { SetFlag(ComDcbFlag::Null, v); }
    // Bytes received with a parity or framing error become ErrorChar.
    bool ReplaceOnError() const { return Flag(ComDcbFlag::ErrorChar); }
    void SetReplaceOnError(bool v) { SetFlag(ComDcbFlag::ErrorChar, v); }
    char ErrorChar() const { return dcb_.ErrorChar; }
    void SetErrorChar(char v) { dcb_.ErrorChar = v; }
    char EofChar() const { return dcb_.EofChar; }
    void SetEofChar(char v) { dcb_.EofChar = v; }
    char EventChar() const { return dcb_.EvtChar; }
    void SetEventChar(char v) { dcb_.EvtChar = v; }

    static int ClampQueueSize(int v);

private:
    friend class TComSoftwareFlow;
    friend class TComHardwareFlow;
    bool Flag(uint32_t bit) const { return (dcb_.Flags & bit) != 0; }
    void SetFlag(uint32_t bit, bool v) { dcb_.Flags = v ? (dcb_.Flags | bit) : (dcb_.Flags & ~bit); }
    void StoreSoftwareFlow();
    void StoreHardwareFlow();
    void LoadSoftwareFlow();
    void LoadHardwareFlow();

    TComDcb dcb_;
    int inQueueSize_ = DefaultInQueueSize;
    int outQueueSize_ = DefaultOutQueueSize;
    TComSoftwareFlow softwareFlow_;
    TComHardwareFlow hardwareFlow_;
};
