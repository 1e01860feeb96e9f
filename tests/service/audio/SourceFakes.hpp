#pragma once

// Sources for pipeline tests: byte vectors read back as a network body would be.

#include "platform/core/Stream.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fakes {

// A forward-only source that behaves as the HTTP body stream does: reads
// return short counts following a pattern of chunk sizes (odd ones among
// them); nothing ever moves: a seek answers 0, except from the end, where it
// answers the content length, or 2147483647 when that is not known (0).
class TForwardOnlySource : public TStream {
public:
    TForwardOnlySource(std::vector<uint8_t> data, std::vector<int32_t> chunks, int64_t size = 0)
        : data_(std::move(data)), chunks_(std::move(chunks)), size_(size)
    {
    }

    using TStream::Seek;
    int32_t Read(void* buffer, int32_t count) override
    {
        const size_t left = data_.size() - pos_;
        int32_t n = std::min<int32_t>(count, chunks_.empty() ? count : chunks_[turn_++ % chunks_.size()]);
        n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(n), left));
        if (n > 0)
            std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return n;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        if (offset != 0 || origin != TSeekOrigin::soEnd)
            return 0;
        return size_ > 0 ? size_ : 2147483647;
    }

    size_t Consumed() const { return pos_; }

private:
    std::vector<uint8_t> data_;
    std::vector<int32_t> chunks_;
    int64_t size_;
    size_t pos_ = 0;
    size_t turn_ = 0;
};

// Reads a stream to its end in pieces of `chunk` bytes.
inline std::vector<uint8_t> ReadAll(TStream& s, int32_t chunk)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    for (;;) {
        const int32_t n = s.Read(buf.data(), chunk);
        if (n <= 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

}  // namespace fakes
