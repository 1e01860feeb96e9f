#include "service/audio/AudioToPcmStream.hpp"

#include "service/audio/FRMP3DecodeStream.hpp"
#include "service/audio/FlacDecodeStream.hpp"

#include <cstring>

TAudioToPcmStream::TAudioToPcmStream(TStream* source, TAudioContainer container, bool seekable,
                                     const WAVEFORMATEX* targetFormat)
    : pcmFormat_(std::make_unique<TFormatBlock>())
{
    if (container == TAudioContainer::Wave)
        throw EAudioToPcmStream(
            "The audio converter cannot read WAVE sources in this build: play the track as MP3 or raw PCM instead!");
    if (targetFormat)
        throw EAudioToPcmStream(
            "The audio converter cannot re-encode to a compressed wave format in this build: open the stream "
            "without a target format!");
    if (container == TAudioContainer::Flac) {
        flacDecoder_ = std::make_unique<TFlacDecodeStream>(source, source ? source->Size() : 0, seekable, false);
        std::memcpy(&pcmFormat_->Format, &flacDecoder_->PcmFormat(), 16);
        pcmFormat_->Format.cbSize = 0;
        output_ = flacDecoder_.get();
        return;
    }
    mp3Decoder_ = std::make_unique<TFRMP3DecodeStream>(source, source ? source->Size() : 0, seekable, false);
    std::memcpy(&pcmFormat_->Format, &mp3Decoder_->PcmFormat(), 16);
    pcmFormat_->Format.cbSize = 0;
    output_ = mp3Decoder_.get();
}

TAudioToPcmStream::~TAudioToPcmStream()
{
    output_ = nullptr;
}

int32_t TAudioToPcmStream::Read(void* buffer, int32_t count)
{
    return output_ ? output_->Read(buffer, count) : 0;
}

int64_t TAudioToPcmStream::GetSize()
{
    return output_ ? output_->Size() : 0;
}

int64_t TAudioToPcmStream::GetPosition()
{
    return output_ ? output_->Position() : 0;
}

void TAudioToPcmStream::SetPosition(int64_t position)
{
    if (output_)
        output_->SetPosition(position);
}
