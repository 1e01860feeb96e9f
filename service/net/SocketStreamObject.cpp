/*
 * Provides an IPv4 TCP client stream whose connect, reads and writes wait through poll(). Each
 * wait is limited by its own time-out and by an optional deadline shared by all waits. An eventfd
 * sits beside the socket in every poll, so Abort from another thread wakes a wait at once. Open
 * resolves the host and port only when they changed, clears any earlier abort, and connects
 * without blocking. TClientSocketStream puts a receive buffer on top, which Read, ReadLine and
 * CopyTo serve before asking the socket for more. Bytes left in that buffer after a line are kept
 * for the next read.
 */
#include "service/net/SocketStreamObject.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Decimal port text to a port number; 0 when the text is not a decimal
// number in 1..65535.
uint16_t ParsePortNumber(const std::string& text, bool& isNumber)
{
    // Digits only; the length check comes first, so stoul never sees more than five digits.
    // "65536" is a number but gives 0, which Resolve then rejects.
    isNumber = !text.empty() && std::all_of(text.begin(), text.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
    if (!isNumber || text.size() > 5)
        return 0;
    const unsigned long value = std::stoul(text);
    return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// Port of a TCP service from the service database, in network order; 0 when unknown.
uint16_t LookUpServicePort(const std::string& name)
{
    servent entry{};
    servent* result = nullptr;
    char buffer[1024];
    if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &result) != 0 || !result)
        return 0;
    // s_port is already in network order, so it is stored without htons.
    return static_cast<uint16_t>(result->s_port);
}

uint16_t LookUpTcpProtocol()
{
    protoent entry{};
    protoent* result = nullptr;
    char buffer[1024];
    if (getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &result) == 0 && result)
        return static_cast<uint16_t>(result->p_proto);
    // Falls back to the standard TCP protocol number when the database has no entry.
    return IPPROTO_TCP;
}

// The poll() time-out that waits until end, in slices of at most a second so
// that the flags are looked at again now and then; -1 once end has passed.
int PollMilliseconds(std::chrono::steady_clock::time_point end)
{
    const auto now = std::chrono::steady_clock::now();
    if (now >= end)
        return -1;
    // Rounds up, so 300.2 ms left waits 301 rather than 300; more than a second left waits 1000.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000));
}

void DrainEventFd(int fd)
{
    uint64_t value;
    // The descriptor is non-blocking, so the loop ends once the counter has been read back to
    // zero.
    while (read(fd, &value, sizeof value) > 0) {
    }
}

bool SetNonBlocking(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

}  // namespace

// The wake descriptor is non-blocking so that draining it never blocks.
TTcpSocketStream::TTcpSocketStream() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (!wakeFd_)
        throw ESocketError(Format("Cannot create the socket wake-up descriptor: %s", std::strerror(errno)));
}

TTcpSocketStream::~TTcpSocketStream()
{
    // Marked disconnected before the socket goes.
    connected_ = false;
    CloseSocket();
}

void TTcpSocketStream::SetHost(const std::string& host)
{
    host_ = host;
    // Clearing resolved_ makes the next Open resolve again.
    resolved_ = false;
}

void TTcpSocketStream::SetPort(const std::string& port)
{
    port_ = port;
    resolved_ = false;
}

void TTcpSocketStream::SetConnected(bool value)
{
    if (!value)
        Close();
    else if (!connected_)
        Open();
}

bool TTcpSocketStream::Open()
{
    // An existing socket is reused: no reconnect, just its current state.
    if (socket_)
        return connected_;
    // Opening clears an earlier abort and any wake-ups left from it, so an abort requested before
    // this point no longer holds.
    aborted_ = false;
    DrainEventFd(wakeFd_.Get());
    connected_ = false;
    lost_ = false;
    // Bytes left from an earlier connection must not be read as part of the new one.
    DiscardReceived();
    if (!resolved_ && !Resolve()) {
        resolved_ = false;
        return false;
    }
    resolved_ = true;
    if (ConnectSocket())
        connected_ = true;
    return connected_;
}

void TTcpSocketStream::Close()
{
    connected_ = false;
    // Marked aborted, so reads and writes on a closed stream return 0 until the next Open.
    aborted_ = true;
    CloseSocket();
    DiscardReceived();
}

