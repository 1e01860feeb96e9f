/*
 * Tests that DecodeServerFrame turns a byte frame, a four-byte opcode followed by its payload,
 * into the matching command record, or into std::nullopt when the frame must be rejected. One
 * table-driven test builds each frame with Frame, FullStrmPayload or GrfeFrame and its expected
 * record with FullStrm, ShortStrm or Grfe. It covers full, truncated and opcode-only payloads, and
 * the length bounds of "grfe". A second test passes only a span of a larger buffer, to show that
 * nothing past the frame is decoded. The PrintTo overloads let gtest print mismatching records
 * field by field.
 */
#include "service/protocol/ServerMessages.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

// Readable failure messages for the decoded records.
void PrintTo(const TStrmCommand& c, std::ostream* os)
{
    *os << "strm{'" << c.Command << "' '" << c.Autostart << "' '" << c.Format << "' '" << c.PcmSampleSize << "' '"
        << c.PcmSampleRate << "' '" << c.PcmChannels << "' '" << c.PcmEndian << "' threshold "
        << int{c.Threshold} << " period " << int{c.TransitionPeriod} << " type '" << c.TransitionType
        << "' interval " << c.Interval << " [" << int{c.IntervalBytes[0]} << ' ' << int{c.IntervalBytes[1]} << ' '
        << int{c.IntervalBytes[2]} << ' ' << int{c.IntervalBytes[3]} << "] port " << c.ServerPort << " ip "
        << int{c.ServerIp[0]} << '.' << int{c.ServerIp[1]} << '.' << int{c.ServerIp[2]} << '.' << int{c.ServerIp[3]}
        << " request \"" << c.HttpRequest << "\"}";
}

void PrintTo(const TAudgCommand& c, std::ostream* os)
{
    *os << "audg{" << c.LeftGain << ", " << c.RightGain << "}";
}

void PrintTo(const TGrfeCommand& c, std::ostream* os)
{
    *os << "grfe{transition " << int{c.Transition} << ", " << c.Bitmap.size() << " bitmap bytes}";
}

void PrintTo(const TGrfbCommand& c, std::ostream* os)
{
    *os << "grfb{" << int{c.Brightness} << "}";
}

