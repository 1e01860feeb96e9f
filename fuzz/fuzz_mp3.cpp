// An MPEG audio source through the MP3 stage and the decoder library, which is
// loaded from this program's own directory as the service loads it.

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
    if (!fuzz::DecodeAll(data, size, TAudioContainer::Mp3, sizeAfter, pcm, format))
        return 0;
    FUZZ_CHECK(format.wBitsPerSample == 16 && format.nChannels >= 1 && format.nChannels <= 2);
    FUZZ_CHECK(pcm % format.nBlockAlign == 0 || pcm >= fuzz::MaxPcmOutput);
    return 0;
}
