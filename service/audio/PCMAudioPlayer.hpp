#pragma once

#include "platform/core/Thread.hpp"
#include "platform/waveout/WaveOut.hpp"
#include "service/audio/GainTable.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class TPCMAudioPlayer;
class TPCMAudioPlayerReader;

// Status codes of the player (ErrorCode, the thread's result).
namespace PlayerError {
constexpr int32_t NoError = 0;
constexpr int32_t OutOfMemory = -6;     // or no format
constexpr int32_t AlreadyOpen = -7;
constexpr int32_t Allocated = -8;
constexpr int32_t BadDevice = -9;       // bad device number, no driver, invalid handle
constexpr int32_t BadFormat = -10;
constexpr int32_t QueueFull = -11;
constexpr int32_t QueueEmpty = -12;
constexpr int32_t BlockSize = -15;      // device not open, or block size outside 512 .. 49152
constexpr int32_t EndOfData = -17;      // internal; 0 at the end of the run
constexpr int32_t OpenFailed = -19;
constexpr int32_t SyncOnly = -20;
constexpr int32_t Exception = -21;
}  // namespace PlayerError

// Fills up to size bytes at buffer; sets count. status 0 goes on, -17 ends
// the data, anything else stops the reader; endOfData stops it after this block.
// Called on the reader thread.
using TPlayerFillBlockEvent = std::function<void(TPCMAudioPlayer* player, uint16_t channel, uint8_t* buffer,
                                                 int32_t size, bool& endOfData, int32_t& count, int32_t& status)>;
using TPlayerFinishedEvent = std::function<void(TPCMAudioPlayer* sender, uint16_t channel)>;
using TReaderFinishedEvent = std::function<void(TPCMAudioPlayerReader* sender, uint16_t channel)>;
using TReaderDeliverEvent =
    std::function<void(TPCMAudioPlayerReader* reader, const uint8_t* buffer, int32_t count, bool endOfData,
                       bool& accepted)>;

// One block: a wave header and the player's fields for it.
struct TPlayerBlock {
    WAVEHDR Header;
    int64_t EndPosition = 0;  // stream position at the end of this block
    uint32_t PeakRight = 0;
    uint32_t PeakLeft = 0;
    std::unique_ptr<uint8_t[]> Data;  // 2 x BlockBytes
};

// A ring of 80 block references. Not locked: the owner holds QueueLock.
class TBlockQueue {
public:
    static constexpr int kCapacity = 80;
    int32_t Append(TPlayerBlock* block);   // -11 when full
    int32_t PutFront(TPlayerBlock* block); // -11 when full
    int32_t Take(TPlayerBlock*& block);    // -12 when empty
    void Clear() { count_ = head_ = tail_ = 0; }
    int Count() const { return count_; }

private:
    std::array<TPlayerBlock*, kCapacity> ring_{};
    int count_ = 0;
    int head_ = 0;  // next to take
    int tail_ = 0;  // next place to append
};

// Pulls PCM blocks from the owner's fill callback and hands them to the player.
class TPCMAudioPlayerReader : public TThread {
public:
    TPCMAudioPlayerReader(TPCMAudioPlayer* player, uint32_t blockBytes, uint16_t channel);
    ~TPCMAudioPlayerReader() override;

    TReaderFinishedEvent OnFinished;
    TPlayerFillBlockEvent OnFillBlock;
    TReaderDeliverEvent OnDeliver;
    const uint16_t Channel;
    const uint32_t BlockBytes;
    TPCMAudioPlayer* const Player;

protected:
    void Execute() override;

private:
    bool Deliver(const uint8_t* buffer, int32_t count, bool endOfData);
};

// Plays one stream of 16-bit PCM on one wave-out device (see the class notes
// in PCMAudioPlayer.cpp). Created suspended: set OnFillBlock and OnFinished,
// then Start(). The device opens paused; RestartOutput starts the sound.
//
// Locks: DeviceLock is held around waveOutWrite/Pause/Restart and is taken
// after any lock of the owner (the channel lock), never before one. QueueLock
// guards both queues and is innermost: nothing else is locked under it.
//
// The owner deletes the player, and the destructor stops the run and joins
// the thread; OnFinished, the run's last act on the player thread, must not
// delete it. The device is closed before OnFinished is called.
class TPCMAudioPlayer : public TThread {
public:
    TPCMAudioPlayer(const WAVEFORMATEX& format, int32_t deviceId, uint16_t channel, uint16_t bufferSeconds);
    ~TPCMAudioPlayer() override;

    using Clock = std::chrono::steady_clock;

