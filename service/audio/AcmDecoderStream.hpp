#pragma once

#include "platform/core/Exception.hpp"
#include "platform/core/Stream.hpp"
#include "service/audio/AcmToPCM.hpp"

#include <cstdint>
#include <memory>

class EAcmDecoderStream : public Exception {
public:
    using Exception::Exception;
};

// The pipeline stage that turns compressed wave data (read from its source,
// the WAVE reader) into 16-bit PCM, a quarter second of compressed bytes at a
// time. At the end of the source the last partial block is converted with the
// end flag, and that PCM is still delivered. Never frees its source; has no
// Seek. Used by one thread at a time.
class TAcmDecoderStream : public TStream {
public:
    // Most compressed bytes that one conversion takes: a quarter second of any
    // real compressed format is far less, so a byte rate beyond it (a damaged
    // header) cannot make the buffers huge.
    static constexpr uint32_t MaxInBlockSize = 256 * 1024;

    // compressedFormat with its cbSize extra bytes; sourceTotal the compressed
    // size (for the size estimate), 0 when unknown. Raises EAcmDecoderStream
    // "Invalid compressed wave format!" or what TAcmToPCM raises.
    TAcmDecoderStream(const WAVEFORMATEX* compressedFormat, TStream* source, uint32_t sourceTotal);
    ~TAcmDecoderStream() override;

    // Raises EAcmDecoderStream "The acm decoder is not initialized!" without a
    // source, and EAcmToPCM when a conversion fails.
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void*, int32_t) override { return 0; }
    // The PCM size estimate until the data has ended or more was delivered;
    // then the bytes delivered. 0 without a converter.
    int64_t GetSize() override;
    // Any thread: passed on to the source, which is set once at creation.
    void Abort() override
    {
        if (source_)
            source_->Abort();
    }

    // The PCM that Read delivers (cbSize 0).
    const WAVEFORMATEX& PcmFormat() const { return pcmFormat_; }
    bool EndOfSource() const { return endOfSource_; }

private:
    void FillOutput();

    uint32_t sourceTotal_;
    TStream* const source_;
    std::unique_ptr<TAcmToPCM> converter_;
    std::unique_ptr<uint8_t[]> compressedFormat_;
    uint32_t compressedFormatSize_ = 0;
    alignas(4) WAVEFORMATEX pcmFormat_{};
    uint32_t outBufSize_ = 0;
    uint32_t outFill_ = 0;
    std::unique_ptr<uint8_t[]> outBuf_;
    uint32_t outPos_ = 0;  // bytes of outBuf_ already delivered
    uint32_t inBlockSize_ = 0;
    std::unique_ptr<uint8_t[]> inBuf_;
    bool endOfSource_ = true;
    uint32_t bytesDelivered_ = 0;
    uint32_t lastReadCount_ = 0;
    uint32_t pending_ = 0;
};
