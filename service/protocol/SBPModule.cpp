/*
 * Builds the fixed player messages and runs the server connection on a worker thread.
 * TSBModControlThread connects, sends HELO, reads length-prefixed frames against a per-frame
 * deadline, hands decoded commands to its callbacks, asks for a status record at each status
 * interval and sends "BYE!" when terminated. Senders on other threads share the socket with it
 * through WriteLock, while stopLock_ and stopCond_ coordinate Stop with the thread's final phase.
 * TSBModule holds the thread in a shared_ptr under threadLock_, forwards its events to its own
 * callbacks and sends messages through it. TIdleStatusResponder answers status requests with
 * "STMd" once, then "STMu" once, then skips until Reset.
 */
#include "service/protocol/SBPModule.hpp"

#include "platform/core/ByteOrder.hpp"
#include "platform/core/Exception.hpp"
#include "platform/core/System.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <variant>

namespace {

// One visitor from several lambdas.
template <class... TLambdas>
struct TOverloaded : TLambdas... {
    using TLambdas::operator()...;
};
// Lets TOverloaded{...} deduce its base types from the lambdas it is given.
template <class... TLambdas>
TOverloaded(TLambdas...) -> TOverloaded<TLambdas...>;

// Code and length of what follows: the head of every player message.
void PutMessageHead(uint8_t* p, std::string_view code, uint32_t length)
{
    // Always copies 4 bytes, so code must have at least 4 characters; the length counts the bytes
    // after this 8-byte head.
    std::memcpy(p, code.data(), 4);
    PutUInt32BigEndian(p + 4, length);
}

}  // namespace

std::array<uint8_t, HeloMessageSize> BuildHeloMessage(const TMacAddress& mac)
{
    std::array<uint8_t, HeloMessageSize> m{};
    // Length 10 covers bytes 8 to 17: device id, revision, the MAC from 10, and 0xFFFF at 16.
    PutMessageHead(m.data(), "HELO", 10);
    m[8] = 3;   // device id
    m[9] = 19;  // firmware revision
    std::copy(mac.begin(), mac.end(), m.begin() + 10);
    PutUInt16BigEndian(m.data() + 16, 0xFFFF);
    return m;
}

std::array<uint8_t, ByeMessageSize> BuildByeMessage()
{
    std::array<uint8_t, ByeMessageSize> m{};
    // The one byte after the head stays 0 from the zero-initialised array.
    PutMessageHead(m.data(), "BYE!", 1);
    return m;
}

std::array<uint8_t, IrMessageSize> BuildIrMessage(uint32_t tickCount, uint32_t code)
{
    std::array<uint8_t, IrMessageSize> m{};
    // Length 10 covers the tick count at 8, format at 12, bit count at 13 and the code at 14 to
    // 17.
    PutMessageHead(m.data(), "IR  ", 10);
    PutUInt32BigEndian(m.data() + 8, tickCount);
    m[12] = 0xFF;  // format
    m[13] = 32;    // bit count
    PutUInt32BigEndian(m.data() + 14, code);
    return m;
}

std::array<uint8_t, AnicMessageSize> BuildAnicMessage()
{
    std::array<uint8_t, AnicMessageSize> m{};
    PutMessageHead(m.data(), "ANIC", 0);
    return m;
}

void FillStatRecord(TStatRecord& record, const TStatFields& fields)
{
    // Zeroing first leaves every field not written below at 0, including the error code at 59, and
    // pads a code shorter than 4 bytes.
    record.fill(0);
    uint8_t* p = record.data();
    PutMessageHead(p, "STAT", StatRecordSize - 8);
    std::memcpy(p + 8, fields.Code.data(), std::min<size_t>(fields.Code.size(), 4));
    p[12] = 0;
    p[13] = 'p';
    p[14] = 1;
    PutUInt32BigEndian(p + 15, fields.StreamBufferSize);
    PutUInt32BigEndian(p + 19, fields.StreamBufferFill);
    PutInt64BigEndian(p + 23, fields.BytesReceived);
    PutUInt16BigEndian(p + 31, 0xFFFF);  // signal strength
    PutUInt32BigEndian(p + 33, fields.TickCount);
    PutUInt32BigEndian(p + 37, fields.OutputBufferSize);
    PutUInt32BigEndian(p + 41, fields.OutputBufferFill);
    // The same elapsed time is sent twice: seconds here and milliseconds at 51; ElapsedMs 12345
    // gives 12 and 12345.
    PutUInt32BigEndian(p + 45, fields.ElapsedMs / 1000);
    PutUInt16BigEndian(p + 49, 500);  // voltage
    PutUInt32BigEndian(p + 51, fields.ElapsedMs);
    std::copy(fields.ServerTimestamp.begin(), fields.ServerTimestamp.end(), p + StatServerTimestampOffset);
    // 59: error code 0
}

