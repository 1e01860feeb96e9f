/*
 * Holds the plumbing shared by the ACM converters: copying wave format records, the 16-bit PCM
 * checks, the block loop of block decoders, the overflow store behind Sink, and the choice of a
 * converter family for a pair of formats. Convert first hands out bytes an earlier call left in
 * the overflow store, then runs the codec's Run on a fresh Sink, so output stays in order across
 * calls. The open and suggest functions accept a pair only when its PCM side is 16-bit with the
 * coded side's channel count and rate.
 */
#include "platform/acm/Codec.hpp"
#include "platform/acm/Converters.hpp"

#include <algorithm>
#include <cstring>

namespace acm {

WaveFormat WaveFormat::From(const WAVEFORMATEX& f)
{
    WaveFormat w;
    w.Header = f;
    if (f.wFormatTag != WAVE_FORMAT_PCM && f.cbSize > 0) {
        // The extra bytes follow the header in the caller's memory, and cbSize of them are read.
        const auto* extra = reinterpret_cast<const uint8_t*>(&f) + sizeof(WAVEFORMATEX);
        w.Extra.assign(extra, extra + f.cbSize);
    } else {
        // A PCM record has no extra bytes, whatever its cbSize says.
        w.Header.cbSize = 0;
    }
    return w;
}

uint16_t WaveFormat::ExtraU16(size_t offset, uint16_t fallback) const
{
    if (offset + 2 > Extra.size())
        return fallback;
    // Little-endian: bytes 0x34, 0x12 give 0x1234. The size test falls back when either byte lies
    // past Extra.
    return static_cast<uint16_t>(Extra[offset] | Extra[offset + 1] << 8);
}

bool IsPcm16(const WAVEFORMATEX& f)
{
    // Block align must be 2 bytes per channel: stereo needs 4.
    return f.wFormatTag == WAVE_FORMAT_PCM && f.wBitsPerSample == 16 && f.nChannels >= 1 && f.nChannels <= 8 &&
           f.nSamplesPerSec > 0 && f.nBlockAlign == 2 * f.nChannels;
}

WAVEFORMATEX Pcm16(uint16_t channels, uint32_t rate)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = static_cast<uint16_t>(2 * channels);
    // For example 2 channels at 44100 Hz give a block align of 4 and 176400 bytes a second.
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = 16;
    f.cbSize = 0;
    return f;
}

size_t BlockDecoder::Run(const uint8_t* src, size_t length, Sink& sink, bool end)
{
    size_t used = 0;
    // A block is taken only while the sink has room for a whole block's output; unused input is
    // reported through the return value for the caller to present again.
    while (length - used >= blockAlign_ && sink.Room() >= pcmPerBlock_) {
        Emit(src + used, blockAlign_, sink);
        used += blockAlign_;
    }
    // Only with end is a trailing short block decoded, under the same room test; otherwise it
    // waits for more input.
    if (end && used < length && length - used < blockAlign_ && sink.Room() >= pcmPerBlock_) {
        Emit(src + used, length - used, sink);
        used = length;
    }
    return used;
}

void Sink::Put(const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    // Bytes past Room() go to the converter's overflow store, which the next Convert hands out
    // first.
    const size_t direct = std::min(n, Room());
    if (direct > 0) {
        std::memcpy(dst_ + used_, p, direct);
        used_ += direct;
    }
    if (direct < n)
        overflow_.insert(overflow_.end(), p + direct, p + n);
}

size_t Converter::Convert(const uint8_t* src, size_t length, uint8_t* dst, size_t capacity, bool end,
                          size_t& written)
{
    size_t drained = 0;
    // Pending overflow comes first; if it does not all fit, no source is used and written counts
    // only the drained bytes.
    if (overflowPos_ < overflow_.size()) {
        drained = std::min(capacity, overflow_.size() - overflowPos_);
        if (drained > 0)
            std::memcpy(dst, overflow_.data() + overflowPos_, drained);
        overflowPos_ += drained;
        if (overflowPos_ < overflow_.size()) {
            written = drained;
            return 0;
        }
    }
    // Reached only once the whole store has been handed out, so the store can be reused for this
    // call.
    overflow_.clear();
    overflowPos_ = 0;
    Sink sink(dst + drained, capacity - drained, overflow_);
    const size_t used = Run(src, length, sink, end);
    written = drained + sink.Used();
    return used;
}

}  // namespace acm

#include "platform/acm/Converters.hpp"

namespace acm {

namespace {

bool Matches(const WAVEFORMATEX& pcm, const WAVEFORMATEX& coded)
{
    return IsPcm16(pcm) && pcm.nChannels == coded.nChannels && pcm.nSamplesPerSec == coded.nSamplesPerSec;
}

}  // namespace

std::unique_ptr<Converter> OpenDecoder(const WaveFormat& src, const WAVEFORMATEX& dst)
{
    if (!Matches(dst, src.Header) || src.Header.nChannels > 8)
        return nullptr;
    switch (src.Header.wFormatTag) {
    case WAVE_FORMAT_IMA_ADPCM:
        return OpenImaDecoder(src);
    case WAVE_FORMAT_MPEGLAYER3:
        return OpenMp3Decoder(src);
    case WAVE_FORMAT_ADPCM:
        // A Microsoft ADPCM format with a table other than the standard one goes to this layer's
        // decoder; the standard table goes to libavcodec.
        if (!MsAdpcmHasStandardTable(src))
            return OpenMsAdpcmDecoder(src);
        return OpenAvDecoder(src);
    default:
        return OpenAvDecoder(src);
    }
}

std::unique_ptr<Converter> OpenEncoder(const WAVEFORMATEX& src, const WaveFormat& dst)
{
    if (!Matches(src, dst.Header) || src.nChannels > 8)
        return nullptr;
    // IMA ADPCM uses this layer's encoder; every other tag goes through libavcodec.
    if (dst.Header.wFormatTag == WAVE_FORMAT_IMA_ADPCM)
        return OpenImaEncoder(src, dst);
    return OpenAvEncoder(src, dst);
}

bool SuggestEncoded(const WAVEFORMATEX& src, uint16_t tag, WaveFormat& out)
{
    // PCM to PCM is no encoding, so nothing is suggested.
    if (!IsPcm16(src) || tag == WAVE_FORMAT_PCM)
        return false;
    if (tag == WAVE_FORMAT_IMA_ADPCM)
        return SuggestIma(src, out);
    return SuggestAv(src, tag, out);
}

}  // namespace acm
