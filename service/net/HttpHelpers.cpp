/*
 * Builds and reads HTTP/1.0 exchanges over the buffered client socket: Base64 for basic
 * credentials, a URL splitter, and a response-head parser fed one line at a time.
 * ParseHttpResponseHead runs that parser over bytes already in hand, while TClientHttpStream feeds
 * it lines read from the socket. A Get splits the URL, reconnects only when host, port or liveness
 * require it, and writes the request line, credentials, extra headers and an empty line. It then
 * reads the head into the stream's public response fields and decides from them whether to close
 * the connection. Abort sets a flag that every later Get checks, alongside the socket's own abort.
 */
#include "service/net/HttpHelpers.hpp"

#include <algorithm>
#include <cctype>
#include <climits>

namespace {

std::string Trim(const std::string& s)
{
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && static_cast<unsigned char>(s[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(s[end - 1]) <= ' ')
        --end;
    return s.substr(begin, end - begin);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && Lower(a) == Lower(b);
}

bool AllDigits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The three characters after "HTTP/x.y " as a number; 0 when they are not one.
int32_t ParseStatusCode(const std::string& trimmedLine)
{
    // Needs at least "HTTP/x.y " plus one character. "HTTP/1.1 200 OK" yields the digits "200" at
    // offset 9.
    if (trimmedLine.size() < 10)
        return 0;
    const std::string digits = trimmedLine.substr(9, 3);
    return AllDigits(digits) ? std::stoi(digits) : 0;
}

// A decimal length with blanks around it; 0 for anything else.
int64_t ParseContentLength(const std::string& text)
{
    const std::string digits = Trim(text);
    // Allowing at most 18 digits keeps the value below the int64 maximum, so stoll cannot
    // overflow; longer numbers read as 0.
    if (!AllDigits(digits) || digits.size() > 18)
        return 0;
    return std::stoll(digits);
}

}  // namespace

std::string EncodeBase64(const std::string& data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four output characters per started group of three bytes: five bytes reserve 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Packs three bytes into 24 bits and emits four six-bit indexes, most significant first; "Man"
    // becomes "TWFu".
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = (uint32_t{static_cast<uint8_t>(data[i])} << 16) |
                           (uint32_t{static_cast<uint8_t>(data[i + 1])} << 8) | static_cast<uint8_t>(data[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    // One or two leftover bytes are zero-padded into the group: "Ma" gives "TWE=" and "M" gives
    // "TQ==".
    if (rest > 0) {
        uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16;
        if (rest == 2)
            v |= uint32_t{static_cast<uint8_t>(data[i + 1])} << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TUrlParts SplitUrl(const std::string& url)
{
    TUrlParts parts;
    if (url.empty())
        return parts;

    std::string rest;
    // The branches are tried in order, so any "://" or "//" in the string wins before the
    // leading-slash and scheme checks.
    if (const size_t p = url.find("://"); p != std::string::npos) {
        rest = url.substr(p + 3);
    } else if (const size_t q = url.find("//"); q != std::string::npos) {
        rest = url.substr(q + 2);
    } else if (url[0] == '/' && url.size() > 1) {
        parts.Path = url;
        return parts;
    } else if (Lower(url.substr(0, 5)) == "http:") {
        if (url.size() > 6 && url[6] != '/') {
            parts.Path = url.substr(5);
            return parts;
        }
        rest = url.size() > 6 ? url.substr(6) : std::string();
    } else if (Lower(url.substr(0, 7)) == "mailto:") {
        // Everything after the first colon is read as the authority, so "mailto:u@h" gives user
        // "u" and host "h".
        rest = url.substr(url.find(':') + 1);
    } else {
        rest = url;
    }

    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos)
        parts.Path = rest.substr(slash);

    // The last colon and the last "@" decide the split. A colon before the "@", as in "u:p@h",
    // belongs to the user part and the port stays "80".
    const size_t colon = authority.rfind(':');
    const size_t at = authority.rfind('@');
    if (colon == std::string::npos && at == std::string::npos) {
        parts.Host = authority;
        return parts;
    }
    if (colon == std::string::npos || (at != std::string::npos && colon < at)) {
        parts.Host = authority.substr(at + 1);
    } else {
        // A colon after the "@", or with no "@", gives the port: "u:p@h:81" yields host "h", port
        // "81", user "u" and password "p".
        parts.Port = authority.substr(colon + 1);
        const size_t hostBegin = at == std::string::npos ? 0 : at + 1;
        parts.Host = authority.substr(hostBegin, colon - hostBegin);
        if (at == std::string::npos)
            return parts;
    }
    const std::string userInfo = authority.substr(0, at);
    if (const size_t c = userInfo.find(':'); c != std::string::npos) {
        parts.User = userInfo.substr(0, c);
        parts.Password = userInfo.substr(c + 1);
    } else {
        parts.User = userInfo;
    }
    return parts;
}

THttpHeadStep AddHttpHeadLine(THttpResponseHead& head, const std::string& line)
{
    // Counts every line with its CR LF before anything else, including the status line and the
    // final empty line.
    head.Length += line.size() + 2;
    // A negative code marks that no status line has been taken yet, so this line is it.
    if (head.StatusCode < 0) {
        std::string status = Trim(line);
        if (status.empty())
            return THttpHeadStep::Rejected;
        head.StatusCode = ParseStatusCode(status);
        head.StatusLine = std::move(status);
        return THttpHeadStep::NeedMore;
    }
    // Checked before the empty line is recognised, so even the terminating empty line can push a
    // head over the limit.
    if (head.Length > THttpResponseHead::MaxLength)
        return THttpHeadStep::Rejected;
    if (line.empty())
        return THttpHeadStep::Complete;
    if (head.Headers.size() >= THttpResponseHead::MaxHeaderLines)
        return THttpHeadStep::Rejected;
    head.Headers.push_back(line);
    // Only a still-zero length is replaced, so the first readable Content-Length wins. A
    // "Content-Length: 0" or an unreadable value leaves room for a later one.
    if (head.ContentLength == 0 && Lower(line.substr(0, 15)) == "content-length:")
        head.ContentLength = ParseContentLength(line.substr(15));
    return THttpHeadStep::NeedMore;
}

THttpHeadStep ParseHttpResponseHead(std::string_view bytes, THttpResponseHead& head, size_t& bodyStart)
{
    static constexpr std::string_view delimiter = "\r\n";
    size_t start = 0;
    for (;;) {
        const size_t end = bytes.find(delimiter, start);
        if (end == std::string_view::npos) {
            // ReadLine gives up once a line can no longer end within the limit.
            return bytes.size() - start >= THttpResponseHead::MaxLineLength + delimiter.size()
                       ? THttpHeadStep::Rejected
                       : THttpHeadStep::NeedMore;
        }
        // Mirrors ReadLine's final check, which accepts a line of exactly MaxLineLength.
        if (end - start > THttpResponseHead::MaxLineLength)
            return THttpHeadStep::Rejected;
        const THttpHeadStep step = AddHttpHeadLine(head, std::string(bytes.substr(start, end - start)));
        start = end + delimiter.size();
        if (step == THttpHeadStep::Complete)
            bodyStart = start;
        if (step != THttpHeadStep::NeedMore)
            return step;
    }
}

std::string HttpHeaderValue(const std::vector<std::string>& headers, const std::string& name)
{
    for (const std::string& line : headers) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && SameText(line.substr(0, colon), name))
            return line.substr(colon + 1);
    }
    return {};
}

TClientHttpStream::TClientHttpStream(uint16_t bufferSize) : TClientSocketStream(bufferSize) {}

void TClientHttpStream::ResetResponse()
{
    ResponseHeaders.clear();
    ContentLength = 0;
    StatusLine.clear();
    StatusCode = -1;
}

std::string TClientHttpStream::ResponseHeaderValue(const std::string& name) const
{
    return HttpHeaderValue(ResponseHeaders, name);
}

void TClientHttpStream::Abort()
{
    // Set before the socket abort, so a GetHead that has not yet opened its connection sees the
    // flag.
    abortRequested_ = true;
    TClientSocketStream::Abort();
}

bool TClientHttpStream::Get(const std::string& url, bool keepAlive)
{
    if (HeadTimeout.count() <= 0)
        return GetHead(url, keepAlive);

    // Every wait of this Get ends by the deadline; the body's reads that
    // follow have only their own time-outs again.
    struct TDeadlineScope {
        TClientHttpStream& stream;
        // Clears the deadline on every return path, so body reads are not cut off by it.
        ~TDeadlineScope() { stream.ClearWaitDeadline(); }
    } scope{*this};
    SetWaitDeadline(TClock::now() + HeadTimeout);
    const bool ok = GetHead(url, keepAlive);
    // Closes only when the deadline has run out on a live connection. The key is cleared so the
    // next Get connects afresh.
    if (!ok && WaitDeadlinePassed() && Connected()) {
        // Part of a head may have come: the connection is out of step.
        ConnectionKey.clear();
        Close();
    }
    return ok;
}

bool TClientHttpStream::GetHead(const std::string& url, bool keepAlive)
{
    ResetResponse();
    const TUrlParts parts = SplitUrl(url);
    // Credentials from an earlier URL stay in use when this one carries none.
    if (!parts.User.empty() || !parts.Password.empty()) {
        UserName = parts.User;
        Password = parts.Password;
    }
    // Host and port are set only when they change, because setting them drops the cached resolved
    // address.
    if (parts.Host != GetHost())
        SetHost(parts.Host);
    if (parts.Port != GetPort())
        SetPort(parts.Port);
    Path = parts.Path;
    // The path is sent as split, with an HTTP/1.0 request line.
    RequestLine = "GET " + Path + " HTTP/1.0";

    // A kept-alive connection serves only its own host and port, and only
    // while the server has not ended it.
    const std::string key = GetHost() + ":" + GetPort();
    if (Connected() && (ConnectionKey != key || ConnectionLost())) {
        Close();
        ConnectionKey.clear();
    }
    if (abortRequested_)
        return false;
    // Opening also resolves the address when needed and can fail, which the next check catches.
    if (!Connected())
        SetConnected(true);
    // Opening the connection clears the socket's abort: one asked for
    // meanwhile is applied again.
    if (abortRequested_)
        TClientSocketStream::Abort();
    if (!Connected() || Aborted())
        return false;
    ConnectionKey = key;

    // Each line goes out with its CR LF in one write and fails once the connection drops or is
    // aborted.
    const auto put = [this](const std::string& line) {
        return Connected() && !Aborted() && WriteText(line, "\r\n");
    };
    bool ok = put(RequestLine);
    if (ok && (!UserName.empty() || !Password.empty()))
        ok = put("Authorization: Basic " + EncodeBase64(UserName + ":" + Password));
    for (size_t i = 0; ok && i < RequestHeaders.size(); ++i)
        ok = put(RequestHeaders[i]);
    if (ok && keepAlive)
        ok = put("Connection: keep-alive");
    // The empty line ends the request head.
    if (ok)
        ok = put("");

    bool bodyFollows = false;
    if (ok && Connected() && !Aborted())
        ok = ReadHead();
    else
        ok = false;
    if (ok) {
        // With no length, no keep-alive and a text content type, the body is taken to run until
        // the server closes.
        if (ContentLength == 0 && !ReadToClose && !SameText(Trim(ResponseHeaderValue("connection")), "keep-alive") &&
            Trim(ResponseHeaderValue("content-type")).find("text/") != std::string::npos)
            ReadToClose = true;
        bodyFollows = ContentLength > 0 || ReadToClose;
    }

    if (!bodyFollows) {
        // A response without a body leaves the connection open only when keep-alive was asked for
        // and the server answered keep-alive.
        const bool keep = keepAlive && !ReadToClose && SameText(Trim(ResponseHeaderValue("connection")), "keep-alive");
        if (!keep) {
            ConnectionKey.clear();
            Close();
        }
    }
    return ok;
}

bool TClientHttpStream::ReadHead()
{
    THttpResponseHead head;
    const bool ok = ReadHeadLines(head);
    // What was read is the response's, also when the head failed part way.
    StatusLine = std::move(head.StatusLine);
    StatusCode = head.StatusCode;
    ResponseHeaders = std::move(head.Headers);
    ContentLength = head.ContentLength;
    return ok;
}

bool TClientHttpStream::ReadHeadLines(THttpResponseHead& head)
{
    std::string line;
    // The status line is read before the deadline check. The reads themselves stop waiting once
    // the deadline has passed.
    if (!ReadLine(line, "\r\n", MaxHeadLineLength) || !Connected() || Aborted())
        return false;
    if (AddHttpHeadLine(head, line) == THttpHeadStep::Rejected)
        return false;
    for (;;) {
        if (!Connected() || Aborted() || WaitDeadlinePassed())
            return false;
        if (!ReadLine(line, "\r\n", MaxHeadLineLength))
            return false;
        switch (AddHttpHeadLine(head, line)) {
        case THttpHeadStep::NeedMore:
            break;
        case THttpHeadStep::Complete:
            return true;
        case THttpHeadStep::Rejected:
            return false;
        }
    }
}

int64_t TClientHttpStream::Seek(int64_t offset, TSeekOrigin origin)
{
    // Only a seek of 0 from the end answers. It gives the content length, or INT32_MAX when there
    // is none; every other seek gives 0.
    if (offset != 0 || origin != TSeekOrigin::soEnd)
        return 0;
    return ContentLength > 0 ? ContentLength : INT32_MAX;
}
