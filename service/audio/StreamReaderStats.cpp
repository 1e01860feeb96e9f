/*
 * Forwards each call to the owned or borrowed source and keeps relaxed atomic counters, which
 * another thread may read while this one reads. Without a source, every call answers 0.
 */
#include "service/audio/StreamReaderStats.hpp"

TStreamReaderStats::TStreamReaderStats(TStream* source, bool ownsSource) : source_(source, ownsSource) {}

int32_t TStreamReaderStats::Read(void* buffer, int32_t count)
{
    if (!source_) {
        endOfStream_.store(true, std::memory_order_relaxed);
        return 0;
    }
    const int32_t n = source_->Read(buffer, count);
    // A read that returns 0 marks the end, and a later read that returns data clears it, so the
    // flag follows the last read only.
    endOfStream_.store(n == 0, std::memory_order_relaxed);
    if (n > 0)
        bytesRead_.fetch_add(n, std::memory_order_relaxed);
    return n;
}

int32_t TStreamReaderStats::Write(const void* buffer, int32_t count)
{
    if (!source_)
        return 0;
    const int32_t n = source_->Write(buffer, count);
    if (n > 0)
        bytesWritten_.fetch_add(n, std::memory_order_relaxed);
    return n;
}

int64_t TStreamReaderStats::Seek(int64_t offset, TSeekOrigin origin)
{
    return source_ ? source_->Seek(offset, origin) : 0;
}

bool TStreamReaderStats::GetBufferFigures(uint32_t& size, uint32_t& fill) const
{
    return source_ && source_->GetBufferFigures(size, fill);
}