void TTcpSocketStream::Abort()
{
    aborted_ = true;
    const uint64_t one = 1;
    // Writing to the eventfd wakes a poll in another thread; only the flag matters, so the write's
    // result is ignored.
    [[maybe_unused]] const ssize_t n = write(wakeFd_.Get(), &one, sizeof one);
}

void TTcpSocketStream::ResetAbort()
{
    aborted_ = false;
    DrainEventFd(wakeFd_.Get());
}

void TTcpSocketStream::CloseSocket()
{
    if (!socket_)
        return;
    // Shut down before the descriptor is released, so the peer sees the end of the connection.
    shutdown(socket_.Get(), SHUT_RDWR);
    socket_.Reset();
}

bool TTcpSocketStream::Resolve()
{
    address_ = sockaddr_in{};
    if (host_.empty() || port_.empty())
        return false;
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = INADDR_NONE;

    bool isNumber = false;
    const uint16_t number = ParsePortNumber(port_, isNumber);
    // A decimal port is converted to network order, and a name such as "http" is looked up. Either
    // way, 0 means failure.
    address_.sin_port = isNumber ? htons(number) : LookUpServicePort(port_);
    if (address_.sin_port == 0)
        return false;

    in_addr dotted{};
    // A dotted address is used as it stands; anything else goes through getaddrinfo, restricted to
    // IPv4, and its first result is taken.
    if (inet_aton(host_.c_str(), &dotted) != 0) {
        address_.sin_addr = dotted;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host_.c_str(), nullptr, &hints, &list) != 0 || !list)
            return false;
        address_.sin_addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
        freeaddrinfo(list);
    }
    protocol_ = LookUpTcpProtocol();
    return true;
}

TTcpSocketStream::TClock::time_point TTcpSocketStream::WaitEnd(std::chrono::milliseconds timeout) const
{
    const auto now = TClock::now();
    // A deadline already passed is returned as is, so callers see that at once.
    if (waitDeadline_ <= now)
        return waitDeadline_;
    if (timeout.count() <= 0)
        return now;
    // The nearer of the two ends is used: with the deadline 3 s away, a 5 s time-out ends at the
    // deadline and a 1 s time-out ends 1 s from now.
    return timeout < waitDeadline_ - now ? now + timeout : waitDeadline_;
}

bool TTcpSocketStream::ConnectSocket()
{
    CloseSocket();
    socket_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol_));
    if (!socket_)
        return false;
    bool ok = false;
    // The connect is non-blocking so that it can time out and be aborted.
    if (SetNonBlocking(socket_.Get(), true)) {
        const int r = connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        if (r == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            const auto end = WaitEnd(ConnectTimeout);
            // Loops until connected, aborted, failed or out of time; a failure leaves the socket
            // closed below.
            while (!ok && !aborted_) {
                const int wait = PollMilliseconds(end);
                if (wait < 0)
                    break;
                pollfd fds[2] = {{socket_.Get(), POLLOUT, 0}, {wakeFd_.Get(), POLLIN, 0}};
                const int n = poll(fds, 2, wait);
                if (n < 0 && errno != EINTR)
                    break;
                if (n <= 0)
                    continue;
                if (fds[0].revents != 0) {
                    // Writable also means "connect finished"; a refused or
                    // unreachable peer shows up only in SO_ERROR.
                    int error = 0;
                    socklen_t len = sizeof error;
                    if (getsockopt(socket_.Get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
                        break;
                    ok = true;
                }
                // A wake-up without an abort is left over from an abort already reset, so it is
                // drained to stop it from waking the next poll.
                if (fds[1].revents != 0 && !aborted_)
                    DrainEventFd(wakeFd_.Get());
            }
        }
        // The socket goes back to blocking after a successful connect; Read and Write still pass
        // MSG_DONTWAIT.
        if (ok)
            ok = SetNonBlocking(socket_.Get(), false);
    }
    if (!ok)
        CloseSocket();
    return ok;
}

TTcpSocketStream::TWait TTcpSocketStream::WaitFor(short events, std::chrono::milliseconds timeout)
{
    if (!socket_ || aborted_)
        return TWait::Error;
    // A passed deadline counts as not ready, not as an error, so the caller does not close the
    // connection for it.
    if (WaitDeadlinePassed())
        return TWait::NotReady;
    const auto end = WaitEnd(timeout);
    // The first look happens even when the time-out is 0.
    for (bool first = true;; first = false) {
        if (aborted_ || !socket_)
            return TWait::NotReady;
        int wait = PollMilliseconds(end);
        if (wait < 0) {
            if (!first)
                return TWait::NotReady;
            wait = 0;
        }
        pollfd fds[2] = {{socket_.Get(), events, 0}, {wakeFd_.Get(), POLLIN, 0}};
        const int n = poll(fds, 2, wait);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return TWait::Error;
        }
        if (fds[0].revents & POLLNVAL)
            return TWait::Error;
        // Readable, writable, hang-up or error: the next receive or send
        // reports which.
        if (fds[0].revents != 0)
            return TWait::Ready;
        if (fds[1].revents != 0 && !aborted_)
            DrainEventFd(wakeFd_.Get());  // left over from an abort already reset
    }
}

