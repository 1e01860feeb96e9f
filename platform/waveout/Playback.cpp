/*
 * Implements the playback calls over a process-wide map from handle to shared handle object, and
 * the per-handle queue that delivers notifications to the caller's callback. waveOutOpen picks a
 * backend from the device id, attaches a TWaveOutCallbackThread, posts WOM_OPEN, starts the
 * backend and only then registers the handle. Every other call looks the handle up with Find and
 * holds that reference only while it runs. Notifications run either on a thread of their own or,
 * when the backend pumps callbacks, on the backend's thread, which is woken through WakeHook and
 * calls Pump. waveOutClose unregisters the handle, shuts the backend down, then queues WOM_CLOSE
 * and joins.
 */
#include "platform/waveout/WaveOutBackend.hpp"

#include <map>
#include <pthread.h>

// With ownThread false no thread starts; messages wait in queue_ until the backend's thread calls
// Pump.
TWaveOutCallbackThread::TWaveOutCallbackThread(HWAVEOUT handle, WaveOutProc callback, uintptr_t instance,
                                               bool ownThread)
    : handle_(handle), callback_(callback), instance_(instance), ownThread_(ownThread)
{
    if (ownThread_)
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "zp-wave-cb");
            Run();
        });
}

bool TWaveOutCallbackThread::OnCallbackThread() const
{
    const auto self = std::this_thread::get_id();
    // Without an own thread, this is the thread given to SetPumpThread; before that call
    // pumpThread_ is a default id that matches no thread.
    return ownThread_ ? self == thread_.get_id() : self == pumpThread_;
}

void TWaveOutCallbackThread::SetPumpThread(std::thread::id id)
{
    std::lock_guard lock(mutex_);
    pumpThread_ = id;
}

bool TWaveOutCallbackThread::Pending()
{
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

// The lock is dropped around each delivery so the callback can write blocks, which may post again;
// messages posted meanwhile are taken by the same loop.
void TWaveOutCallbackThread::Pump()
{
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
        const auto [msg, header] = queue_.front();
        queue_.pop_front();
        lock.unlock();
        Deliver(msg, header);
        lock.lock();
    }
}

// param2 is always 0, and header is null for WOM_OPEN and WOM_CLOSE.
void TWaveOutCallbackThread::Deliver(unsigned msg, WAVEHDR* header)
{
    try {
        if (callback_)
            callback_(handle_, msg, instance_, reinterpret_cast<uintptr_t>(header), 0);
    } catch (...) {
        // A callback must not end the process; the notification counts as delivered.
    }
}

TWaveOutCallbackThread::~TWaveOutCallbackThread()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    // Never on the thread itself, so the join always waits for another
    // thread: the handle that owns this object goes with the last reference
    // to it, and the callback thread never holds that one. waveOutClose
    // refuses to run on it and keeps its own reference until the thread has
    // been joined; every other call of the layer holds its reference only
    // while it runs, so one made from a callback has let go before the thread
    // can end. A handle that is never closed goes with the handle list at the
    // process's exit, on the exiting thread.
    if (thread_.joinable())
        thread_.join();
}

// WOM_OPEN is posted before the backend's Start sets WakeHook, so for a pumped handle it waits
// until the pumping thread first checks Pending.
void TWaveOutCallbackThread::Post(unsigned msg, WAVEHDR* header)
{
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(msg, header);
    }
    if (!ownThread_) {
        if (WakeHook)
            WakeHook();
        return;
    }
    wake_.notify_one();
}

// WOM_CLOSE goes in behind every earlier message, so it is delivered last; Run returns only once
// the queue is empty with closing_ set.
void TWaveOutCallbackThread::CloseAndJoin()
{
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(WOM_CLOSE, nullptr);
        closing_ = true;
    }
    if (!ownThread_) {
        Pump();
        return;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void TWaveOutCallbackThread::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // Once closing_ is set, messages still queued are delivered before the thread returns.
        wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty())
            return;
        const auto [msg, header] = queue_.front();
        queue_.pop_front();
        lock.unlock();
        Deliver(msg, header);
        lock.lock();
    }
}

