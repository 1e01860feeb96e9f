/*
 * Pulls compressed bytes from the source into inBuf_, converts them with TAcmToPCM and serves Read
 * from the PCM held in outBuf_, refilling only once that buffer is used up. pending_ carries the
 * compressed bytes the converter has not yet used from one fill to the next. endOfSource_ is set
 * on each fill and, once the final conversion has run, stops all further fills.
 */
#include "service/audio/AcmDecoderStream.hpp"

#include <algorithm>
#include <cstring>

TAcmDecoderStream::TAcmDecoderStream(const WAVEFORMATEX* compressedFormat, TStream* source, uint32_t sourceTotal)
    : sourceTotal_(sourceTotal), source_(source)
{
    if (!source_)
        return;  // Read then reports the stage as not initialized
    if (!compressedFormat)
        throw EAcmDecoderStream("Invalid compressed wave format!");
    // 18 is the size of the fixed WAVEFORMATEX fields, so the copy takes the record with its
    // cbSize extra bytes.
    compressedFormatSize_ = compressedFormat->cbSize + 18u;
    compressedFormat_ = std::make_unique<uint8_t[]>(compressedFormatSize_);
    std::memcpy(compressedFormat_.get(), compressedFormat, compressedFormatSize_);
    converter_ = std::make_unique<TAcmToPCM>(*reinterpret_cast<const WAVEFORMATEX*>(compressedFormat_.get()));

    // A quarter second of compressed data per conversion, at most
    // MaxInBlockSize, and never less than one block of the format, which could
    // otherwise never be converted.
    inBlockSize_ = std::min(compressedFormat->nAvgBytesPerSec >> 2, MaxInBlockSize);
    // For example, 8000 bytes/s gives 2000; a rate under 4 bytes/s shifts to 0 and falls back to
    // 2048.
    if (inBlockSize_ == 0)
        inBlockSize_ = 2048;
    inBlockSize_ = std::max<uint32_t>(inBlockSize_, compressedFormat->nBlockAlign);
    converter_->Open(inBlockSize_, sourceTotal_, outBufSize_);

    // Both buffers hold two blocks, as Convert requires dest to hold twice destBlockSize.
    inBuf_ = std::make_unique<uint8_t[]>(2 * static_cast<size_t>(inBlockSize_));
    outBuf_ = std::make_unique<uint8_t[]>(2 * static_cast<size_t>(outBufSize_));
    endOfSource_ = false;
    // Only the 16 fixed PCM fields are copied; cbSize is then cleared because PCM carries no extra
    // bytes.
    std::memcpy(&pcmFormat_, &converter_->PcmFormat(), 16);
    pcmFormat_.cbSize = 0;
}

TAcmDecoderStream::~TAcmDecoderStream() = default;

void TAcmDecoderStream::FillOutput()
{
    outFill_ = 0;
    outPos_ = 0;
    lastReadCount_ = 0;
    if (!source_ || !converter_ || !outBuf_ || !inBuf_)
        throw EAcmDecoderStream("The acm decoder is not initialized!");
    do {
        lastReadCount_ = 0;
        // The read is shortened by pending_ so that pending plus new bytes fit one converter
        // block; with a full block pending nothing is read.
        if (pending_ < inBlockSize_) {
            const int32_t n = source_->Read(inBuf_.get(), static_cast<int32_t>(inBlockSize_ - pending_));
            lastReadCount_ = static_cast<uint32_t>(std::max(n, 0));
        }
        pending_ = converter_->Convert(inBuf_.get(), lastReadCount_, false, outFill_, outBuf_.get());
        // The end is declared only when the source gave nothing and the conversion gave nothing. A
        // zero read that still produced PCM delivers it first, and the next fill reads again.
        endOfSource_ = lastReadCount_ == 0 && outFill_ == 0;
        if (endOfSource_) {
            pending_ = converter_->Convert(inBuf_.get(), 0, true, outFill_, outBuf_.get());
            converter_->Close();
        }
    } while (!endOfSource_ && outFill_ == 0);
}

int32_t TAcmDecoderStream::Read(void* buffer, int32_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t delivered = 0;
    while (delivered < count) {
        // The loop ends only when count is reached, or when the data has ended and the buffer is
        // drained; a fill that yields nothing is retried inside FillOutput.
        if (outFill_ <= outPos_ && !endOfSource_)
            FillOutput();
        if (outFill_ > outPos_) {
            const uint32_t n = std::min(static_cast<uint32_t>(count - delivered), outFill_ - outPos_);
            std::memcpy(out + delivered, outBuf_.get() + outPos_, n);
            outPos_ += n;
            delivered += static_cast<int32_t>(n);
        } else if (endOfSource_) {
            break;
        }
    }
    bytesDelivered_ += static_cast<uint32_t>(delivered);
    return delivered;
}

int64_t TAcmDecoderStream::GetSize()
{
    if (!converter_)
        return 0;
    if (bytesDelivered_ > converter_->PcmTotalEstimate() || endOfSource_)
        return bytesDelivered_;
    return converter_->PcmTotalEstimate();
}