// ---- TSBModControlThread --------------------------------------------------------

TSBModControlThread::TSBModControlThread(std::string serverAddress, std::string serverPort, const TMacAddress& mac,
                                         const TSBSessionTimings& timings)
    : serverAddress_(std::move(serverAddress)), serverPort_(std::move(serverPort)), mac_(mac), timings_(timings)
{
}

TSBModControlThread::~TSBModControlThread()
{
    // Stop joins the thread, so Execute never runs on a destroyed object.
    Stop();
}

void TSBModControlThread::Stop()
{
    // WaitFor on the thread itself could never return, so the call is refused.
    if (IsCurrentThread())
        throw Exception("The server connection cannot be stopped from its own thread");
    std::unique_lock lock(stopLock_);
    // ConnectToServer reads stopping_ under the same lock before opening, so a stop is either seen
    // there or caught by the abort loop below.
    stopping_ = true;
    Terminate();
    // A thread never started has nothing to abort or join.
    if (!Started())
        return;
    // An Open running at this moment clears the abort flag, so abort again
    // until the thread has reached its final phase. The abort waits for a
    // message being written to be complete, so that no message is cut in two.
    while (!finalPhase_) {
        {
            std::lock_guard writeLock(WriteLock);
            Stream.Abort();
        }
        // Execute notifies stopCond_ when it sets finalPhase_; the 50 ms limit repeats the abort
        // meanwhile.
        stopCond_.wait_for(lock, std::chrono::milliseconds(50));
    }
    lock.unlock();
    WaitFor();
}

bool TSBModControlThread::Send(const void* buffer, int32_t count)
{
    std::lock_guard lock(WriteLock);
    // Nothing goes out before HELO has been written or after "BYE!", as ready_ is false then.
    if (!ready_ || !Stream.Connected())
        return false;
    const int32_t written = Stream.Write(buffer, count);
    if (written == count)
        return true;
    // Nothing written because a stop cut the wait short: the byte stream is
    // still in step. Anything else leaves the server reading a broken message.
    if (written > 0 || !Stream.Aborted()) {
        // lost_ makes DropIfLost close the socket on the connection thread, where closing belongs.
        lost_ = true;
        Stream.Abort();  // wake the reader so that the thread reconnects
    }
    return false;
}

void TSBModControlThread::NotifyDown()
{
    if (notifiedDown_)
        return;
    notifiedDown_ = true;
    if (OnConnectionChange)
        OnConnectionChange(this, false);
}

void TSBModControlThread::CloseConnection()
{
    std::lock_guard lock(WriteLock);
    // All under WriteLock, so a sender sees either a ready open stream or none; the partial-frame
    // counters restart so the next connection reads from a frame's first byte.
    ready_ = false;
    lost_ = false;
    Stream.Close();
    headerGot_ = 0;
    bodyGot_ = 0;
    outOfStep_ = false;
}

void TSBModControlThread::DropIfLost()
{
    if (Stream.Connected() && (lost_ || Stream.ConnectionLost())) {
        CloseConnection();
        NotifyDown();
    }
}

void TSBModControlThread::ConnectToServer()
{
    Stream.SetHost(serverAddress_);
    Stream.SetPort(serverPort_);
    Stream.ConnectTimeout = timings_.ConnectTimeout;
    Stream.ReadTimeout = timings_.ReadTimeout;
    Stream.WriteTimeout = timings_.WriteTimeout;
    // With read-fully off, Read returns what arrived within the timeout, which ReceiveFrame keeps
    // across passes.
    Stream.SetReadFully(false);
    // Only this thread closes the socket (under WriteLock), never a failing
    // write on a sender's thread.
    Stream.AutoClose = false;
    {
        std::lock_guard lock(stopLock_);
        if (stopping_)
            return;
    }
    if (!Stream.Open()) {
        // A failed open waits before the next attempt; WaitTerminated cuts the wait short on a
        // stop.
        WaitTerminated(timings_.FailedConnectWait);
        return;
    }
    // A stop during the delay leaves the stream open but not ready, so no HELO is sent.
    if (WaitTerminated(timings_.HeloDelay))
        return;
    const auto helo = BuildHeloMessage(mac_);
    std::lock_guard lock(WriteLock);
    // ready_ becomes true only after the whole HELO went out; a short write sets lost_ so the
    // connection is dropped.
    if (Stream.Write(helo.data(), static_cast<int32_t>(helo.size())) == static_cast<int32_t>(helo.size()))
        ready_ = true;
    else
        lost_ = true;
}

