/*
 * Converts between libavcodec's sample formats (8-bit unsigned, 16/32/64-bit signed, float,
 * double, each interleaved or planar) and interleaved signed 16-bit PCM. ToS16 picks a per-sample
 * conversion for the format and hands it to Convert, which also maps input channels onto output
 * channels. FromS16 goes the other way through Fill, widening each 16-bit sample into the target
 * type and layout. Loads and stores go through memcpy, so buffers need no alignment. Nothing keeps
 * state between calls.
 */
#include "platform/acm/SampleFormat.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace acm {

namespace {

int16_t FromFloat(double v)
{
    // Only NaN compares unequal to itself.
    if (!(v == v))
        return 0;  // NaN
    // Adding 0.5 before floor rounds halves upward. For example, 1.0 becomes 32768 and clamps to
    // 32767, while -1.0 becomes floor(-32767.5) = -32768.
    const double scaled = std::floor(v * 32768.0 + 0.5);
    return static_cast<int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

int16_t FromS32(int32_t v)
{
    // Rounds the top 16 bits, with halves going upward, in 64 bits so the added half cannot
    // overflow. INT32_MAX gives 32768, which is clamped to 32767; INT32_MIN gives -32768, so only
    // the top needs a bound.
    const int64_t r = (int64_t{v} + 0x8000) >> 16;
    return static_cast<int16_t>(std::min<int64_t>(r, 32767));
}

int16_t FromS64(int64_t v)
{
    // Halves round upward; the sum cannot overflow for v below 2^63 - 2^47.
    const int64_t r = v > INT64_MAX - (int64_t{1} << 47) ? INT64_MAX >> 48 : (v + (int64_t{1} << 47)) >> 48;
    return static_cast<int16_t>(std::clamp<int64_t>(r, -32768, 32767));
}

// memcpy reads a value from any byte address, aligned or not.
template <typename T>
T Load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void Store(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// One sample of channel c, frame i, as 16 bits.
template <typename T, typename F>
void Convert(const uint8_t* const* planes, bool planar, int inChannels, size_t samples, int outChannels,
             int16_t* out, F convert)
{
    // An interleaved input with matching channels maps one to one, so it is read straight through.
    if (!planar && inChannels == outChannels) {
        const uint8_t* p = planes[0];
        const size_t total = samples * static_cast<size_t>(outChannels);
        for (size_t k = 0; k < total; ++k)
            out[k] = convert(Load<T>(p + k * sizeof(T)));
        return;
    }
    for (int c = 0; c < outChannels; ++c) {
        // Output channels past the input's last repeat the last input channel, and input channels
        // past outChannels are ignored. For example, mono to stereo reads channel 0 twice.
        const int from = std::min(c, inChannels - 1);
        int16_t* o = out + c;
        if (planar) {
            const uint8_t* p = planes[from];
            for (size_t i = 0; i < samples; ++i, o += outChannels)
                *o = convert(Load<T>(p + i * sizeof(T)));
        } else {
            // Interleaved input starts at the channel's offset within a frame and steps by whole
            // frames.
            const uint8_t* p = planes[0] + static_cast<size_t>(from) * sizeof(T);
            const size_t stride = static_cast<size_t>(inChannels) * sizeof(T);
            for (size_t i = 0; i < samples; ++i, o += outChannels)
                *o = convert(Load<T>(p + i * stride));
        }
    }
}

// Reads frame i, channel c from the interleaved 16-bit input. It writes to plane c at index i for
// planar output, or to the same interleaved slot scaled to sizeof(T).
template <typename T, typename F>
void Fill(const uint8_t* in, size_t samples, int channels, bool planar, uint8_t* const* planes, F convert)
{
    for (size_t i = 0; i < samples; ++i) {
        for (int c = 0; c < channels; ++c) {
            const int16_t s = Load<int16_t>(in + (i * static_cast<size_t>(channels) + static_cast<size_t>(c)) * 2);
            uint8_t* dst = planar ? planes[c] + i * sizeof(T)
                                  : planes[0] + (i * static_cast<size_t>(channels) + static_cast<size_t>(c)) * sizeof(T);
            Store<T>(dst, convert(s));
        }
    }
}

}  // namespace

bool SampleFormatSupported(AVSampleFormat format)
{
    switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_U8P:
    case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_S64P:
    case AV_SAMPLE_FMT_FLTP:
    case AV_SAMPLE_FMT_DBLP:
        return true;
    default:
        return false;
    }
}

void ToS16(AVSampleFormat format, const uint8_t* const* planes, int inChannels, size_t samples, int outChannels,
           int16_t* out)
{
    // With no input channels or no samples, out is left untouched.
    if (inChannels < 1 || samples == 0)
        return;
    switch (format) {
    case AV_SAMPLE_FMT_S16:
        if (inChannels == outChannels) {
            std::memcpy(out, planes[0], samples * static_cast<size_t>(outChannels) * 2);
            return;
        }
        // Interleaved 16-bit input with a different channel count goes through Convert with planar
        // false.
        [[fallthrough]];
    case AV_SAMPLE_FMT_S16P:
        Convert<int16_t>(planes, format == AV_SAMPLE_FMT_S16P, inChannels, samples, outChannels, out,
                         [](int16_t v) { return v; });
        return;
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
        Convert<uint8_t>(planes, format == AV_SAMPLE_FMT_U8P, inChannels, samples, outChannels, out,
                         [](uint8_t v) { return static_cast<int16_t>((v - 128) * 256); });
        return;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
        Convert<int32_t>(planes, format == AV_SAMPLE_FMT_S32P, inChannels, samples, outChannels, out, FromS32);
        return;
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
        Convert<int64_t>(planes, format == AV_SAMPLE_FMT_S64P, inChannels, samples, outChannels, out, FromS64);
        return;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
        Convert<float>(planes, format == AV_SAMPLE_FMT_FLTP, inChannels, samples, outChannels, out,
                       [](float v) { return FromFloat(v); });
        return;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
        Convert<double>(planes, format == AV_SAMPLE_FMT_DBLP, inChannels, samples, outChannels, out, FromFloat);
        return;
    default:
        // An unsupported format gives silence of the expected length.
        std::fill(out, out + samples * static_cast<size_t>(outChannels), int16_t{0});
        return;
    }
}

void FromS16(const uint8_t* in, size_t samples, int channels, AVSampleFormat format, uint8_t* const* planes)
{
    switch (format) {
    case AV_SAMPLE_FMT_S16:
        std::memcpy(planes[0], in, samples * static_cast<size_t>(channels) * 2);
        return;
    case AV_SAMPLE_FMT_S16P:
        Fill<int16_t>(in, samples, channels, true, planes, [](int16_t s) { return s; });
        return;
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
        Fill<uint8_t>(in, samples, channels, format == AV_SAMPLE_FMT_U8P, planes,
                      [](int16_t s) { return static_cast<uint8_t>((s >> 8) + 128); });
        return;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
        Fill<int32_t>(in, samples, channels, format == AV_SAMPLE_FMT_S32P, planes,
                      [](int16_t s) { return static_cast<int32_t>(static_cast<uint32_t>(s) << 16); });
        return;
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
        Fill<int64_t>(in, samples, channels, format == AV_SAMPLE_FMT_S64P, planes,
                      [](int16_t s) { return static_cast<int64_t>(static_cast<uint64_t>(int64_t{s}) << 48); });
        return;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
        Fill<float>(in, samples, channels, format == AV_SAMPLE_FMT_FLTP, planes,
                    [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
        return;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
        Fill<double>(in, samples, channels, format == AV_SAMPLE_FMT_DBLP, planes,
                     [](int16_t s) { return static_cast<double>(s) / 32768.0; });
        return;
    default:
        // Planes are left unwritten for an unsupported format.
        return;
    }
}

}  // namespace acm
