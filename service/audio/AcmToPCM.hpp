#pragma once

#include "platform/acm/Acm.hpp"
#include "platform/core/Exception.hpp"

#include <array>
#include <cstdint>
#include <memory>

class EAcmToPCM : public Exception {
public:
    using Exception::Exception;
};

// Converts compressed wave data to 16-bit PCM through one conversion stream of
// the compression layer: one header over a source and a destination buffer,
// converted block by block, and a final conversion that flushes what is left.
// Used by one thread at a time.
class TAcmToPCM {
public:
    static constexpr uint32_t FormatBlockSize = 146;

    // Proposes 16-bit PCM at the source's rate and channel count and lets the
    // layer settle it. Raises EAcmToPCM "Unable to start to windows audio
    // converter!" or "Unable to convert specified wave file!"; a format record
    // larger than FormatBlockSize is refused with the second text.
    explicit TAcmToPCM(const WAVEFORMATEX& compressedFormat);
    ~TAcmToPCM();
    TAcmToPCM(const TAcmToPCM&) = delete;
    TAcmToPCM& operator=(const TAcmToPCM&) = delete;

    // Opens the stream for blocks of sourceBlockSize compressed bytes and
    // returns in destBlockSize the PCM bytes one of them can give. With
    // compressedTotal > 0 the PCM size of the whole source is estimated.
    // Nothing happens when already open. Raises EAcmToPCM.
    void Open(uint32_t sourceBlockSize, uint32_t compressedTotal, uint32_t& destBlockSize);
    // Takes srcCount bytes of src behind the bytes still pending, converts
    // whole blocks (all of them, and flushes the codec, when final), appends
    // the PCM to dest and sets produced to its byte count. dest must hold
    // twice destBlockSize. Returns the compressed bytes still pending.
    // Raises EAcmToPCM "Unable to convert the compressed data!".
    uint32_t Convert(const uint8_t* src, uint32_t srcCount, bool final, uint32_t& produced, uint8_t* dest);
    // Closes the stream; the buffers go with it. Safe to call again.
    void Close();

    const WAVEFORMATEX& PcmFormat() const { return *reinterpret_cast<const WAVEFORMATEX*>(pcmFormat_.data()); }
    const WAVEFORMATEX& SourceFormat() const { return *reinterpret_cast<const WAVEFORMATEX*>(sourceFormat_.data()); }
    uint32_t PcmTotalEstimate() const { return pcmTotalEstimate_; }
    uint32_t SourceBufferSize() const { return sourceBufferSize_; }
    uint32_t DestBufferSize() const { return destBufferSize_; }
    uint32_t Pending() const { return pending_; }
    bool Closed() const { return closed_; }

private:
    ACMSTREAMHEADER header_{};
    std::unique_ptr<uint8_t[]> sourceMemory_;
    std::unique_ptr<uint8_t[]> destMemory_;
    HACMSTREAM streamHandle_ = nullptr;
    bool prepared_ = false;
    alignas(4) std::array<uint8_t, FormatBlockSize> sourceFormat_{};
    alignas(4) std::array<uint8_t, FormatBlockSize> pcmFormat_{};
    uint32_t maxFormatSize_ = 0;
    uint32_t sourceBufferSize_ = 0;
    uint32_t destBufferSize_ = 0;
    uint32_t pcmTotalEstimate_ = 0;
    uint32_t pending_ = 0;
    bool closed_ = false;
};
