/*
 * Tests the SB protocol module. It checks the exact bytes of each message it builds and of a
 * filled status record, then whole sessions against a fake server on a loopback Listener. The fake
 * server reads player messages as a four-character code, a four-byte big-endian length and a body
 * (ReadMessage). It writes server frames as a two-byte big-endian length, then a four-character
 * opcode and the payload (ServerFrame). Module events arrive on its connection thread, so tests
 * record them in a Recorder and wait for a count. Session keeps the timings short, and
 * RecordCommands turns each decoded command into comparable text.
 */
#include "service/protocol/SBPModule.hpp"

#include "tests/service/net/LoopbackServer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

using namespace std::chrono_literals;
using loopback::Fd;
using loopback::Listener;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies a fixed-size message array into a vector, so EXPECT_EQ can compare it with a brace list
// and print both on a mismatch.
template <size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& a)
{
    return Bytes(a.begin(), a.end());
}

TEST(SBMessages, ByteLayouts)
{
    const TMacAddress mac = {0x00, 0x04, 0x20, 0xAB, 0xCD, 0xEF};
    // Each message starts with its code and a four-byte big-endian length of the body that
    // follows. HELO has a 10-byte body with the MAC at message offsets 10 to 15.
    EXPECT_EQ((Bytes{'H', 'E', 'L', 'O', 0, 0, 0, 10, 3, 19, 0x00, 0x04, 0x20, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF}),
              ToBytes(BuildHeloMessage(mac)));
    EXPECT_EQ((Bytes{'B', 'Y', 'E', '!', 0, 0, 0, 1, 0}), ToBytes(BuildByeMessage()));
    // The first argument is written big-endian at offsets 8 to 11, the second at offsets 14 to 17.
    EXPECT_EQ((Bytes{'I', 'R', ' ', ' ', 0, 0, 0, 10, 0x01, 0x02, 0x03, 0x04, 0xFF, 0x20, 0x76, 0x89, 0x10, 0xEF}),
              ToBytes(BuildIrMessage(0x01020304, 0x768910EF)));
    EXPECT_EQ((Bytes{'A', 'N', 'I', 'C', 0, 0, 0, 0}), ToBytes(BuildAnicMessage()));

    TStatRecord record;
    record.fill(0x55);  // every byte is written
    TStatFields fields;
    fields.Code = "STMt";
    fields.BytesReceived = 0x0000000102030405ull;
    fields.TickCount = 0x0A0B0C0D;
    fields.ElapsedMs = 12345;
    fields.ServerTimestamp = {0xDE, 0xAD, 0xBE, 0xEF};
    fields.StreamBufferSize = 0x8000;
    fields.StreamBufferFill = 0x1234;
    fields.OutputBufferSize = 0x00DC0000;
    fields.OutputBufferFill = 0x00012345;
    FillStatRecord(record, fields);
    // 8 header bytes plus the 53 announced make 61. ElapsedMs 12345 appears twice: as whole
    // seconds, 12345 / 1000 = 12, and as 0x3039 in the milliseconds field. BytesReceived is
    // written as eight big-endian bytes.
    const Bytes expected = {
        'S', 'T', 'A', 'T', 0, 0, 0, 53,    // code, length
        'S', 'T', 'M', 't',                 // event
        0, 'p', 1,                          // 12..14
        0, 0, 0x80, 0, 0, 0, 0x12, 0x34,    // stream buffer size, fullness
        0, 0, 0, 1, 2, 3, 4, 5,             // bytes received
        0xFF, 0xFF,                         // signal strength
        0x0A, 0x0B, 0x0C, 0x0D,             // tick count
        0, 0xDC, 0, 0, 0, 0x01, 0x23, 0x45, // output buffer size, fullness
        0, 0, 0, 12,                        // elapsed seconds
        0x01, 0xF4,                         // voltage
        0, 0, 0x30, 0x39,                   // elapsed milliseconds
        0xDE, 0xAD, 0xBE, 0xEF,             // server timestamp
        0, 0,                               // error code
    };
    EXPECT_EQ(expected, ToBytes(record));
}

// ---- A fake server ------------------------------------------------------------

struct Message {
    // Empty when ReadMessage got fewer than eight header bytes.
    std::string code;
    std::string body;
};

