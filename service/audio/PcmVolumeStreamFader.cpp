/*
 * Schedules up to 128 fades by byte position, converting milliseconds at the stream's byte rate.
 * NextFadeAt hands each fade out once, as the reader's position enters its span. LevelAt
 * interpolates the level at any position between the ends of neighbouring fades.
 */
#include "service/audio/PcmVolumeStreamFader.hpp"

#include <cmath>

TPcmVolumeStreamFader::TPcmVolumeStreamFader(int64_t bytesPerSec) : bytesPerSec_(bytesPerSec)
{
    Clear();
}

void TPcmVolumeStreamFader::Clear()
{
    entries_.fill(TFadeEntry{});
    count_ = 0;
    nextIndex_ = 0;
}

int64_t TPcmVolumeStreamFader::MsToBytes(int64_t ms) const
{
    // Truncates: at 176400 bytes per second, 1 ms gives 176 bytes.
    return bytesPerSec_ * ms / 1000;
}

int64_t TPcmVolumeStreamFader::BytesToMs(int32_t bytes) const
{
    if (bytesPerSec_ == 0)
        return 0;
    return static_cast<int64_t>(
        std::nearbyint(static_cast<double>(bytes) / static_cast<double>(bytesPerSec_) * 1000.0));
}

void TPcmVolumeStreamFader::AddFade(uint32_t startMs, uint32_t durationMs, double levelDb)
{
    if (count_ >= MaxEntries)
        return;
    ++nextId_;
    TFadeEntry& e = entries_[static_cast<size_t>(count_)];
    e.Id = nextId_;
    e.StartByte = MsToBytes(startMs);
    // Summed as int64_t so that a start and a duration near the uint32_t limit cannot wrap.
    e.EndByte = MsToBytes(int64_t{startMs} + durationMs);
    e.DurationMs = durationMs;
    e.LevelDb = levelDb;
    ++count_;
}

const TFadeEntry* TPcmVolumeStreamFader::NextFadeAt(int64_t pos)
{
    for (int32_t i = nextIndex_; i < count_; ++i) {
        const TFadeEntry& e = entries_[static_cast<size_t>(i)];
        // Entries are in start order, so one starting past pos ends the search; entries whose span
        // has ended are skipped without moving nextIndex_.
        if (e.StartByte > pos)
            return nullptr;
        if (pos < e.EndByte) {
            nextIndex_ = i + 1;
            return &e;
        }
    }
    return nullptr;
}

TFadeLevel TPcmVolumeStreamFader::LevelAt(int64_t pos) const
{
    if (count_ == 0)
        return {};
    const TFadeEntry& first = entries_[0];
    if (count_ == 1)
        return {first.LevelDb, first.LevelDb, 0};
    int32_t i = -1;
    // i becomes the last entry whose span has ended at or before pos.
    for (int32_t k = 0; k < count_; ++k) {
        if (entries_[static_cast<size_t>(k)].EndByte <= pos)
            i = k;
    }
    // pos has not passed the end of any span, so the first fade's level holds.
    if (i < 0)
        return {first.LevelDb, first.LevelDb, 0};
    const TFadeEntry& a = entries_[static_cast<size_t>(i)];
    if (i == count_ - 1)
        return {a.LevelDb, a.LevelDb, 0};
    const TFadeEntry& b = entries_[static_cast<size_t>(i + 1)];
    TFadeLevel r;
    r.NextLevelDb = b.LevelDb;
    const double span = static_cast<double>(b.EndByte - a.EndByte);
    // Linear in decibels between the two span ends: with a ending at byte 0 at -20 dB and b ending
    // at byte 1000 at 0 dB, pos 250 gives -15 dB.
    r.LevelDb = span != 0.0 ? static_cast<double>(pos - a.EndByte) * (b.LevelDb - a.LevelDb) / span + a.LevelDb
                            : b.LevelDb;
    r.MsToNext = static_cast<uint32_t>(BytesToMs(static_cast<int32_t>(static_cast<uint32_t>(b.EndByte - pos))));
    return r;
}
