#pragma once

#include "mp3dec/Mp3DecApi.hpp"
#include "platform/core/Exception.hpp"
#include "service/audio/StageSource.hpp"

#include <cstdint>
#include <memory>

// Failures to open the decoder or to decode.
class EFRMP3Stream : public Exception {
public:
    using Exception::Exception;
};

// Turns an MPEG audio stream into 16-bit PCM through the decoder library. Skips
// a leading ID3v2 tag, finds the audio format, then decodes the source in
// pieces as its consumer reads. Positions and sizes are estimates from the
// compressed bytes consumed and the stream's bit rate.
//
// Used by one thread at a time.
class TFRMP3DecodeStream : public TStream {
public:
    static constexpr int32_t InBufferSize = 4096;

    // Raises EFRMP3Stream when no MPEG audio starts within the first
    // InBufferSize bytes after the tag or the decoder cannot be opened, and
    // EFrMp3 when the decoder library cannot be loaded.
    TFRMP3DecodeStream(TStream* source, int64_t sourceSize, bool seekable, bool ownsSource);
    ~TFRMP3DecodeStream() override;

    using TStream::Seek;
    // Decoded PCM; 0 once the source has ended and everything decoded was delivered.
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void*, int32_t) override { return 0; }
    // The estimated PCM size, as last raised by a position query.
    int64_t GetSize() override { return estimatedSize_; }
    // Repositions a seekable source by the estimate; a forward-only source never moves.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Any thread: passed on to the source.
    void Abort() override { source_.Abort(); }

    // The PCM that Read delivers.
    const WAVEFORMATEX& PcmFormat() const { return pcmFormat_; }
    // Source offset of the first audio byte (after an ID3v2 tag).
    int64_t TagSize() const { return tagSize_; }
    // PCM bytes per compressed byte; 0 when the bit rate is not usable.
    double Ratio() const { return ratio_; }

private:
    void OpenDecoder();
    bool InitDecoder();
    void SkipId3Tag();
    void FillInput();
    void DecodeStep();
    int64_t CurrentPosition();
    void SetPcmPosition(int64_t target);
    int32_t Waiting() const { return outDesc_.Used - outPos_; }

    TStageSource source_;
    int64_t sourceSize_;
    bool seekable_;
    std::unique_ptr<uint8_t[]> inBuffer_;
    int32_t inFill_ = 0;
    std::unique_ptr<uint8_t[]> outBuffer_;
    int32_t outBufferSize_ = 0;
    int32_t outPos_ = 0;  // bytes of the waiting PCM already delivered
    Mp3DecoderConfig decoderConfig_{};
    Mp3BufferDesc inDesc_{};
    Mp3BufferDesc outDesc_{};
    bool decoderOpen_ = false;
    int64_t tagSize_ = 0;
    int64_t inputPos_ = 0;
    alignas(4) WAVEFORMATEX pcmFormat_{};
    double ratio_ = 0.0;
    bool endOfInput_ = false;
    int64_t estimatedSize_ = 0;
};
