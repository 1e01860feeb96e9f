#pragma once

// Helpers shared by the fuzz targets: a source that behaves like the network
// stream the player reads, a bounded read to the end, and a check that ends
// the run with a report.

#include "platform/core/Stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A broken expectation: reported as a crash, with the input saved by libFuzzer.
#define FUZZ_CHECK(condition)                                                                          \
    do {                                                                                               \
        if (!(condition)) {                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            std::abort();                                                                              \
        }                                                                                              \
    } while (false)

namespace fuzz {

// The fetched bytes as the HTTP stream hands them on: forward only, a size
// known from the start, and reads that come back short in a fixed pattern of
// sizes, as receives from a socket do.
class TChunkedSource : public TStream {
public:
    TChunkedSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    int32_t Read(void* buffer, int32_t count) override
    {
        static constexpr size_t pattern[] = {4096, 1, 517, 3, 65536, 29, 8, 1400};
        if (count <= 0 || pos_ >= size_)
            return 0;
        const size_t chunk = pattern[reads_++ % std::size(pattern)];
        const size_t n = std::min({static_cast<size_t>(count), chunk, size_ - pos_});
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return static_cast<int32_t>(n);
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    using TStream::Seek;
    // As the HTTP stream answers: never moves; the size from the end, 0 otherwise.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        return offset == 0 && origin == TSeekOrigin::soEnd ? static_cast<int64_t>(size_) : 0;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t reads_ = 0;
};

// Reads the stream to its end or until limit bytes came, in reads of varying
// sizes, each a multiple of granule (for a stage that delivers whole sample
// frames only); each read must stay within what was asked. Returns the bytes
// read.
inline int64_t ReadToEnd(TStream& stream, int64_t limit, int32_t granule = 1)
{
    static constexpr int32_t sizes[] = {16384, 1, 4095, 2, 32768, 3};
    static uint8_t buffer[65536];
    granule = std::clamp(granule, 1, 256);
    int64_t total = 0;
    for (size_t i = 0; total < limit; ++i) {
        const int32_t count = (sizes[i % std::size(sizes)] + granule - 1) / granule * granule;
        const int32_t n = stream.Read(buffer, count);
        FUZZ_CHECK(n >= 0 && n <= count);
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

}  // namespace fuzz
