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

}  // namespace acm
