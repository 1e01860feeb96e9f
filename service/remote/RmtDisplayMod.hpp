#pragma once

#include "platform/core/Thread.hpp"
#include "shared/serial/ComRx.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The bridge to the "Zandor Remote" device on a serial port: code lines in,
// display frames out.
//
// How the player control uses it:
//   creation:    OnIrCode = a handler that sends "IR  " with the code (runs on
//                the serial receive thread); OnWarning = a handler that
//                writes the text to the event log (runs on the transmit thread);
//   switch-on:   SetCodeMap({settings' primary list, secondary list},
//                RemoteCommandCode); PortName = "COM" + ComPort (or empty);
//                SetActive(true), which throws EComPortInUse, EComInvalidPort
//                or EComSetOptions (their Message() is the text to log);
//   while on:    QueueScreenFrame / QueueBrightnessFrame / QueueStatusFrame;
//   switch-off:  SetActive(false).
//
// While it is on, the bridge looks after its port: when the device goes away
// (a USB adapter pulled out, a hang-up), it reports it once through OnWarning,
// closes the port, and tries to open it again every ReopenInterval until the
// device is back. Nothing of this waits on another thread.

// The two remote code lists of the settings: row i holds the code text
// learned for command i (0..40), empty when none was learned.
struct TRemoteCodeLists {
    std::vector<std::string> Primary;
    std::vector<std::string> Secondary;
};

// The standard 32-bit code of a command index; 0 when it has none.
using TRemoteCommandCodeFunc = std::function<uint32_t(int commandIndex)>;

// A thread that polls its owner: OnPoll at most every 33 ms (every 1 ms while
// the poll reports Busy). A poll that throws is absorbed and the thread
// pauses 100 ms. OnTerminated runs on the thread when the loop ends.
//
// When HasWork is set, the thread does not poll while it returns false: it
// waits for Wake (or Stop) instead, so that an idle port costs nothing; when
// WakeAt gives a time, that wait also ends then. HasWork and WakeAt are called
// on the thread with its own lock held.
class TComTxThread : public TThread {
public:
    using TClock = std::chrono::steady_clock;

    ~TComTxThread() override;

    std::function<void(TComTxThread* Sender, bool& Busy)> OnPoll;
    std::function<void(TComTxThread* Sender)> OnTerminated;
    std::function<bool()> HasWork;
    std::function<std::optional<TClock::time_point>()> WakeAt;

    // Any thread: there may be work now.
    void Wake();
    // Any thread: Terminate, and end a wait for work.
    void Stop();

protected:
    void Execute() override;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
};

class TRemoteDisplayMod {
public:
    static constexpr size_t ScreenFrameSize = 1284;
    static constexpr size_t SmallScreenFrameSize = 1156;
    static constexpr size_t ShortFrameSize = 8;
    // A code line longer than this is dropped, up to its CR.
    static constexpr size_t MaxLineLength = 256;

    TRemoteDisplayMod();
    ~TRemoteDisplayMod();
    TRemoteDisplayMod(const TRemoteDisplayMod&) = delete;
    TRemoteDisplayMod& operator=(const TRemoteDisplayMod&) = delete;

    // The serial port: 115200 baud, 8 data bits, no parity, 1 stop bit, no
    // flow control, DTR and RTS on; handlers on its receive thread.
    TComRx ComRx1;

    // Receives the standard code of each recognised command, on the serial
    // receive thread. Set while inactive.
    std::function<void(TRemoteDisplayMod* Sender, uint32_t Code)> OnIrCode;

    // Receives a text for the event log when the device has gone away, once
    // for each time it goes; on the transmit thread. Set while inactive.
    std::function<void(TRemoteDisplayMod* Sender, const std::string& Text)> OnWarning;

    // How often a port whose device went away is tried again. Set while inactive.
    std::chrono::milliseconds ReopenInterval{2000};

    // "COM" and the port number; empty = no device. Set while inactive.
    std::string PortName;

    // The port is active or the transmit thread runs. Stays true while the
    // device is away and the bridge waits for it.
    bool IsActive() const;
    // Any thread: the bridge is on, but its device went away and the port is
    // closed until it can be opened again.
    bool PortLost() const { return lost_.load(); }
    // true: opens PortName (throws the port's error, and nothing starts) and
    // starts the transmit thread. false: ends the transmit thread, then closes
    // the port. Setting the state it has does nothing.
    void SetActive(bool on);

    // Any thread. While the port is active the frame replaces whatever waits
    // in its slot; otherwise it is dropped. A screen frame whose header is
    // A5 A6 A7 02 goes out with its first 1156 bytes, any other with 1284.
    void QueueStatusFrame(std::span<const uint8_t, ShortFrameSize> frame);
    void QueueBrightnessFrame(std::span<const uint8_t, ShortFrameSize> frame);
    void QueueScreenFrame(std::span<const uint8_t, ScreenFrameSize> frame);

    // Device code text -> standard code; letter case ignored, the first entry
    // of a text wins. Replace it only while inactive.
    //
    // SetCodeMap empties the map, then adds every row with a code, the primary
    // list first, then the secondary list, each in command order, with
    // standardCode(row) as its code.
    void SetCodeMap(const TRemoteCodeLists& lists, const TRemoteCommandCodeFunc& standardCode);
    void ClearCodeMap();
    // False when the text is there already.
    bool AddCode(const std::string& text, uint32_t code);
    std::optional<uint32_t> FindCode(const std::string& text) const;
    size_t CodeMapCount() const;

    // Received bytes as the port delivers them, each as the port's OnData
    // hands it on: a CR ends a code line, other bytes below 32 are ignored.
    // Only on the serial receive thread, or while the port is inactive.
    void ReceiveBytes(std::span<const uint8_t> data);

private:
    struct TNoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    enum : uint8_t { StatusPending = 2, ScreenPending = 4, BrightnessPending = 8 };

    void ComRx1Data(void* Sender, uint8_t Data);
    // ComRx1.OnError: the receive thread (a failed read, a hang-up) or the
    // transmit thread (a failed write).
    void ComRx1Error(int error);
    void Poll(TComTxThread* Sender, bool& Busy);
    // Transmit thread. Closes a port whose device went away and opens it
    // again when it is due; true while the port is open.
    bool WatchPort();
    std::string LostText(int error) const;
    bool HasFrames() const;
    void WakeTransmitter();

    // Receive thread only.
    std::string rxText_;
    bool rxOverflow_ = false;

    mutable std::mutex codeMapMutex_;  // guards codeMap_
    std::map<std::string, uint32_t, TNoCaseLess> codeMap_;

    // Transmit thread only.
    std::array<uint8_t, ScreenFrameSize> sendBuffer_{};
    TComTxThread::TClock::time_point nextReopen_{};

    std::atomic<int> portError_{0};  // errno of the port's last failure, 0 when none
    std::atomic<bool> lost_{false};  // written by the transmit thread

    mutable std::mutex lock_;  // guards pending_ and the three slots
    uint8_t pending_ = 0;
    std::array<uint8_t, ShortFrameSize> statusSlot_{};
    std::array<uint8_t, ShortFrameSize> brightnessSlot_{};
    std::array<uint8_t, ScreenFrameSize> screenSlot_{};

    // Lock order: txMutex_, then the transmit thread's own lock, then lock_,
    // then the port's locks.
    std::mutex txMutex_;  // guards txThread_
    std::unique_ptr<TComTxThread> txThread_;
    std::atomic<bool> txRunning_{false};
};
