#pragma once

#include "platform/core/Exception.hpp"
#include "platform/core/FileDescriptor.hpp"
#include "platform/core/Thread.hpp"
#include "shared/serial/ComRxOptions.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A serial port on termios: opened for exclusive use, configured from a
// TComOptions, received on a thread of its own (TComRxThread) and handed to
// event handlers; bytes are sent with Write, one write in flight at a time.

class EComSetOptions : public Exception {
public:
    EComSetOptions();
};

class EComPortInUse : public Exception {
public:
    EComPortInUse();
};

class EComInvalidPort : public Exception {
public:
    EComInvalidPort();
};

// Handlers. Sender is the TComRxThread for events of the receive thread and
// the TComRx for a failed Write; it is valid only during the call.
using TComThreadDataReadyProc = std::function<void(void* Sender, uint8_t Data)>;
using TComThreadDataBytesProc = std::function<void(void* Sender, const uint8_t* Data, unsigned DataCount)>;
using TComThreadModemEventProc = std::function<void(void* Sender, TComModemEvents Data)>;
// LastError is an errno value. AbortOnError comes in false.
using TComThreadErrorProc = std::function<void(void* Sender, int LastError, bool& AbortOnError)>;

// Hands calls over to the program's main thread (SyncCallbacks true). The Qt
// program implements Post with a queued call; tests with a loop of their own.
class IComDispatcher {
public:
    virtual ~IComDispatcher() = default;
    // Called on the receive thread. Queues the call to run later, in order, on
    // the main thread; never runs it on the calling thread. A call may still
    // run after its port was closed: it then does nothing.
    virtual void Post(std::function<void()> call) = 0;
};

// The device that a port name opens: "COMn" (any letter case) is the entry
// COMn of the port alias directory ($ZANDORPLAY_PORT_DIR, default
// /etc/zandorplay/ports) when that entry exists, else /dev/ttyS(n-1); "COM0"
// names no device (empty result). Any other name is used unchanged.
std::string ComPortDevicePath(const std::string& portName);

// Turns the bytes that the terminal driver delivers into what the handlers
// see. With ReplaceOnError the driver marks a byte with a parity or framing
// error (and a break) as FF 00 x and doubles a real FF; each marked byte
// becomes ErrorChar. With PassNulls null bytes are dropped. Keeps its state
// across blocks.
class TComInputFilter {
public:
    TComInputFilter(bool discardNulls, bool replaceErrors, char errorChar)
        : discardNulls_(discardNulls), replaceErrors_(replaceErrors), errorChar_(static_cast<uint8_t>(errorChar))
    {
    }
    // Filters data[0..count) in place; returns the number of bytes kept.
    size_t Apply(uint8_t* data, size_t count);

private:
    const bool discardNulls_;
    const bool replaceErrors_;
    const uint8_t errorChar_;
    int marked_ = 0;  // 1: after FF, 2: after FF 00
};

class TComRx;
struct TComHandOver;

// The receive thread of an open port. It waits in poll() on the port and on a
// wake-up descriptor, reads what is waiting (up to 64 KiB a block), finishes
// pending writes of its TComRx, and calls the handlers that were set when the
// port opened: on itself (SyncCallbacks false) or on the main thread through
// the dispatcher, waiting until each call has returned. A read failure or a
// hang-up (EIO, end of file, POLLHUP) ends it after one OnError call.
class TComRxThread : public TThread {
public:
    struct THandlers {
        TComThreadDataReadyProc OnData;
        TComThreadDataBytesProc OnDataBlock;
        TComThreadModemEventProc OnModemSignal;
        TComThreadErrorProc OnError;
    };

    // Throws Exception when the wake-up descriptor cannot be made.
    TComRxThread(TComRx& owner, int fd, IComDispatcher* dispatcher, THandlers handlers, TComInputFilter filter);
    ~TComRxThread() override;

    // Any thread. Makes the thread end soon: a wait in poll() or for a
    // hand-over returns. fromHandler: the caller runs inside one of this
    // thread's handed-over calls, which then is not waited for.
    void RequestStop(bool fromHandler);
    // Any thread: makes the thread poll again (a write became pending).
    void Wake();
    bool IsCurrentThread() const { return std::this_thread::get_id() == threadId_.load(); }
    // Ends the modem-line watcher; from the receive thread or after it ended.
    void StopModemWatch();

