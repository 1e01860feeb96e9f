#pragma once

// The audio compression layer: streams that convert compressed wave data to
// 16-bit PCM and PCM to compressed wave formats, in the shape of the classic
// acmStream* calls. The codecs come from libavcodec, loaded on first use (a
// program that never opens a stream does not load it); IMA ADPCM decodes
// through a small decoder of our own that follows the format's reference;
// MPEG Layer-3 decodes through our decoder library (libmp3dec.so).
//
// A stream is used by one thread at a time; different streams may be used on
// different threads. Conversion is synchronous: acmStreamConvert returns with
// ACMSTREAMHEADER_STATUSF_DONE set.

#include "platform/waveout/WaveFormat.hpp"
#include "platform/waveout/WaveOut.hpp"

#include <cstdint>

using HACMOBJ = struct AcmObject*;
using HACMDRIVER = struct AcmDriver*;
using HACMSTREAM = struct AcmStream*;

constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT ACMERR_NOTPOSSIBLE = 512;  // no codec handles the pair of formats
constexpr MMRESULT ACMERR_BUSY = 513;
constexpr MMRESULT ACMERR_UNPREPARED = 514;

constexpr uint16_t WAVE_FORMAT_ADPCM = 0x0002;       // Microsoft ADPCM
constexpr uint16_t WAVE_FORMAT_ALAW = 0x0006;        // G.711 A-law
constexpr uint16_t WAVE_FORMAT_MULAW = 0x0007;       // G.711 mu-law
constexpr uint16_t WAVE_FORMAT_IMA_ADPCM = 0x0011;   // IMA (DVI) ADPCM
constexpr uint16_t WAVE_FORMAT_GSM610 = 0x0031;      // GSM 6.10
constexpr uint16_t WAVE_FORMAT_MPEG = 0x0050;

// acmMetrics
constexpr unsigned ACM_METRIC_MAX_SIZE_FORMAT = 50;  // uint32_t: the largest format record in bytes

// acmFormatSuggest: which fields of the destination the caller has fixed.
constexpr uint32_t ACM_FORMATSUGGESTF_WFORMATTAG = 0x00010000;
constexpr uint32_t ACM_FORMATSUGGESTF_NCHANNELS = 0x00020000;
constexpr uint32_t ACM_FORMATSUGGESTF_NSAMPLESPERSEC = 0x00040000;
constexpr uint32_t ACM_FORMATSUGGESTF_WBITSPERSAMPLE = 0x00080000;

// acmStreamOpen
constexpr uint32_t ACM_STREAMOPENF_QUERY = 0x00000001;
constexpr uint32_t ACM_STREAMOPENF_ASYNC = 0x00000002;
constexpr uint32_t ACM_STREAMOPENF_NONREALTIME = 0x00000004;

// acmStreamSize
constexpr uint32_t ACM_STREAMSIZEF_SOURCE = 0x00000000;
constexpr uint32_t ACM_STREAMSIZEF_DESTINATION = 0x00000001;

// acmStreamConvert
constexpr uint32_t ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004;
constexpr uint32_t ACM_STREAMCONVERTF_START = 0x00000010;
constexpr uint32_t ACM_STREAMCONVERTF_END = 0x00000020;

// ACMSTREAMHEADER.fdwStatus
constexpr uint32_t ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
constexpr uint32_t ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;
constexpr uint32_t ACMSTREAMHEADER_STATUSF_INQUEUE = 0x00100000;

// One conversion: the caller's source and destination buffers and what a
// conversion used of them. cbStruct must be sizeof(ACMSTREAMHEADER).
struct ACMSTREAMHEADER {
    uint32_t cbStruct = 0;
    uint32_t fdwStatus = 0;
    uintptr_t dwUser = 0;
    uint8_t* pbSrc = nullptr;
    uint32_t cbSrcLength = 0;
    uint32_t cbSrcLengthUsed = 0;
    uintptr_t dwSrcUser = 0;
    uint8_t* pbDst = nullptr;
    uint32_t cbDstLength = 0;
    uint32_t cbDstLengthUsed = 0;
    uintptr_t dwDstUser = 0;
    uintptr_t dwReservedDriver[10] = {};
};

// ACM_METRIC_MAX_SIZE_FORMAT into a uint32_t. hao is ignored (nullptr).
MMRESULT acmMetrics(HACMOBJ hao, unsigned metric, void* value);

// Completes the destination format for a conversion from src: the fields named
// by the flags are kept, the others are filled in. For a compressed src the
// suggestion is PCM (16-bit at the source's rate and channel count); for a PCM
// src and a destination tag that a codec can encode, the whole compressed
// format, its extra bytes included (cbSize of them behind the record, within
// dstSize). ACMERR_NOTPOSSIBLE when no codec handles the pair.
MMRESULT acmFormatSuggest(HACMDRIVER had, const WAVEFORMATEX* src, WAVEFORMATEX* dst, uint32_t dstSize,
                          uint32_t flags);

// Opens a conversion from src to dst (each with its cbSize extra bytes). One of
// them must be 16-bit PCM and the other a compressed format at the same rate and
// channel count. ACMERR_NOTPOSSIBLE when no codec handles the pair; with
// ACM_STREAMOPENF_QUERY only the answer, no stream. filter, callback and
// instance must be 0/nullptr (no filters, no asynchronous conversion).
MMRESULT acmStreamOpen(HACMSTREAM* stream, HACMDRIVER had, const WAVEFORMATEX* src, const WAVEFORMATEX* dst,
                       const void* filter, uintptr_t callback, uintptr_t instance, uint32_t flags);

// ACM_STREAMSIZEF_SOURCE: the most destination bytes that `bytes` source bytes
// can give. ACM_STREAMSIZEF_DESTINATION: the source bytes whose conversion fills
// at most `bytes` destination bytes (whole blocks of the source format).
MMRESULT acmStreamSize(HACMSTREAM stream, uint32_t bytes, uint32_t* result, uint32_t flags);

MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags);

// Converts cbSrcLength bytes at pbSrc into pbDst (cbDstLength bytes of room).
// ACM_STREAMCONVERTF_BLOCKALIGN: whole source blocks only; the rest stays
// unused (cbSrcLengthUsed tells how much was taken). ACM_STREAMCONVERTF_END:
// everything, a partial last block included, and whatever the codec still
// holds. Sets cbSrcLengthUsed, cbDstLengthUsed and ACMSTREAMHEADER_STATUSF_DONE.
// ACMERR_UNPREPARED for a header not prepared on this stream.
MMRESULT acmStreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags);

// The header's buffers and lengths must be those it was prepared with.
MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags);

MMRESULT acmStreamClose(HACMSTREAM stream, uint32_t flags);
