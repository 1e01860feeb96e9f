#pragma once

#include "platform/acm/Acm.hpp"
#include "platform/core/Exception.hpp"

#include <cstdint>
#include <memory>
#include <string>

class EPcmToAcm : public Exception {
public:
    using Exception::Exception;
};

// Converts 16-bit PCM to a compressed wave format through one conversion
// stream of the compression layer. Opening does not raise: it returns false
// with LastError set. Used by one thread at a time.
class TPcmToAcm {
public:
    // destFormat is kept as a pointer (with its extra bytes) and must outlive
    // this object. destBlockSize: the encoded bytes one conversion should fill.
    TPcmToAcm(const WAVEFORMATEX& pcmFormat, const WAVEFORMATEX* destFormat, uint32_t destBlockSize);
    ~TPcmToAcm();
    TPcmToAcm(const TPcmToAcm&) = delete;
    TPcmToAcm& operator=(const TPcmToAcm&) = delete;

    bool Open();
    // Encodes count bytes of src (at most SourceBufferSize; 0 on the final
    // call, which flushes) behind the bytes the last conversion left; returns
    // the encoded bytes now at the front of OutCopy. Raises EPcmToAcm
    // "Unable to encode audio!".
    uint32_t Convert(const uint8_t* src, uint32_t count);
    // Returns whether the header was unprepared.
    bool Close();

    const uint8_t* OutCopy() const { return outCopy_.get(); }
    uint32_t SourceBufferSize() const { return sourceBufferSize_; }
    uint32_t DestBufferSize() const { return destBufferSize_; }
    // Room in OutCopy: what one Convert call can give (two conversions).
    uint32_t OutCopySize() const { return 2 * destBufferSize_; }
    const std::string& LastError() const { return lastError_; }

private:
    // One conversion of the bytes in pbSrc; its output goes behind `out` bytes of OutCopy.
    void ConvertOnce(bool final, uint32_t& out);

    std::string lastError_;
    WAVEFORMATEX sourceFormat_{};
    const WAVEFORMATEX* destFormat_;
    uint32_t sourceBufferSize_ = 0;
    uint32_t destBufferSize_ = 0;
    std::unique_ptr<uint8_t[]> outCopy_;
    HACMSTREAM streamHandle_ = nullptr;
    ACMSTREAMHEADER header_{};
    bool prepared_ = false;
    std::unique_ptr<uint8_t[]> sourceMemory_;
    std::unique_ptr<uint8_t[]> destMemory_;
};