// One player message, or an empty code on time-out or end of stream.
Message ReadMessage(int fd, int timeoutMs = 5000)
{
    // Fewer than eight bytes means the time-out passed or the stream ended before a whole header.
    const std::string head = loopback::RecvUpTo(fd, 8, timeoutMs);
    if (head.size() < 8)
        return {};
    const auto* h = reinterpret_cast<const uint8_t*>(head.data());
    // Big-endian length from header bytes 4 to 7; for example 00 00 00 0A gives 10.
    const size_t length = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | h[7];
    // The body can come back shorter than length if data stops. Each wait within RecvUpTo gets the
    // full timeoutMs.
    return {head.substr(0, 4), loopback::RecvUpTo(fd, length, timeoutMs)};
}

// The two length bytes count opcode plus payload. For example, "audg" with one payload byte gives
// length 5, sent as 00 05 followed by the five bytes.
std::string ServerFrame(const std::string& opcode, const std::string& payload)
{
    const size_t length = opcode.size() + payload.size();
    std::string f;
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(length & 0xFF);
    return f + opcode + payload;
}

const TMacAddress kMac = {0x00, 0x04, 0x20, 0x12, 0x34, 0x56};
// The body each HELO sent with kMac is expected to carry. The explicit length keeps the embedded
// zero bytes that would otherwise end the literal.
const std::string kHeloBody = std::string("\x03\x13\x00\x04\x20\x12\x34\x56\xFF\xFF", 10);

// Records events from the connection thread; the test waits for them.
class Recorder {
public:
    // The notify comes after the lock is released, so a woken waiter can take the mutex at once.
    void Add(std::string event)
    {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        cond_.notify_all();
    }
    // Counts every event recorded so far, including those before the call. It returns false if
    // fewer than count arrive within timeout.
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the connection
    // thread goes on adding.
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> events_;
};

// Short, so that a test can let a read time out without waiting long.
constexpr auto kReadTimeout = 100ms;

struct Session {
    // Short timings let reconnects and retries happen within the tests' waits of a few hundred
    // milliseconds.
    Session()
    {
        module.Timings.ReadTimeout = kReadTimeout;
        module.Timings.FailedConnectWait = 100ms;
        module.Timings.HeloDelay = 10ms;
        module.Timings.RetryWait = 100ms;
        module.Timings.ByeLinger = 10ms;
        // Each connection change must name this module as sender, and is recorded as "up" or
        // "down".
        module.OnConnectionChange = [this](TSBModule* sender, bool up) {
            EXPECT_EQ(&module, sender);
            connection.Add(up ? "up" : "down");
        };
    }
    // Declared before the module: the connection thread uses it until the
    // module has ended the thread.
    Recorder connection;
    TSBModule module;
};

TEST(SBSession, GreetsReportsTheIdlePlayerOnceAndSaysGoodbye)
{
    Listener server;
    TIdleStatusResponder responder;
    Session s;
    s.module.OnStatusRequest = [&](TSBModule* sender, TStatRecord& record, bool& skip) {
        // The idle responder fills the status records. The test expects two STAT messages, STMd
        // then STMu, after the greeting.
        responder.HandleStatusRequest(sender, record, skip);
    };
    s.module.Connect("127.0.0.1", server.PortText(), kMac);
    // The server address text is expected right after Connect, before the server has even
    // accepted.
    EXPECT_EQ("127.0.0.1", s.module.ServerAddress());
    Fd c = server.Accept();
    ASSERT_TRUE(c.Valid());

    const Message helo = ReadMessage(c.Get());
    EXPECT_EQ("HELO", helo.code);
    EXPECT_EQ(kHeloBody, helo.body);
    // "up" comes from the connection thread, so the test waits for it before checking IsConnected.
    ASSERT_TRUE(s.connection.WaitForCount(1));
    EXPECT_TRUE(s.module.IsConnected());

    for (const char* code : {"STMd", "STMu"}) {
        const Message stat = ReadMessage(c.Get());
        EXPECT_EQ("STAT", stat.code);
        // 53 is the body length that FillStatRecord produces in the layout test.
        ASSERT_EQ(53u, stat.body.size());
        EXPECT_EQ(code, stat.body.substr(0, 4));
    }
    EXPECT_TRUE(s.module.SendAnic());
    EXPECT_EQ("ANIC", ReadMessage(c.Get()).code);
    // Then nothing: the idle player stays silent over several status intervals.
    EXPECT_EQ("", ReadMessage(c.Get(), 500).code);

    s.module.Disconnect();
    EXPECT_FALSE(s.module.IsActive());
    EXPECT_FALSE(s.module.IsConnected());
    // Once Disconnect has returned, sending is expected to fail.
    EXPECT_FALSE(s.module.SendAnic());
    const Message bye = ReadMessage(c.Get());
    EXPECT_EQ("BYE!", bye.code);
    EXPECT_EQ(std::string(1, '\0'), bye.body);
    // After "BYE!" the player is expected to close its end.
    EXPECT_TRUE(loopback::WaitForEnd(c.Get()));
    // Disconnect is expected to record no "down", only the earlier "up".
    EXPECT_EQ((std::vector<std::string>{"up"}), s.connection.Events());
}