int32_t TTcpSocketStream::Read(void* buffer, int32_t count)
{
    if (!socket_ || aborted_) {
        if (socket_ && AutoClose)
            Close();
        return 0;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    bool error = false;
    while (!error && total < count && !aborted_) {
        // Take what is there; wait only when nothing is.
        const ssize_t n = recv(socket_.Get(), p + total, static_cast<size_t>(count - total), MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int32_t>(n);
            // Unless readFully_ is set, the first bytes received are returned at once.
            if (!readFully_)
                break;
            continue;
        }
        if (n == 0) {
            lost_ = true;  // end of stream; the stream stays open
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            lost_ = true;
            error = true;
            break;
        }
        const TWait wait = WaitFor(POLLIN, ReadTimeout);
        if (wait == TWait::Error)
            error = true;
        // A time-out returns the bytes gathered so far, possibly none.
        if (wait != TWait::Ready)
            break;
    }
    if (error && socket_ && AutoClose)
        Close();
    return total;
}

int32_t TTcpSocketStream::Write(const void* buffer, int32_t count)
{
    if (!socket_ || aborted_ || count < 1)
        return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    int32_t total = 0;
    bool error = false;
    while (total < count) {
        // Waits until the socket is writable before every send, so a slow peer cannot hold the
        // loop past the time-out.
        const TWait wait = WaitFor(POLLOUT, WriteTimeout);
        if (wait == TWait::Error)
            error = true;
        if (wait != TWait::Ready || aborted_)
            break;
        // Never blocks: a peer that takes only part of the bytes lets the
        // loop wait again, within the time-out.
        const ssize_t n = send(socket_.Get(), p + total, static_cast<size_t>(count - total),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int32_t>(n);
            continue;
        }
        // Short-of-buffer and interrupted sends are retried after the next wait.
        if (n == 0 || errno == ENOBUFS || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            continue;
        lost_ = true;
        error = true;
        // After a hard error the count is reported as 0, even though part of the data may already
        // have gone.
        total = 0;
        break;
    }
    if (error && socket_ && AutoClose)
        Close();
    return total;
}

int32_t TTcpSocketStream::Seek(int32_t, uint16_t)
{
    return 0;
}

TClientSocketStream::TClientSocketStream(uint16_t recvBufferSize)
    : recvBuffer_(new uint8_t[size_t{recvBufferSize} + 16]), recvBufferSize_(recvBufferSize)
{
}

void TClientSocketStream::SetConnected(bool value)
{
    // Buffered bytes from the old connection are dropped before the state changes.
    DiscardReceived();
    TTcpSocketStream::SetConnected(value);
}

int32_t TClientSocketStream::Refill()
{
    const int32_t n = TTcpSocketStream::Read(recvBuffer_.get(), recvBufferSize_);
    recvStart_ = 0;
    // The buffer is refilled from its start. A result of 0 leaves the buffer empty and ends
    // callers' loops.
    recvCount_ = std::max(n, 0);
    return n;
}

int32_t TClientSocketStream::Read(void* buffer, int32_t count)
{
    auto* p = static_cast<uint8_t*>(buffer);
    int32_t delivered = 0;
    // Starts at 1 so the loop runs at least once; it stops after a refill that brings nothing.
    int32_t lastRefill = 1;
    while (lastRefill > 0 && Connected() && delivered < count) {
        if (recvCount_ == 0)
            lastRefill = Refill();
        if (recvCount_ > 0) {
            const int32_t take = std::min(recvCount_.load(), count - delivered);
            std::memcpy(p + delivered, recvBuffer_.get() + recvStart_, static_cast<size_t>(take));
            recvStart_ += take;
            recvCount_ -= take;
            delivered += take;
        }
    }
    return delivered;
}

int32_t TClientSocketStream::Write(const void* buffer, int32_t count)
{
    const auto* p = static_cast<const uint8_t*>(buffer);
    int32_t total = 0;
    while (Connected() && !Aborted() && total < count) {
        // Each base write may send only part of the data, so the loop carries on from where it
        // stopped.
        const int32_t n = TTcpSocketStream::Write(p + total, count - total);
        if (n < 1)
            break;
        total += n;
    }
    return total;
}

bool TClientSocketStream::WriteString(const std::string& text)
{
    if (!Connected() || Aborted())
        return false;
    // An empty string counts as written without touching the socket.
    if (text.empty())
        return true;
    const auto size = static_cast<int32_t>(text.size());
    return Write(text.data(), size) == size;
}

bool TClientSocketStream::WriteText(const std::string& text, const std::string& suffix)
{
    // Text and suffix are joined so that a line goes out in a single write.
    return WriteString(suffix.empty() ? text : text + suffix);
}

bool TClientSocketStream::ReadLine(std::string& line, const std::string& delimiter, size_t maxLength)
{
    line.clear();
    size_t searchFrom = 0;
    while (Connected()) {
        if (recvCount_ == 0 && Refill() <= 0)
            return false;
        line.append(reinterpret_cast<const char*>(recvBuffer_.get() + recvStart_), static_cast<size_t>(recvCount_));
        const size_t pos = line.find(delimiter, searchFrom);
        if (pos == std::string::npos) {
            recvCount_ = 0;
            // A delimiter split over two receives starts in the tail kept here.
            searchFrom = line.size() >= delimiter.size() ? line.size() - delimiter.size() + 1 : 0;
            if (maxLength > 0 && line.size() >= maxLength + delimiter.size())
                return false;
            continue;
        }
        const size_t rest = line.size() - pos - delimiter.size();
        // The bytes after the delimiter go back to the buffer's start. They always come from the
        // last chunk received, so they fit the buffer.
        std::memcpy(recvBuffer_.get(), line.data() + pos + delimiter.size(), rest);
        recvStart_ = 0;
        recvCount_ = static_cast<int32_t>(rest);
        line.resize(pos);
        // A delimiter found only past the limit still consumes the line but reports failure.
        return maxLength == 0 || pos <= maxLength;
    }
    return false;
}

bool TClientSocketStream::CopyTo(TStream& dest, int64_t count)
{
    if (count < 0)
        return false;
    // With nothing to read, only a request for 0 bytes succeeds.
    if (!Connected() || Aborted())
        return count == 0;
    std::unique_ptr<uint8_t[]> block(new uint8_t[recvBufferSize_]);
    int64_t copied = 0;
    while (count == 0 || copied < count) {
        if (!Connected() || Aborted())
            break;
        // Count 0 means copying until the stream ends, a whole buffer at a time; otherwise never
        // more than what is still owed.
        const auto chunk = static_cast<int32_t>(count == 0 ? recvBufferSize_
                                                           : std::min<int64_t>(count - copied, recvBufferSize_));
        const int32_t n = Read(block.get(), chunk);
        if (n <= 0)
            break;
        if (dest.Write(block.get(), n) != n)
            break;
        copied += n;
    }
    // Count 0 always reports success, however much was copied.
    return count == 0 || copied == count;
}

bool TClientSocketStream::GetBufferFigures(uint32_t& size, uint32_t& fill) const
{
    size = recvBufferSize_;
    // Fill is the number of received bytes not yet handed out.
    fill = static_cast<uint32_t>(std::max(recvCount_.load(), 0));
    return true;
}
