#include "service/net/HttpHelpers.hpp"

#include "tests/service/net/LoopbackServer.hpp"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using loopback::Fd;
using loopback::Listener;

namespace {

using loopback::SecondsSince;

struct UrlCase {
    std::string url;
    std::string host, port, user, password, path;
};

TEST(HttpHelpers, SplitUrl)
{
    const UrlCase cases[] = {
        {"http://10.1.2.3:9000/stream.mp3?player=00:04:20&x=1", "10.1.2.3", "9000", "", "", "/stream.mp3?player=00:04:20&x=1"},
        {"http://alice:secret@media.example/a", "media.example", "80", "alice", "secret", "/a"},
        {"http://bob@media.example:8080/b", "media.example", "8080", "bob", "", "/b"},
        {"http://host.example", "host.example", "80", "", "", ""},
        {"http://host.example:", "host.example", "", "", "", ""},
        {"//host.example/p", "host.example", "80", "", "", "/p"},
        {"/only/a/path?q", "", "80", "", "", "/only/a/path?q"},
        {"http:/relative", "", "80", "", "", "/relative"},
        {"host.example:81/x", "host.example", "81", "", "", "/x"},
        {"mailto:carol@mail.example", "mail.example", "80", "carol", "", ""},
        {"", "", "80", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const TUrlParts p = SplitUrl(c.url);
        EXPECT_EQ(c.host, p.Host);
        EXPECT_EQ(c.port, p.Port);
        EXPECT_EQ(c.user, p.User);
        EXPECT_EQ(c.password, p.Password);
        EXPECT_EQ(c.path, p.Path);
    }
}

TEST(HttpHelpers, Base64)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"},           {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(out, EncodeBase64(in)) << in;
}

std::string ManyLines(size_t count, size_t length)
{
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s += "X-Filler-" + std::to_string(i) + ": " + std::string(length, 'f') + "\r\n";
    return s;
}

struct HeadCase {
    std::string name;
    std::string bytes;
    THttpHeadStep step;
    int32_t code;
    size_t headers;
    int64_t contentLength;
    size_t bodyStart;  // checked on Complete
};

// The head parsed from bytes, as the stream reads it line by line.
TEST(HttpHelpers, ResponseHeadFromBytes)
{
    const std::string maxLine(THttpResponseHead::MaxLineLength, 'h');
    const HeadCase cases[] = {
        {"head and body", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nX: y\r\n\r\nbody!", THttpHeadStep::Complete, 200, 2, 5,
         44},
        {"status line only", " HTTP/1.1 404 Gone \r\n\r\n", THttpHeadStep::Complete, 404, 0, 0, 23},
        {"first readable length wins",
         "HTTP/1.0 200 OK\r\nContent-Length: x\r\nCONTENT-LENGTH: 7\r\ncontent-length: 9\r\n\r\n",
         THttpHeadStep::Complete, 200, 3, 7, 76},
        {"length beyond 18 digits", "HTTP/1.0 200 OK\r\nContent-Length: 1234567890123456789\r\n\r\n",
         THttpHeadStep::Complete, 200, 1, 0, 56},
        {"bare LF is no line end", "HTTP/1.0 200 OK\nContent-Length: 5\n\n", THttpHeadStep::NeedMore, -1, 0, 0, 0},
        {"unfinished head", "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n", THttpHeadStep::NeedMore, 200, 1, 0, 0},
        {"empty status line", " \t\r\nContent-Length: 5\r\n\r\n", THttpHeadStep::Rejected, -1, 0, 0, 0},
        {"longest line", "HTTP/1.0 200 OK\r\n" + maxLine + "\r\n\r\n", THttpHeadStep::Complete, 200, 1, 0,
         17 + maxLine.size() + 4},
        {"line too long", "HTTP/1.0 200 OK\r\n" + maxLine + "h\r\n\r\n", THttpHeadStep::Rejected, 200, 0, 0, 0},
        {"line too long without end", "HTTP/1.0 200 OK\r\n" + maxLine + "hh", THttpHeadStep::Rejected, 200, 0, 0, 0},
        {"too many header lines", "HTTP/1.0 200 OK\r\n" + ManyLines(257, 1) + "\r\n", THttpHeadStep::Rejected, 200,
         256, 0, 0},
        {"too long in all", "HTTP/1.0 200 OK\r\n" + ManyLines(250, 1100) + "\r\n", THttpHeadStep::Rejected, 200,
         234, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THttpResponseHead head;
        size_t bodyStart = 0;
        EXPECT_EQ(c.step, ParseHttpResponseHead(c.bytes, head, bodyStart));
        EXPECT_EQ(c.code, head.StatusCode);
        EXPECT_EQ(c.headers, head.Headers.size());
        EXPECT_EQ(c.contentLength, head.ContentLength);
        if (c.step == THttpHeadStep::Complete) {
            EXPECT_EQ(c.bodyStart, bodyStart);
        }
    }
    EXPECT_EQ(" 5", HttpHeaderValue({"X-A: 1", "content-LENGTH: 5", "Content-Length: 6"}, "Content-Length"));
    EXPECT_EQ("", HttpHeaderValue({"no colon here", ":empty name"}, "no colon here"));
}

// Serves one connection: for each canned response it reads one request head
// and answers; then it closes or keeps the connection until the client ends it.
class HttpServer {
public:
    HttpServer(std::vector<std::string> responses, bool closeAtEnd = true)
        : responses_(std::move(responses)), closeAtEnd_(closeAtEnd), thread_([this] { Run(); })
    {
    }
    ~HttpServer()
    {
        stop_ = true;
        thread_.join();
    }
    std::string Url(const std::string& path = "/") const
    {
        return "http://127.0.0.1:" + listener_.PortText() + path;
    }
    std::string PortText() const { return listener_.PortText(); }
    // Request heads received, in order; read after the client is done.
    std::vector<std::string> Requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int Connections() const { return connections_; }

private:
    void Run()
    {
        Fd c = listener_.Accept(5000);
        if (!c.Valid())
            return;
        ++connections_;
        for (const auto& response : responses_) {
            const std::string head = loopback::RecvUntil(c.Get(), "\r\n\r\n");
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(head);
            }
            if (head.empty())
                return;
            loopback::SendAll(c.Get(), response);
        }
        if (!closeAtEnd_) {
            while (!stop_ && !loopback::WaitForEnd(c.Get(), 50)) {
            }
        }
        // A second connection would show that keep-alive was not used.
        Fd second = listener_.Accept(50);
        if (second.Valid())
            ++connections_;
    }

    Listener listener_;
    std::vector<std::string> responses_;
    bool closeAtEnd_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string ReadAll(TStream& s)
{
    std::string out;
    char buf[4096];
    for (;;) {
        const int32_t n = s.Read(buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

TEST(HttpStream, GetSendsTheHeadAndLeavesTheBodyForTheReader)
{
    HttpServer server({"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 10\r\n\r\n0123456789"});
    TClientHttpStream http(32768);
    http.ReadTimeout = 5s;
    http.RequestHeaders = {"Icy-MetaData: 1"};
    const std::string url = "http://user:pass@127.0.0.1:" + server.PortText() + "/music/1.mp3?player=a%3Ab";
    ASSERT_TRUE(http.Get(url, false));
    EXPECT_EQ(200, http.StatusCode);
    EXPECT_EQ("HTTP/1.0 200 OK", http.StatusLine);
    EXPECT_EQ("GET /music/1.mp3?player=a%3Ab HTTP/1.0", http.RequestLine);
    EXPECT_EQ("user", http.UserName);
    EXPECT_EQ("pass", http.Password);
    EXPECT_EQ(10, http.ContentLength);
    EXPECT_EQ(10, http.Size());
    EXPECT_EQ(0, http.Position());
    EXPECT_EQ("127.0.0.1:" + server.PortText(), http.ConnectionKey);
    EXPECT_EQ(" audio/mpeg", http.ResponseHeaderValue("CONTENT-TYPE"));
    char body[10];
    ASSERT_EQ(10, http.Read(body, 10));
    EXPECT_EQ("0123456789", std::string(body, 10));
    http.Close();

    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ("GET /music/1.mp3?player=a%3Ab HTTP/1.0\r\n"
              "Authorization: Basic dXNlcjpwYXNz\r\n"
              "Icy-MetaData: 1\r\n"
              "\r\n",
              server.Requests()[0]);
}

struct StatusCase {
    std::string statusLine;
    bool result;
    int32_t code;
};

TEST(HttpStream, StatusLines)
{
    const StatusCase cases[] = {
        {"HTTP/1.0 200 OK", true, 200},
        {"HTTP/1.1 404 Not Found", true, 404},
        {"   ICY 200 OK  ", true, 0},  // trimmed: "ICY 200 OK" has no code at 10..12
        {"HTTP/1.0", true, 0},
        {"HTTP/1.0 abc", true, 0},
        {"HTTP/1.0 3", true, 3},
        {"", false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusLine);
        HttpServer server({c.statusLine + "\r\nContent-Type: audio/mpeg\r\n\r\n"});
        TClientHttpStream http(32768);
        http.ReadTimeout = 5s;
        EXPECT_EQ(c.result, http.Get(server.Url(), false));
        EXPECT_EQ(c.code, http.StatusCode);
        // No body follows: the connection is closed after the head.
        EXPECT_FALSE(http.Connected());
        EXPECT_EQ("", http.ConnectionKey);
    }
}

TEST(HttpStream, AServerThatClosesBeforeAnsweringFailsTheGet)
{
    HttpServer server({""});  // reads the request, writes nothing, closes
    TClientHttpStream http(32768);
    http.ReadTimeout = 5s;
    EXPECT_FALSE(http.Get(server.Url(), false));
    EXPECT_EQ(-1, http.StatusCode);

    TClientHttpStream refused(32768);
    EXPECT_FALSE(refused.Get("http://127.0.0.1:" + std::to_string(loopback::UnusedPort()) + "/", false));
    EXPECT_EQ(-1, refused.StatusCode);
}

struct BodyCase {
    std::string name;
    std::string headers;
    bool presetReadToClose;
    bool readToClose;
    bool bodyLeftOpen;
    int64_t size;
    std::string body;  // what reading until the end gives
};

TEST(HttpStream, WhereTheBodyEnds)
{
    const std::string sent = "hello world!";
    const BodyCase cases[] = {
        {"text without length", "Content-Type: text/html\r\n", false, true, true, INT32_MAX, sent},
        {"audio without length", "Content-Type: audio/mpeg\r\n", false, false, false, INT32_MAX, ""},
        {"text kept alive", "Content-Type: text/plain\r\nConnection: Keep-Alive\r\n", false, false, false, INT32_MAX, ""},
        {"owner reads to close", "Content-Length: 5\r\n", true, true, true, 5, sent},
        {"first readable length", "Content-Length: x\r\ncontent-length:  7 \r\nContent-Length: 9\r\n", false, false, true,
         7, sent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server({"HTTP/1.0 200 OK\r\n" + c.headers + "\r\n" + sent});
        TClientHttpStream http(32768);
        http.ReadTimeout = 5s;
        http.ReadToClose = c.presetReadToClose;
        ASSERT_TRUE(http.Get(server.Url("/x"), false));
        EXPECT_EQ(c.readToClose, http.ReadToClose);
        EXPECT_EQ(c.bodyLeftOpen, http.Connected());
        EXPECT_EQ(c.size, http.Size());
        EXPECT_EQ(c.body, ReadAll(http));
    }
}

TEST(HttpStream, KeepAliveReusesTheConnectionForTheSameHostAndPort)
{
    HttpServer server({"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
                       "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"},
                      false);
    TClientHttpStream http(32768);
    http.ReadTimeout = 5s;
    ASSERT_TRUE(http.Get(server.Url("/one"), true));
    EXPECT_EQ(200, http.StatusCode);
    EXPECT_TRUE(http.Connected());
    ASSERT_TRUE(http.Get(server.Url("/two"), true));
    EXPECT_EQ(404, http.StatusCode);
    // The server did not keep this one alive.
    EXPECT_FALSE(http.Connected());
    EXPECT_EQ("", http.ConnectionKey);

    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", requests[0]);
    EXPECT_EQ("GET /two HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", requests[1]);
    EXPECT_EQ(1, server.Connections());
}

TEST(HttpStream, AnOverlongResponseHeadFailsTheGet)
{
    const std::pair<std::string, std::string> cases[] = {
        {"status line without end", std::string(70000, 's')},
        {"header line without end", "HTTP/1.0 200 OK\r\nX-Long: " + std::string(70000, 'h')},
        {"header line too long", "HTTP/1.0 200 OK\r\nX-Long: " + std::string(70000, 'h') + "\r\n\r\n"},
        {"too many header lines", "HTTP/1.0 200 OK\r\n" + ManyLines(300, 10) + "\r\n"},
        {"head too long in total", "HTTP/1.0 200 OK\r\n" + ManyLines(250, 1100) + "\r\n"},
    };
    for (const auto& [name, response] : cases) {
        SCOPED_TRACE(name);
        // The server keeps the connection open: only the limits can end the Get.
        HttpServer server({response}, false);
        TClientHttpStream http(32768);
        http.ReadTimeout = 30s;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(http.Get(server.Url(), false));
        EXPECT_LT(SecondsSince(start), 15.0);
        EXPECT_FALSE(http.Connected());
    }
}

TEST(HttpStream, AbortEndsAGetThatWaitsForTheHead)
{
    Listener silent;  // accepts no connection and answers nothing
    TClientHttpStream http(32768);
    http.ReadTimeout = 30s;
    std::thread aborter([&] {
        std::this_thread::sleep_for(300ms);
        http.Abort();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(http.Get("http://127.0.0.1:" + silent.PortText() + "/", false));
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_EQ(-1, http.StatusCode);
    aborter.join();
}

// An abort that comes before the Get has opened its connection is not lost
// when the connection opens: the Get fails at once, as does every later one.
TEST(HttpStream, AnAbortBeforeTheGetIsFinal)
{
    Listener silent;
    TClientHttpStream http(32768);
    http.ReadTimeout = 30s;
    http.Abort();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(http.Get("http://127.0.0.1:" + silent.PortText() + "/", false));
    EXPECT_FALSE(http.Get("http://127.0.0.1:" + silent.PortText() + "/", false));
    EXPECT_LT(SecondsSince(start), 3.0);
}

// Answers one request with a status line and then one header line every
// interval, never ending the head while the client stays, until period has
// passed; then it ends the head, so that a Get that nothing cut short succeeds.
class TrickleServer {
public:
    TrickleServer(std::chrono::milliseconds interval, std::chrono::milliseconds period)
        : interval_(interval), period_(period), thread_([this] { Run(); })
    {
    }
    ~TrickleServer() { Join(); }
    std::string Url() const { return "http://127.0.0.1:" + listener_.PortText() + "/"; }
    // True when count header lines went out within the time-out.
    bool WaitLinesSent(int count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return linesSent_ >= count; });
    }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // After Join: the client closed the connection before the head was complete.
    bool ClientClosedEarly() const { return closedEarly_; }

private:
    void Run()
    {
        Fd c = listener_.Accept(5000);
        if (!c.Valid() || loopback::RecvUntil(c.Get(), "\r\n\r\n").empty())
            return;
        loopback::SendAll(c.Get(), "HTTP/1.0 200 OK\r\n");
        const auto end = std::chrono::steady_clock::now() + period_;
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            // The wait for the client's end is the pause between lines.
            if (loopback::WaitForEnd(c.Get(), static_cast<int>(interval_.count())) ||
                !loopback::SendAll(c.Get(), "X-Trickle-" + std::to_string(i) + ": x\r\n")) {
                closedEarly_ = true;
                return;
            }
            std::lock_guard lock(mutex_);
            ++linesSent_;
            cond_.notify_all();
        }
        loopback::SendAll(c.Get(), "Content-Type: audio/mpeg\r\n\r\n");
        loopback::WaitForEnd(c.Get());
    }

    Listener listener_;
    const std::chrono::milliseconds interval_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable cond_;
    int linesSent_ = 0;
    std::atomic<bool> closedEarly_{false};
    std::thread thread_;
};

TEST(HttpStream, HeadTimeoutEndsAGetWhoseHeadTrickles)
{
    TrickleServer server(200ms, 10s);
    TClientHttpStream http(32768);
    http.ReadTimeout = 30s;
    http.HeadTimeout = 1s;
    EXPECT_FALSE(http.Get(server.Url(), false));
    EXPECT_FALSE(http.Connected());
    EXPECT_EQ("", http.ConnectionKey);
    server.Join();
    EXPECT_TRUE(server.ClientClosedEarly());
}

TEST(HttpStream, HeadTimeoutEndsAGetWhoseConnectDoesNotComplete)
{
    loopback::StalledListener stalled;
    TClientHttpStream http(32768);
    http.ConnectTimeout = 30s;
    http.HeadTimeout = 500ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(http.Get("http://127.0.0.1:" + stalled.listener.PortText() + "/", false));
    // Well short of the connect time-out: the head's deadline ended it.
    EXPECT_LT(SecondsSince(start), 15.0);
}

TEST(HttpStream, TheBodyIsReadWithoutTheHeadTimeout)
{
    Listener listener;
    std::thread server([&] {
        Fd c = listener.Accept();
        if (!c.Valid() || loopback::RecvUntil(c.Get(), "\r\n\r\n").empty())
            return;
        loopback::SendAll(c.Get(), "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n");
        // The body comes well after the head's time-out would have passed.
        if (!loopback::WaitForEnd(c.Get(), 1500))
            loopback::SendAll(c.Get(), "body");
        loopback::WaitForEnd(c.Get());
    });
    TClientHttpStream http(32768);
    http.ReadTimeout = 5s;
    http.HeadTimeout = 300ms;
    EXPECT_TRUE(http.Get("http://127.0.0.1:" + listener.PortText() + "/", false));
    char body[4];
    EXPECT_EQ(4, http.Read(body, 4));
    EXPECT_EQ("body", std::string(body, 4));
    http.Close();
    server.join();
}

TEST(HttpStream, AbortEndsAGetWhoseHeadTrickles)
{
    TrickleServer server(200ms, 10s);
    TClientHttpStream http(32768);
    http.ReadTimeout = 30s;
    http.HeadTimeout = 30s;  // longer than the trickle: only the abort can end the Get early
    std::thread aborter([&] {
        if (server.WaitLinesSent(2))
            http.Abort();
    });
    EXPECT_FALSE(http.Get(server.Url(), false));
    aborter.join();
    EXPECT_FALSE(http.Connected());
    server.Join();
    EXPECT_TRUE(server.ClientClosedEarly());
}

}  // namespace
