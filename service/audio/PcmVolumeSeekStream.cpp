/*
 * Reads 16-bit PCM from a source stream and scales it by a volume in dB. The source is read
 * through a buffer of eight blocks, and each block of about a tenth of a second is scaled by a
 * precomputed gain table before it is handed out, with the position advancing by the bytes
 * delivered. The volume is set at once, faded one step per block, or driven by fades scheduled in
 * fader_ that Read and Seek look up by position. Tables rotate so that a rebuild never touches the
 * one Read applies outside volumeLock_.
 */
#include "service/audio/PcmVolumeSeekStream.hpp"

#include <algorithm>
#include <cstring>

namespace {

double ClampDb(double db)
{
    return std::clamp(db, TPcmVolumeSeekStream::MinDb, TPcmVolumeSeekStream::MaxDb);
}

bool SameFraction(TGainFraction a, TGainFraction b)
{
    return a.Num == b.Num && a.Den == b.Den;
}

}  // namespace

TPcmVolumeSeekStream::TPcmVolumeSeekStream(TStream* source, bool ownsSource, bool seekable,
                                           const WAVEFORMATEX& format)
    : source_(source, ownsSource), seekable_(seekable), fader_(format.nAvgBytesPerSec)
{
    sourceSize_ = source_ ? source_->Size() : 0;
    // Only the 16 PCM bytes before cbSize are copied; cbSize is zeroed.
    std::memcpy(&format_, &format, 16);
    format_.cbSize = 0;
    // A tenth of a second rounded down to a multiple of 8 bytes: 88200 bytes a second gives 8820,
    // and so 8816.
    blockSize_ = static_cast<int32_t>((format_.nAvgBytesPerSec / 10) & ~7u);
    bufferSize_ = 8 * blockSize_;
    block_.reset(new uint8_t[static_cast<size_t>(blockSize_)]);
    blockData_ = block_.get();
    buffer_.reset(new uint8_t[static_cast<size_t>(bufferSize_)]);
    // Every table slot is allocated up front; only the 0 dB table is built, and it starts as the
    // active one.
    for (auto& t : tables_)
        t = std::make_unique<TGainTable>();
    BuildGainTable(0.0, *tables_[0]);
    tableFractions_[0] = DbToGainFraction(0.0);
    activeTable_ = 0;
}

TPcmVolumeSeekStream::~TPcmVolumeSeekStream()
{
    bufferFill_ = bufferPos_ = blockFill_ = blockPos_ = 0;
}

void TPcmVolumeSeekStream::RebuildTableLocked()
{
    const TGainFraction f = DbToGainFraction(currentDb_);
    // A dB change too small to alter the gain fraction keeps the current table.
    if (SameFraction(f, tableFractions_[static_cast<size_t>(activeTable_)]))
        return;
    int spare = 0;
    // The spare is the first slot that is neither active nor being applied by Read.
    while (spare == activeTable_ || spare == inUseTable_)
        ++spare;
    BuildGainTable(currentDb_, *tables_[static_cast<size_t>(spare)]);
    tableFractions_[static_cast<size_t>(spare)] = f;
    activeTable_ = spare;
}

void TPcmVolumeSeekStream::SetVolumeDbLocked(double db)
{
    db = ClampDb(db);
    // Only a real change rebuilds the table; any running fade is cancelled either way.
    if (db != currentDb_) {
        currentDb_ = db;
        RebuildTableLocked();
    }
    fadeTargetDb_ = currentDb_;
    fadeStepDb_ = 0.0;
    fading_ = false;
}

void TPcmVolumeSeekStream::SetVolumeDb(double db)
{
    std::lock_guard<std::mutex> lock(volumeLock_);
    SetVolumeDbLocked(db);
}

void TPcmVolumeSeekStream::StartFadeLocked(uint32_t durationMs, double targetDb)
{
    // A zero duration ends any fade and keeps the current level.
    if (durationMs == 0 || blockSize_ == 0) {
        fadeTargetDb_ = currentDb_;
        SetVolumeDbLocked(currentDb_);
        return;
    }
    fadeTargetDb_ = targetDb;
    // The dB change is spread evenly over the blocks that durationMs spans: 88200 bytes a second
    // in 8816-byte blocks is about 10 blocks a second, so a 1000 ms fade from 0 to -20 dB steps by
    // about -2 dB a block.
    const double blocks = (static_cast<double>(format_.nAvgBytesPerSec) / blockSize_) / 1000.0 * durationMs;
    fadeStepDb_ = (fadeTargetDb_ - currentDb_) / blocks;
    fading_ = true;
}

void TPcmVolumeSeekStream::StartFade(uint32_t durationMs, double targetDb)
{
    std::lock_guard<std::mutex> lock(volumeLock_);
    StartFadeLocked(durationMs, targetDb);
}

void TPcmVolumeSeekStream::FadeStepLocked()
{
    if (!fading_)
        return;
    currentDb_ += fadeStepDb_;
    // The last step lands exactly on the target instead of passing it, and ends the fade.
    if ((fadeStepDb_ < 0 && currentDb_ <= fadeTargetDb_) || (fadeStepDb_ >= 0 && currentDb_ >= fadeTargetDb_)) {
        currentDb_ = fadeTargetDb_;
        fading_ = false;
    }
    RebuildTableLocked();
}

void TPcmVolumeSeekStream::AddFade(uint32_t startMs, uint32_t durationMs, double levelDb)
{
    std::lock_guard<std::mutex> lock(volumeLock_);
    // The level is clamped as SetVolumeDb would clamp it; Read starts the fade when the fader
    // reports it due.
    fader_.AddFade(startMs, durationMs, ClampDb(levelDb));
}

