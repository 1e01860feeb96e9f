#pragma once

// The converters behind an ACM stream: one per open stream, used by one thread
// at a time.

#include "platform/waveout/WaveFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace acm {

// A wave format with its extra bytes, copied out of the caller's record.
struct WaveFormat {
    WAVEFORMATEX Header{};
    std::vector<uint8_t> Extra;

    // Copies the record and its cbSize extra bytes.
    static WaveFormat From(const WAVEFORMATEX& f);
    uint16_t ExtraU16(size_t offset, uint16_t fallback) const;
};

// 16-bit interleaved PCM at the given rate and channel count.
bool IsPcm16(const WAVEFORMATEX& f);
WAVEFORMATEX Pcm16(uint16_t channels, uint32_t rate);

// Where a conversion writes: the caller's destination first, and bytes that do
// not fit there into the stream's overflow store, handed out first by the
// next conversion. The converters consume input only while the room left
// covers their bound for it, so the overflow store stays empty unless a
// codec yields more than its stated bound.
class Sink {
public:
    Sink(uint8_t* dst, size_t capacity, std::vector<uint8_t>& overflow)
        : dst_(dst), capacity_(capacity), overflow_(overflow)
    {
    }
    size_t Room() const { return capacity_ - used_; }
    size_t Used() const { return used_; }
    // Where the next Room() bytes may be written directly; Commit(n) keeps n.
    uint8_t* Next() { return dst_ + used_; }
    void Commit(size_t n) { used_ += n; }
    void Put(const void* data, size_t n);

private:
    uint8_t* dst_;
    size_t capacity_;
    size_t used_ = 0;
    std::vector<uint8_t>& overflow_;
};

// One direction of one codec.
class Converter {
public:
    virtual ~Converter() = default;

    // Bytes of a source block: BLOCKALIGN conversions take whole blocks only.
    virtual uint32_t SourceBlock() const = 0;
    // The most destination bytes that `bytes` source bytes can yield, also with
    // END (the partial last block and the flush included).
    virtual uint64_t MaxOutput(uint64_t bytes) const = 0;
    // The most source bytes (whole blocks) whose conversion fits `bytes`.
    virtual uint64_t SourceFor(uint64_t bytes) const = 0;

    // One conversion: drains what an earlier one left over, then converts.
    // Returns the source bytes used.
    size_t Convert(const uint8_t* src, size_t length, uint8_t* dst, size_t capacity, bool end, size_t& written);
    // Forgets the codec state (the start of a new stream).
    virtual void Reset() = 0;

protected:
    // Converts whole blocks of src while sink has room for their bound; with
    // end also the partial block and what the codec holds. Returns bytes used.
    virtual size_t Run(const uint8_t* src, size_t length, Sink& sink, bool end) = 0;

private:
    std::vector<uint8_t> overflow_;
    size_t overflowPos_ = 0;
};

// The converter for compressed `src` to 16-bit PCM `dst`, or nullptr when no
// codec handles the pair.
std::unique_ptr<Converter> OpenDecoder(const WaveFormat& src, const WAVEFORMATEX& dst);
// The converter for 16-bit PCM `src` to compressed `dst`, or nullptr.
std::unique_ptr<Converter> OpenEncoder(const WAVEFORMATEX& src, const WaveFormat& dst);
// The complete format an encoder gives for 16-bit PCM `src` and the tag of
// `dst`; false when no encoder handles it.
bool SuggestEncoded(const WAVEFORMATEX& src, uint16_t tag, WaveFormat& out);

// The largest extra-byte count of a format this layer suggests.
constexpr uint16_t kMaxSuggestedExtra = 128;

}  // namespace acm