int32_t TSBModControlThread::ReadFramePart(void* target, size_t count)
{
    // Inside a frame the timeout shrinks to the time left before its deadline, between 0 and
    // ReadTimeout; ReadTimeout 5000 ms with 1200 ms left gives 1200 ms.
    auto timeout = timings_.ReadTimeout;
    if (headerGot_ > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(frameDeadline_ - std::chrono::steady_clock::now());
        timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
    }
    Stream.ReadTimeout = timeout;
    // A negative result from Read counts as no bytes.
    return std::max(Stream.Read(target, static_cast<int32_t>(count)), 0);
}

bool TSBModControlThread::ReceiveFrame()
{
    // Whatever stops a frame short, a frame still incomplete at its deadline
    // means that the length read was not the server's: nothing after it can
    // be read in step.
    struct TDeadlineCheck {
        TSBModControlThread& t;
        ~TDeadlineCheck()
        {
            // Runs on every return after the frame's first byte, so a timeout in any read sets
            // outOfStep_; a completed frame has reset headerGot_ and sets nothing.
            if (t.headerGot_ > 0 && std::chrono::steady_clock::now() >= t.frameDeadline_)
                t.outOfStep_ = true;
        }
    };
    if (headerGot_ == 0) {
        // The first byte alone, so that the deadline counts from its arrival.
        if (ReadFramePart(header_, 1) == 0)
            return false;
        headerGot_ = 1;
        frameDeadline_ = std::chrono::steady_clock::now() + timings_.FrameTimeout;
        bodyGot_ = 0;
    }
    const TDeadlineCheck check{*this};
    if (headerGot_ < 2) {
        headerGot_ += static_cast<size_t>(ReadFramePart(header_ + 1, 1));
        if (headerGot_ < 2)
            return false;
        // Two big-endian bytes of length, not counting themselves.
        frameLength_ = GetUInt16BigEndian(header_);
    }
    // The body may come over several passes; a short read keeps what came.
    // The excess of a frame longer than the buffer is read and dropped, so
    // that the next frame is read from its first byte.
    const size_t keep = std::min(frameLength_, SBFrameMaxLength);
    while (bodyGot_ < frameLength_) {
        uint8_t* target;
        size_t want;
        if (bodyGot_ < keep) {
            target = frame_.data() + bodyGot_;
            want = keep - bodyGot_;
        } else {
            target = scratch_.data();
            want = std::min(frameLength_ - bodyGot_, scratch_.size());
        }
        const auto n = static_cast<size_t>(ReadFramePart(target, want));
        bodyGot_ += n;
        // A short read returns with headerGot_ and bodyGot_ kept, so the next pass resumes
        // mid-frame.
        if (n < want)
            return false;
    }
    headerGot_ = 0;
    // An oversized frame is fully consumed but reported false, so it is never dispatched and the
    // stream stays in step.
    return frameLength_ <= SBFrameMaxLength;
}

void TSBModControlThread::DropOutOfStep()
{
    const long long limitMs = timings_.FrameTimeout.count();
    // A 5000 ms limit reads "5 s", 2500 ms reads "2500 ms".
    const std::string limit = limitMs % 1000 == 0 ? Format("%lld s", limitMs / 1000) : Format("%lld ms", limitMs);
    const std::string what =
        headerGot_ < 2 ? Format("a frame began, but its length did not arrive within %s", limit.c_str())
                       : Format("a frame announced %zu bytes, but only %zu arrived within %s", frameLength_, bodyGot_,
                                limit.c_str());
    const std::string text =
        Format("The messages from the music server at %s:%s fell out of step: %s. The player closed the connection "
               "and connects again; if this repeats, check the server and the network between them.",
               serverAddress_.c_str(), serverPort_.c_str(), what.c_str());
    // Closing resets the frame counters, so the text above must be built first.
    CloseConnection();
    NotifyDown();
    if (OnWarning)
        OnWarning(this, text);
}

