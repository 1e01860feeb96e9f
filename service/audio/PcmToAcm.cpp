/*
 * Encodes 16-bit PCM through one compression stream. The constructor fixes the formats and the
 * encoded block size, and Open sizes the source side from that block size and prepares one stream
 * header over doubled buffers. Each Convert call moves the source bytes the last conversion left
 * to the front, appends new ones and runs one or two conversions into OutCopy. Convert does
 * nothing until Open succeeds, a Convert with count 0 flushes, and Close unprepares the header and
 * frees every buffer.
 */
#include "service/audio/PcmToAcm.hpp"

#include <algorithm>
#include <cstring>

namespace {

// The source bytes an MPEG encoder needs for its last frame.
constexpr uint32_t kMpegFrameBytes = 2304;

bool IsMpeg(const WAVEFORMATEX* f)
{
    return f && (f->wFormatTag == WAVE_FORMAT_MPEG || f->wFormatTag == WAVE_FORMAT_MPEGLAYER3);
}

}  // namespace

TPcmToAcm::TPcmToAcm(const WAVEFORMATEX& pcmFormat, const WAVEFORMATEX* destFormat, uint32_t destBlockSize)
    : destFormat_(destFormat)
{
    // Only the first 16 bytes, the PCM fields before cbSize, are copied; cbSize is then zeroed so
    // the stream sees no extra format bytes.
    std::memcpy(&sourceFormat_, &pcmFormat, 16);
    sourceFormat_.cbSize = 0;
    if (IsMpeg(destFormat_))
        destBlockSize = std::max(destBlockSize, destFormat_->nChannels == 2 ? 4608u : 2304u);
    destBufferSize_ = destBlockSize;
}

TPcmToAcm::~TPcmToAcm()
{
    Close();
}

