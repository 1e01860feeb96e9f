#pragma once

#include "service/audio/StageSource.hpp"

#include <atomic>
#include <cstdint>

// Passes reads and writes through unchanged, counts the bytes and notes when
// the source ran dry. Read, Write and Seek run on the thread that reads the
// chain; BytesRead, BytesWritten and EndOfStream may be asked from any thread
// (the channel's status reporting) while it reads.
class TStreamReaderStats : public TStream {
public:
    TStreamReaderStats(TStream* source, bool ownsSource);

    using TStream::Seek;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    // The source's answer; 0 without a source. The counters are not touched.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    int64_t BytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }
    int64_t BytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }
    // Set by a read that returned 0, cleared by one that returned data.
    bool EndOfStream() const { return endOfStream_.load(std::memory_order_relaxed); }
    TStream* Source() const { return source_.Get(); }
    // The source's.
    bool GetBufferFigures(uint32_t& size, uint32_t& fill) const override;
    // Any thread: passed on to the source.
    void Abort() override { source_.Abort(); }

private:
    TStageSource source_;
    std::atomic<int64_t> bytesRead_{0};
    std::atomic<int64_t> bytesWritten_{0};
    std::atomic<bool> endOfStream_{false};
};