    // Any thread.
    void SetVolumeDb(double db);
    double VolumeDb() const { return volumeDb_.load(); }
    // Both cancel a timed restart.
    void PauseOutput();
    void RestartOutput();
    // Returns at once; the player thread restarts the output at `when` (at
    // once when it has passed), as RestartOutput would then. A later call
    // moves the time; PauseOutput and RestartOutput cancel it.
    void RestartOutputAt(Clock::time_point when);
    // Ends the run (the terminate flag); does not wait.
    void Stop();
    // The stream position (bytes) now being heard: the device's count while
    // it is open, where the sound stopped once it has closed. Stands still
    // while paused. Any thread; takes DeviceLock.
    int64_t GetPosition();
    void GetPeakLevels(uint32_t& left, uint32_t& right);
    int BlockCount() const;
    uint32_t FreeBytes();
    uint32_t TotalBlockBytes() const { return totalBlockBytes_.load(); }
    int32_t ErrorCode() const { return errorCode_.load(); }
    // Times the sound of this run was broken because a block reached the
    // device too late (waveOutGetUnderruns); the final count once the device
    // has closed.
    uint32_t Underruns();
    // Paused, with no timed restart due.
    bool Paused() const;
    uint16_t BlockBytes() const { return blockBytes_; }
    uint16_t BufferSeconds() const { return bufferSeconds_; }
    const WAVEFORMATEX& Format() const { return format_; }
    uint16_t Channel() const { return channel_; }

    TPlayerFillBlockEvent OnFillBlock;
    TPlayerFinishedEvent OnFinished;

protected:
    void Execute() override;

private:
    friend class TPCMAudioPlayerReader;
    static void WaveOutCallback(HWAVEOUT handle, unsigned msg, uintptr_t instance, uintptr_t param1, uintptr_t param2);

    int32_t OpenDevice();
    int32_t PrepareBlocks();
    void CloseDevice();
    int WriteBlocks();
    // Player thread: waits until there is work, the run must end, a refused
    // write is to be tried again or a timed restart is due.
    void WaitForWork(bool draining);
    // Player thread: restarts the output when the timed restart is due.
    void RestartIfDue();
    // With deviceLock_ held: restarts the output and cancels a timed restart.
    void RestartLocked();
    void ReaderDeliver(TPCMAudioPlayerReader* reader, const uint8_t* buffer, int32_t count, bool endOfData,
                       bool& accepted);
    void ReaderFinished(TPCMAudioPlayerReader* reader, uint16_t channel);
    // Reader thread: blocks until a block may be free or the reader must end.
    void WaitDeliverable(TPCMAudioPlayerReader* reader);
    void BlockDone(TPlayerBlock* block);
    void SetError(int32_t code);
    void Wake();

    HWAVEOUT deviceHandle_ = nullptr;
    const int32_t deviceId_;
    std::atomic<bool> deviceOpen_{false};
    std::mutex deviceLock_;  // see the class notes
    WAVEFORMATEX format_;
    std::atomic<double> volumeDb_{0.0};
    std::mutex volumeLock_;  // guards volumeScaler_
    TGainScaler volumeScaler_;  // the volume table's entries, computed per sample
    std::unique_ptr<TPCMAudioPlayerReader> reader_;
    std::atomic<int64_t> playedBase_{0};
    std::atomic<bool> positionFinal_{false};  // set under deviceLock_: playedBase_ holds the final position
    std::atomic<uint32_t> peakLeft_{0};
    std::atomic<uint32_t> peakRight_{0};
    std::atomic<bool> peakReset_{true};
    mutable std::mutex queueLock_;  // innermost; guards the queues
    // Both with queueLock_. The player thread waits on deviceCond_ (blocks to
    // write, blocks back, the device opened, the run must end, a timed restart
    // set or moved); the reader on
    // readerCond_ (enough free blocks, the run must end). Each is notified only
    // when its waiter has something to do, so that a block costs few wake-ups.
    std::condition_variable deviceCond_;
    std::condition_variable readerCond_;
    int readerWakeAt_ = 1;  // free blocks that wake the reader
    uint16_t blockBytes_;
    const uint16_t bufferSeconds_;
    std::atomic<bool> prepared_{false};
    TBlockQueue freeQueue_;
    TBlockQueue filledQueue_;
    std::vector<std::unique_ptr<TPlayerBlock>> blocks_;
    std::atomic<int> blockCount_{0};
    std::atomic<int32_t> errorCode_{0};
    const uint16_t channels_;
    const uint16_t channel_;
    // Both under queueLock_, written with deviceLock_ held too, so that a
    // pause, a restart and a due timed restart do not interleave.
    bool paused_ = false;
    std::optional<Clock::time_point> restartAt_;  // a timed restart
    std::atomic<uint32_t> totalBlockBytes_{0};
    std::atomic<int64_t> queuedBytes_{0};
    // Serialises taking filled blocks and writing them (from the player, the
    // reader or the device callback), so that they reach the device in order.
    // Taken before queueLock_, volumeLock_ and deviceLock_.
    std::mutex writeLock_;
    bool closing_ = false;                  // under writeLock_: no more writes
    std::atomic<bool> writeRefused_{false};  // the last write pass ended on a refusal
    std::atomic<uint32_t> underruns_{0};     // the device's count, taken at its close
};
