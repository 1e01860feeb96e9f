#pragma once

// Interface of the MP3 decoder library libmp3dec.so: the records passed to it
// and the types of its seven entry points. The service loads the library at
// run time (mp3dec/loader/FrMp3DecDll.hpp); nothing links against it.

#include "platform/waveout/WaveFormat.hpp"

#include <cstddef>
#include <cstdint>

// Filled by the scan from the first valid frame.
#pragma pack(push, 1)
struct MPEGLAYER3WAVEFORMAT {
    WAVEFORMATEX wfx;          // tag 0x55, channels, rate, bytes per second of the stream
    uint16_t wID;              // 1: MPEG audio
    uint32_t fdwFlags;         // 0
    uint16_t nBlockSize;       // bytes of a frame without padding
    uint16_t nFramesPerBlock;  // 1
    uint16_t nCodecDelay;      // 0: not known from the header
};
#pragma pack(pop)
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30);
static_assert(offsetof(MPEGLAYER3WAVEFORMAT, wID) == 18 && offsetof(MPEGLAYER3WAVEFORMAT, nBlockSize) == 24);

// The decoder's configuration. The caller fills the first nine fields; the
// library keeps the identity of the decoder opened for this record in
// DecoderId, so every call for one decoder passes the same record.
struct Mp3DecoderConfig {
    int32_t StructSize;  // 40
    int32_t BitRate;     // bits per second of the stream
    int32_t Channels;
    int32_t SampleRate;
    int32_t BlockSize;
    int32_t FramesPerBlock;
    int32_t OutChannels;
    int32_t OutSampleRate;
    int32_t OutBitsPerSample;  // 16
    int32_t DecoderId;         // 0 from creation; owned by the library
};
static_assert(sizeof(Mp3DecoderConfig) == 40 && offsetof(Mp3DecoderConfig, DecoderId) == 36);

// A buffer handed to the library. Input: Length bytes available, Used the bytes
// the library consumed. Output: Length the capacity, Used the bytes written.
// Data is a native pointer, so the record is 24 bytes on a 64-bit system.
struct Mp3BufferDesc {
    int32_t StructSize;  // sizeof(Mp3BufferDesc)
    int32_t Length;
    int32_t Used;
    void* Data;
};
static_assert(sizeof(void*) != 8 || (sizeof(Mp3BufferDesc) == 24 && offsetof(Mp3BufferDesc, Data) == 16));

extern "C" {
// Never called by the service; tells the library's interface version.
using TMp3dec2GetVersion = int32_t (*)();
// -1 when the buffer holds no valid MPEG Layer-3 frame; otherwise the offset of
// the first valid frame, and the record is filled. Consumes nothing.
using TMp3dec2ScanBufferFormat = int32_t (*)(const void* buffer, int32_t length,
                                             MPEGLAYER3WAVEFORMAT* format, int32_t reserved);
// 0 on success: out->Length is then an output size that one Convert of up to
// inLength input bytes can never overrun.
using TMp3dec2BufferSize = int32_t (*)(Mp3DecoderConfig* config, Mp3BufferDesc* in,
                                       Mp3BufferDesc* out, int32_t inLength);
// 0 on success: a decoder is tied to the record.
using TMp3dec2Open = int32_t (*)(Mp3DecoderConfig* config, int32_t reserved);
// 0 on success. Consumes input and writes 16-bit PCM; all PCM decoded from the
// consumed input is in this call's output, none is kept for a later call.
using TMp3dec2Convert = int32_t (*)(Mp3DecoderConfig* config, Mp3BufferDesc* in, Mp3BufferDesc* out);
// Forgets all decoder state (after the input was repositioned).
using TMp3dec2Reset = int32_t (*)(Mp3DecoderConfig* config);
// Ends the decoder tied to the record.
using TMp3dec2Close = int32_t (*)(Mp3DecoderConfig* config);
}

inline constexpr int32_t kMp3DecInterfaceVersion = 0x00020000;
