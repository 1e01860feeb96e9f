/*
 * Wraps one conversion stream of the compression layer. The constructor stores the compressed
 * format and a PCM format settled by the layer. Open opens the stream, sizes and prepares one
 * header over a source and a destination buffer, and estimates the PCM total. Convert is called
 * repeatedly: it gathers bytes into the source buffer, converts them, keeps the unused bytes at
 * the front as pending_, and flushes with the end flag on a final call. Close unprepares the
 * header and releases the stream and both buffers. Before Open, Convert converts nothing and
 * returns pending_.
 */
#include "service/audio/AcmToPCM.hpp"

#include <cmath>
#include <cstring>

namespace {

const char* const kConvertFailed = "Unable to convert the compressed data!";

}  // namespace

TAcmToPCM::TAcmToPCM(const WAVEFORMATEX& compressedFormat)
{
    header_.cbStruct = sizeof(ACMSTREAMHEADER);
    // A failing metrics query ends construction with an error; the size it reports is kept in
    // maxFormatSize_.
    if (acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &maxFormatSize_) != MMSYSERR_NOERROR)
        throw EAcmToPCM("Unable to start to windows audio converter!");
    // Even a PCM source is copied as 18 bytes, and any other as 18 plus cbSize, so cbSize 32 gives
    // 50, which must fit in 146.
    const uint32_t length =
        compressedFormat.wFormatTag == WAVE_FORMAT_PCM ? 18u : 18u + compressedFormat.cbSize;
    if (length > FormatBlockSize)
        throw EAcmToPCM("Unable to convert specified wave file!");
    std::memcpy(sourceFormat_.data(), &compressedFormat, length);

    // The proposal keeps the channels and rate at 16 bits, so 2 channels give nBlockAlign 4, and
    // at 44100 Hz nAvgBytesPerSec is 176400.
    WAVEFORMATEX pcm{};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = compressedFormat.nChannels;
    pcm.nSamplesPerSec = compressedFormat.nSamplesPerSec;
    pcm.wBitsPerSample = 16;
    pcm.nBlockAlign = static_cast<uint16_t>(pcm.nChannels * 2);
    pcm.nAvgBytesPerSec = pcm.nSamplesPerSec * pcm.nBlockAlign;
    std::memcpy(pcmFormat_.data(), &pcm, sizeof pcm);
    // The flags fix only the tag and the channel count, so the layer may still change the other
    // fields within the 18 bytes of pcmFormat_.
    if (acmFormatSuggest(nullptr, &SourceFormat(), reinterpret_cast<WAVEFORMATEX*>(pcmFormat_.data()), 18,
                         ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS) != MMSYSERR_NOERROR)
        throw EAcmToPCM("Unable to convert specified wave file!");
}

TAcmToPCM::~TAcmToPCM()
{
    if (!closed_)
        Close();
}

