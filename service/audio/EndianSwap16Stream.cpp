/*
 * Reads the source in blocks into its own buffer, swaps each byte pair there and hands the swapped
 * bytes out. Read drains the buffer and calls Fill only once it is empty. Fill keeps an odd
 * trailing byte in carry_ and puts it at the front of the next block. Seek drops both the buffer
 * and the carry, so pairing restarts at the source's new position.
 */
#include "service/audio/EndianSwap16Stream.hpp"

#include <algorithm>
#include <cstring>

TEndianSwap16Stream::TEndianSwap16Stream(TStream* source, bool ownsSource)
    : source_(source, ownsSource), buffer_(new uint8_t[BufferSize])
{
}

bool TEndianSwap16Stream::Fill()
{
    bufferFill_ = 0;
    bufferPos_ = 0;
    if (!source_)
        return false;
    // An odd count from the source leaves nothing to deliver yet: read again
    // until a whole word is there or the source ends.
    while (bufferFill_ == 0) {
        int32_t start = 0;
        // With a carried byte and 4 new bytes, total is 5: pairs 0-1 and 2-3 are swapped, and byte
        // 4 becomes the next carry.
        if (hasCarry_) {
            buffer_[0] = carry_;
            start = 1;
        }
        const int32_t n = source_->Read(buffer_.get() + start, BufferSize - start);
        if (n <= 0) {
            if (!hasCarry_)
                return false;
            // The stream ends on an odd byte: delivered unchanged.
            hasCarry_ = false;
            bufferFill_ = 1;
            return true;
        }
        const int32_t total = start + n;
        uint8_t* p = buffer_.get();
        for (int32_t i = 0; i + 1 < total; i += 2)
            std::swap(p[i], p[i + 1]);
        hasCarry_ = (total & 1) != 0;
        if (hasCarry_)
            carry_ = p[total - 1];
        // Rounding down to even keeps the carried byte out of what Read delivers: 5 gives 4.
        bufferFill_ = total & ~1;
    }
    return true;
}

int32_t TEndianSwap16Stream::Read(void* buffer, int32_t count)
{
    if (!buffer_ || count <= 0)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t delivered = 0;
    while (delivered < count) {
        if (bufferFill_ - bufferPos_ <= 0 && !Fill())
            break;
        const int32_t n = std::min(count - delivered, bufferFill_ - bufferPos_);
        std::memcpy(out + delivered, buffer_.get() + bufferPos_, static_cast<size_t>(n));
        bufferPos_ += n;
        delivered += n;
    }
    return delivered;
}

int64_t TEndianSwap16Stream::Seek(int64_t offset, TSeekOrigin origin)
{
    bufferFill_ = 0;
    bufferPos_ = 0;
    hasCarry_ = false;
    return source_ ? source_->Seek(offset, origin) : 0;
}

bool TEndianSwap16Stream::GetBufferFigures(uint32_t& size, uint32_t& fill) const
{
    return source_ && source_->GetBufferFigures(size, fill);
}
