// The head of an HTTP response, as TClientHttpStream reads it: the status
// line and the header lines up to the empty line, then the headers that decide
// where the body ends.

#include "fuzz/FuzzSupport.hpp"
#include "service/net/HttpHelpers.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Room for the longest head that is accepted and a little more.
    if (size > THttpResponseHead::MaxLength + 4096)
        return -1;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    THttpResponseHead head;
    size_t bodyStart = 0;
    const THttpHeadStep step = ParseHttpResponseHead(bytes, head, bodyStart);

    FUZZ_CHECK(head.StatusCode >= -1 && head.StatusCode <= 999);
    FUZZ_CHECK((head.StatusCode < 0) == head.StatusLine.empty());
    FUZZ_CHECK(head.Headers.size() <= THttpResponseHead::MaxHeaderLines);
    FUZZ_CHECK(head.ContentLength >= 0);
    if (step == THttpHeadStep::Complete) {
        FUZZ_CHECK(bodyStart == head.Length && bodyStart <= size);
        FUZZ_CHECK(head.Length <= THttpResponseHead::MaxLength);
        FUZZ_CHECK(bodyStart >= 4 && bytes.substr(bodyStart - 4, 4) == "\r\n\r\n");
    }
    HttpHeaderValue(head.Headers, "Content-Type");
    HttpHeaderValue(head.Headers, "connection");
    HttpHeaderValue(head.Headers, "");
    return 0;
}