void TSBModControlThread::DispatchFrame()
{
    // Only the frame's own bytes are decoded; a frame that does not decode is ignored.
    const auto command = DecodeServerFrame(std::span<const uint8_t>(frame_.data(), frameLength_));
    if (!command)
        return;
    const auto notify = [this](const auto& event, const auto& decoded) {
        if (event)
            event(this, decoded);
    };
    std::visit(TOverloaded{
                   [&](const TStrmCommand& c) { notify(OnStrm, c); },
                   [&](const TAudgCommand& c) { notify(OnAudg, c); },
                   [&](const TGrfeCommand& c) { notify(OnGrfe, c); },
                   [&](const TGrfbCommand& c) { notify(OnGrfb, c); },
               },
               *command);
}

void TSBModControlThread::SendStatus()
{
    // Without a handler no record is built or sent.
    if (!OnStatusRequest)
        return;
    TStatRecord record{};
    bool skip = false;
    OnStatusRequest(this, record, skip);
    if (!skip)
        Send(record.data(), static_cast<int32_t>(record.size()));
}

void TSBModControlThread::Execute()
{
    threadId_ = std::this_thread::get_id();
    LastStatusTick = GetTickCount();
    // Marking it down already keeps the first failed attempt silent; the first success then
    // reports up.
    notifiedDown_ = true;  // the first failed attempt reports nothing

    while (!Terminated()) {
        try {
            if (!Stream.Connected()) {
                NotifyDown();
                ConnectToServer();
                // The up event fires only on a change from down, once per session.
                if (ready_ && notifiedDown_) {
                    notifiedDown_ = false;
                    if (OnConnectionChange)
                        OnConnectionChange(this, true);
                }
            }
            if (Stream.Connected() && !Terminated()) {
                if (ReceiveFrame()) {
                    DispatchFrame();
                } else if (outOfStep_ && !Terminated() && !lost_ && !Stream.ConnectionLost()) {
                    // The server is there; only the byte stream is lost. A
                    // new session starts at once, without the wait after a
                    // lost connection.
                    DropOutOfStep();
                    continue;
                }
            }
            // A server that ended the stream or failed is gone even when
            // this player has nothing to write.
            DropIfLost();
            if (!Terminated()) {
                const uint32_t now = GetTickCount();
                // Unsigned subtraction survives tick wraparound: last 0xFFFFFF00 and now 0x100
                // give 0x200.
                if (now - LastStatusTick >= static_cast<uint32_t>(timings_.StatusInterval.count())) {
                    LastStatusTick = now;
                    // Records are asked for only while they can be sent, so
                    // that a handler's "sent" flags stay true to the server.
                    if (ready_)
                        SendStatus();
                    DropIfLost();
                } else {
                    WaitTerminated(timings_.IdleSleep);
                }
            }
            // After a drop or failed attempt, waits before connecting again.
            if (!Stream.Connected())
                WaitTerminated(timings_.RetryWait);
        } catch (...) {
            // A pass that raised waits RetryWait and carries on with the connection as it stands.
            WaitTerminated(timings_.RetryWait);
        }
    }

    {
        std::lock_guard lock(stopLock_);
        // Ends Stop's abort loop; clearing the abort lets the "BYE!" write below go out.
        finalPhase_ = true;
        Stream.ResetAbort();
    }
    stopCond_.notify_all();
    try {
        // "BYE!" goes only over a ready connection not known to be broken.
        if (ready_ && !lost_ && !Stream.ConnectionLost()) {
            const auto bye = BuildByeMessage();
            {
                // Nothing follows "BYE!".
                std::lock_guard lock(WriteLock);
                Stream.Write(bye.data(), static_cast<int32_t>(bye.size()));
                // Cleared under the same lock, so no sender can write after "BYE!".
                ready_ = false;
            }
            // Gives the server time to read "BYE!" before the socket closes.
            SleepMs(static_cast<uint32_t>(timings_.ByeLinger.count()));
        }
        CloseConnection();
    } catch (...) {
    }
    if (OnFinished)
        OnFinished(this);
}

// ---- TSBModule ------------------------------------------------------------------

TSBModule::~TSBModule()
{
    try {
        // Errors are swallowed, including Disconnect's refusal when this runs on the connection
        // thread.
        Disconnect();
    } catch (...) {
    }
}

std::shared_ptr<TSBModControlThread> TSBModule::ControlThread() const
{
    std::lock_guard lock(threadLock_);
    return controlThread_;
}

