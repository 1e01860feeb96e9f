#pragma once

#include "platform/core/Thread.hpp"
#include "service/net/SocketStreamObject.hpp"
#include "service/protocol/ServerMessages.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// ---- Wire format of the server session --------------------------------------
// Every multi-byte integer on the wire is big-endian; codes are 4 ASCII bytes.
// A server frame is its length L (16 bits), then L bytes: the opcode and the
// payload (decoded by DecodeServerFrame). A frame longer than SBFrameMaxLength
// is read and dropped. A frame that has begun but is not complete within
// TSBSessionTimings::FrameTimeout has put the byte stream out of step: the
// connection is closed and made again.
constexpr size_t SBFrameMaxLength = 4100;

using TMacAddress = std::array<uint8_t, 6>;

constexpr size_t HeloMessageSize = 18;
constexpr size_t ByeMessageSize = 9;
constexpr size_t StatRecordSize = 61;
constexpr size_t IrMessageSize = 18;
constexpr size_t AnicMessageSize = 8;
using TStatRecord = std::array<uint8_t, StatRecordSize>;

// "STAT" offsets that a status handler may need after filling a record.
constexpr size_t StatServerTimestampOffset = 55;

// What varies in a "STAT" record; everything else is fixed.
struct TStatFields {
    std::string_view Code;          // 4 characters, such as "STMt"
    uint64_t BytesReceived = 0;
    uint32_t TickCount = 0;         // GetTickCount()
    uint32_t ElapsedMs = 0;         // 0 when the byte rate is unknown
    uint32_t StreamBufferSize = 0;  // the network receive buffer
    uint32_t StreamBufferFill = 0;
    uint32_t OutputBufferSize = 0;  // the decoded sound waiting to be heard
    uint32_t OutputBufferFill = 0;
    std::array<uint8_t, 4> ServerTimestamp{};  // raw bytes of a "strm" "t"
};

std::array<uint8_t, HeloMessageSize> BuildHeloMessage(const TMacAddress& mac);
std::array<uint8_t, ByeMessageSize> BuildByeMessage();
std::array<uint8_t, IrMessageSize> BuildIrMessage(uint32_t tickCount, uint32_t code);
std::array<uint8_t, AnicMessageSize> BuildAnicMessage();
// Zero-fills and fills the whole record.
void FillStatRecord(TStatRecord& record, const TStatFields& fields);

// The server session as the player control drives it. TSBModule is the real
// one; a test hands the control a fake.
class IServerSession {
public:
    virtual ~IServerSession() = default;
    virtual void Connect(const std::string& address, const std::string& port, const TMacAddress& mac) = 0;
    virtual void Disconnect() = 0;
    virtual bool IsActive() const = 0;
    virtual bool IsConnected() const = 0;
    // False when no session is up or not every byte was written. Any thread.
    virtual bool SendStat(const TStatRecord& record) = 0;
    virtual bool SendIr(uint32_t code) = 0;
    virtual bool SendAnic() = 0;
};

// ---- Session timing -----------------------------------------------------------

struct TSBSessionTimings {
    std::chrono::milliseconds ConnectTimeout{5000};
    std::chrono::milliseconds ReadTimeout{1000};   // one wait for a frame's bytes
    std::chrono::milliseconds WriteTimeout{5000};  // one wait for room to send
    std::chrono::milliseconds FailedConnectWait{10000};  // after a failed connect
    std::chrono::milliseconds HeloDelay{100};            // between connect and "HELO"
    std::chrono::milliseconds StatusInterval{100};       // least time between status requests
    std::chrono::milliseconds IdleSleep{10};             // a pass that sends no status
    std::chrono::milliseconds RetryWait{6000};           // each pass while disconnected
    std::chrono::milliseconds ByeLinger{100};            // after "BYE!", before closing
    std::chrono::milliseconds FrameTimeout{5000};        // from a frame's first byte to its last
};

// ---- The connection thread ----------------------------------------------------

// Owns the server connection: connects and reconnects, greets with "HELO",
// reads and dispatches frames, asks for status records, says "BYE!" when it
// ends. Created suspended: wire the notifications, then Start().
//
// Notifications run on this thread, one at a time.
class TSBModControlThread : public TThread {
public:
    TSBModControlThread(std::string serverAddress, std::string serverPort, const TMacAddress& mac,
                        const TSBSessionTimings& timings);
    ~TSBModControlThread() override;

    // Any thread. Writes the bytes as one uninterrupted message while the
    // session is up (connected and greeted); true when all were written. A
    // message that could only partly be written loses the connection, which
    // is then closed and opened again by this thread.
    bool Send(const void* buffer, int32_t count);

    // Any thread but this one: asks the thread to end, cuts its socket waits
    // short and waits until it has ended (after "BYE!" when it was connected).
    void Stop();
    bool IsCurrentThread() const { return threadId_.load() == std::this_thread::get_id(); }

    const TMacAddress& MacAddress() const { return mac_; }

