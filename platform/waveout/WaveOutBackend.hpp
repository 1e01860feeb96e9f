#pragma once

// Inside the wave-out layer: the handle base class that both backends derive
// from, and the callback thread that delivers a handle's notifications.

#include "platform/waveout/WaveOut.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Delivers one handle's notifications in order, with no lock of the layer
// held: on a thread of its own, or, for a backend that has a thread of its own
// anyway, on that thread, which calls Pump (one wake-up less per block).
class TWaveOutCallbackThread {
public:
    TWaveOutCallbackThread(HWAVEOUT handle, WaveOutProc callback, uintptr_t instance, bool ownThread = true);
    ~TWaveOutCallbackThread();
    TWaveOutCallbackThread(const TWaveOutCallbackThread&) = delete;
    TWaveOutCallbackThread& operator=(const TWaveOutCallbackThread&) = delete;

    // Any thread. For WOM_DONE the caller has already set WHDR_DONE and
    // cleared WHDR_INQUEUE.
    void Post(unsigned msg, WAVEHDR* header = nullptr);
    // Posts WOM_CLOSE and waits until every notification has been delivered
    // (without a thread of its own: delivers what is left on the caller).
    void CloseAndJoin();
    bool OnCallbackThread() const;

    // Without a thread of its own: WakeHook is called (under the poster's
    // locks) when something is posted; the backend's thread then calls Pump,
    // holding no lock, and has named itself with SetPumpThread.
    std::function<void()> WakeHook;
    bool Pending();
    void Pump();
    void SetPumpThread(std::thread::id id);

private:
    void Run();
    void Deliver(unsigned msg, WAVEHDR* header);

    const HWAVEOUT handle_;
    const WaveOutProc callback_;
    const uintptr_t instance_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<unsigned, WAVEHDR*>> queue_;
    bool closing_ = false;
    const bool ownThread_;
    std::thread::id pumpThread_;
    std::thread thread_;
};

// One open playback handle. The front end checks the handle and the header
// flags; a backend queues, paces and returns the blocks.
struct WaveOutHandle {
    virtual ~WaveOutHandle() = default;
    // True when the backend delivers the notifications on its own thread.
    virtual bool PumpsCallbacks() const { return false; }
    // Called once Callbacks is set, before the handle is used.
    virtual void Start() {}
    // The header is prepared and now marked WHDR_INQUEUE.
    virtual void Write(WAVEHDR* header) = 0;
    virtual void Pause() = 0;
    virtual void Restart() = 0;
    // Marks every queued block done and posts its notification.
    virtual void Reset() = 0;
    // True while blocks are queued or playing.
    virtual bool HasBlocks() = 0;
    // Releases the device; no block is queued. No notification is posted after it.
    virtual void Shutdown() = 0;
    // Times the handle's sound was broken by silence because its next block
    // came too late (see waveOutGetUnderruns).
    virtual uint32_t Underruns() { return 0; }
    // Bytes of this handle's blocks heard since the open (waveOutGetPlayedBytes).
    virtual uint64_t PlayedBytes() = 0;

    std::unique_ptr<TWaveOutCallbackThread> Callbacks;
};

// Marks a block returned and posts its done notification.
inline void ReturnBlock(TWaveOutCallbackThread& callbacks, WAVEHDR* header)
{
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    callbacks.Post(WOM_DONE, header);
}

// Whether the layer plays this format: PCM, 8 or 16 bits, 1 to 8 channels,
// 1000 to 192000 Hz, consistent block alignment and byte rate.
bool WaveOutFormatSupported(const WAVEFORMATEX& format);

// Backends. Each returns MMSYSERR_NOERROR and the new handle, or an error.
MMRESULT OpenVirtualWaveOut(const std::string& directory, const WAVEFORMATEX& format,
                            std::unique_ptr<WaveOutHandle>& out);
MMRESULT OpenAlsaWaveOut(const std::string& pcmName, const WAVEFORMATEX& format,
                         std::unique_ptr<WaveOutHandle>& out);
