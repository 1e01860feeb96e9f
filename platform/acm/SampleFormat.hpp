#pragma once

// Sample conversions between libavcodec's frames and interleaved signed
// 16-bit PCM. Wider and floating-point samples are rounded to the nearest
// 16-bit value (halves upward) and clamped; 8-bit unsigned samples are
// re-centred and shifted.

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstddef>
#include <cstdint>

namespace acm {

// Whether the conversions handle the format.
bool SampleFormatSupported(AVSampleFormat format);

// Writes `samples` frames of `planes` (one plane for an interleaved format,
// one per channel for a planar one) holding `inChannels` channels as
// `outChannels` interleaved 16-bit channels. A missing input channel repeats
// the last one.
void ToS16(AVSampleFormat format, const uint8_t* const* planes, int inChannels, size_t samples, int outChannels,
           int16_t* out);

// Reads `samples` interleaved 16-bit frames of `channels` channels (at any
// byte address) into `planes` in the given format.
void FromS16(const uint8_t* in, size_t samples, int channels, AVSampleFormat format, uint8_t* const* planes);

}  // namespace acm
