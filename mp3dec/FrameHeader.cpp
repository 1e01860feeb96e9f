/*
 * Parses four big-endian bytes as an MPEG Layer-III frame header and derives the frame's length.
 * It also gives the smallest frame length a sample rate allows, and a variable-rate stream's
 * average bytes per second from its "Xing" tag. TagAverageBytesPerSec finds that tag through a
 * header ParseFrameHeader filled.
 */
#include "mp3dec/FrameHeader.hpp"

#include <cstring>

namespace mp3dec {

namespace {

constexpr int kBitRatesV1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kBitRatesV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr int kRatesV1[3] = {44100, 48000, 32000};

uint32_t BigEndian32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool ParseFrameHeader(const uint8_t* p, FrameHeader& h)
{
    const uint32_t w = BigEndian32(p);
    // The eleven sync bits must all be set.
    if ((w & 0xFFE00000u) != 0xFFE00000u)
        return false;
    const uint32_t versionBits = (w >> 19) & 3;
    const uint32_t layerBits = (w >> 17) & 3;
    const uint32_t rateIndex = (w >> 12) & 15;
    const uint32_t freqIndex = (w >> 10) & 3;
    // Rate index 0 (free format) and 15, version bits 1, frequency index 3 and emphasis 2 are
    // refused; layer bits 1 mean Layer III.
    if (versionBits == 1 || layerBits != 1 || rateIndex == 0 || rateIndex == 15 || freqIndex == 3 ||
        (w & 3) == 2)
        return false;
    const bool v1 = versionBits == 3;
    h.Version = v1 ? 10 : versionBits == 2 ? 20 : 25;
    h.BitRate = (v1 ? kBitRatesV1 : kBitRatesV2)[rateIndex] * 1000;
    h.SampleRate = kRatesV1[freqIndex] / (v1 ? 1 : versionBits == 2 ? 2 : 4);
    h.Channels = ((w >> 6) & 3) == 3 ? 1 : 2;
    h.Padding = ((w >> 9) & 1) != 0;
    h.SamplesPerFrame = v1 ? 1152 : 576;
    // MPEG-1 at 128000 bit/s and 44100 Hz: 144 * 128000 / 44100 = 417 bytes, 418 with padding.
    h.FrameBytes = (v1 ? 144 : 72) * h.BitRate / h.SampleRate + (h.Padding ? 1 : 0);
    return true;
}

int MinFrameBytes(int sampleRate)
{
    if (sampleRate <= 0)
        return 1;
    // 44100 Hz gives 144 * 32000 / 44100 = 104 bytes; 22050 Hz gives 72 * 8000 / 22050 = 26.
    const int bytes = sampleRate >= 32000 ? 144 * 32000 / sampleRate : 72 * 8000 / sampleRate;
    return bytes > 0 ? bytes : 1;
}

uint32_t TagAverageBytesPerSec(const uint8_t* p, const FrameHeader& h)
{
    const int sideInfo = h.Version == 10 ? (h.Channels == 1 ? 17 : 32) : (h.Channels == 1 ? 9 : 17);
    const int at = 4 + sideInfo;
    if (at + 16 > h.FrameBytes)
        return 0;
    const uint8_t* tag = p + at;
    // "Info" marks a constant bit rate: the header's own rate is exact there.
    if (std::memcmp(tag, "Xing", 4) != 0)
        return 0;
    const uint32_t flags = BigEndian32(tag + 4);
    // Both the frame count and the byte count must be present.
    if ((flags & 3) != 3)
        return 0;
    const uint64_t frames = BigEndian32(tag + 8);
    const uint64_t bytes = BigEndian32(tag + 12);
    if (frames == 0 || bytes == 0)
        return 0;
    // 417000 bytes in 1000 frames of 1152 samples at 44100 Hz give 15963 bytes per second.
    return static_cast<uint32_t>(bytes * static_cast<uint64_t>(h.SampleRate) /
                                 (frames * static_cast<uint64_t>(h.SamplesPerFrame)));
}

}  // namespace mp3dec
