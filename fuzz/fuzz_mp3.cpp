// An MPEG audio source through the MP3 stage and the decoder library, which is
// loaded from this program's own directory as the service loads it.

#include "fuzz/AudioFuzz.hpp"
#include "mp3dec/loader/FrMp3DecDll.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Loaded before the first input, so that its coverage counts from the start.
    try {
        LoadDecoderLibrary();
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\nBuild the mp3dec target: libmp3dec.so must lie beside this program.\n",
                     e.what());
        std::exit(1);
    }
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
