// The wave-out PCM player.
//
// Threads: the player thread (opens the device paused, writes blocks, drains,
// closes), the reader thread (pulls blocks through OnFillBlock and delivers
// them), the device's callback thread (returns played blocks, advances the
// position, merges peaks) and the owner's threads (volume, pause, restart,
// queries, Stop). At most six blocks are queued at the device; the volume table
// is applied to a block just before it is written.

#include "service/audio/PCMAudioPlayer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <pthread.h>

namespace {

// The device is topped up to this many blocks as soon as one comes back. A
// device that holds much sound of its own (a sound server's buffer and graph)
// returns a block only once it has been heard, so anything less than a full
// budget can leave it without the next block in time.
constexpr int kMaxBlocksAtDevice = 6;
constexpr int kMinBlocks = 4;
constexpr int kMaxBlocks = TBlockQueue::kCapacity;

// One pass over a block of little-endian 16-bit samples: each through the
// volume table (left alone at 0 dB, where the table maps each sample to
// itself), then into the peaks. Even samples are left, odd ones right (an odd
// last sample counts left); mono feeds both. Each case is a plain loop of its
// own, so that the compiler can vectorise it.
template <bool Stereo, bool Scale>
void MeasureAndScaleAs(uint8_t* data, uint32_t samples, const TGainScaler& scaler, int32_t peak[2])
{
    auto sample = [&](uint32_t i) {
        int32_t s = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8));
        if constexpr (Scale) {
            s = scaler(s);
            data[2 * i] = static_cast<uint8_t>(s & 0xFF);
            data[2 * i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
        }
        return s < 0 ? -s : s;
    };
    int32_t left = peak[0], right = peak[1];
    uint32_t i = 0;
    if constexpr (Stereo) {
        for (; i + 1 < samples; i += 2) {
            left = std::max(left, sample(i));
            right = std::max(right, sample(i + 1));
        }
    }
    for (; i < samples; ++i)
        left = std::max(left, sample(i));
    peak[0] = left;
    peak[1] = right;
}

void MeasureAndScale(uint8_t* data, uint32_t samples, bool stereo, const TGainScaler& scaler, uint32_t& left,
                     uint32_t& right)
{
    int32_t peak[2] = {0, 0};
    const bool scale = !scaler.Unity();
    if (stereo && scale)
        MeasureAndScaleAs<true, true>(data, samples, scaler, peak);
    else if (stereo)
        MeasureAndScaleAs<true, false>(data, samples, scaler, peak);
    else if (scale)
        MeasureAndScaleAs<false, true>(data, samples, scaler, peak);
    else
        MeasureAndScaleAs<false, false>(data, samples, scaler, peak);
    left = static_cast<uint32_t>(peak[0]);
    right = static_cast<uint32_t>(stereo ? peak[1] : peak[0]);
}

int32_t MapOpenResult(MMRESULT r)
{
    switch (r) {
    case MMSYSERR_ALLOCATED:
        return PlayerError::Allocated;
    case MMSYSERR_BADDEVICEID:
    case MMSYSERR_NODRIVER:
        return PlayerError::BadDevice;
    case MMSYSERR_NOMEM:
        return PlayerError::OutOfMemory;
    case WAVERR_BADFORMAT:
        return PlayerError::BadFormat;
    case WAVERR_SYNC:
        return PlayerError::SyncOnly;
    default:
        return PlayerError::OpenFailed;
    }
}

}  // namespace

// ---- block queue ----

int32_t TBlockQueue::Append(TPlayerBlock* block)
{
    if (count_ >= kCapacity)
        return PlayerError::QueueFull;
    ring_[static_cast<size_t>(tail_)] = block;
    tail_ = (tail_ + 1) % kCapacity;
    ++count_;
    return 0;
}

int32_t TBlockQueue::PutFront(TPlayerBlock* block)
{
    if (count_ >= kCapacity)
        return PlayerError::QueueFull;
    head_ = (head_ + kCapacity - 1) % kCapacity;
    ring_[static_cast<size_t>(head_)] = block;
    ++count_;
    return 0;
}

int32_t TBlockQueue::Take(TPlayerBlock*& block)
{
    if (count_ == 0)
        return PlayerError::QueueEmpty;
    block = ring_[static_cast<size_t>(head_)];
    head_ = (head_ + 1) % kCapacity;
    --count_;
    return 0;
}

