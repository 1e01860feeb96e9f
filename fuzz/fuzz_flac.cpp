// A FLAC source through the FLAC stage.

#include "fuzz/AudioFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::MaxAudioInput)
        return -1;
    int64_t sizeAfter = 0;
    int64_t pcm = 0;
    WAVEFORMATEX format{};
    if (!fuzz::DecodeAll(data, size, TAudioContainer::Flac, sizeAfter, pcm, format))
        return 0;
    FUZZ_CHECK(format.wBitsPerSample == 16 && format.nChannels >= 1 && format.nChannels <= 2);
    FUZZ_CHECK(pcm % format.nBlockAlign == 0);
    // With a sample count in STREAMINFO the stream ends there at the latest.
    FUZZ_CHECK(sizeAfter == 0 || pcm <= sizeAfter);
    return 0;
}
