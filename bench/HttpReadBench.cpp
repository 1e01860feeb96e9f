// Reads a 100 MB HTTP body over loopback through TClientHttpStream.Read in
// 11024-byte reads, and the same body with a plain recv loop into the same
// buffer; prints MB/s for both and their ratio (stream / plain).
//
// Usage: bench_http_read [rounds]   (default 5; the median of the rounds is reported)

#include "service/net/HttpHelpers.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Decimal megabytes, so the MB/s figures divide by 1e6 throughout.
constexpr int64_t kBodySize = 100LL * 1000 * 1000;
// Both readers ask for this many bytes a call into the one shared buffer.
constexpr int32_t kReadSize = 11024;

// Serves every connection with a fixed head and kBodySize bytes, one at a time.
class BodyServer {
public:
    // Binds the loopback address with port 0, so the kernel picks a free port, which getsockname
    // then reports. Failure ends the process.
    BodyServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) {
            std::perror("bench server");
            std::exit(1);
        }
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts only after fd_ and port_ are set, since Run uses fd_.
        thread_ = std::thread([this] { Run(); });
    }
    // stop_ is set first, then shutdown makes a blocked accept4 fail so that Run returns; only
    // then is the thread joined and the socket closed.
    ~BodyServer()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    void Run()
    {
        // A 1 MiB pattern block, with each byte being i * 131 + 7 truncated to char; it is sent
        // over and over to make up the body.
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 + 7);
        // An HTTP/1.0 answer with Content-Length, after which the server closes the connection, so
        // both readers see end of stream after exactly kBodySize bytes.
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
                                 std::to_string(kBodySize) + "\r\n\r\n";
        while (!stop_) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            // Read the request head, then answer.
            std::string request;
            char buf[1024];
            // Collects bytes until the blank line that ends the request head. On end of stream or
            // error it stops and answers anyway.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
            // Sends the body in pieces of at most 1 MiB, stopping at the first send that returns 0
            // or less. A partial send counts only the bytes it reports.
            for (int64_t left = kBodySize; ok && left > 0;) {
                const size_t chunk = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
                const ssize_t n = send(c, block.data(), chunk, MSG_NOSIGNAL);
                ok = n > 0;
                left -= n;
            }
            close(c);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using Clock = std::chrono::steady_clock;

// MB/s of the body read through TClientHttpStream.Read.
double ReadThroughStream(uint16_t port, std::vector<char>& buffer)
{
    TClientHttpStream http(32768);
    http.ReadTimeout = std::chrono::seconds(10);
    if (!http.Get("http://127.0.0.1:" + std::to_string(port) + "/bench.mp3", false) || http.StatusCode != 200) {
        std::fprintf(stderr, "Get failed\n");
        std::exit(1);
    }
    // The clock starts after Get has returned, so connecting and reading the head are outside the
    // timed part.
    const auto start = Clock::now();
    int64_t total = 0;
    for (;;) {
        // Reads until Read returns 0 or a negative value. The total is then checked against the
        // full body.
        const int32_t n = http.Read(buffer.data(), kReadSize);
        if (n <= 0)
            break;
        total += n;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A short body ends the process, so a rate is only ever reported for the whole body.
    if (total != kBodySize) {
        std::fprintf(stderr, "stream read %lld bytes\n", static_cast<long long>(total));
        std::exit(1);
    }
    return static_cast<double>(total) / 1e6 / seconds;
}

// MB/s of the same body read with recv straight into the buffer.
double ReadWithRecv(uint16_t port, std::vector<char>& buffer)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    // The same request path as the stream's Get, in minimal HTTP/1.0 form.
    const std::string request = "GET /bench.mp3 HTTP/1.0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The head, byte by byte so that no body byte is taken before the clock starts.
    std::string head;
    char c;
    // One byte per recv, so the head ends exactly at its blank line and every body byte is counted
    // after the clock starts.
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
        head += c;
    const auto start = Clock::now();
    int64_t total = 0;
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), kReadSize, 0);
        if (n <= 0)
            break;
        total += n;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    if (total != kBodySize) {
        std::fprintf(stderr, "recv read %lld bytes\n", static_cast<long long>(total));
        std::exit(1);
    }
    return static_cast<double>(total) / 1e6 / seconds;
}

// Takes a copy and sorts it. With an even count it picks the upper of the two middle values; for
// example, 4 values give index 2.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    // At least one round, so both vectors passed to Median are never empty.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    BodyServer server;
    std::vector<char> buffer(kReadSize);
    std::vector<double> stream, plain;
    // Each round makes one fresh connection per method. The server handles connections one at a
    // time, so the two reads never overlap.
    for (int i = 0; i < rounds; ++i) {
        stream.push_back(ReadThroughStream(server.Port(), buffer));
        plain.push_back(ReadWithRecv(server.Port(), buffer));
        std::printf("round %d: TClientHttpStream.Read %.0f MB/s, recv loop %.0f MB/s\n", i + 1, stream.back(),
                    plain.back());
    }
    const double s = Median(stream);
    const double p = Median(plain);
    std::printf("100 MB body in %d-byte reads, median of %d rounds:\n", kReadSize, rounds);
    std::printf("  TClientHttpStream.Read: %.0f MB/s\n", s);
    std::printf("  plain recv loop:        %.0f MB/s\n", p);
    std::printf("  ratio (stream / recv):  %.2f (goal: at least 0.90)\n", s / p);
    return 0;
}
