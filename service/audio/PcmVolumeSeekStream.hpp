#pragma once

#include "platform/waveout/WaveFormat.hpp"
#include "service/audio/GainTable.hpp"
#include "service/audio/PcmVolumeStreamFader.hpp"
#include "service/audio/StageSource.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// The last stage of a playback chain: reads PCM in blocks of a tenth of a
// second, scales every 16-bit sample through a gain table, and moves the gain
// in equal decibel steps, one per block, along fades scheduled by byte position.
// Levels are clamped to -64 .. 63.5 dB; -64 dB is silence, 0 dB leaves samples alone.
//
// Threads and locks:
// - Read, Seek and DurationMs run on the thread that reads the chain (the
//   player's reader), or on the opener before the player starts; never two at
//   once. Seek with offset 0 from the current position (Position) only reads
//   an atomic counter and may be called from any thread.
// - SetVolumeDb, StartFade, AddFade, CurrentDb and Fading may be called from any
//   thread while Read runs (the channel code calls SetVolumeDb under its channel
//   lock). They take VolumeLock, a leaf lock: nothing is called out while it is
//   held, so it nests inside the channel lock and inside nothing else.
// - A rebuilt gain table never overwrites the table a block is being scaled
//   with: a rebuild fills a spare table and swaps it in whole, and the reader
//   scales without the lock through the table it took at the block's start.
// - GetSize and Format may be asked from any thread.
class TPcmVolumeSeekStream : public TStream {
public:
    static constexpr double MinDb = -64.0;
    static constexpr double MaxDb = 63.5;

    TPcmVolumeSeekStream(TStream* source, bool ownsSource, bool seekable, const WAVEFORMATEX& format);
    ~TPcmVolumeSeekStream() override;

    using TStream::Seek;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void*, int32_t) override { return 0; }
    // The source's size taken at creation; 0 without a source.
    int64_t GetSize() override { return source_ ? sourceSize_ : 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Any thread: passed on to the source.
    void Abort() override { source_.Abort(); }

    // Sets the level now and ends a fade in progress.
    void SetVolumeDb(double db);
    // Moves the level to targetDb over durationMs, one step per block from the
    // next block on; a duration of 0 ends the fade in progress at the current level.
    void StartFade(uint32_t durationMs, double targetDb);
    // Schedules a fade at a stream time.
    void AddFade(uint32_t startMs, uint32_t durationMs, double levelDb);
    double CurrentDb() const;
    bool Fading() const;

    // Play length from the source's size asked now; 0 when unknown.
    uint32_t DurationMs();
    // The format the player opens the device with.
    const WAVEFORMATEX& Format() const { return format_; }
    int32_t BlockSize() const { return blockSize_; }
    int32_t BufferSize() const { return bufferSize_; }

private:
    void FillBuffer();
    void FillBlock();
    // The following run with volumeLock_ held.
    void SetVolumeDbLocked(double db);
    void StartFadeLocked(uint32_t durationMs, double targetDb);
    void FadeStepLocked();
    void RebuildTableLocked();

    TStageSource source_;
    bool seekable_;
    alignas(4) WAVEFORMATEX format_{};
    int32_t blockSize_ = 0;
    int32_t bufferSize_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    int32_t bufferFill_ = 0;
    int32_t bufferPos_ = 0;
    std::unique_ptr<uint8_t[]> block_;
    // The block being delivered: block_, or a whole block in place in buffer_.
    uint8_t* blockData_ = nullptr;
    int32_t blockFill_ = 0;
    int32_t blockPos_ = 0;
    int64_t sourceSize_ = 0;
    std::atomic<int64_t> position_{0};

    // Volume state, guarded by volumeLock_ (a leaf lock, see above).
    mutable std::mutex volumeLock_;
    TPcmVolumeStreamFader fader_;
    double currentDb_ = 0.0;
    double fadeTargetDb_ = 0.0;
    double fadeStepDb_ = 0.0;
    bool fading_ = false;
    // Three tables: the active one, the one a block may still be scaled with,
    // and a spare to build into.
    std::array<std::unique_ptr<TGainTable>, 3> tables_;
    std::array<TGainFraction, 3> tableFractions_{};
    int activeTable_ = 0;
    int inUseTable_ = -1;
};