bool TPcmToAcm::Open()
{
    sourceFormat_.cbSize = 0;
    // When already open it returns true without reopening; without a destination format it returns
    // false.
    if (!destFormat_ || prepared_) {
        lastError_ = "Compressor error - Invalid Format";
        return prepared_;
    }
    if (acmStreamOpen(&streamHandle_, nullptr, &sourceFormat_, destFormat_, nullptr, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR) {
        streamHandle_ = nullptr;
        lastError_ = "Compressor error - unable to open acm stream";
        return false;
    }
    // Asks how many source bytes fill destBufferSize_ encoded bytes; a failure from here on leaves
    // the open stream for Close to release.
    if (acmStreamSize(streamHandle_, destBufferSize_, &sourceBufferSize_, ACM_STREAMSIZEF_DESTINATION) !=
            MMSYSERR_NOERROR ||
        sourceBufferSize_ == 0) {
        lastError_ = "Compressor error - unable to size stream";
        return false;
    }
    header_ = ACMSTREAMHEADER{};
    header_.cbStruct = sizeof(ACMSTREAMHEADER);
    // Source room is doubled and at least two MPEG frames, so the final padding and leftover bytes
    // plus new ones have space.
    sourceMemory_ = std::make_unique<uint8_t[]>(2 * static_cast<size_t>(std::max(sourceBufferSize_, kMpegFrameBytes)));
    destMemory_ = std::make_unique<uint8_t[]>(2 * static_cast<size_t>(destBufferSize_));
    header_.pbSrc = sourceMemory_.get();
    header_.pbDst = destMemory_.get();
    header_.cbSrcLength = sourceBufferSize_;
    header_.cbDstLength = destBufferSize_;
    header_.cbDstLengthUsed = 0;
    // One call can run two conversions: room for the output of both.
    outCopy_ = std::make_unique<uint8_t[]>(OutCopySize());
    if (acmStreamPrepareHeader(streamHandle_, &header_, 0) != MMSYSERR_NOERROR) {
        lastError_ = "Compressor error - unable to prepare header";
        return false;
    }
    // The header is prepared with the full length, then emptied so the first Convert finds no
    // leftover bytes.
    header_.cbSrcLength = 0;
    prepared_ = true;
    return true;
}

void TPcmToAcm::ConvertOnce(bool final, uint32_t& out)
{
    header_.cbSrcLengthUsed = 0;
    header_.cbDstLength = destBufferSize_;
    header_.cbDstLengthUsed = 0;
    // On the final MPEG pass a partial frame is padded with zero samples up to kMpegFrameBytes so
    // that the encoder emits it.
    if (final && IsMpeg(destFormat_) && header_.cbSrcLength > 0 && header_.cbSrcLength < kMpegFrameBytes) {
        std::memset(header_.pbSrc + header_.cbSrcLength, 0, kMpegFrameBytes - header_.cbSrcLength);
        header_.cbSrcLength = kMpegFrameBytes;
    }
    // DONE is cleared first so the check below reflects this conversion only.
    header_.fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    // Mid-stream passes convert whole source blocks only and leave the rest unused; the final pass
    // passes END to flush.
    if (acmStreamConvert(streamHandle_, &header_, final ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN) !=
            MMSYSERR_NOERROR ||
        !(header_.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE))
        throw EPcmToAcm("Unable to encode audio!");
    // Output is clipped to the encoded buffer and to the room left in OutCopy, so two passes stay
    // within it.
    const uint32_t produced = std::min(header_.cbDstLengthUsed, std::min(destBufferSize_, OutCopySize() - out));
    std::memcpy(outCopy_.get() + out, header_.pbDst, produced);
    out += produced;
}

uint32_t TPcmToAcm::Convert(const uint8_t* src, uint32_t count)
{
    if (!prepared_)
        return 0;
    uint32_t out = 0;
    // OutCopy is zeroed so bytes past the returned count never hold an earlier call's output.
    std::memset(outCopy_.get(), 0, OutCopySize());
    const bool final = count == 0;
    // What the last conversion did not take moves to the front.
    uint32_t left = header_.cbSrcLength - std::min(header_.cbSrcLengthUsed, header_.cbSrcLength);
    if (left > 0 && header_.cbSrcLengthUsed > 0)
        std::memmove(header_.pbSrc, header_.pbSrc + header_.cbSrcLengthUsed, left);
    header_.cbSrcLength = left;
    header_.cbSrcLengthUsed = 0;
    // New bytes beyond SourceBufferSize are dropped.
    count = std::min(count, sourceBufferSize_);
    if (left + count <= sourceBufferSize_) {
        std::memcpy(header_.pbSrc + left, src, count);
        header_.cbSrcLength = left + count;
        ConvertOnce(final, out);
    } else {
        // Example: SourceBufferSize 4096, 1000 bytes left and count 4096: 3096 bytes fill the
        // buffer; if that pass uses 4000, its 96 leftover bytes move to the front and the other
        // 1000 follow, so the second pass gets 1096.
        const uint32_t first = sourceBufferSize_ - left;
        std::memcpy(header_.pbSrc + left, src, first);
        header_.cbSrcLength = sourceBufferSize_;
        ConvertOnce(final, out);
        // The rest behind what this conversion left.
        left = header_.cbSrcLength - std::min(header_.cbSrcLengthUsed, header_.cbSrcLength);
        if (left > 0 && header_.cbSrcLengthUsed > 0)
            std::memmove(header_.pbSrc, header_.pbSrc + header_.cbSrcLengthUsed, left);
        std::memcpy(header_.pbSrc + left, src + first, count - first);
        header_.cbSrcLength = left + count - first;
        ConvertOnce(final, out);
    }
    return out;
}

bool TPcmToAcm::Close()
{
    bool unprepared = false;
    if (prepared_) {
        prepared_ = false;
        // The lengths are put back to those the header was prepared with, as unpreparing expects.
        header_.cbSrcLength = sourceBufferSize_;
        header_.cbDstLength = destBufferSize_;
        unprepared = acmStreamUnprepareHeader(streamHandle_, &header_, 0) == MMSYSERR_NOERROR;
        if (!unprepared)
            lastError_ = " Compressor error - Unable to Unprepare header";
    }
    if (streamHandle_)
        acmStreamClose(streamHandle_, 0);
    streamHandle_ = nullptr;
    outCopy_.reset();
    sourceMemory_.reset();
    destMemory_.reset();
    // False when the header was never prepared or unpreparing failed; the stream is closed and the
    // buffers freed either way.
    return unprepared;
}