// ---- reader ----

TPCMAudioPlayerReader::TPCMAudioPlayerReader(TPCMAudioPlayer* player, uint32_t blockBytes, uint16_t channel)
    : Channel(channel), BlockBytes(blockBytes), Player(player)
{
}

TPCMAudioPlayerReader::~TPCMAudioPlayerReader()
{
    TerminateAndWait();
}

bool TPCMAudioPlayerReader::Deliver(const uint8_t* buffer, int32_t count, bool endOfData)
{
    while (!Terminated()) {
        bool accepted = false;
        if (OnDeliver)
            OnDeliver(this, buffer, count, endOfData, accepted);
        if (accepted)
            return true;
        Player->WaitDeliverable(this);
    }
    return false;
}

void TPCMAudioPlayerReader::Execute()
{
    pthread_setname_np(pthread_self(), "zp-reader");
    try {
        std::vector<uint8_t> buffer(BlockBytes);
        int32_t fill = 0;
        int32_t status = 0;
        bool end = false;
        const auto size = static_cast<int32_t>(BlockBytes);
        while (status == 0 && !end && !Terminated()) {
            if (fill == 0) {
                while (fill < size && status == 0 && !end && !Terminated()) {
                    int32_t count = 0;
                    try {
                        if (OnFillBlock)
                            OnFillBlock(Player, Channel, buffer.data() + fill, size - fill, end, count, status);
                        else
                            status = PlayerError::EndOfData;
                    } catch (...) {
                        // A failing source (a decoder error) ends the data;
                        // what was read still plays.
                        count = 0;
                        status = PlayerError::EndOfData;
                    }
                    fill += std::clamp(count, 0, size - fill);
                    if (status == PlayerError::EndOfData)
                        end = true;
                    if (count <= 0 && status == 0 && !end)
                        end = true;  // a source that gives nothing and no end would spin
                }
            }
            if (fill > 0 && status == 0 && !end && Deliver(buffer.data(), fill, false))
                fill = 0;
        }
        if (fill > 0)
            Deliver(buffer.data(), fill, true);
    } catch (...) {
        // Nothing may escape a thread body; the player sees the end of the data.
    }
    if (OnFinished)
        OnFinished(this, Channel);
}

// ---- player ----

TPCMAudioPlayer::TPCMAudioPlayer(const WAVEFORMATEX& format, int32_t deviceId, uint16_t channel,
                                 uint16_t bufferSeconds)
    : deviceId_(deviceId), format_(format),
      blockBytes_(static_cast<uint16_t>(format.nAvgBytesPerSec / 16)),
      bufferSeconds_(bufferSeconds == 0 ? 1 : std::min<uint16_t>(bufferSeconds, 20)), channels_(format.nChannels),
      channel_(channel)
{
    // The player keeps the 18-byte record; a format's extra bytes are not used.
    if (format_.wFormatTag == WAVE_FORMAT_PCM)
        format_.cbSize = 0;
}

TPCMAudioPlayer::~TPCMAudioPlayer()
{
    Stop();
    WaitFor();
}

void TPCMAudioPlayer::Wake()
{
    {
        std::lock_guard lock(queueLock_);
    }
    deviceCond_.notify_all();
    readerCond_.notify_all();
}

void TPCMAudioPlayer::Stop()
{
    Terminate();
    Wake();
}

void TPCMAudioPlayer::SetError(int32_t code)
{
    errorCode_ = code;
    Wake();
}

void TPCMAudioPlayer::SetVolumeDb(double db)
{
    db = std::clamp(db, -63.0, 16.0);
    if (db == volumeDb_.load())
        return;
    const TGainScaler scaler(db);
    std::lock_guard lock(volumeLock_);
    volumeScaler_ = scaler;
    volumeDb_ = db;
}

void TPCMAudioPlayer::PauseOutput()
{
    std::lock_guard device(deviceLock_);
    const bool ready = deviceOpen_ && prepared_ && deviceHandle_;
    if (ready)
        waveOutPause(deviceHandle_);
    std::lock_guard lock(queueLock_);
    restartAt_.reset();
    if (ready)
        paused_ = true;
}

void TPCMAudioPlayer::RestartOutput()
{
    std::lock_guard device(deviceLock_);
    RestartLocked();
}

