#pragma once

#include "platform/core/Exception.hpp"
#include "platform/core/Stream.hpp"
#include "service/audio/PcmToAcm.hpp"

#include <array>
#include <cstdint>
#include <memory>

class EAcmEncoderStream : public Exception {
public:
    using Exception::Exception;
};

// The pipeline stage that encodes the 16-bit PCM of its source into a
// compressed wave format, a quarter second of encoded output at a time. At
// the end of the source the codec is flushed, and what that gives is still
// delivered. Never frees its source; has no Seek. Used by one thread at a time.
class TAcmEncoderStream : public TStream {
public:
    static constexpr uint32_t FormatBlockSize = 274;

    // sourceFormat must be PCM; targetFormat with its cbSize extra bytes.
    // Raises EAcmEncoderStream "Audio encoder source format must be PCM
    // audio!", "Unable to encode the audio to the requested format! " followed
    // by the converter's error, or (a record larger than FormatBlockSize)
    // "The requested wave format is too large!".
    TAcmEncoderStream(const WAVEFORMATEX& sourceFormat, TStream* source, uint32_t sourceSize,
                      const WAVEFORMATEX& targetFormat);
    ~TAcmEncoderStream() override;

    // Raises EPcmToAcm when the encoder refuses the data.
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void*, int32_t) override { return 0; }
    // The size estimate until the source has ended or more was delivered;
    // then the bytes delivered.
    int64_t GetSize() override;
    // Any thread: passed on to the source, which is set once at creation.
    void Abort() override
    {
        if (source_)
            source_->Abort();
    }

    // The format Read delivers (with its extra bytes behind it).
    const WAVEFORMATEX& TargetFormat() const { return *reinterpret_cast<const WAVEFORMATEX*>(targetFormat_.data()); }

private:
    void Refill();

    TStream* const source_;
    alignas(4) std::array<uint8_t, FormatBlockSize> targetFormat_{};
    alignas(4) std::array<uint8_t, FormatBlockSize> sourceFormat_{};
    std::unique_ptr<TPcmToAcm> converter_;
    std::unique_ptr<uint8_t[]> readBuffer_;
    uint32_t readSize_ = 0;
    uint32_t outFill_ = 0;
    uint32_t outPos_ = 0;  // bytes of the converter's OutCopy already delivered
    bool endOfSource_ = false;
    bool converterOpen_ = false;
    uint32_t estimatedSize_ = 0;
    uint32_t bytesDelivered_ = 0;
};