bool WaveOutFormatSupported(const WAVEFORMATEX& f)
{
    // Example: 44100 Hz stereo 16-bit passes only with nBlockAlign 4 and nAvgBytesPerSec 176400;
    // cbSize is not checked.
    return f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
           f.nChannels >= 1 && f.nChannels <= 8 && f.nSamplesPerSec >= 1000 && f.nSamplesPerSec <= 192000 &&
           f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
           f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

namespace {

std::mutex g_handlesMutex;
// One reference per open handle; Find returns a copy, so a handle closed meanwhile lives until the
// caller's copy goes.
std::map<HWAVEOUT, std::shared_ptr<WaveOutHandle>> g_handles;

std::shared_ptr<WaveOutHandle> Find(HWAVEOUT handle)
{
    std::lock_guard lock(g_handlesMutex);
    const auto it = g_handles.find(handle);
    return it == g_handles.end() ? nullptr : it->second;
}

}  // namespace

MMRESULT waveOutOpen(HWAVEOUT* handle, int deviceId, const WAVEFORMATEX* format, WaveOutProc callback,
                     uintptr_t instance)
{
    if (!handle || !format)
        return MMSYSERR_INVALPARAM;
    *handle = nullptr;
    if (!WaveOutFormatSupported(*format))
        return WAVERR_BADFORMAT;

    std::string virtualDir;
    std::string pcm;
    // The default device is the virtual one when its directory is set, else ALSA's "default"; a
    // numbered virtual device with no directory gives MMSYSERR_NODRIVER.
    if (deviceId == WAVE_MAPPER) {
        virtualDir = VirtualAudioDirectory();
        if (virtualDir.empty())
            pcm = "default";
    } else {
        const auto devices = WaveOutEnumerate();
        if (deviceId < 0 || static_cast<size_t>(deviceId) >= devices.size())
            return MMSYSERR_BADDEVICEID;
        const auto& d = devices[static_cast<size_t>(deviceId)];
        if (d.Virtual) {
            virtualDir = VirtualAudioDirectory();
            if (virtualDir.empty())
                return MMSYSERR_NODRIVER;
        } else {
            pcm = d.AlsaPcm;
        }
    }

    std::unique_ptr<WaveOutHandle> opened;
    const MMRESULT r = virtualDir.empty() ? OpenAlsaWaveOut(pcm, *format, opened)
                                          : OpenVirtualWaveOut(virtualDir, *format, opened);
    if (r != MMSYSERR_NOERROR)
        return r;
    std::shared_ptr<WaveOutHandle> h(std::move(opened));
    const HWAVEOUT id = h.get();
    // ownThread is the inverse of PumpsCallbacks: a backend that pumps delivers on its own thread.
    h->Callbacks = std::make_unique<TWaveOutCallbackThread>(id, callback, instance, !h->PumpsCallbacks());
    // Posted before Start and before registration, so WOM_OPEN is always the first message.
    h->Callbacks->Post(WOM_OPEN);
    h->Start();
    {
        std::lock_guard lock(g_handlesMutex);
        // Registered last, so Find fails until the handle is fully set up.
        g_handles[id] = h;
    }
    *handle = id;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header)
{
    if (!Find(handle))
        return MMSYSERR_INVALHANDLE;
    if (!header || !header->lpData)
        return MMSYSERR_INVALPARAM;
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header)
{
    if (!Find(handle))
        return MMSYSERR_INVALHANDLE;
    if (!header)
        return MMSYSERR_INVALPARAM;
    if (header->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header)
{
    const auto h = Find(handle);
    if (!h)
        return MMSYSERR_INVALHANDLE;
    if (!header)
        return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    if (header->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    // WHDR_DONE is cleared and WHDR_INQUEUE set before the backend sees the block, so
    // waveOutUnprepareHeader and a second write refuse it while queued.
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    h->Write(header);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutPause(HWAVEOUT handle)
{
    const auto h = Find(handle);
    if (!h)
        return MMSYSERR_INVALHANDLE;
    h->Pause();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutRestart(HWAVEOUT handle)
{
    const auto h = Find(handle);
    if (!h)
        return MMSYSERR_INVALHANDLE;
    h->Restart();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutReset(HWAVEOUT handle)
{
    const auto h = Find(handle);
    if (!h)
        return MMSYSERR_INVALHANDLE;
    h->Reset();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetUnderruns(HWAVEOUT handle, uint32_t* count)
{
    const auto h = Find(handle);
    if (!h)
        return MMSYSERR_INVALHANDLE;
    if (!count)
        return MMSYSERR_INVALPARAM;
    *count = h->Underruns();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetPlayedBytes(HWAVEOUT handle, uint64_t* bytes)
{
    const auto h = Find(handle);
    if (!h)
        return MMSYSERR_INVALHANDLE;
    if (!bytes)
        return MMSYSERR_INVALPARAM;
    *bytes = h->PlayedBytes();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT handle)
{
    std::shared_ptr<WaveOutHandle> h;
    {
        std::lock_guard lock(g_handlesMutex);
        const auto it = g_handles.find(handle);
        if (it == g_handles.end())
            return MMSYSERR_INVALHANDLE;
        // CloseAndJoin would join the very thread that is calling it.
        if (it->second->Callbacks->OnCallbackThread())
            return MMSYSERR_ERROR;  // closing from its own callback would wait for itself
        if (it->second->HasBlocks())
            return WAVERR_STILLPLAYING;
        h = it->second;
        g_handles.erase(it);
    }
    // The backend stops first, so it posts no more notifications and WOM_CLOSE stays the last one
    // delivered.
    h->Shutdown();
    h->Callbacks->CloseAndJoin();
    // Usually the last reference: the handle goes here, on the closing thread,
    // after its callback thread has ended.
    h.reset();
    return MMSYSERR_NOERROR;
}