void TPCMAudioPlayer::RestartLocked()
{
    const bool ready = deviceOpen_ && prepared_ && deviceHandle_;
    if (ready)
        waveOutRestart(deviceHandle_);
    // Cleared together, after the device has restarted: Paused never reads
    // true on the way.
    std::lock_guard lock(queueLock_);
    restartAt_.reset();
    if (ready)
        paused_ = false;
}

void TPCMAudioPlayer::RestartOutputAt(Clock::time_point when)
{
    {
        std::lock_guard device(deviceLock_);
        std::lock_guard lock(queueLock_);
        restartAt_ = when;
    }
    deviceCond_.notify_all();
}

void TPCMAudioPlayer::RestartIfDue()
{
    auto due = [this] { return restartAt_ && Clock::now() >= *restartAt_; };
    {
        std::lock_guard lock(queueLock_);
        if (!due())
            return;
    }
    std::lock_guard device(deviceLock_);
    {
        std::lock_guard lock(queueLock_);
        if (!due())
            return;  // cancelled or moved meanwhile
    }
    RestartLocked();
}

bool TPCMAudioPlayer::Paused() const
{
    std::lock_guard lock(queueLock_);
    return paused_ && !restartAt_;
}

int64_t TPCMAudioPlayer::GetPosition()
{
    // While the device is open it says what has been heard: blocks come back
    // late and several at a time, so the end of the last returned block can
    // be far behind, and moves on during a pause.
    {
        std::lock_guard lock(deviceLock_);
        uint64_t heard = 0;
        if (deviceOpen_ && deviceHandle_ && !positionFinal_ &&
            waveOutGetPlayedBytes(deviceHandle_, &heard) == MMSYSERR_NOERROR)
            return std::min(static_cast<int64_t>(heard), queuedBytes_.load());
    }
    return playedBase_.load();
}

void TPCMAudioPlayer::GetPeakLevels(uint32_t& left, uint32_t& right)
{
    left = peakLeft_;
    right = peakRight_;
    peakReset_ = true;
}

uint32_t TPCMAudioPlayer::Underruns()
{
    std::lock_guard lock(deviceLock_);
    uint32_t count = 0;
    if (deviceHandle_ && waveOutGetUnderruns(deviceHandle_, &count) == MMSYSERR_NOERROR)
        return count;
    return underruns_.load();
}

int TPCMAudioPlayer::BlockCount() const
{
    return deviceOpen_ && prepared_ ? blockCount_.load() : 0;
}

uint32_t TPCMAudioPlayer::FreeBytes()
{
    if (!deviceOpen_ || !prepared_)
        return 0;
    const uint32_t align = std::max<uint32_t>(format_.nBlockAlign, 1);
    std::lock_guard lock(queueLock_);
    return (blockBytes_ / align * align) * static_cast<uint32_t>(freeQueue_.Count());
}

// The device calls back only between waveOutOpen and waveOutClose, both on the
// player thread, and the player is deleted only after that thread has ended:
// the instance is always a live player.
void TPCMAudioPlayer::WaveOutCallback(HWAVEOUT, unsigned msg, uintptr_t instance, uintptr_t param1, uintptr_t)
{
    auto* self = reinterpret_cast<TPCMAudioPlayer*>(instance);
    switch (msg) {
    case WOM_OPEN:
        self->deviceOpen_ = true;
        self->Wake();
        break;
    case WOM_CLOSE:
        self->deviceOpen_ = false;
        self->Wake();
        break;
    case WOM_DONE:
        self->BlockDone(reinterpret_cast<TPlayerBlock*>(reinterpret_cast<WAVEHDR*>(param1)->dwUser));
        break;
    default:
        break;
    }
}

