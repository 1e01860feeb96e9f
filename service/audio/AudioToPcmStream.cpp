/*
 * Builds a chain of stages in front of a source it never owns. The first stage is a FLAC or MP3
 * decoder, or a WAVE reader followed by an ACM decoder when the format tag is not PCM. An ACM
 * encoder comes last when a target format is given. Each stage lives in its own unique_ptr.
 * output_ points at the last stage, and that stage's format is copied into the zeroed 1024-byte
 * block. Read, GetSize, GetPosition and SetPosition all forward to output_.
 */
#include "service/audio/AudioToPcmStream.hpp"

#include "service/audio/AcmDecoderStream.hpp"
#include "service/audio/AcmEncoderStream.hpp"
#include "service/audio/FRMP3DecodeStream.hpp"
#include "service/audio/FlacDecodeStream.hpp"
#include "service/audio/WaveReaderStream.hpp"

#include <cstring>

namespace {

// Keeps the low 32 bits of a size for the stages that take one: 0x100000010 gives 0x10, and -1
// gives 0xFFFFFFFF.
uint32_t Low32(int64_t v)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
}

}  // namespace

TAudioToPcmStream::TAudioToPcmStream(TStream* source, TAudioContainer container, bool seekable,
                                     const WAVEFORMATEX* targetFormat)
    : pcmFormat_(std::make_unique<TFormatBlock>())
{
    // Zero-filling the whole block leaves cbSize and every byte after the copied format at zero.
    std::memset(pcmFormat_.get(), 0, sizeof(TFormatBlock));
    if (container != TAudioContainer::Wave) {
        TStream* decoded;
        WAVEFORMATEX format{};
        if (container == TAudioContainer::Flac) {
            // A null source gives the decoder a size of 0, and the decoder is told it does not own
            // the source.
            flacDecoder_ = std::make_unique<TFlacDecodeStream>(source, source ? source->Size() : 0, seekable, false);
            // Only the first 16 bytes are copied, which are the WAVEFORMATEX fields before cbSize.
            std::memcpy(&format, &flacDecoder_->PcmFormat(), 16);
            decoded = flacDecoder_.get();
        } else {
            mp3Decoder_ = std::make_unique<TFRMP3DecodeStream>(source, source ? source->Size() : 0, seekable, false);
            std::memcpy(&format, &mp3Decoder_->PcmFormat(), 16);
            decoded = mp3Decoder_.get();
        }
        if (!targetFormat) {
            std::memcpy(&pcmFormat_->Format, &format, 16);
            output_ = decoded;
        } else {
            // The encoder is given the decoded stream's size cut to 32 bits; for MP3 that size is
            // the decoder's estimate.
            acmEncoder_ = std::make_unique<TAcmEncoderStream>(format, decoded, Low32(decoded->Size()), *targetFormat);
            std::memcpy(&pcmFormat_->Format, &acmEncoder_->TargetFormat(), 16);
            output_ = acmEncoder_.get();
        }
        pcmFormat_->Format.cbSize = 0;
        return;
    }

    waveReader_ = std::make_unique<TWaveReaderStream>(source, seekable, false);
    const WAVEFORMATEX* waveFormat = waveReader_->Format();
    if (waveReader_->FormatTag() != WAVE_FORMAT_PCM) {
        acmDecoder_ = std::make_unique<TAcmDecoderStream>(waveFormat, waveReader_.get(), Low32(waveReader_->Size()));
        if (!targetFormat) {
            // Here 18 bytes are copied, so cbSize comes from the decoder's format rather than
            // staying zero.
            std::memcpy(&pcmFormat_->Format, &acmDecoder_->PcmFormat(), 18);
            output_ = acmDecoder_.get();
        } else {
            acmEncoder_ = std::make_unique<TAcmEncoderStream>(acmDecoder_->PcmFormat(), acmDecoder_.get(),
                                                              Low32(acmDecoder_->Size()), *targetFormat);
            std::memcpy(&pcmFormat_->Format, &acmEncoder_->TargetFormat(), 18);
            output_ = acmEncoder_.get();
        }
        return;
    }
    if (!targetFormat) {
        std::memcpy(&pcmFormat_->Format, waveFormat, 18);
        output_ = waveReader_.get();
    } else {
        acmEncoder_ = std::make_unique<TAcmEncoderStream>(*waveFormat, waveReader_.get(), Low32(waveReader_->Size()),
                                                          *targetFormat);
        std::memcpy(&pcmFormat_->Format, &acmEncoder_->TargetFormat(), 18);
        output_ = acmEncoder_.get();
    }
}

TAudioToPcmStream::~TAudioToPcmStream()
{
    output_ = nullptr;
    // The stages go from the last to the first: each reads the one before it.
    acmEncoder_.reset();
    acmDecoder_.reset();
    mp3Decoder_.reset();
    flacDecoder_.reset();
    waveReader_.reset();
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
