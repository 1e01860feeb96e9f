/*
 * Tests the client and TCP socket streams against loopback servers that the test drives itself. A
 * Pair opens a stream to a Listener and keeps the accepted peer socket. Each test then writes,
 * closes or resets from the peer side and checks what the stream returns. Helper threads sleep to
 * order the peer's sends against the stream's reads, and SecondsSince bounds how long a call took.
 * This shows when a length limit, an Abort or a time-out ended a call. StalledListener and
 * UnusedPort supply connects that never complete or are refused.
 */
#include "service/net/SocketStreamObject.hpp"

#include "tests/service/net/LoopbackServer.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using loopback::Fd;
using loopback::Listener;

namespace {

using loopback::SecondsSince;

// A stream connected to a peer socket that the test drives.
struct Pair {
    // The stream is opened in the constructor. The listener is declared first, so it is bound
    // before SetPort reads its port, and the Accept after Open takes exactly this connection.
    // bufferSize goes to the stream's constructor; CopyTo cases pass 16.
    explicit Pair(uint16_t bufferSize = 32768) : stream(bufferSize)
    {
        stream.SetHost("127.0.0.1");
        stream.SetPort(listener.PortText());
        stream.ReadTimeout = 1s;
        stream.WriteTimeout = 1s;
        stream.ConnectTimeout = 5s;
        EXPECT_TRUE(stream.Open());
        // EXPECT rather than ASSERT, since a fatal gtest assertion cannot be used in a
        // constructor. A failed Open or Accept leaves peer invalid, and the test's later checks
        // fail instead.
        peer = listener.Accept();
        EXPECT_TRUE(peer.Valid());
    }
    Listener listener;
    TClientSocketStream stream;
    Fd peer;
};

// Reserves count bytes, reads into them, then shrinks to what Read returned; a negative return is
// clamped to an empty string. For example, count 10 with Read returning 4 gives a four-character
// string.
std::string ReadString(TStream& s, int32_t count)
{
    std::string out(static_cast<size_t>(count), '\0');
    out.resize(static_cast<size_t>(std::max(s.Read(out.data(), count), 0)));
    return out;
}

TEST(SocketStream, ReadLineFindsADelimiterSplitOverTwoReceives)
{
    Pair p;
    // Only "\r" of the delimiter is sent now, so ReadLine must go on receiving until the "\n"
    // arrives 200 ms later.
    ASSERT_TRUE(loopback::SendAll(p.peer.Get(), "abc\r"));
    std::thread late([&] {
        std::this_thread::sleep_for(200ms);
        loopback::SendAll(p.peer.Get(), "\ndef");
        std::this_thread::sleep_for(100ms);
        // "tail" has no delimiter, and the peer closes right after it, so the second ReadLine can
        // only end on the end of the stream.
        loopback::SendAll(p.peer.Get(), "tail");
        p.peer.Reset();
    });
    std::string line;
    EXPECT_TRUE(p.stream.ReadLine(line, "\r\n"));
    EXPECT_EQ("abc", line);
    // Bytes after the delimiter come first in the next read.
    EXPECT_EQ("def", ReadString(p.stream, 3));
    late.join();
    // No delimiter before the end of the stream: false, with what came.
    EXPECT_FALSE(p.stream.ReadLine(line, "\r\n"));
    EXPECT_EQ("tail", line);
}

TEST(SocketStream, ReadLineGivesUpOnALineLongerThanItsLimit)
{
    Pair p;
    ASSERT_TRUE(loopback::SendAll(p.peer.Get(), std::string(5000, 'x')));
    p.stream.ReadTimeout = 30s;
    std::string line;
    const auto start = std::chrono::steady_clock::now();
    // 5000 bytes with no delimiter against a limit of 1000. ReadTimeout is 30 s, so finishing well
    // under that shows the limit ended the call.
    EXPECT_FALSE(p.stream.ReadLine(line, "\r\n", 1000));
    EXPECT_LT(SecondsSince(start), 10.0);  // gave up on length, not on the time-out
}

TEST(SocketStream, ExactCountReadsWaitForTheRestOrTheTimeOut)
{
    Pair p;
    // Eight bytes in two receives make one read of eight.
    ASSERT_TRUE(loopback::SendAll(p.peer.Get(), "123"));
    std::thread late([&] {
        std::this_thread::sleep_for(200ms);
        loopback::SendAll(p.peer.Get(), "45678");
    });
    // "123" is already there and "45678" comes 200 ms later, within the 1 s read time-out, so one
    // Read returns all eight.
    EXPECT_EQ("12345678", ReadString(p.stream, 8));
    late.join();

    // Four bytes, and the rest long after the time-out: the read returns the
    // four once its time-out is up, and the connection stays usable.
    p.stream.ReadTimeout = 100ms;
    ASSERT_TRUE(loopback::SendAll(p.peer.Get(), "abcd"));
    // The remaining six bytes come after 1500 ms, fifteen times the 100 ms time-out, so the Read
    // of 10 returns the four bytes it has.
    std::thread later([&] {
        std::this_thread::sleep_for(1500ms);
        loopback::SendAll(p.peer.Get(), "efghij");
    });
    EXPECT_EQ("abcd", ReadString(p.stream, 10));
    later.join();
    // A read that ran out of time is expected to mark neither a closed stream nor a lost
    // connection.
    EXPECT_TRUE(p.stream.Connected());
    EXPECT_FALSE(p.stream.ConnectionLost());
    EXPECT_EQ("efghij", ReadString(p.stream, 10));

    // Read time-out 0 polls once.
    p.stream.ReadTimeout = 0ms;
    // Nothing is pending, so the single poll returns at once with no data.
    EXPECT_EQ("", ReadString(p.stream, 10));
    ASSERT_TRUE(loopback::SendAll(p.peer.Get(), "xy"));
    // The sleep lets "xy" reach the socket before the next single poll.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ("xy", ReadString(p.stream, 10));
}

TEST(SocketStream, AbortFromAnotherThreadEndsABlockedRead)
{
    Pair p;
    p.stream.ReadTimeout = 30s;
    std::thread aborter([&] {
        std::this_thread::sleep_for(200ms);
        p.stream.Abort();
    });
    const auto start = std::chrono::steady_clock::now();
    char buf[10];
    // Abort is called 200 ms into a read with a 30 s time-out. The Read is expected to return 0
    // within 3 s.
    EXPECT_EQ(0, p.stream.Read(buf, sizeof buf));
    EXPECT_LT(SecondsSince(start), 3.0);
    aborter.join();
    // Until the next Open every operation returns at once.
    EXPECT_EQ(0, p.stream.Write("x", 1));
    EXPECT_EQ(0, p.stream.Read(buf, sizeof buf));
}

// One CopyTo case: bytes the peer sends, whether it then closes, the count passed, and the
// expected return and number of bytes copied.
struct CopyCase {
    size_t sent;
    bool peerCloses;
    int64_t count;
    bool result;
    size_t copied;
    size_t left;  // bytes still readable afterwards
};

TEST(SocketStream, CopyToCopiesTheCountOrUntilTheEnd)
{
    // The cases in order: 60 of 100 copies 60 and leaves 40. Count 0 with a closing peer copies
    // everything, 100. 150 of 100 ends early at 100 and fails. A negative count fails and copies
    // nothing. 16 equals the receive buffer of 16.
    const CopyCase cases[] = {
        {100, false, 60, true, 60, 40},  {100, true, 0, true, 100, 0}, {100, true, 150, false, 100, 0},
        {100, false, -1, false, 0, 100}, {16, false, 16, true, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        Pair p(16);  // a small receive buffer makes the copy take many chunks
        std::string data(c.sent, '\0');
        // A repeating a..z pattern, so a byte copied out of order or skipped shows in the
        // substring comparisons.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(loopback::SendAll(p.peer.Get(), data));
        if (c.peerCloses)
            p.peer.Reset();
        TMemoryStream dest;
        EXPECT_EQ(c.result, p.stream.CopyTo(dest, c.count));
        ASSERT_EQ(c.copied, dest.Data().size());
        EXPECT_EQ(data.substr(0, c.copied), std::string(dest.Data().begin(), dest.Data().end()));
        // Time-out 0 polls once. The 20 ms sleep gives the rest time to arrive, so the leftover
        // read sees all bytes the copy did not take.
        p.stream.ReadTimeout = 0ms;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(data.substr(c.copied, c.left), ReadString(p.stream, 1000));
    }
}

struct ResolveCase {
    std::string host;
    // "*" is replaced by the listener's port text when the case runs.
    std::string port;  // "*" = the listener's port
    bool resolved;
    uint16_t resolvedPort;  // 0 = the listener's port
};

TEST(SocketStream, ResolutionOfHostAndPortTexts)
{
    Listener listener;
    // A named service resolves to its number, "http" to 80. Port texts "0" and "65536" fail, as do
    // an unknown service name, an empty host and an empty port.
    const ResolveCase cases[] = {
        {"127.0.0.1", "*", true, 0},       {"localhost", "*", true, 0},
        {"127.0.0.1", "http", true, 80},   {"127.0.0.1", "0", false, 0},
        {"127.0.0.1", "65536", false, 0},  {"127.0.0.1", "no-such-service-zp", false, 0},
        {"", "80", false, 0},              {"127.0.0.1", "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.port);
        TTcpSocketStream s;
        s.ConnectTimeout = 2s;
        s.SetHost(c.host);
        s.SetPort(c.port == "*" ? listener.PortText() : c.port);
        const bool opened = s.Open();
        EXPECT_EQ(c.resolved, s.Resolved());
        if (!c.resolved) {
            EXPECT_FALSE(opened);
            continue;
        }
        // Address keeps network byte order, so it is compared with htonl and htons values.
        EXPECT_EQ(htonl(INADDR_LOOPBACK), s.Address().sin_addr.s_addr);
        EXPECT_EQ(htons(c.resolvedPort ? c.resolvedPort : listener.Port()), s.Address().sin_port);
        // Only "*" cases point at the listener, so only they must open; the "http" case resolves
        // but may find nothing on port 80.
        if (c.port == "*") {
            EXPECT_TRUE(opened);
            // Takes the pending connection so the backlog does not fill over the cases. The
            // returned Fd is dropped and closed at once.
            listener.Accept();
        }
    }
}

TEST(SocketStream, ARefusedConnectFails)
{
    TTcpSocketStream s;
    s.SetHost("127.0.0.1");
    // UnusedPort releases its listener before returning, so the connect is refused.
    s.SetPort(std::to_string(loopback::UnusedPort()));
    EXPECT_FALSE(s.Open());
    EXPECT_FALSE(s.Connected());
    // After a failed Open, Socket is expected to report -1.
    EXPECT_EQ(-1, s.Socket());
}

TEST(SocketStream, AConnectThatDoesNotCompleteGivesUpOrIsAborted)
{
    loopback::StalledListener stalled;
    TTcpSocketStream s;
    s.SetHost("127.0.0.1");
    s.SetPort(stalled.listener.PortText());

    s.ConnectTimeout = 0ms;
    // The StalledListener's full queue keeps the handshake pending, so with time-out 0 Open fails
    // at once.
    EXPECT_FALSE(s.Open());

    s.ConnectTimeout = 300ms;
    EXPECT_FALSE(s.Open());

    s.ConnectTimeout = 30s;
    std::thread aborter([&] {
        std::this_thread::sleep_for(200ms);
        // Abort from another thread must end the 30 s connect, within the 3 s bound checked below.
        s.Abort();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Open());
    EXPECT_LT(SecondsSince(start), 3.0);
    aborter.join();
}

TEST(SocketStream, APeerThatClosesOrResetsEndsTheStreamWithoutASignal)
{
    {
        Pair p;
        p.peer.Reset();
        char buf[8];
        EXPECT_EQ(0, p.stream.Read(buf, sizeof buf));
        // End of stream leaves the stream open but marks the connection lost.
        EXPECT_TRUE(p.stream.Connected());
        EXPECT_TRUE(p.stream.ConnectionLost());
        // Writing into the closed connection fails (never with SIGPIPE) and
        // closes the stream.
        for (int i = 0; i < 100 && p.stream.Connected(); ++i) {
            p.stream.Write("data", 4);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(p.stream.Connected());
    }
    {
        Pair p;
        // SO_LINGER with time 0 makes the close send a reset. The 50 ms sleep lets it arrive
        // before the Read.
        loopback::ResetConnection(p.peer);
        std::this_thread::sleep_for(50ms);
        char buf[8];
        EXPECT_EQ(0, p.stream.Read(buf, sizeof buf));
        EXPECT_TRUE(p.stream.ConnectionLost());
        EXPECT_FALSE(p.stream.Connected());  // a receive error closes the stream
    }
}

TEST(SocketStream, AWriteToAPeerThatStopsReadingEndsAfterTheTimeOut)
{
    Pair p;
    // 32 MiB is more than the socket buffers can hold while the peer never reads. The 1 s
    // WriteTimeout from Pair must end the write part-way with a positive partial count, and the
    // stream stays connected.
    std::vector<char> big(32 << 20, 'z');
    const auto start = std::chrono::steady_clock::now();
    const int32_t written = p.stream.Write(big.data(), static_cast<int32_t>(big.size()));
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int32_t>(big.size()));
    EXPECT_LT(SecondsSince(start), 20.0);
    EXPECT_TRUE(p.stream.Connected());
}

}  // namespace