void TSBModule::Connect(const std::string& address, const std::string& port, const TMacAddress& mac)
{
    if (ControlThread())
        Disconnect();
    // Timings are copied into the thread, so later changes apply only at the next Connect.
    auto thread = std::make_shared<TSBModControlThread>(address, port, mac, Timings);
    thread->OnStrm = [this](TSBModControlThread*, const TStrmCommand& command) {
        if (OnStrm)
            OnStrm(this, command);
    };
    thread->OnAudg = [this](TSBModControlThread*, const TAudgCommand& command) {
        if (OnAudg)
            OnAudg(this, command);
    };
    thread->OnGrfe = [this](TSBModControlThread*, const TGrfeCommand& command) {
        if (OnGrfe)
            OnGrfe(this, command);
    };
    thread->OnGrfb = [this](TSBModControlThread*, const TGrfbCommand& command) {
        if (OnGrfb)
            OnGrfb(this, command);
    };
    thread->OnStatusRequest = [this](TSBModControlThread*, TStatRecord& record, bool& skip) {
        if (!OnStatusRequest) {
            // Without a module handler the record is skipped, so nothing is sent.
            skip = true;
            return;
        }
        skip = false;
        OnStatusRequest(this, record, skip);
    };
    thread->OnConnectionChange = [this](TSBModControlThread*, bool connected) {
        // IsConnected also needs a running thread, so a stale true after the thread ends does not
        // count.
        connected_ = connected;
        if (OnConnectionChange)
            OnConnectionChange(this, connected);
    };
    thread->OnWarning = [this](TSBModControlThread*, const std::string& text) {
        if (OnWarning)
            OnWarning(this, text);
    };
    thread->OnFinished = [this](TSBModControlThread*) { connected_ = false; };
    {
        std::lock_guard lock(threadLock_);
        serverAddress_ = address;
        controlThread_ = thread;
    }
    thread->Start();
}

void TSBModule::Disconnect()
{
    std::shared_ptr<TSBModControlThread> thread;
    {
        std::lock_guard lock(threadLock_);
        if (controlThread_ && controlThread_->IsCurrentThread())
            throw Exception("The server connection cannot be stopped from its own thread");
        // Moved out under the lock but stopped outside it, so ControlThread and Send, which the
        // thread's callbacks may call, do not wait for the join.
        thread = std::move(controlThread_);
    }
    if (thread)
        thread->Stop();
    connected_ = false;
}

bool TSBModule::IsActive() const
{
    const auto thread = ControlThread();
    // Active from Connect until the thread's Execute returns.
    return thread && !thread->Finished();
}

bool TSBModule::IsConnected() const
{
    return IsActive() && connected_;
}

std::string TSBModule::ServerAddress() const
{
    std::lock_guard lock(threadLock_);
    return serverAddress_;
}

bool TSBModule::Send(const void* buffer, int32_t count)
{
    const auto thread = ControlThread();
    return thread && thread->Send(buffer, count);
}

bool TSBModule::SendHelo()
{
    const auto thread = ControlThread();
    if (!thread)
        return false;
    // Goes through Send, so it is refused while the connection is not ready.
    const auto m = BuildHeloMessage(thread->MacAddress());
    return thread->Send(m.data(), static_cast<int32_t>(m.size()));
}

bool TSBModule::SendStat(const TStatRecord& record)
{
    return Send(record.data(), static_cast<int32_t>(record.size()));
}

bool TSBModule::SendIr(uint32_t code)
{
    const auto m = BuildIrMessage(GetTickCount(), code);
    return Send(m.data(), static_cast<int32_t>(m.size()));
}

bool TSBModule::SendAnic()
{
    const auto m = BuildAnicMessage();
    return Send(m.data(), static_cast<int32_t>(m.size()));
}

bool TSBModule::SendBye()
{
    const auto m = BuildByeMessage();
    return Send(m.data(), static_cast<int32_t>(m.size()));
}

// ---- TIdleStatusResponder -----------------------------------------------------

void TIdleStatusResponder::HandleStatusRequest(TSBModule*, TStatRecord& record, bool& skip)
{
    // Each request answers with the next code not yet sent.
    skip = false;
    TStatFields fields;
    fields.TickCount = GetTickCount();
    if (!DecoderDoneSent) {
        DecoderDoneSent = true;
        fields.Code = "STMd";
    } else if (!UnderrunSent) {
        UnderrunSent = true;
        fields.Code = "STMu";
    } else {
        // Both codes sent: nothing goes out until Reset.
        skip = true;
        return;
    }
    FillStatRecord(record, fields);
}

void TIdleStatusResponder::Reset()
{
    // The next two requests send "STMd" and "STMu" again.
    DecoderDoneSent = false;
    UnderrunSent = false;
}
