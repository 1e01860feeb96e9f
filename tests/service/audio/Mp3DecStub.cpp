// Stand-ins for libmp3dec.so, built into their own directories beside a test
// program that loads them as the service would:
//   STUB_MISSING_EXPORT  exports six of the seven entry points;
//   STUB_UNLOADABLE      needs a symbol that nothing defines, so it does not load;
//   otherwise            a decoder whose Convert never makes progress, counting its calls.

#include "mp3dec/Mp3DecApi.hpp"

#include <cstring>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef STUB_UNLOADABLE
extern "C" int zp_symbol_that_no_library_defines();
#endif

namespace {
int convertCalls = 0;
}

STUB_EXPORT int32_t mp3dec2StubConvertCalls()
{
    return convertCalls;
}

STUB_EXPORT int32_t mp3dec2GetVersion()
{
#ifdef STUB_UNLOADABLE
    return zp_symbol_that_no_library_defines();
#else
    return 1;
#endif
}

STUB_EXPORT int32_t mp3dec2ScanBufferFormat(const void*, int32_t length, MPEGLAYER3WAVEFORMAT* f, int32_t)
{
    if (length <= 0)
        return -1;
    std::memset(f, 0, sizeof *f);
    f->wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
    f->wfx.nChannels = 2;
    f->wfx.nSamplesPerSec = 44100;
    f->wfx.nAvgBytesPerSec = 16000;
    f->nBlockSize = 417;
    f->nFramesPerBlock = 1;
    return 0;
}

STUB_EXPORT int32_t mp3dec2BufferSize(Mp3DecoderConfig*, Mp3BufferDesc*, Mp3BufferDesc* out, int32_t)
{
    out->Length = 4608;
    return 0;
}

STUB_EXPORT int32_t mp3dec2Open(Mp3DecoderConfig*, int32_t)
{
    return 0;
}

STUB_EXPORT int32_t mp3dec2Convert(Mp3DecoderConfig*, Mp3BufferDesc* in, Mp3BufferDesc* out)
{
    in->Used = 0;
    out->Used = 0;
    // A stream that keeps calling without progress fails fast instead of hanging.
    return ++convertCalls > 1000 ? -1 : 0;
}

#ifndef STUB_MISSING_EXPORT
STUB_EXPORT int32_t mp3dec2Reset(Mp3DecoderConfig*)
{
    return 0;
}
#endif

STUB_EXPORT int32_t mp3dec2Close(Mp3DecoderConfig*)
{
    return 0;
}
