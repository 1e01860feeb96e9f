#pragma once

#include "platform/core/Exception.hpp"
#include "platform/core/Stream.hpp"
#include "platform/waveout/WaveFormat.hpp"

#include <cstdint>
#include <memory>

class TFRMP3DecodeStream;
class TFlacDecodeStream;
class TWaveReaderStream;
class TAcmDecoderStream;
class TAcmEncoderStream;

// What a source holds, which decides the decoding stages.
enum class TAudioContainer { Wave, Mp3, Flac };

// Failures of the format converter itself (the stages it builds raise their own).
class EAudioToPcmStream : public Exception {
public:
    using Exception::Exception;
};

// Turns a container source into PCM by building the decoding stages in front
// of it, and reads through the last of them. It never owns the source.
//
// MP3 sources go through TFRMP3DecodeStream, FLAC sources through
// TFlacDecodeStream. A RIFF WAVE source goes through TWaveReaderStream, and
// through TAcmDecoderStream behind it when its format tag is not PCM. With a
// target format the PCM is re-encoded by TAcmEncoderStream; PcmFormat then
// describes the encoded bytes.
//
// Has no Seek: the TStream Position, SetPosition-by-seek and Size-by-seek
// fail with EStreamError; GetPosition, SetPosition and GetSize below work on
// the output stage. Used by one thread at a time.
class TAudioToPcmStream : public TStream {
public:
    // Failures of any stage propagate; the stages already built are freed.
    TAudioToPcmStream(TStream* source, TAudioContainer container, bool seekable, const WAVEFORMATEX* targetFormat);
    // isMp3 false: a WAVE source.
    TAudioToPcmStream(TStream* source, bool isMp3, bool seekable, const WAVEFORMATEX* targetFormat)
        : TAudioToPcmStream(source, isMp3 ? TAudioContainer::Mp3 : TAudioContainer::Wave, seekable, targetFormat)
    {
    }
    ~TAudioToPcmStream() override;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t GetSize() override;
    // Any thread: passed on to the last stage, and by each stage to the one
    // before it, down to the source. The stages are built once, at creation.
    void Abort() override
    {
        if (output_)
            output_->Abort();
    }

    int64_t GetPosition();
    void SetPosition(int64_t position);

    // The bytes that Read delivers: sample rate, channels, block alignment and
    // bytes per second. The block behind it is 1024 bytes, zero-filled.
    const WAVEFORMATEX& PcmFormat() const { return pcmFormat_->Format; }

private:
    struct TFormatBlock {
        WAVEFORMATEX Format;
        uint8_t Extra[1024 - sizeof(WAVEFORMATEX)];
    };

    std::unique_ptr<TWaveReaderStream> waveReader_;
    std::unique_ptr<TAcmDecoderStream> acmDecoder_;
    std::unique_ptr<TAcmEncoderStream> acmEncoder_;
    std::unique_ptr<TFRMP3DecodeStream> mp3Decoder_;
    std::unique_ptr<TFlacDecodeStream> flacDecoder_;
    std::unique_ptr<TFormatBlock> pcmFormat_;
    TStream* output_ = nullptr;
};
