#pragma once

#include "platform/core/Exception.hpp"
#include "platform/core/FileDescriptor.hpp"
#include "platform/core/Stream.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>

// Socket layer start-up and clean-up failures. BSD sockets need no start-up,
// so nothing in this unit raises it on Linux; the class stays for callers
// that catch it by name.
class ESocketError : public Exception {
public:
    using Exception::Exception;
};

// A TCP client connection as a byte stream. Every blocking step (connect,
// wait for data, wait for room to send) waits in poll() and gives up after its
// time-out; Abort() from another thread ends a wait at once.
//
// One thread uses a stream at a time; Abort() and the atomic state queries
// (Connected, Aborted, ConnectionLost) may be used from any thread.
// Network failures never raise: Open returns false, Read and Write return
// short counts.
class TTcpSocketStream : public TStream {
public:
    TTcpSocketStream();
    ~TTcpSocketStream() override;

    // Replace the host or the port text; the next Open resolves again.
    void SetHost(const std::string& host);
    void SetPort(const std::string& port);
    const std::string& GetHost() const { return host_; }
    const std::string& GetPort() const { return port_; }

    // false closes; true opens when not yet connected.
    virtual void SetConnected(bool value);
    bool Connected() const { return connected_.load(); }

    // Resolves (when needed) and connects; only when no socket is open.
    // Returns Connected().
    bool Open();
    // Shuts the socket down and closes it; also sets Aborted.
    void Close();
    // Any thread: every wait in progress returns at once and every operation
    // returns at once until the next Open (or ResetAbort). The socket stays open.
    void Abort() override;
    // Clears the abort flag without touching the socket, so that the owner can
    // still write a last message on a connection whose waits were cut short.
    void ResetAbort();
    bool Aborted() const { return aborted_.load(); }

    // True once the peer ended the stream (a receive of 0 bytes) or a receive
    // or send failed, since the last Open. The stream itself stays connected
    // on end of stream; the owner decides whether to close it.
    bool ConnectionLost() const { return lost_.load(); }

    // With ReadFully set a read keeps receiving until count bytes arrived;
    // otherwise it returns after the first successful receive.
    void SetReadFully(bool value) { readFully_ = value; }
    bool GetReadFully() const { return readFully_; }

    using TStream::Seek;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    // Not seekable: always 0.
    int32_t Seek(int32_t offset, uint16_t origin) override;

    int Socket() const { return socket_.Get(); }
    bool Resolved() const { return resolved_; }
    const sockaddr_in& Address() const { return address_; }
    uint16_t Protocol() const { return protocol_; }

    // Longest single wait of each kind. A read or write time-out of 0 or less
    // looks once and does not wait; a connect time-out of 0 or less gives up
    // unless the connection is made at once.
    std::chrono::milliseconds WriteTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds ReadTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
    // On a socket error during Read or Write the stream closes itself.
    bool AutoClose = true;

protected:
    using TClock = std::chrono::steady_clock;

    // Called by Open and Close: bytes buffered by a derived class belong to
    // the connection that ends there.
    virtual void DiscardReceived() {}

    // The owner's thread: until ClearWaitDeadline, no wait (connect, read,
    // write) lasts past deadline, whatever its own time-out; once it has
    // passed, a wait gives up without looking.
    void SetWaitDeadline(TClock::time_point deadline) { waitDeadline_ = deadline; }
    void ClearWaitDeadline() { waitDeadline_ = TClock::time_point::max(); }
    bool WaitDeadlinePassed() const { return TClock::now() >= waitDeadline_; }

private:
    enum class TWait { Ready, NotReady, Error };
    bool Resolve();
    bool ConnectSocket();
    void CloseSocket();
    TWait WaitFor(short events, std::chrono::milliseconds timeout);
    // Now + timeout (0 when negative), but never later than the wait deadline.
    TClock::time_point WaitEnd(std::chrono::milliseconds timeout) const;

    TFileDescriptor socket_;
    TFileDescriptor wakeFd_;  // eventfd written by Abort
    std::atomic<bool> connected_{false};
    std::atomic<bool> aborted_{false};
    std::atomic<bool> lost_{false};
    std::string host_ = "127.0.0.1";
    std::string port_ = "1023";
    sockaddr_in address_{};
    uint16_t protocol_ = 0;
    bool resolved_ = false;
    bool readFully_ = false;
    TClock::time_point waitDeadline_ = TClock::time_point::max();
};

// A socket stream with a receive buffer: exact-count reads, line reads and
// copying into another stream.
class TClientSocketStream : public TTcpSocketStream {
public:
    explicit TClientSocketStream(uint16_t recvBufferSize);

    // Discards buffered bytes, then opens or closes.
    void SetConnected(bool value) override;

    // Delivers exactly count bytes unless the connection ends, is closed or
    // aborted, or a wait times out first; returns the bytes delivered.
    int32_t Read(void* buffer, int32_t count) override;
    // Writes until all bytes are taken or one write takes nothing.
    int32_t Write(const void* buffer, int32_t count) override;

    // True when connected, not aborted and every byte of text was written.
    bool WriteString(const std::string& text);
    // WriteString of text + suffix.
    bool WriteText(const std::string& text, const std::string& suffix = {});

    // Reads up to the delimiter; line gets the bytes before it and the bytes
    // after it stay buffered for the next read. Returns false, with the bytes
    // read so far in line, when the connection ends or a wait times out, or
    // when no delimiter has come within maxLength bytes (0 = no limit).
    bool ReadLine(std::string& line, const std::string& delimiter, size_t maxLength = 0);

    // Copies count bytes into dest (count 0: until the connection ends).
    // True when exactly count bytes were copied; always true for count 0;
    // false for a negative count.
    bool CopyTo(TStream& dest, int64_t count);

    uint16_t RecvBufferSize() const { return recvBufferSize_; }
    int32_t RecvCount() const { return recvCount_; }
    // The receive buffer's size and the bytes in it.
    bool GetBufferFigures(uint32_t& size, uint32_t& fill) const override;

protected:
    void DiscardReceived() override
    {
        recvStart_ = 0;
        recvCount_ = 0;
    }
    // One socket read into the empty receive buffer; returns its result.
    int32_t Refill();

    // Buffered bytes: recvCount_ bytes from recvStart_ on.
    std::unique_ptr<uint8_t[]> recvBuffer_;
    int32_t recvStart_ = 0;
    // Atomic only so that GetBufferFigures may read it from another thread.
    std::atomic<int32_t> recvCount_{0};
    const uint16_t recvBufferSize_;
};