void TPCMAudioPlayer::BlockDone(TPlayerBlock* block)
{
    bool refill = false;
    bool wakePlayer = false;
    bool wakeReader = false;
    {
        std::lock_guard lock(queueLock_);
        freeQueue_.Append(block);
        // Blocks that a closing reset returns unplayed leave the final position alone.
        if (!positionFinal_)
            playedBase_ = std::max(playedBase_.load(), block->EndPosition);
        if (peakReset_.exchange(false)) {
            peakLeft_ = block->PeakLeft;
            peakRight_ = block->PeakRight;
        } else {
            peakLeft_ = std::max(peakLeft_.load(), block->PeakLeft);
            peakRight_ = std::max(peakRight_.load(), block->PeakRight);
        }
        const int all = blockCount_.load();
        const int inFlight = all - freeQueue_.Count() - filledQueue_.Count();
        refill = filledQueue_.Count() > 0 && inFlight < kMaxBlocksAtDevice;
        wakePlayer = inFlight == 0;  // the device has nothing left: a drain or a close may end
        wakeReader = freeQueue_.Count() >= readerWakeAt_;
    }
    // The next blocks go to the device from here, so that the player thread
    // sleeps while the sound plays.
    if (refill)
        WriteBlocks();
    if (wakePlayer)
        deviceCond_.notify_all();
    if (wakeReader)
        readerCond_.notify_all();
}

int32_t TPCMAudioPlayer::PrepareBlocks()
{
    const uint16_t align = std::max<uint16_t>(format_.nBlockAlign, 1);
    blockBytes_ = static_cast<uint16_t>(blockBytes_ / align * align);
    if (blockBytes_ < 512 || blockBytes_ > 49152)
        return PlayerError::BlockSize;
    int count = static_cast<int>(static_cast<uint64_t>(format_.nSamplesPerSec) * bufferSeconds_ * align / blockBytes_) + 1;
    count = std::clamp(count, kMinBlocks, kMaxBlocks);

    int32_t result = 0;
    uint32_t total = 0;
    for (int i = 0; i < count; ++i) {
        auto block = std::make_unique<TPlayerBlock>();
        block->Data.reset(new (std::nothrow) uint8_t[2u * blockBytes_]);
        if (!block->Data) {
            result = PlayerError::OutOfMemory;
            break;
        }
        std::memset(block->Data.get(), 0, blockBytes_);
        block->Header.lpData = block->Data.get();
        block->Header.dwBufferLength = blockBytes_;
        block->Header.dwBytesRecorded = blockBytes_;
        block->Header.dwUser = reinterpret_cast<uintptr_t>(block.get());
        const MMRESULT r = waveOutPrepareHeader(deviceHandle_, &block->Header);
        if (r != MMSYSERR_NOERROR) {
            result = r == MMSYSERR_INVALHANDLE ? PlayerError::BadDevice : PlayerError::OutOfMemory;
            break;
        }
        total += blockBytes_;
        blocks_.push_back(std::move(block));
    }
    if (static_cast<int>(blocks_.size()) < kMinBlocks) {
        for (auto& b : blocks_)
            waveOutUnprepareHeader(deviceHandle_, &b->Header);
        blocks_.clear();
        return result != 0 ? result : PlayerError::OutOfMemory;
    }
    totalBlockBytes_ = total;
    blockCount_ = static_cast<int>(blocks_.size());
    {
        std::lock_guard lock(queueLock_);
        for (auto& b : blocks_)
            freeQueue_.Append(b.get());
        // The reader refills a quarter of the ring at a time: few wake-ups,
        // and three quarters of the buffer still ahead of the device.
        readerWakeAt_ = std::max(static_cast<int>(blocks_.size()) / 4, 1);
    }
    prepared_ = true;
    return 0;
}

int32_t TPCMAudioPlayer::OpenDevice()
{
    {
        std::lock_guard lock(queueLock_);
        freeQueue_.Clear();
        filledQueue_.Clear();
    }
    blocks_.clear();
    if (deviceOpen_)
        return PlayerError::AlreadyOpen;
    HWAVEOUT handle = nullptr;
    const MMRESULT r =
        waveOutOpen(&handle, deviceId_, &format_, &TPCMAudioPlayer::WaveOutCallback, reinterpret_cast<uintptr_t>(this));
    if (r != MMSYSERR_NOERROR)
        return MapOpenResult(r);
    {
        std::lock_guard lock(deviceLock_);
        deviceHandle_ = handle;
        waveOutPause(handle);
    }
    {
        std::unique_lock lock(queueLock_);
        deviceCond_.wait(lock, [this] { return deviceOpen_.load(); });
        paused_ = true;
    }
    return PrepareBlocks();
}