// The fields of a decoded command that these tests set, as text.
std::string Describe(const TServerCommand& command)
{
    // Room for the opcode, the two hex words and the short request line these tests send; snprintf
    // cuts anything longer.
    char text[96];
    if (const auto* strm = std::get_if<TStrmCommand>(&command))
        std::snprintf(text, sizeof text, "strm %c %08X %s", strm->Command, strm->Interval, strm->HttpRequest.c_str());
    else if (const auto* audg = std::get_if<TAudgCommand>(&command))
        std::snprintf(text, sizeof text, "audg %08X %08X", static_cast<uint32_t>(audg->LeftGain),
                      static_cast<uint32_t>(audg->RightGain));
    else if (const auto* grfe = std::get_if<TGrfeCommand>(&command))
        std::snprintf(text, sizeof text, "grfe %u %zu", grfe->Transition, grfe->Bitmap.size());
    else
        std::snprintf(text, sizeof text, "grfb %u", std::get<TGrfbCommand>(command).Brightness);
    return text;
}

// Every command event of the module, recorded as Describe text.
void RecordCommands(TSBModule& module, Recorder& commands)
{
    // One generic lambda serves all four handlers, each use instantiating it for its command type.
    // It captures by reference, so each test declares its Recorder before the Session, and the
    // recorder outlives the module's thread.
    const auto record = [&module, &commands](TSBModule* sender, const auto& command) {
        EXPECT_EQ(&module, sender);
        commands.Add(Describe(command));
    };
    module.OnStrm = record;
    module.OnAudg = record;
    module.OnGrfe = record;
    module.OnGrfb = record;
}

TEST(SBSession, DispatchesFramesAndStaysInStep)
{
    Listener server;
    Recorder frames;
    Session s;
    RecordCommands(s.module, frames);
    s.module.Connect("127.0.0.1", server.PortText(), kMac);
    Fd c = server.Accept();
    ASSERT_TRUE(c.Valid());
    ASSERT_EQ("HELO", ReadMessage(c.Get()).code);

    // Payload byte 14 is the interval's most significant byte, so 0x11 is expected to print as
    // 11000000.
    std::string strm = "q0m" + std::string(21, '\0') + "GET /x HTTP/1.0";
    strm[14] = 0x11;  // interval, most significant byte
    std::string burst;
    // Four leading bytes, expected to decode as transition 1, then a 1280-byte bitmap.
    burst += ServerFrame("grfe", std::string("\0\0\x01\0", 4) + std::string(1280, '\x5A'));
    burst += ServerFrame("audg", "\x07");  // length 5: the rest of the buffer is zero
    burst += ServerFrame("vers", "7.0.0");  // unknown: dropped
    burst += ServerFrame("strm", std::string(4996, 'z'));  // longer than the buffer: dropped
    burst += ServerFrame("au", "");  // shorter than an opcode: dropped
    // "\x00\x03" is expected to decode as brightness 3.
    burst += ServerFrame("grfb", std::string("\x00\x03", 2));
    burst += ServerFrame("strm", strm);
    ASSERT_TRUE(loopback::SendAll(c.Get(), burst));
    // A frame whose body arrives after the read time-out is still read whole.
    const std::string late = ServerFrame("audg", std::string("\x00\x00\x00\x40\x00\x00\x00\x60", 8));
    ASSERT_TRUE(loopback::SendAll(c.Get(), late.substr(0, 7)));
    std::this_thread::sleep_for(3 * kReadTimeout);
    ASSERT_TRUE(loopback::SendAll(c.Get(), late.substr(7)));

    // Five events: the unknown, oversized and too-short frames produce none, and the rest keep
    // their sending order.
    ASSERT_TRUE(frames.WaitForCount(5));
    EXPECT_EQ((std::vector<std::string>{"grfe 1 1280", "audg 07000000 00000000", "grfb 3",
                                        "strm q 11000000 GET /x HTTP/1.0", "audg 00000040 00000060"}),
              frames.Events());
}

