#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// The server's frames that the player acts on, decoded. A frame shorter than
// a record reads as if padded with zero bytes; text stops at the first zero
// byte or the end of the frame.

// "strm": stream control.
struct TStrmCommand {
    char Command = 0;          // 's' 'p' 'u' 'q' 't' 'f' 'a', or another byte
    char Autostart = 0;        // '0' = no autostart
    char Format = 0;           // 'p' PCM, 'm' MP3, 'f' FLAC
    char PcmSampleSize = 0;    // '0' 8, '1' 16, '2' 20, '3' 32 bits
    char PcmSampleRate = 0;    // '0'..'9'
    char PcmChannels = 0;      // '1' mono, else stereo
    char PcmEndian = 0;        // '0' big-endian samples
    uint8_t Threshold = 0;
    uint8_t TransitionPeriod = 0;  // seconds
    char TransitionType = 0;       // '0'..'4'
    // Interval, unpause time or server timestamp, as a number and as sent.
    uint32_t Interval = 0;
    std::array<uint8_t, 4> IntervalBytes{};
    uint16_t ServerPort = 0;              // 0 = the configured server port
    std::array<uint8_t, 4> ServerIp{};    // network order; 0.0.0.0 = the configured server
    std::string HttpRequest;              // request line and header lines

    bool operator==(const TStrmCommand&) const = default;
};

// "audg": gains, nominally 0..128.
struct TAudgCommand {
    int32_t LeftGain = 0;
    int32_t RightGain = 0;

    bool operator==(const TAudgCommand&) const = default;
};

// "grfe": a screen bitmap, 4 bytes a column, most significant bit the top pixel.
struct TGrfeCommand {
    uint8_t Transition = 0;  // non-zero asks for "ANIC"
    std::vector<uint8_t> Bitmap;

    bool operator==(const TGrfeCommand&) const = default;
};

// "grfb": brightness code (low byte of the 16-bit code).
struct TGrfbCommand {
    uint8_t Brightness = 0;

    bool operator==(const TGrfbCommand&) const = default;
};

using TServerCommand = std::variant<TStrmCommand, TAudgCommand, TGrfeCommand, TGrfbCommand>;

// Decodes the L bytes of one received frame: the 4-byte opcode, then the
// payload. A field that lies beyond the received bytes reads as zero. Nothing
// for an opcode that the player does not act on (also for a frame too short
// to hold one) and for a "grfe" with L <= 8 or L >= 2048, which the player
// ignores entirely.
std::optional<TServerCommand> DecodeServerFrame(std::span<const uint8_t> frame);