void TPCMAudioPlayer::CloseDevice()
{
    if (!deviceHandle_)
        return;
    {
        std::lock_guard writing(writeLock_);
        closing_ = true;  // a block returned by the reset is not written again
    }
    {
        // The position stands where the sound stopped; the blocks that the
        // reset returns unplayed do not move it.
        std::lock_guard lock(deviceLock_);
        uint64_t heard = 0;
        playedBase_ = waveOutGetPlayedBytes(deviceHandle_, &heard) == MMSYSERR_NOERROR
                          ? std::min(static_cast<int64_t>(heard), queuedBytes_.load())
                          : queuedBytes_.load();
        positionFinal_ = true;
    }
    waveOutReset(deviceHandle_);
    {
        std::unique_lock lock(queueLock_);
        deviceCond_.wait(lock, [this] {
            return freeQueue_.Count() + filledQueue_.Count() == static_cast<int>(blocks_.size());
        });
        freeQueue_.Clear();
        filledQueue_.Clear();
    }
    prepared_ = false;
    blockCount_ = 0;
    for (auto& b : blocks_)
        waveOutUnprepareHeader(deviceHandle_, &b->Header);
    blocks_.clear();
    uint32_t underruns = 0;
    if (waveOutGetUnderruns(deviceHandle_, &underruns) == MMSYSERR_NOERROR)
        underruns_ = underruns;
    // Every block has come back, and a backend lets go of a block before its
    // done notification: the device holds none, so one close does it. It
    // returns once the callback thread has delivered the close notification.
    waveOutClose(deviceHandle_);
    deviceOpen_ = false;
    std::lock_guard lock(deviceLock_);
    deviceHandle_ = nullptr;
}

int TPCMAudioPlayer::WriteBlocks()
{
    // Any thread: the player's, the reader's after a delivery, the device's
    // callback after a returned block. writeLock_ keeps the blocks in order.
    std::lock_guard writing(writeLock_);
    if (closing_)
        return 0;
    int written = 0;
    writeRefused_ = false;
    const int all = blockCount_.load();
    while (!Terminated() && errorCode_ == 0) {
        TPlayerBlock* block = nullptr;
        {
            std::lock_guard lock(queueLock_);
            if (all - freeQueue_.Count() - filledQueue_.Count() >= kMaxBlocksAtDevice)
                break;
            if (filledQueue_.Take(block) != 0)
                break;
        }
        const uint32_t length = block->Header.dwBufferLength;
        uint32_t peakL = 0, peakR = 0;
        if (length > 0) {
            TGainScaler scaler;
            {
                std::lock_guard lock(volumeLock_);
                scaler = volumeScaler_;
            }
            MeasureAndScale(block->Data.get(), length / 2, channels_ != 1, scaler, peakL, peakR);
        }
        block->PeakLeft = peakL;
        block->PeakRight = peakR;
        MMRESULT r;
        {
            std::lock_guard lock(deviceLock_);
            r = waveOutWrite(deviceHandle_, &block->Header);
        }
        if (r != MMSYSERR_NOERROR) {
            {
                std::lock_guard lock(queueLock_);
                filledQueue_.PutFront(block);
                writeRefused_ = true;
                if (r == MMSYSERR_INVALHANDLE)
                    errorCode_ = PlayerError::BadDevice;  // the device is gone: retrying cannot help
            }
            deviceCond_.notify_all();  // the player thread retries
            break;
        }
        ++written;
    }
    return written;
}

// Player thread. Blocks are written by whoever makes room or brings data (the
// device callback, the reader); the player thread waits here until the data
// ends, the device has nothing left while draining, a write was refused (then
// it retries after 10 ms), a timed restart is due or the run must end.
void TPCMAudioPlayer::WaitForWork(bool draining)
{
    const int all = blockCount_.load();
    std::unique_lock lock(queueLock_);
    const bool retry = writeRefused_;
    const Clock::time_point retryAt = Clock::now() + std::chrono::milliseconds(10);
    auto ready = [&] {
        if (Terminated() || errorCode_ != 0)
            return true;
        if (retry)
            return false;
        return writeRefused_ || (draining && all - freeQueue_.Count() - filledQueue_.Count() == 0);
    };
    while (!ready()) {
        std::optional<Clock::time_point> until;
        if (retry)
            until = retryAt;
        if (restartAt_ && (!until || *restartAt_ < *until))
            until = restartAt_;
        if (!until) {
            deviceCond_.wait(lock);
            continue;
        }
        if (Clock::now() >= *until)
            return;
        deviceCond_.wait_until(lock, *until);
    }
}

