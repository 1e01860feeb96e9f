// MPEG Layer-3 through our decoder library (mp3dec/loader), so that the
// product decodes MP3 one way only. The library keeps an unfinished frame
// between calls and never holds back decoded PCM.

#include "mp3dec/loader/FrMp3DecDll.hpp"
#include "platform/acm/Converters.hpp"

#include <algorithm>
#include <climits>

namespace acm {

namespace {

class Mp3Decoder final : public Converter {
public:
    explicit Mp3Decoder(const Mp3DecoderConfig& config) : config_(config) {}
    ~Mp3Decoder() override
    {
        try {
            FrMp3Close(&config_);
        } catch (const Exception&) {
            // The library was loaded when the decoder opened.
        }
    }
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    bool Open()
    {
        try {
            return FrMp3Open(&config_, 0) == 0;
        } catch (const Exception&) {
            return false;
        }
    }

    // The stream is a byte stream: every byte is a whole block.
    uint32_t SourceBlock() const override { return 1; }

    uint64_t MaxOutput(uint64_t bytes) const override
    {
        Mp3DecoderConfig c = config_;
        Mp3BufferDesc in{static_cast<int32_t>(sizeof(Mp3BufferDesc)), 0, 0, nullptr};
        Mp3BufferDesc out{static_cast<int32_t>(sizeof(Mp3BufferDesc)), 0, 0, nullptr};
        const auto n = static_cast<int32_t>(std::min<uint64_t>(bytes, INT32_MAX / 2));
        try {
            if (FrMp3BufferSize(&c, &in, &out, n) != 0 || out.Length < 0)
                return UINT32_MAX + uint64_t{1};
        } catch (const Exception&) {
            return UINT32_MAX + uint64_t{1};
        }
        return static_cast<uint64_t>(out.Length);
    }

    uint64_t SourceFor(uint64_t bytes) const override
    {
        // The largest input whose bound fits: the bound grows with the input.
        uint64_t lo = 0, hi = std::min<uint64_t>(bytes, INT32_MAX / 2);
        if (MaxOutput(0) > bytes)
            return 0;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo + 1) / 2;
            if (MaxOutput(mid) <= bytes)
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo;
    }

    void Reset() override
    {
        try {
            FrMp3Reset(&config_);
        } catch (const Exception&) {
        }
    }

protected:
    size_t Run(const uint8_t* src, size_t length, Sink& sink, bool end) override
    {
        size_t used = 0;
        // The library takes at most INT32_MAX bytes a call either way.
        while (used < length) {
            const size_t piece = std::min<size_t>(length - used, INT32_MAX / 2);
            const size_t room = std::min<size_t>(sink.Room(), INT32_MAX / 2);
            Mp3BufferDesc in{static_cast<int32_t>(sizeof(Mp3BufferDesc)), static_cast<int32_t>(piece), 0,
                             const_cast<uint8_t*>(src + used)};
            Mp3BufferDesc out{static_cast<int32_t>(sizeof(Mp3BufferDesc)), static_cast<int32_t>(room), 0,
                              sink.Next()};
            int32_t r = -1;
            try {
                r = FrMp3Convert(&config_, &in, &out);
            } catch (const Exception&) {
            }
            const size_t took = static_cast<size_t>(std::clamp<int32_t>(in.Used, 0, static_cast<int32_t>(piece)));
            const size_t wrote = static_cast<size_t>(std::clamp<int32_t>(out.Used, 0, static_cast<int32_t>(room)));
            sink.Commit(wrote);
            used += took;
            if (r != 0) {
                // Data the library refuses: dropped, and the decoder starts afresh.
                used = length;
                Reset();
                break;
            }
            if (took == 0)
                break;
        }
        if (end && used == length)
            Reset();  // an unfinished last frame can never complete
        return used;
    }

private:
    Mp3DecoderConfig config_;
};

}  // namespace

std::unique_ptr<Converter> OpenMp3Decoder(const WaveFormat& src)
{
    const WAVEFORMATEX& h = src.Header;
    if (h.nChannels < 1 || h.nChannels > 2 || h.nSamplesPerSec == 0 || h.nSamplesPerSec > 48000)
        return nullptr;
    Mp3DecoderConfig c{};
    c.StructSize = sizeof(Mp3DecoderConfig);
    c.BitRate = static_cast<int32_t>(std::min<uint64_t>(uint64_t{h.nAvgBytesPerSec} * 8, INT32_MAX));
    c.Channels = h.nChannels;
    c.SampleRate = static_cast<int32_t>(h.nSamplesPerSec);
    // MPEGLAYER3WAVEFORMAT: wID, fdwFlags, nBlockSize, nFramesPerBlock, nCodecDelay.
    c.BlockSize = src.ExtraU16(6, 0);
    c.FramesPerBlock = src.ExtraU16(8, 1);
    c.OutChannels = h.nChannels;
    c.OutSampleRate = c.SampleRate;
    c.OutBitsPerSample = 16;
    c.DecoderId = 0;
    auto d = std::make_unique<Mp3Decoder>(c);
    if (!d->Open())
        return nullptr;
    return d;
}

}  // namespace acm
