/*
 * Reads PCM from the source in chunks of the converter's source buffer size, encodes each chunk
 * through TPcmToAcm and serves Read from the converter's output copy. A read of 0 from the source
 * is handed to the converter as the flush and marks the end. The converter is closed once that
 * last output is drained, or else by the destructor.
 */
#include "service/audio/AcmEncoderStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

TAcmEncoderStream::TAcmEncoderStream(const WAVEFORMATEX& sourceFormat, TStream* source, uint32_t sourceSize,
                                     const WAVEFORMATEX& targetFormat)
    : source_(source)
{
    // A PCM record is copied as its 16 fixed bytes only; any other format is copied as 18 plus
    // cbSize bytes, so cbSize 32 gives 50, which must fit in 274.
    const uint32_t targetLength = targetFormat.wFormatTag == WAVE_FORMAT_PCM ? 16u : 18u + targetFormat.cbSize;
    if (targetLength > FormatBlockSize)
        throw EAcmEncoderStream("The requested wave format is too large!");
    // The target is copied before the source tag is checked, so an oversized target is reported
    // even when the source is not PCM.
    std::memcpy(targetFormat_.data(), &targetFormat, targetLength);
    if (sourceFormat.wFormatTag != WAVE_FORMAT_PCM)
        throw EAcmEncoderStream("Audio encoder source format must be PCM audio!");
    std::memcpy(sourceFormat_.data(), &sourceFormat, 16);

    const WAVEFORMATEX& target = TargetFormat();
    const WAVEFORMATEX& pcm = *reinterpret_cast<const WAVEFORMATEX*>(sourceFormat_.data());
    // A quarter second of encoded bytes: 16000 bytes/s gives 4000, and a rate below 4 falls back
    // to 4096.
    uint32_t blockSize = target.nAvgBytesPerSec >> 2;
    if (blockSize == 0)
        blockSize = 4096;
    converter_ = std::make_unique<TPcmToAcm>(pcm, &target, blockSize);
    if (!converter_->Open())
        throw EAcmEncoderStream("Unable to encode the audio to the requested format! " + converter_->LastError());
    // This flag lets Read and the destructor between them close the converter once.
    converterOpen_ = true;
    readSize_ = converter_->SourceBufferSize();
    readBuffer_ = std::make_unique<uint8_t[]>(readSize_ + 256);
    // Scales the PCM size by the ratio of the rates: 1764000 bytes at 176400 bytes/s into 16000
    // bytes/s gives 160000. A non-finite or too large value leaves the estimate at 0.
    if (sourceSize > 0 && target.nAvgBytesPerSec > 0 && pcm.nAvgBytesPerSec > 0) {
        const double estimate = static_cast<double>(sourceSize) * target.nAvgBytesPerSec / pcm.nAvgBytesPerSec;
        if (std::isfinite(estimate) && estimate >= 0 && estimate < 4294967295.0)
            estimatedSize_ = static_cast<uint32_t>(std::nearbyint(estimate));
    }
}

TAcmEncoderStream::~TAcmEncoderStream()
{
    if (converterOpen_)
        converter_->Close();
}

void TAcmEncoderStream::Refill()
{
    outFill_ = 0;
    outPos_ = 0;
    if (endOfSource_ || !source_ || !readBuffer_)
        return;
    // A short read is not the end: only a read of 0 is, and it flushes.
    const int32_t n = std::max(source_->ReadFully(readBuffer_.get(), static_cast<int32_t>(readSize_)), 0);
    // Convert with 0 bytes is the flush; its output is still served before endOfSource_ stops
    // further refills.
    outFill_ = converter_->Convert(readBuffer_.get(), static_cast<uint32_t>(n));
    endOfSource_ = n == 0;
}

int32_t TAcmEncoderStream::Read(void* buffer, int32_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t delivered = 0;
    // The flush at the end of the source can still give bytes: they are
    // delivered before the stage ends.
    while (delivered < count && (outFill_ > outPos_ || !endOfSource_)) {
        if (outFill_ <= outPos_)
            Refill();
        if (outFill_ > outPos_) {
            const uint32_t n = std::min(static_cast<uint32_t>(count - delivered), outFill_ - outPos_);
            std::memcpy(out + delivered, converter_->OutCopy() + outPos_, n);
            outPos_ += n;
            delivered += static_cast<int32_t>(n);
        }
    }
    // Close waits until the flushed output has been copied out of OutCopy.
    if (endOfSource_ && outFill_ <= outPos_ && converterOpen_) {
        converter_->Close();
        converterOpen_ = false;
    }
    bytesDelivered_ += static_cast<uint32_t>(delivered);
    return delivered;
}

int64_t TAcmEncoderStream::GetSize()
{
    if (estimatedSize_ < bytesDelivered_ || endOfSource_)
        return bytesDelivered_;
    return estimatedSize_;
}
