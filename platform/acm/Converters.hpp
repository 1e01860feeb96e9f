#pragma once

// The converter families; Codec.cpp picks one for a pair of formats.

#include "platform/acm/Acm.hpp"
#include "platform/acm/Codec.hpp"

namespace acm {

// IMA ADPCM (ours), both ways.
std::unique_ptr<Converter> OpenImaDecoder(const WaveFormat& src);
std::unique_ptr<Converter> OpenImaEncoder(const WAVEFORMATEX& pcm, const WaveFormat& dst);
bool SuggestIma(const WAVEFORMATEX& pcm, WaveFormat& out);

// Microsoft ADPCM with a coefficient table other than the standard one (ours).
bool MsAdpcmHasStandardTable(const WaveFormat& src);
std::unique_ptr<Converter> OpenMsAdpcmDecoder(const WaveFormat& src);

// MPEG Layer-3 through our decoder library.
std::unique_ptr<Converter> OpenMp3Decoder(const WaveFormat& src);

// libavcodec.
std::unique_ptr<Converter> OpenAvDecoder(const WaveFormat& src);
std::unique_ptr<Converter> OpenAvEncoder(const WAVEFORMATEX& pcm, const WaveFormat& dst);
bool SuggestAv(const WAVEFORMATEX& pcm, uint16_t tag, WaveFormat& out);

// The block size Windows' codecs use for ADPCM: 256 bytes per channel, doubled
// for each doubling of the rate above 11025 Hz.
uint16_t AdpcmBlockAlign(unsigned channels, uint32_t rate);

inline uint64_t CeilDiv(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// A decoder of a block format: each source block of blockAlign bytes gives
// samplesPerBlock samples a channel (a partial last block, with END, as many
// as it holds). Emit decodes one block into the sink.
class BlockDecoder : public Converter {
public:
    BlockDecoder(unsigned channels, size_t blockAlign, size_t samplesPerBlock)
        : channels_(channels), blockAlign_(blockAlign), samplesPerBlock_(samplesPerBlock),
          pcmPerBlock_(samplesPerBlock * channels * 2), pcm_(samplesPerBlock * channels)
    {
    }

    uint32_t SourceBlock() const override { return static_cast<uint32_t>(blockAlign_); }
    uint64_t MaxOutput(uint64_t bytes) const override { return CeilDiv(bytes, blockAlign_) * pcmPerBlock_; }
    uint64_t SourceFor(uint64_t bytes) const override { return bytes / pcmPerBlock_ * blockAlign_; }
    void Reset() override {}

protected:
    size_t Run(const uint8_t* src, size_t length, Sink& sink, bool end) override;
    // Decodes one block of `bytes` bytes (at most blockAlign_) into the sink.
    virtual void Emit(const uint8_t* block, size_t bytes, Sink& sink) = 0;

    const unsigned channels_;
    const size_t blockAlign_;
    const size_t samplesPerBlock_;
    const size_t pcmPerBlock_;
    std::vector<int16_t> pcm_;  // one block's samples
};

}  // namespace acm