    template <class TCommand>
    using TCommandEvent = std::function<void(TSBModControlThread* sender, const TCommand& command)>;
    TCommandEvent<TStrmCommand> OnStrm;
    TCommandEvent<TAudgCommand> OnAudg;
    TCommandEvent<TGrfeCommand> OnGrfe;
    TCommandEvent<TGrfbCommand> OnGrfb;
    std::function<void(TSBModControlThread* sender, TStatRecord& record, bool& skip)> OnStatusRequest;
    std::function<void(TSBModControlThread* sender, bool connected)> OnConnectionChange;
    // A text for the event log: the session lost its connection for a reason
    // the server does not see (a frame out of step).
    std::function<void(TSBModControlThread* sender, const std::string& text)> OnWarning;
    std::function<void(TSBModControlThread* sender)> OnFinished;

protected:
    void Execute() override;

private:
    void ConnectToServer();
    bool ReceiveFrame();
    // One read of a frame's bytes; inside a frame it waits no longer than
    // the frame's deadline.
    int32_t ReadFramePart(void* target, size_t count);
    // Closes a connection whose frame did not complete in time, reports it,
    // and leaves the thread to connect again at once.
    void DropOutOfStep();
    void DispatchFrame();
    void SendStatus();
    void DropIfLost();
    void CloseConnection();
    void NotifyDown();

    const std::string serverAddress_;
    const std::string serverPort_;
    const TMacAddress mac_;
    const TSBSessionTimings timings_;

    TClientSocketStream Stream{32768};
    // Makes each message one write; also held while the connection is
    // closed, so that no sender writes into a socket being closed.
    // Lock order: stopLock_, then WriteLock; no lock of the module is held
    // with either.
    std::mutex WriteLock;
    bool ready_ = false;             // connected and greeted; written under WriteLock by this thread
    std::atomic<bool> lost_{false};  // a message went out incomplete

    // Stop handshake: after finalPhase_ the thread may clear the socket's
    // abort to say "BYE!", and Stop no longer aborts.
    std::mutex stopLock_;
    std::condition_variable stopCond_;
    bool stopping_ = false;
    bool finalPhase_ = false;
    std::atomic<std::thread::id> threadId_{};

    // Receive state (this thread only): a frame may arrive over several passes,
    // until frameDeadline_, set when its first byte has come. frame_ holds its
    // first bytes, up to SBFrameMaxLength.
    std::array<uint8_t, SBFrameMaxLength> frame_{};
    uint8_t header_[2] = {0, 0};
    size_t headerGot_ = 0;
    size_t frameLength_ = 0;
    size_t bodyGot_ = 0;
    std::chrono::steady_clock::time_point frameDeadline_{};
    bool outOfStep_ = false;  // the frame under way missed its deadline
    std::array<uint8_t, 4096> scratch_{};  // the excess of an oversized frame

    uint32_t LastStatusTick = 0;
    bool notifiedDown_ = true;
};

// ---- The module ---------------------------------------------------------------

class TSBModule;
// A decoded server command: TStrmCommand, TAudgCommand, TGrfeCommand or TGrfbCommand.
template <class TCommand>
using TSBCommandEvent = std::function<void(TSBModule* sender, const TCommand& command)>;
// Fill the whole 61-byte record (FillStatRecord), or set skip to send nothing.
using TSBStatusRequestEvent = std::function<void(TSBModule* sender, TStatRecord& record, bool& skip)>;
using TSBConnectionEvent = std::function<void(TSBModule* sender, bool connected)>;
using TSBWarningEvent = std::function<void(TSBModule* sender, const std::string& text)>;

// The server connection as the player control sees it. Events are assigned
// before Connect and run on the connection thread; an unassigned event is
// skipped (an unassigned status request sends nothing).
//
// Connect and Disconnect belong to the owner's thread and must not be called
// from an event handler. Send and the Send... functions may be called from
// any thread.
class TSBModule : public IServerSession {
public:
    TSBModule() = default;
    ~TSBModule() override;
    TSBModule(const TSBModule&) = delete;
    TSBModule& operator=(const TSBModule&) = delete;

    // Starts the connection thread (ending a running one first).
    void Connect(const std::string& address, const std::string& port, const TMacAddress& mac) override;
    // Ends the connection thread, connected or not, and waits until it has
    // ended; "BYE!" goes out first when the session was up.
    void Disconnect() override;
    bool IsActive() const override;
    bool IsConnected() const override;
    std::string ServerAddress() const;

    // False when no session is up or not every byte was written.
    bool Send(const void* buffer, int32_t count);
    bool SendHelo();
    bool SendStat(const TStatRecord& record) override;
    bool SendIr(uint32_t code) override;
    bool SendAnic() override;
    bool SendBye();

    // Read by Connect: changes take effect at the next Connect.
    TSBSessionTimings Timings;

    TSBCommandEvent<TStrmCommand> OnStrm;
    TSBCommandEvent<TAudgCommand> OnAudg;
    TSBCommandEvent<TGrfeCommand> OnGrfe;
    TSBCommandEvent<TGrfbCommand> OnGrfb;
    TSBStatusRequestEvent OnStatusRequest;
    TSBConnectionEvent OnConnectionChange;
    // A text for the event log, when the session dropped its connection for a
    // reason of its own (a frame out of step); it reconnects by itself.
    TSBWarningEvent OnWarning;

private:
    std::shared_ptr<TSBModControlThread> ControlThread() const;

    // Guards controlThread_ and serverAddress_ only; never held while calling
    // into the thread. Senders keep the thread alive through their own reference.
    mutable std::mutex threadLock_;
    std::shared_ptr<TSBModControlThread> controlThread_;
    std::string serverAddress_;
    std::atomic<bool> connected_{false};
};

// Status records of a player with no busy channel: one "STMd", then one
// "STMu", then none until Reset. The player control answers status requests
// itself once it plays; until then it can assign this handler.
class TIdleStatusResponder {
public:
    void HandleStatusRequest(TSBModule* sender, TStatRecord& record, bool& skip);
    void Reset();

    std::atomic<bool> DecoderDoneSent{false};
    std::atomic<bool> UnderrunSent{false};
};