void TAcmToPCM::Open(uint32_t sourceBlockSize, uint32_t compressedTotal, uint32_t& destBlockSize)
{
    // A second Open is ignored, so destBlockSize is left as the caller passed it.
    if (streamHandle_)
        return;
    pending_ = 0;
    header_ = ACMSTREAMHEADER{};
    header_.cbStruct = sizeof(ACMSTREAMHEADER);
    sourceBufferSize_ = sourceBlockSize;
    pcmTotalEstimate_ = 0;
    closed_ = false;
    // With no callback and no async flag the stream converts synchronously, which Convert's done
    // check depends on.
    if (acmStreamOpen(&streamHandle_, nullptr, &SourceFormat(), &PcmFormat(), nullptr, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR) {
        streamHandle_ = nullptr;
        throw EAcmToPCM("Unable to convert specified wave file no decoder is installed for this format!");
    }
    // If this throws, the stream stays open with closed_ false, so the destructor's Close still
    // releases it.
    if (acmStreamSize(streamHandle_, sourceBufferSize_, &destBlockSize, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR)
        throw EAcmToPCM("Unable to convert specified wave file block size!");
    destBufferSize_ = destBlockSize;

    // Both buffers are twice the block sizes, though the header is prepared over one block of
    // each.
    sourceMemory_ = std::make_unique<uint8_t[]>(2 * static_cast<size_t>(sourceBufferSize_));
    destMemory_ = std::make_unique<uint8_t[]>(2 * static_cast<size_t>(destBufferSize_));
    header_.pbSrc = sourceMemory_.get();
    header_.pbDst = destMemory_.get();
    header_.cbSrcLength = sourceBufferSize_;
    header_.cbDstLength = destBufferSize_;
    if (acmStreamPrepareHeader(streamHandle_, &header_, 0) != MMSYSERR_NOERROR)
        throw EAcmToPCM("The converter could not initialize the required memory!");
    prepared_ = true;

    const WAVEFORMATEX& pcm = PcmFormat();
    const WAVEFORMATEX& src = SourceFormat();
    // For example, compressed 4000 bytes/s, PCM 176400 bytes/s and 400000 compressed bytes give
    // 17640000, already a multiple of nBlockAlign 4; any remainder is rounded up to the next whole
    // frame.
    if (compressedTotal > 0 && pcm.nBlockAlign > 0) {
        double estimate = 0.0;
        if (pcm.nAvgBytesPerSec > 0 && src.nAvgBytesPerSec > 0)
            estimate = static_cast<double>(pcm.nAvgBytesPerSec) / src.nAvgBytesPerSec * compressedTotal;
        if (std::isfinite(estimate) && estimate >= 0 && estimate < 4294967295.0) {
            auto total = static_cast<uint64_t>(std::nearbyint(estimate));
            if (total % pcm.nBlockAlign != 0)
                total += pcm.nBlockAlign - total % pcm.nBlockAlign;
            pcmTotalEstimate_ = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
        }
    }
}

uint32_t TAcmToPCM::Convert(const uint8_t* src, uint32_t srcCount, bool final, uint32_t& produced, uint8_t* dest)
{
    produced = 0;
    // Before Open or after Close nothing is converted, and produced stays 0.
    if (!streamHandle_ || !prepared_)
        return pending_;
    uint32_t taken = 0;
    // With final set the loop runs even when srcCount is 0, so the pending tail is still flushed.
    while (taken < srcCount || final) {
        // Only what fits behind pending_ is taken, so input larger than a block loops: copy,
        // convert, then shift the rest to the front.
        const uint32_t room = sourceBufferSize_ > pending_ ? sourceBufferSize_ - pending_ : 0;
        const uint32_t n = std::min(room, srcCount - taken);
        if (n > 0) {
            std::memcpy(header_.pbSrc + pending_, src + taken, n);
            taken += n;
            pending_ += n;
        }
        if (pending_ > 0) {
            header_.cbSrcLength = pending_;
            header_.cbSrcLengthUsed = 0;
            header_.cbDstLength = destBufferSize_;
            header_.cbDstLengthUsed = 0;
            header_.fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
            if (acmStreamConvert(streamHandle_, &header_,
                                 final ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN) != MMSYSERR_NOERROR)
                throw EAcmToPCM(kConvertFailed);
            // The layer converts synchronously: a conversion that is not done
            // on return never will be.
            if (!(header_.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE))
                throw EAcmToPCM(kConvertFailed);
            // The used count is clamped to what was offered, and the unused tail moves to the
            // front so the next pass appends behind it.
            const uint32_t used = std::min(header_.cbSrcLengthUsed, pending_);
            pending_ -= used;
            if (pending_ > 0 && used > 0)
                std::memmove(header_.pbSrc, header_.pbSrc + used, pending_);
            // Each pass appends at produced, so dest must hold the output of every pass of one
            // call.
            const uint32_t out = std::min(header_.cbDstLengthUsed, destBufferSize_);
            std::memcpy(dest + produced, header_.pbDst, out);
            produced += out;
            header_.cbDstLengthUsed = 0;
            // A pass that takes nothing and gives nothing would come round
            // again with the same bytes.
            if (!final && used == 0 && out == 0 && n == 0)
                break;
        }
        // With final set and srcCount 0, taken already equals srcCount, so exactly one end-flagged
        // pass runs over the pending bytes.
        if (final && (taken == srcCount || pending_ == 0))
            break;
    }
    return pending_;
}

void TAcmToPCM::Close()
{
    if (streamHandle_) {
        // Unpreparing expects the lengths the header was prepared with, so the full block sizes
        // are restored first.
        header_.cbSrcLength = sourceBufferSize_;
        header_.cbDstLength = destBufferSize_;
        if (prepared_)
            acmStreamUnprepareHeader(streamHandle_, &header_, 0);
        acmStreamClose(streamHandle_, 0);
    }
    // The state is cleared even without a stream, so a second Close, such as the destructor's
    // after an explicit one, does nothing.
    prepared_ = false;
    streamHandle_ = nullptr;
    sourceMemory_.reset();
    destMemory_.reset();
    closed_ = true;
}
