#pragma once

#include "service/net/SocketStreamObject.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string EncodeBase64(const std::string& data);

struct TUrlParts {
    std::string Host;
    std::string Port = "80";
    std::string User;
    std::string Password;
    std::string Path;
};

// Splits a URL into host, port (default "80"), user information and path
// (with its query). Only the authority and the path are used; the scheme
// is skipped.
TUrlParts SplitUrl(const std::string& url);

// The head of an HTTP response as it is received: a status line, then header
// lines up to an empty line. Built one line at a time by AddHttpHeadLine.
struct THttpResponseHead {
    // Longest status or header line, most header lines and longest whole
    // head that are accepted.
    static constexpr size_t MaxLineLength = 64 * 1024;
    static constexpr size_t MaxHeaderLines = 256;
    static constexpr size_t MaxLength = 256 * 1024;

    // Trimmed; empty until a status line was taken.
    std::string StatusLine;
    // -1 until a status line was taken; 0 when it carried no readable code.
    int32_t StatusCode = -1;
    // Header lines as received, without line end.
    std::vector<std::string> Headers;
    // The first readable Content-Length; 0 when none was.
    int64_t ContentLength = 0;
    // Bytes taken so far, each line with its CR LF.
    size_t Length = 0;
};

enum class THttpHeadStep {
    NeedMore,  // the head goes on
    Complete,  // the empty line that ends the head was taken
    Rejected,  // not a usable head: an empty status line, too many header
               // lines, or too long in all; take no further lines
};

// Takes the next line of a response head, without its CR LF: first the status
// line (code from the three characters after "HTTP/x.y "), then header lines.
// The caller keeps each line within MaxLineLength.
THttpHeadStep AddHttpHeadLine(THttpResponseHead& head, const std::string& line);

// The head at the start of bytes, split into lines as TClientSocketStream's
// ReadLine splits them for TClientHttpStream: at CR LF, a line longer than
// MaxLineLength rejecting the head. NeedMore when the bytes end within the
// head; on Complete, bodyStart is the offset of the first byte after it.
THttpHeadStep ParseHttpResponseHead(std::string_view bytes, THttpResponseHead& head, size_t& bodyStart);

// Value (everything after the first ":") of the first header line whose name
// matches without regard to case; empty when there is none.
std::string HttpHeaderValue(const std::vector<std::string>& headers, const std::string& name);

// An HTTP/1.0 GET over a client socket stream. After a successful Get the
// stream is positioned at the first byte of the body, and Read returns the
// body. Not seekable: Position is 0 and Size the content length (2147483647
// when the response gave none).
//
// One thread at a time; Abort may come from another thread.
class TClientHttpStream : public TClientSocketStream {
public:
    // Longest status or header line, most header lines and longest whole
    // response head that Get accepts.
    static constexpr size_t MaxHeadLineLength = THttpResponseHead::MaxLineLength;
    static constexpr size_t MaxHeaderLines = THttpResponseHead::MaxHeaderLines;
    static constexpr size_t MaxHeadLength = THttpResponseHead::MaxLength;

    explicit TClientHttpStream(uint16_t bufferSize);

    // Connects (or reuses a kept-alive connection to the same host and port),
    // sends the request and reads the response head. True when the head was
    // read completely; the owner then judges StatusCode. With HeadTimeout
    // set, a Get that has not read the whole head when that time is up
    // closes the connection and returns false.
    bool Get(const std::string& url, bool keepAlive);

    // Any thread. Unlike the socket's, this abort is final: it also ends a
    // Get that has not yet opened its connection, and every later Get fails.
    void Abort() override;

    // Value (everything after the first ":") of the first response header
    // whose name matches without regard to case; empty when there is none.
    std::string ResponseHeaderValue(const std::string& name) const;

    using TClientSocketStream::Seek;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    // Longest time that one Get may take in all, from its start to the end of
    // the response head, whatever the time-out of each single step; 0 = no
    // such limit. The body's reads have only their own time-out.
    std::chrono::milliseconds HeadTimeout{0};

    std::string Path;
    std::string UserName;
    std::string Password;
    std::string RequestLine;
    // Extra request header lines, sent unchanged; filled by the owner.
    std::vector<std::string> RequestHeaders;
    // Response header lines as received, without line end.
    std::vector<std::string> ResponseHeaders;
    std::string StatusLine;
    // -1 until a status line was read; 0 when it carried no readable code.
    int32_t StatusCode = -1;
    // 0 when not given or not readable.
    int64_t ContentLength = 0;
    // The body runs until the server closes the connection.
    bool ReadToClose = false;
    // "host:port" of the open connection; empty when none is open.
    std::string ConnectionKey;

private:
    bool GetHead(const std::string& url, bool keepAlive);
    bool ReadHead();
    bool ReadHeadLines(THttpResponseHead& head);
    void ResetResponse();

    std::atomic<bool> abortRequested_{false};  // Abort was called: final
};