double TPcmVolumeSeekStream::CurrentDb() const
{
    std::lock_guard<std::mutex> lock(volumeLock_);
    return currentDb_;
}

bool TPcmVolumeSeekStream::Fading() const
{
    std::lock_guard<std::mutex> lock(volumeLock_);
    return fading_;
}

uint32_t TPcmVolumeSeekStream::DurationMs()
{
    if (!source_)
        return 0;
    const int64_t size = source_->Size();
    if (size <= 0 || format_.nAvgBytesPerSec == 0)
        return 0;
    // Taken from the source's current size; 0 when the size is not positive or the rate is 0.
    return static_cast<uint32_t>(size * 1000 / format_.nAvgBytesPerSec);
}

void TPcmVolumeSeekStream::FillBuffer()
{
    bufferFill_ = 0;
    bufferPos_ = 0;
    if (buffer_ && source_ && bufferSize_ > 0)
        bufferFill_ = std::max(0, source_->Read(buffer_.get(), bufferSize_));
}

void TPcmVolumeSeekStream::FillBlock()
{
    blockFill_ = 0;
    blockPos_ = 0;
    // Points back at the private block, which holds blocks assembled from several reads.
    blockData_ = block_.get();
    if (bufferPos_ >= bufferFill_)
        FillBuffer();
    if (bufferFill_ - bufferPos_ >= blockSize_) {
        // A whole block lies in Buffer: scaled and delivered where it is.
        blockData_ = buffer_.get() + bufferPos_;
        blockFill_ = blockSize_;
        bufferPos_ += blockSize_;
        return;
    }
    // Short reads of the source are topped up until the block is full; only
    // a read of 0 bytes leaves it short.
    for (;;) {
        if (bufferFill_ > bufferPos_) {
            const int32_t n = std::min(blockSize_ - blockFill_, bufferFill_ - bufferPos_);
            std::memcpy(block_.get() + blockFill_, buffer_.get() + bufferPos_, static_cast<size_t>(n));
            blockFill_ += n;
            bufferPos_ += n;
        }
        // bufferFill_ of 0 means the last read gave nothing: the source is exhausted.
        if (blockFill_ >= blockSize_ || bufferFill_ == 0)
            break;
        if (bufferPos_ >= bufferFill_)
            FillBuffer();
    }
}

int32_t TPcmVolumeSeekStream::Read(void* buffer, int32_t count)
{
    if (count <= 0 || blockSize_ == 0)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t delivered = 0;
    do {
        if (blockPos_ >= blockFill_) {
            // A new block is due: its volume is chosen and applied once, before any of it is
            // copied out.
            FillBlock();
            int table = -1;
            {
                std::lock_guard<std::mutex> lock(volumeLock_);
                if (fader_.Count() > 0) {
                    // A scheduled fade due at the current position replaces any running fade.
                    if (const TFadeEntry* e = fader_.NextFadeAt(position_.load(std::memory_order_relaxed)))
                        StartFadeLocked(e->DurationMs, e->LevelDb);
                }
                // An empty block, at the end of data, takes no fade step.
                if (blockFill_ > 0) {
                    FadeStepLocked();
                    const TGainFraction f = tableFractions_[static_cast<size_t>(activeTable_)];
                    // Unity gain leaves the samples untouched.
                    if (f.Num != f.Den) {
                        table = activeTable_;
                        // Marks the table busy so that a concurrent rebuild picks another slot
                        // while this one is applied outside the lock.
                        inUseTable_ = table;
                    }
                }
            }
            if (table >= 0) {
                ApplyGainTable(*tables_[static_cast<size_t>(table)], blockData_, static_cast<size_t>(blockFill_));
                std::lock_guard<std::mutex> lock(volumeLock_);
                inUseTable_ = -1;
            }
        }
        if (blockFill_ > blockPos_) {
            const int32_t n = std::min(count - delivered, blockFill_ - blockPos_);
            std::memcpy(out + delivered, blockData_ + blockPos_, static_cast<size_t>(n));
            blockPos_ += n;
            delivered += n;
            position_.fetch_add(n, std::memory_order_relaxed);
        }
    } while (delivered < count && blockFill_ != 0);
    return delivered;
}

int64_t TPcmVolumeSeekStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t position = position_.load(std::memory_order_relaxed);
    // A forward-only stream leaves the answer to ForwardOnlySeekAnswer.
    if (!seekable_)
        return ForwardOnlySeekAnswer(offset, origin, position, GetSize());
    int64_t target;
    switch (origin) {
    case TSeekOrigin::soBeginning:
        target = offset;
        break;
    case TSeekOrigin::soCurrent:
        // A zero move from the current position only reports it and keeps buffered data.
        if (offset == 0)
            return std::clamp<int64_t>(position, 0, GetSize());
        target = position + offset;
        break;
    case TSeekOrigin::soEnd:
        // The offset counts back from the end.
        target = GetSize() - offset;
        break;
    default:
        target = position;
        break;
    }
    target = std::clamp<int64_t>(target, 0, GetSize());
    // Buffered data belongs to the old position and is dropped.
    bufferFill_ = bufferPos_ = blockFill_ = blockPos_ = 0;
    {
        std::lock_guard<std::mutex> lock(volumeLock_);
        if (fader_.Count() > 0) {
            // With scheduled fades the volume jumps to their level at the target, then fades
            // toward the next level over the time left before it.
            const TFadeLevel level = fader_.LevelAt(target);
            SetVolumeDbLocked(level.LevelDb);
            StartFadeLocked(level.MsToNext, level.NextLevelDb);
        }
    }
    // position_ takes the source's answer, while the clamped target is returned.
    position_.store(source_ ? source_->Seek(target, TSeekOrigin::soBeginning) : 0, std::memory_order_relaxed);
    return target;
}
