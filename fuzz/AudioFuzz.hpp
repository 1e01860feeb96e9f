#pragma once

// The decoding chain that a player channel builds for an encoded source, over
// fetched bytes, read to the end.

#include "fuzz/FuzzSupport.hpp"
#include "platform/core/Exception.hpp"
#include "mp3dec/loader/FrMp3DecDll.hpp"
#include "service/audio/AudioToPcmStream.hpp"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Largest input a decoding target takes, and most PCM it reads from one: a
// few bytes of FLAC or compressed wave can stand for minutes of sound.
inline constexpr size_t MaxAudioInput = 256 * 1024;
inline constexpr int64_t MaxPcmOutput = 8 << 20;

// Loads the MP3 decoder library from the program's own directory, as the
// service does, before the first input, so that its coverage counts from the
// start. Ends the program when it is not there.
inline void LoadMp3DecoderLibrary()
{
    try {
        LoadDecoderLibrary();
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\nBuild the mp3dec target: libmp3dec.so must lie beside this program.\n", e.what());
        std::exit(1);
    }
}

// Builds the chain as a channel does (forward-only source, no target format)
// and reads it to the end. A stage that refuses the input raises Exception,
// which is an answer, not a fault. Returns the chain's size after the read and
// the PCM bytes read, or false when the chain refused the input.
inline bool DecodeAll(const uint8_t* data, size_t size, TAudioContainer container, int64_t& sizeAfter,
                      int64_t& pcmBytes, WAVEFORMATEX& format)
{
    TChunkedSource source(data, size);
    try {
        TAudioToPcmStream chain(&source, container, false, nullptr);
        format = chain.PcmFormat();
        FUZZ_CHECK(format.wFormatTag == WAVE_FORMAT_PCM || container == TAudioContainer::Wave);
        // The FLAC stage delivers whole sample frames only.
        const int32_t granule = container == TAudioContainer::Flac ? format.nBlockAlign : 1;
        pcmBytes = ReadToEnd(chain, MaxPcmOutput, granule);
        sizeAfter = chain.GetSize();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace fuzz