    int LastError = 0;

protected:
    void Execute() override;

private:
    bool Stopping() const { return stop_->load() || Terminated(); }
    bool ReadWaiting(short revents);
    void Deliver(size_t count);
    bool Fail(int error);
    // Runs call here, or on the main thread and waits for it. False when the
    // call was cancelled because the port closes.
    bool Call(std::function<void(TComHandOver&)> call, bool* flag = nullptr);
    void StartModemWatch();
    void ModemWatch();

    TComRx& owner_;
    const int fd_;
    IComDispatcher* const dispatcher_;
    const std::shared_ptr<const THandlers> handlers_;
    TComInputFilter filter_;
    const std::shared_ptr<std::atomic<bool>> stop_;
    std::atomic<bool> stopFromHandler_{false};
    TFileDescriptor wakeFd_;
    std::atomic<std::thread::id> threadId_{};
    std::vector<uint8_t> buffer_;

    std::mutex handOverMutex_;  // guards current_
    std::shared_ptr<TComHandOver> current_;

    std::thread modemThread_;
    std::mutex modemMutex_;
    std::condition_variable modemDoneCond_;
    bool modemDone_ = true;  // under modemMutex_
    std::atomic<uint8_t> modemEvents_{0};
};

// The serial port component.
//
// Owner thread: PortName, SyncCallbacks, Dispatcher, the handlers, Options,
// SetActive and loading; the owner may hand SetActive to another thread of its
// own, as long as one thread at a time calls it. Active (outside loading) may
// be read from any thread. Write may be called from one other thread at the
// same time. Handlers are copied when the port opens; changing them takes
// effect at the next open. A handler may close (and reopen) the port, but must
// not destroy the component.
//
// Closing waits until the receive thread has ended before the descriptor is
// closed; a hand-over still queued for the main thread is cancelled, so that
// closing on the main thread while bytes arrive cannot deadlock.
class TComRx {
public:
    TComRx();
    ~TComRx();
    TComRx(const TComRx&) = delete;
    TComRx& operator=(const TComRx&) = delete;

    std::string PortName;
    // True: handlers run on the main thread through Dispatcher (or the
    // program's main-thread dispatcher); false: on the receive thread.
    bool SyncCallbacks = true;
    IComDispatcher* Dispatcher = nullptr;
    // The program-wide dispatcher used when Dispatcher is not set.
    static void SetMainThreadDispatcher(IComDispatcher* dispatcher);

    TComThreadDataReadyProc OnData;
    TComThreadDataBytesProc OnDataBlock;
    TComThreadModemEventProc OnModemSignal;
    TComThreadErrorProc OnError;

    TComOptions& Options() { return options_; }
    const TComOptions& Options() const { return options_; }

    // True while the receive thread runs (while loading: the value remembered).
    bool Active() const;
    // true: opens the port (closing it first if it is still open) and starts
    // the receive thread; throws EComPortInUse, EComInvalidPort or
    // EComSetOptions, and the port stays closed. false: stops the receive
    // thread and closes the port. Setting the value it has does nothing, but
    // false also closes a port whose receive thread ended by itself.
    void SetActive(bool value);

    // Between BeginLoading and Loaded, SetActive only remembers the value;
    // Loaded opens the port when true was remembered.
    void BeginLoading();
    void Loaded();
    bool Loading() const { return loading_; }

    // Sends count bytes. Waits up to timeoutMs for the previous write to end;
    // false, and nothing sent, when it does not or the port is not active.
    // What the port does not take at once is finished by the receive thread
    // before the next write may start; the result is then true. A write error
    // calls OnError (sender: this component) with the result flag, which is
    // returned as the handler left it.
    bool Write(const void* buffer, uint16_t count, uint32_t timeoutMs);

private:
    friend class TComRxThread;
    void Open();
    void Close();
    bool ActiveLocked() const;
    void ReapZombie();
    // Receive thread.
    bool TxPending();
    void ContinueWrite(int fd);
    void ThreadEnded(TComRxThread* thread);

    TComOptions options_;
    bool loading_ = false;
    bool pendingActive_ = false;

    // Lock order: portMutex_ before txMutex_.
    mutable std::mutex portMutex_;  // guards fd_, thread_, closing_
    TFileDescriptor fd_;
    std::unique_ptr<TComRxThread> thread_;
    bool closing_ = false;
    std::atomic<bool> threadEnded_{false};
    // A receive thread that closed its own port from a handler; joined later.
    std::unique_ptr<TComRxThread> zombie_;

    std::mutex txMutex_;  // guards txPending_, txOffset_
    std::vector<uint8_t> txPending_;
    size_t txOffset_ = 0;
    // Set while no write is in flight.
    TEvent writeDone_{true, true};
};
