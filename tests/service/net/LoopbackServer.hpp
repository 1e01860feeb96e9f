#pragma once

// Small blocking helpers for servers written inside the tests: a listener on
// 127.0.0.1 and reads and writes on accepted sockets with time-outs.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace loopback {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Listens on 127.0.0.1; port 0 takes an ephemeral port.
class Listener {
public:
    explicit Listener(uint16_t port = 0, int backlog = 16)
    {
        fd_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_.Get(), backlog) != 0) {
            fd_.Reset();
            return;
        }
        socklen_t len = sizeof a;
        getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    bool Valid() const { return fd_.Valid(); }
    uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // An accepted connection, or an invalid Fd after the time-out.
    Fd Accept(int timeoutMs = 5000)
    {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return Fd();
        return Fd(accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    void Close() { fd_.Reset(); }

private:
    Fd fd_;
    uint16_t port_ = 0;
};

// A listener whose accept queue is full: it drops further connection
// requests, so that a connect to it stays pending.
struct StalledListener {
    StalledListener() : listener(0, 0)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(listener.Port());
        for (auto& f : fillers) {
            f = Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            connect(f.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // Lets the fillers' handshakes settle into the queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Listener listener;
    Fd fillers[3];
};

// A port on which nothing listens (taken from the ephemeral range and released).
inline uint16_t UnusedPort()
{
    Listener l;
    return l.Port();
}

inline bool SendAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool SendAll(int fd, const std::string& s)
{
    return SendAll(fd, s.data(), s.size());
}

// Up to size bytes; fewer when the peer ends the stream or timeoutMs passes
// without data.
inline std::string RecvUpTo(int fd, size_t size, int timeoutMs = 5000)
{
    std::string out;
    char buf[65536];
    while (out.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            break;
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Everything up to and including the delimiter (or what came before the time-out).
inline std::string RecvUntil(int fd, const std::string& delimiter, int timeoutMs = 5000)
{
    std::string out;
    while (out.find(delimiter) == std::string::npos) {
        const std::string c = RecvUpTo(fd, 1, timeoutMs);
        if (c.empty())
            break;
        out += c;
    }
    return out;
}

// True when the peer ended the stream within the time-out (data before the
// end is read and dropped).
inline bool WaitForEnd(int fd, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
}

// Closes with a reset instead of an orderly end.
inline void ResetConnection(Fd& fd)
{
    linger l{1, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.Reset();
}

// Seconds since start, for bounds on how long a call took.
inline double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace loopback