namespace {

using Bytes = std::vector<uint8_t>;

// Concatenating into a std::string keeps embedded zero bytes, because every payload that contains
// them is built with an explicit length.
Bytes Frame(const std::string& opcode, const std::string& payload)
{
    const std::string all = opcode + payload;
    return Bytes(all.begin(), all.end());
}

// A "strm" payload with every fixed field set, followed by text.
std::string FullStrmPayload(const std::string& text)
{
    // Seven one-character fields, Command through PcmEndian, fill payload offsets 0 to 6, so the
    // threshold byte sits at offset 7.
    std::string p = "s1p3411";
    p += '\x60';               // threshold
    p += '\xEE';               // 8: not a field
    p += '\x05';               // transition period
    p += '2';                  // transition type
    p += std::string(3, 'x');  // 11..13: not fields
    // Payload offsets 14 to 17; FullStrm expects them read big-endian as 0x01020304 and also kept
    // as raw bytes.
    p += std::string("\x01\x02\x03\x04", 4);  // interval
    // Big-endian 0x2382 is 2*4096 + 3*256 + 8*16 + 2, which is 9090.
    p += std::string("\x23\x82", 2);          // server port 9090
    p += std::string("\xC0\xA8\x00\x07", 4);  // 192.168.0.7
    return p + text;
}

// Mirrors FullStrmPayload field by field, so the two must be changed together.
TStrmCommand FullStrm(const std::string& request)
{
    TStrmCommand c;
    c.Command = 's';
    c.Autostart = '1';
    c.Format = 'p';
    c.PcmSampleSize = '3';
    c.PcmSampleRate = '4';
    c.PcmChannels = '1';
    c.PcmEndian = '1';
    c.Threshold = 0x60;
    c.TransitionPeriod = 5;
    c.TransitionType = '2';
    c.Interval = 0x01020304;
    c.IntervalBytes = {1, 2, 3, 4};
    c.ServerPort = 9090;
    c.ServerIp = {192, 168, 0, 7};
    c.HttpRequest = request;
    return c;
}

// Matches the payload "q0" plus twelve zero bytes plus AA BB, which is 16 bytes long; fields after
// Autostart keep their defaults, and the test treats these as equal to what zero bytes decode to.
TStrmCommand ShortStrm()
{
    TStrmCommand c;
    c.Command = 'q';
    c.Autostart = '0';
    // Interval bytes 14 and 15 came; 16 and 17 read as zero.
    c.Interval = 0xAABB0000;
    c.IntervalBytes = {0xAA, 0xBB, 0, 0};
    return c;
}

// Fills the bitmap with 0x5A, the same filler that GrfeFrame writes.
TGrfeCommand Grfe(uint8_t transition, size_t bitmapBytes)
{
    TGrfeCommand c;
    c.Transition = transition;
    c.Bitmap.assign(bitmapBytes, 0x5A);
    return c;
}

// A "grfe" frame of the given length L: 4 bytes before the bitmap, the bitmap to the end.
Bytes GrfeFrame(uint8_t transition, size_t length)
{
    // Two zero bytes, then the transition at payload offset 2 (frame offset 6), then a zero byte;
    // with the opcode this makes the 8 bytes before the bitmap.
    std::string payload = std::string(2, '\0') + static_cast<char>(transition) + '\0';
    // For example, length 9 leaves a 1-byte bitmap and length 2047 leaves 2039 bytes.
    payload += std::string(length - 8, '\x5A');
    return Frame("grfe", payload);
}

struct DecodeCase {
    std::string name;
    Bytes frame;
    std::optional<TServerCommand> expected;
};

TEST(ServerFrame, DecodesEachCommandWithZeroPaddingAndBounds)
{
    const std::string request = "GET /stream.mp3?player=00:04:20 HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n";
    // The expectations fix these rules: missing trailing bytes of a gain read as zero (01 then
    // nothing gives 0x01000000); FFFFFFFE is the signed gain -2; a lone grfb high byte yields 0;
    // grfe needs at least one bitmap byte and fewer than 2048 frame bytes.
    const DecodeCase cases[] = {
        {"strm, every field, request to the frame end", Frame("strm", FullStrmPayload(request)), FullStrm(request)},
        {"strm, request up to a zero byte", Frame("strm", FullStrmPayload("GET /a HTTP/1.0" + std::string(1, '\0') + "junk")),
         FullStrm("GET /a HTTP/1.0")},
        {"strm, fixed fields only", Frame("strm", FullStrmPayload("")), FullStrm("")},
        {"strm, ends inside the interval", Frame("strm", "q0" + std::string(12, '\0') + "\xAA\xBB"), ShortStrm()},
        {"strm, opcode only", Frame("strm", ""), TStrmCommand{}},
        {"audg, both gains", Frame("audg", std::string("\x00\x00\x00\x80\xFF\xFF\xFF\xFE", 8)), TAudgCommand{128, -2}},
        {"audg, ends inside the right gain", Frame("audg", std::string("\x00\x00\x00\x40\x01", 5)),
         TAudgCommand{0x40, 0x01000000}},
        {"audg, opcode only", Frame("audg", ""), TAudgCommand{}},
        {"grfb, code", Frame("grfb", std::string("\x00\x05", 2)), TGrfbCommand{5}},
        {"grfb, high byte only", Frame("grfb", std::string("\x07", 1)), TGrfbCommand{0}},
        {"grfe, 8 bytes: no bitmap", GrfeFrame(1, 8), std::nullopt},
        {"grfe, 9 bytes", GrfeFrame(1, 9), Grfe(1, 1)},
        {"grfe, 2047 bytes", GrfeFrame(0, 2047), Grfe(0, 2039)},
        {"grfe, 2048 bytes", GrfeFrame(1, 2048), std::nullopt},
        {"grfe, opcode only", Frame("grfe", ""), std::nullopt},
        {"unknown opcode", Frame("vers", "7.0.0"), std::nullopt},
        {"opcodes are case-sensitive", Frame("STRM", FullStrmPayload("")), std::nullopt},
        {"shorter than an opcode", Frame("st", ""), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, because all cases share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, DecodeServerFrame(c.frame));
    }
}

// What lies past the frame's end never leaks into the record, even when the
// frame sits in a larger buffer.
TEST(ServerFrame, ReadsNothingPastTheFrame)
{
    // The buffer is larger than the 2048-byte grfe limit and filled with 0x77, so any read past
    // the span would show up as 0x77 fields or as an oversized bitmap.
    std::vector<uint8_t> buffer(4100, 0x77);
    const std::string strm = "strm" + std::string("t0");
    std::copy(strm.begin(), strm.end(), buffer.begin());
    TStrmCommand expected;
    expected.Command = 't';
    expected.Autostart = '0';
    // The span covers only the six strm bytes, so every field after Autostart must keep its
    // default.
    EXPECT_EQ(TServerCommand{expected}, DecodeServerFrame(std::span(buffer.data(), strm.size())));

    // A 9-byte grfe frame; taking the bitmap to the end of the buffer would give 4092 bytes and
    // break the limit.
    const std::string grfe = "grfe" + std::string("\0\0\x01\0\x5A", 5);
    std::copy(grfe.begin(), grfe.end(), buffer.begin());
    EXPECT_EQ(TServerCommand{Grfe(1, 1)}, DecodeServerFrame(std::span(buffer.data(), grfe.size())));
}

}  // namespace
