#pragma once

#include "service/audio/StageSource.hpp"

#include <cstdint>
#include <memory>

// Swaps the two bytes of every 16-bit word: big-endian 16-bit PCM in,
// little-endian out. Reads its source in blocks of BufferSize bytes.
//
// Words are paired from the first byte of the stream (or of the source's
// position after a seek), not from the first byte of each fill: a source that
// returns an odd count in mid-stream (a network read that timed out) leaves
// its odd byte carried over to be paired with the next fill's first byte. Only
// an odd byte at the very end of the source is delivered unchanged.
//
// Used by one thread at a time.
class TEndianSwap16Stream : public TStream {
public:
    static constexpr int32_t BufferSize = 32768;

    TEndianSwap16Stream(TStream* source, bool ownsSource);

    using TStream::Seek;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void*, int32_t) override { return 0; }
    // Drops the buffered bytes and any carried byte, then the source's answer
    // (0 without a source). Position and Size go through here, so asking either
    // drops the buffered bytes too.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    // The stream it reads.
    TStream* Source() const { return source_.Get(); }
    // The source's.
    bool GetBufferFigures(uint32_t& size, uint32_t& fill) const override;
    // Any thread: passed on to the source.
    void Abort() override { source_.Abort(); }

private:
    // Refills Buffer; false once the source has nothing more.
    bool Fill();

    TStageSource source_;
    std::unique_ptr<uint8_t[]> buffer_;
    int32_t bufferFill_ = 0;
    int32_t bufferPos_ = 0;
    bool hasCarry_ = false;
    uint8_t carry_ = 0;
};