void TPCMAudioPlayer::ReaderDeliver(TPCMAudioPlayerReader*, const uint8_t* buffer, int32_t count, bool,
                                    bool& accepted)
{
    accepted = false;
    bool refill = false;
    {
        std::lock_guard lock(queueLock_);
        if (freeQueue_.Count() == 0 || errorCode_ != 0 || !deviceOpen_ || !prepared_)
            return;
        TPlayerBlock* block = nullptr;
        freeQueue_.Take(block);
        const auto n = static_cast<uint32_t>(std::clamp<int32_t>(count, 0, 2 * blockBytes_));
        std::memcpy(block->Data.get(), buffer, n);
        block->Header.dwBufferLength = n;
        block->Header.dwBytesRecorded = n;
        const int64_t end = queuedBytes_.load() + n;
        block->EndPosition = end;
        block->PeakLeft = block->PeakRight = 0;
        filledQueue_.Append(block);
        queuedBytes_ = end;
        accepted = true;
        refill = blockCount_.load() - freeQueue_.Count() - filledQueue_.Count() < kMaxBlocksAtDevice;
    }
    if (refill)
        WriteBlocks();
}

void TPCMAudioPlayer::WaitDeliverable(TPCMAudioPlayerReader* reader)
{
    std::unique_lock lock(queueLock_);
    readerCond_.wait(lock, [&] {
        return freeQueue_.Count() >= readerWakeAt_ || errorCode_ != 0 || reader->Terminated() || Terminated() ||
               !prepared_;
    });
    if (!prepared_ || Terminated())
        reader->Terminate();  // nothing can be accepted any more
}

void TPCMAudioPlayer::ReaderFinished(TPCMAudioPlayerReader*, uint16_t)
{
    int32_t expected = 0;
    errorCode_.compare_exchange_strong(expected, PlayerError::EndOfData);
    Wake();
}

void TPCMAudioPlayer::Execute()
{
    pthread_setname_np(pthread_self(), "zp-player");
    try {
        playedBase_ = 0;
        queuedBytes_ = 0;
        positionFinal_ = false;
        SetVolumeDb(volumeDb_.load());
        errorCode_ = OpenDevice();
        peakLeft_ = peakRight_ = 0;

        // The device was paused as it opened; a pause or a timed restart
        // asked for meanwhile stands.
        if (errorCode_ == 0 && !Terminated()) {
            reader_ = std::make_unique<TPCMAudioPlayerReader>(this, blockBytes_, channel_);
            reader_->OnFillBlock = OnFillBlock;
            reader_->OnDeliver = [this](TPCMAudioPlayerReader* r, const uint8_t* b, int32_t c, bool e, bool& a) {
                ReaderDeliver(r, b, c, e, a);
            };
            reader_->OnFinished = [this](TPCMAudioPlayerReader* r, uint16_t ch) { ReaderFinished(r, ch); };
            reader_->Start();
        }

        while (reader_ && errorCode_ == 0 && !Terminated()) {
            RestartIfDue();
            if (WriteBlocks() == 0)
                WaitForWork(false);
        }
        if (errorCode_ == PlayerError::EndOfData)
            errorCode_ = 0;
        while (errorCode_ == 0 && !Terminated()) {
            {
                std::lock_guard lock(queueLock_);
                if (freeQueue_.Count() >= static_cast<int>(blocks_.size()))
                    break;
            }
            RestartIfDue();
            if (WriteBlocks() == 0)
                WaitForWork(true);
        }
    } catch (...) {
        errorCode_ = PlayerError::Exception;
    }
    // The reader and the device are released even after an exception: the
    // reader uses this player, and the device calls back into it.
    try {
        if (reader_) {
            reader_->Terminate();
            Wake();
            reader_->WaitFor();
            reader_.reset();
        }
        // A reader ended by a stop reports the end of the data too; that code
        // never leaves the run.
        if (errorCode_ == PlayerError::EndOfData)
            errorCode_ = 0;
        CloseDevice();
    } catch (...) {
        errorCode_ = PlayerError::Exception;
    }
    try {
        if (OnFinished)
            OnFinished(this, channel_);
    } catch (...) {
    }
}
