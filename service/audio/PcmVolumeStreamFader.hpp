#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// One scheduled fade: from StartByte on, the level moves to LevelDb over
// DurationMs; its span ends at EndByte.
struct TFadeEntry {
    uint32_t Id = 0;
    int64_t StartByte = 0;
    int64_t EndByte = 0;
    uint32_t DurationMs = 0;
    double LevelDb = 0.0;
};

// The level at a stream position, the level of the next fade and the
// milliseconds left until that fade's span ends.
struct TFadeLevel {
    double LevelDb = 0.0;
    double NextLevelDb = 0.0;
    uint32_t MsToNext = 0;
};

// The fade schedule of a volume stage, by stream byte position. Entries stay
// in the order they were added, which callers make the order of their start.
// Takes no lock: its volume stage guards it.
class TPcmVolumeStreamFader {
public:
    static constexpr int32_t MaxEntries = 128;

    explicit TPcmVolumeStreamFader(int64_t bytesPerSec);

    void Clear();
    int64_t MsToBytes(int64_t ms) const;
    // Nearest whole millisecond, halves to even; 0 when the rate is 0.
    int64_t BytesToMs(int32_t bytes) const;
    // Adds an entry; a full schedule drops it without notice.
    void AddFade(uint32_t startMs, uint32_t durationMs, double levelDb);
    // The first entry at or after the search start whose span holds pos;
    // nullptr when none. A found entry is never returned again.
    const TFadeEntry* NextFadeAt(int64_t pos);
    TFadeLevel LevelAt(int64_t pos) const;

    int32_t Count() const { return count_; }
    const TFadeEntry& Entry(int32_t index) const { return entries_[static_cast<size_t>(index)]; }

private:
    uint32_t nextId_ = 0;
    std::array<TFadeEntry, MaxEntries> entries_{};
    int32_t count_ = 0;
    int64_t bytesPerSec_;
    int32_t nextIndex_ = 0;
};