TEST(SBSession, AServerThatEndsTheStreamWhileThePlayerIsIdleIsReconnected)
{
    Listener server;
    Recorder frames;
    Session s;  // no status handler: the idle player writes nothing
    RecordCommands(s.module, frames);
    s.module.Connect("127.0.0.1", server.PortText(), kMac);
    Fd first = server.Accept();
    ASSERT_TRUE(first.Valid());
    ASSERT_EQ("HELO", ReadMessage(first.Get()).code);
    ASSERT_TRUE(s.connection.WaitForCount(1));

    // The stream ends inside a frame; none of its bytes may reach the next session.
    ASSERT_TRUE(loopback::SendAll(first.Get(), ServerFrame("audg", std::string(8, '\x01')).substr(0, 7)));
    std::this_thread::sleep_for(100ms);
    // SHUT_WR ends the server's send side, while the server can still read what the player does.
    shutdown(first.Get(), SHUT_WR);
    // The player closes its end without a "BYE!" ...
    EXPECT_EQ("", loopback::RecvUpTo(first.Get(), 100));
    // ... and greets again on a new connection with the same address.
    Fd second = server.Accept();
    ASSERT_TRUE(second.Valid());
    const Message helo = ReadMessage(second.Get());
    EXPECT_EQ("HELO", helo.code);
    EXPECT_EQ(kHeloBody, helo.body);
    // "down" for the lost session, then "up" for the new one.
    ASSERT_TRUE(s.connection.WaitForCount(3));
    EXPECT_EQ((std::vector<std::string>{"up", "down", "up"}), s.connection.Events());
    // Only "grfb 0" may arrive. The sleep leaves time for any event built from the broken audg's
    // stale byte to show up.
    ASSERT_TRUE(loopback::SendAll(second.Get(), ServerFrame("grfb", std::string(2, '\0'))));
    ASSERT_TRUE(frames.WaitForCount(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ((std::vector<std::string>{"grfb 0"}), frames.Events());
}

TEST(SBSession, AFrameNotCompleteInTimeStartsANewSessionAtOnce)
{
    constexpr auto kFrameTimeout = 400ms;
    // Bytes that come while the frame is under way only feed it (later); it
    // still cannot complete in time.
    const struct {
        const char* what;
        std::string sent;
        std::string later;
        const char* reported;
    } cases[] = {
        {"a length that says more than comes", ServerFrame("audg", std::string(96, '\x01')).substr(0, 12), "\x02",
         "a frame announced 100 bytes, but only 11 arrived within 400 ms"},
        {"half a length", std::string(1, '\0'), "", "a frame began, but its length did not arrive within 400 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Listener server;
        Recorder frames;
        Recorder warnings;
        Session s;
        s.module.Timings.FrameTimeout = kFrameTimeout;
        // Longer than any wait below: the new session must not wait for it.
        s.module.Timings.RetryWait = 60s;
        RecordCommands(s.module, frames);
        s.module.OnWarning = [&](TSBModule* sender, const std::string& text) {
            EXPECT_EQ(&s.module, sender);
            warnings.Add(text);
        };
        s.module.Connect("127.0.0.1", server.PortText(), kMac);
        Fd first = server.Accept();
        ASSERT_TRUE(first.Valid());
        ASSERT_EQ("HELO", ReadMessage(first.Get()).code);
        ASSERT_TRUE(s.connection.WaitForCount(1));

        ASSERT_TRUE(loopback::SendAll(first.Get(), c.sent));
        const auto sent = std::chrono::steady_clock::now();
        // The later byte comes at half the frame time-out, so it feeds the unfinished frame
        // without completing it.
        std::this_thread::sleep_for(kFrameTimeout / 2);
        if (!c.later.empty()) {
            ASSERT_TRUE(loopback::SendAll(first.Get(), c.later));
        }
        // The player closes the old connection without a "BYE!", no sooner
        // than the frame's time ...
        EXPECT_EQ("", loopback::RecvUpTo(first.Get(), 100, 5000));
        EXPECT_TRUE(loopback::WaitForEnd(first.Get(), 100)) << "the old connection stays open";
        // At least 400 ms between sending and the close shows the frame time-out, not a read
        // time-out, ended the session.
        EXPECT_GE(std::chrono::steady_clock::now() - sent, kFrameTimeout);
        // ... and greets again at once on a new one.
        Fd second = server.Accept(5000);
        ASSERT_TRUE(second.Valid()) << "no new session";
        const Message helo = ReadMessage(second.Get());
        EXPECT_EQ("HELO", helo.code);
        EXPECT_EQ(kHeloBody, helo.body);
        ASSERT_TRUE(s.connection.WaitForCount(3));
        EXPECT_EQ((std::vector<std::string>{"up", "down", "up"}), s.connection.Events());

        // Exactly one warning. It must name the cause, the number of bytes or the length, the
        // server address and the reconnect.
        ASSERT_EQ(1u, warnings.Events().size());
        const std::string text = warnings.Events()[0];
        EXPECT_NE(std::string::npos, text.find("fell out of step")) << text;
        EXPECT_NE(std::string::npos, text.find(c.reported)) << text;
        EXPECT_NE(std::string::npos, text.find("127.0.0.1:" + server.PortText())) << text;
        EXPECT_NE(std::string::npos, text.find("connects again")) << text;

        // The new session reads in step, and nothing of the broken frame came through.
        ASSERT_TRUE(loopback::SendAll(second.Get(), ServerFrame("grfb", std::string("\x00\x04", 2))));
        ASSERT_TRUE(frames.WaitForCount(1));
        EXPECT_EQ((std::vector<std::string>{"grfb 4"}), frames.Events());
        s.module.Disconnect();
        EXPECT_EQ("BYE!", ReadMessage(second.Get()).code);
        // Still one: the normal Disconnect is expected to add no warning.
        EXPECT_EQ(1u, warnings.Events().size());
    }
}

TEST(SBSession, AMessageThatCannotBeWrittenWholeLosesTheConnection)
{
    Listener server;
    Session s;
    s.module.Timings.WriteTimeout = 200ms;
    s.module.Connect("127.0.0.1", server.PortText(), kMac);
    Fd first = server.Accept();
    ASSERT_TRUE(first.Valid());
    ASSERT_EQ("HELO", ReadMessage(first.Get()).code);
    ASSERT_TRUE(s.connection.WaitForCount(1));

    // The server stops reading: the write ends after its time-out, and the
    // half-written message makes the player start a new session.
    const std::vector<uint8_t> big(32 << 20, 0x42);
    // A 32 MiB message the server never reads runs into the 200 ms write time-out. Send returns
    // false, and the half-written message must end the session.
    EXPECT_FALSE(s.module.Send(big.data(), static_cast<int32_t>(big.size())));
    Fd second = server.Accept();
    ASSERT_TRUE(second.Valid());
    EXPECT_EQ("HELO", ReadMessage(second.Get()).code);
    ASSERT_TRUE(s.connection.WaitForCount(3));
    EXPECT_EQ((std::vector<std::string>{"up", "down", "up"}), s.connection.Events());
}

TEST(SBSession, TheFirstFailedConnectIsSilent)
{
    const uint16_t port = loopback::UnusedPort();
    Session s;
    // With nothing listening, each refused attempt is followed by the 100 ms FailedConnectWait.
    s.module.Connect("127.0.0.1", std::to_string(port), kMac);
    std::this_thread::sleep_for(400ms);  // a few refused attempts
    EXPECT_TRUE(s.module.IsActive());
    EXPECT_FALSE(s.module.IsConnected());
    // Refused attempts before the first session are expected to record no event.
    EXPECT_TRUE(s.connection.Events().empty());

    // Binds the very port the module keeps trying; the Valid check fails the test if the port was
    // taken meanwhile.
    Listener server(port);
    ASSERT_TRUE(server.Valid());
    Fd c = server.Accept();
    ASSERT_TRUE(c.Valid());
    EXPECT_EQ("HELO", ReadMessage(c.Get()).code);
    ASSERT_TRUE(s.connection.WaitForCount(1));
    std::this_thread::sleep_for(100ms);
    // The 100 ms sleep would show a "down" left over from the refused attempts; only "up" is
    // expected.
    EXPECT_EQ((std::vector<std::string>{"up"}), s.connection.Events());
}

TEST(SBSession, DisconnectEndsTheThreadWhileItConnects)
{
    loopback::StalledListener stalled;
    Session s;
    // A 30 s connect time-out, so finishing under 3 s shows that Disconnect cut the pending
    // connect short.
    s.module.Timings.ConnectTimeout = 30s;
    s.module.Connect("127.0.0.1", stalled.listener.PortText(), kMac);
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    s.module.Disconnect();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    EXPECT_FALSE(s.module.IsActive());
}

TEST(SBSession, DisconnectWaitsForARunningHandler)
{
    Listener server;
    Recorder handler;
    std::atomic<bool> finished{false};
    Session s;
    s.module.OnGrfb = [&](TSBModule*, const TGrfbCommand&) {
        handler.Add("entered");
        // The handler sleeps 500 ms. Disconnect is expected to wait for it, so finished is already
        // true when Disconnect returns.
        std::this_thread::sleep_for(500ms);
        finished = true;
    };
    s.module.Connect("127.0.0.1", server.PortText(), kMac);
    Fd c = server.Accept();
    ASSERT_TRUE(c.Valid());
    ASSERT_EQ("HELO", ReadMessage(c.Get()).code);
    ASSERT_TRUE(loopback::SendAll(c.Get(), ServerFrame("grfb", std::string(2, '\0'))));
    ASSERT_TRUE(handler.WaitForCount(1)) << "the handler never ran";
    s.module.Disconnect();
    EXPECT_TRUE(finished);
    EXPECT_EQ("BYE!", ReadMessage(c.Get()).code);
}

TEST(SBSession, SendsFromOtherThreadsStayWholeWhileTheThreadEnds)
{
    Listener server;
    Session s;
    s.module.Connect("127.0.0.1", server.PortText(), kMac);
    Fd c = server.Accept();
    ASSERT_TRUE(c.Valid());
    std::string received;
    std::thread reader([&] {
        for (;;) {
            // Collects everything until the player closes. Each wait has a 5 s time-out, so the
            // reader also ends if the stream stalls.
            const std::string chunk = loopback::RecvUpTo(c.Get(), 65536, 5000);
            if (chunk.empty())
                return;
            received += chunk;
        }
    });
    ASSERT_TRUE(s.connection.WaitForCount(1));

    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 3; ++t)
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; !stop; ++i)
                s.module.SendIr((t << 24) | i);
        });
    std::this_thread::sleep_for(200ms);
    s.module.Disconnect();
    // stop is set only after Disconnect, so the senders keep calling SendIr while the connection
    // thread ends.
    stop = true;
    for (auto& t : senders)
        t.join();
    // The thread closes the connection after "BYE!"; the reader then ends.
    reader.join();

    size_t pos = 0;
    std::vector<std::string> codes;
    // Walks the received bytes message by message, using each header's length. Any interleaved or
    // cut message breaks the code or length checks, or leaves pos short of the end.
    while (pos + 8 <= received.size()) {
        const auto* h = reinterpret_cast<const uint8_t*>(received.data() + pos);
        const size_t length = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | h[7];
        const std::string code = received.substr(pos, 4);
        ASSERT_TRUE(code == "HELO" || code == "IR  " || code == "BYE!") << "at " << pos;
        // "BYE!" carries a 1-byte body, HELO and IR a 10-byte body each.
        ASSERT_EQ(code == "BYE!" ? 1u : 10u, length) << "at " << pos;
        codes.push_back(code);
        pos += 8 + length;
    }
    EXPECT_EQ(received.size(), pos);
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ("HELO", codes.front());
    EXPECT_EQ("BYE!", codes.back());
}

}  // namespace
