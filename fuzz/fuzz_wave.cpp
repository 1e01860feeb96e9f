// A RIFF WAVE source: the WAVE reader walks its chunks, and a format other
// than PCM goes through the compressed-wave decoder behind it (MPEG Layer-3
// data through the MP3 decoder library).

#include "fuzz/AudioFuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::LoadMp3DecoderLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::MaxAudioInput)
        return -1;
    int64_t sizeAfter = 0;
    int64_t pcm = 0;
    WAVEFORMATEX format{};
    if (!fuzz::DecodeAll(data, size, TAudioContainer::Wave, sizeAfter, pcm, format))
        return 0;
    // Read to its end, the chain knows its size: the data chunk's (no byte
    // after it is delivered), or the decoded bytes behind the decoder.
    FUZZ_CHECK(pcm >= fuzz::MaxPcmOutput || pcm <= sizeAfter);
    return 0;
}
