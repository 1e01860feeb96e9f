#include "service/protocol/ServerMessages.hpp"

#include "platform/core/ByteOrder.hpp"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t OpcodeSize = 4;

// Payload offsets of "strm".
namespace StrmField {
constexpr size_t Command = 0;
constexpr size_t Autostart = 1;
constexpr size_t Format = 2;
constexpr size_t PcmSampleSize = 3;
constexpr size_t PcmSampleRate = 4;
constexpr size_t PcmChannels = 5;
constexpr size_t PcmEndian = 6;
constexpr size_t Threshold = 7;
constexpr size_t TransitionPeriod = 9;
constexpr size_t TransitionType = 10;
constexpr size_t Interval = 14;     // 32 bits
constexpr size_t ServerPort = 18;   // 16 bits
constexpr size_t ServerIp = 20;     // 4 bytes, network order
constexpr size_t HttpRequest = 24;  // text up to the first zero byte
}  // namespace StrmField

// Payload offsets of "audg" (32-bit gains).
namespace AudgField {
constexpr size_t LeftGain = 0;
constexpr size_t RightGain = 4;
constexpr size_t End = 8;
}  // namespace AudgField

// Payload offsets of "grfe"; the bitmap runs to the end of the frame.
namespace GrfeField {
constexpr size_t Transition = 2;
constexpr size_t Bitmap = 4;
}  // namespace GrfeField

// Payload offset of the brightness byte of "grfb" (low byte of its 16-bit code).
namespace GrfbField {
constexpr size_t Brightness = 1;
}  // namespace GrfbField

// Frame lengths L of a "grfe" that the player acts on; others are ignored.
constexpr size_t GrfeMinFrameLength = 9;
constexpr size_t GrfeMaxFrameLength = 2047;

// The first N payload bytes, zero from where the frame ends.
template <size_t N>
std::array<uint8_t, N> PayloadHead(std::span<const uint8_t> payload)
{
    std::array<uint8_t, N> head{};
    std::copy_n(payload.begin(), std::min(N, payload.size()), head.begin());
    return head;
}

TStrmCommand DecodeStrm(std::span<const uint8_t> payload)
{
    const auto p = PayloadHead<StrmField::HttpRequest>(payload);
    TStrmCommand c;
    c.Command = static_cast<char>(p[StrmField::Command]);
    c.Autostart = static_cast<char>(p[StrmField::Autostart]);
    c.Format = static_cast<char>(p[StrmField::Format]);
    c.PcmSampleSize = static_cast<char>(p[StrmField::PcmSampleSize]);
    c.PcmSampleRate = static_cast<char>(p[StrmField::PcmSampleRate]);
    c.PcmChannels = static_cast<char>(p[StrmField::PcmChannels]);
    c.PcmEndian = static_cast<char>(p[StrmField::PcmEndian]);
    c.Threshold = p[StrmField::Threshold];
    c.TransitionPeriod = p[StrmField::TransitionPeriod];
    c.TransitionType = static_cast<char>(p[StrmField::TransitionType]);
    c.Interval = GetUInt32BigEndian(p.data() + StrmField::Interval);
    std::copy_n(p.begin() + StrmField::Interval, c.IntervalBytes.size(), c.IntervalBytes.begin());
    c.ServerPort = GetUInt16BigEndian(p.data() + StrmField::ServerPort);
    std::copy_n(p.begin() + StrmField::ServerIp, c.ServerIp.size(), c.ServerIp.begin());
    if (payload.size() > StrmField::HttpRequest) {
        const auto text = payload.subspan(StrmField::HttpRequest);
        c.HttpRequest.assign(text.begin(), std::find(text.begin(), text.end(), uint8_t{0}));
    }
    return c;
}

TAudgCommand DecodeAudg(std::span<const uint8_t> payload)
{
    const auto p = PayloadHead<AudgField::End>(payload);
    TAudgCommand c;
    c.LeftGain = static_cast<int32_t>(GetUInt32BigEndian(p.data() + AudgField::LeftGain));
    c.RightGain = static_cast<int32_t>(GetUInt32BigEndian(p.data() + AudgField::RightGain));
    return c;
}

// Only for a frame of GrfeMinFrameLength..GrfeMaxFrameLength bytes: the
// payload then holds the transition byte and at least one bitmap byte.
TGrfeCommand DecodeGrfe(std::span<const uint8_t> payload)
{
    TGrfeCommand c;
    c.Transition = payload[GrfeField::Transition];
    const auto bitmap = payload.subspan(GrfeField::Bitmap);
    c.Bitmap.assign(bitmap.begin(), bitmap.end());
    return c;
}

TGrfbCommand DecodeGrfb(std::span<const uint8_t> payload)
{
    TGrfbCommand c;
    c.Brightness = PayloadHead<GrfbField::Brightness + 1>(payload)[GrfbField::Brightness];
    return c;
}

}  // namespace

std::optional<TServerCommand> DecodeServerFrame(std::span<const uint8_t> frame)
{
    // Opcodes hold no zero byte, so a frame too short for one matches none.
    if (frame.size() < OpcodeSize)
        return std::nullopt;
    const auto is = [&frame](const char* code) { return std::memcmp(frame.data(), code, OpcodeSize) == 0; };
    const auto payload = frame.subspan(OpcodeSize);
    if (is("strm"))
        return DecodeStrm(payload);
    if (is("audg"))
        return DecodeAudg(payload);
    if (is("grfe")) {
        if (frame.size() < GrfeMinFrameLength || frame.size() > GrfeMaxFrameLength)
            return std::nullopt;
        return DecodeGrfe(payload);
    }
    if (is("grfb"))
        return DecodeGrfb(payload);
    return std::nullopt;
}
