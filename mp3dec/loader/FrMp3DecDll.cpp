#include "mp3dec/loader/FrMp3DecDll.hpp"

#include "platform/core/System.hpp"

#include <atomic>
#include <dlfcn.h>
#include <mutex>
#include <string>

namespace {

struct TEntryPoints {
    TMp3dec2GetVersion GetVersion = nullptr;
    TMp3dec2ScanBufferFormat ScanBufferFormat = nullptr;
    TMp3dec2BufferSize BufferSize = nullptr;
    TMp3dec2Open Open = nullptr;
    TMp3dec2Convert Convert = nullptr;
    TMp3dec2Reset Reset = nullptr;
    TMp3dec2Close Close = nullptr;
};

// The library's state. Written only under LibraryLock; Loaded is set after the
// entry points, so a thread that sees it set sees them too. It lives as long
// as the process and the library stays loaded to its end: a decoder may still
// be closed while static objects are being destroyed, so nothing unloads it
// at exit. UnloadDecoderLibrary unloads it when asked.
struct TLibraryState {
    std::mutex LibraryLock;
    void* LibraryHandle = nullptr;
    std::atomic<bool> Loaded{false};
    TEntryPoints Entries;

    void Unload()
    {
        Loaded.store(false, std::memory_order_release);
        if (LibraryHandle) {
            ::dlclose(LibraryHandle);
            LibraryHandle = nullptr;
        }
        Entries = TEntryPoints{};
    }
};

TLibraryState& State()
{
    // Never destroyed (see TLibraryState).
    static auto* state = new TLibraryState;
    return *state;
}

std::string QuotedName()
{
    return std::string("\"") + kMp3DecLibraryName + "\"";
}

template <typename T>
bool Bind(void* handle, const char* name, T& entry)
{
    entry = reinterpret_cast<T>(::dlsym(handle, name));
    return entry != nullptr;
}

}  // namespace

namespace {

// Runs with LibraryLock held.
void LoadLocked()
{
    TLibraryState& s = State();
    if (s.LibraryHandle)
        return;
    void* handle = ::dlopen((ExeDirectory() + kMp3DecLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        handle = ::dlopen(kMp3DecLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw EFrMp3("Invalid FR mpeg decoder library " + QuotedName() + "!");
    s.LibraryHandle = handle;
    TEntryPoints& e = s.Entries;
    // Every entry point is looked up, also after one that is missing.
    bool all = Bind(handle, "mp3dec2GetVersion", e.GetVersion);
    all = Bind(handle, "mp3dec2ScanBufferFormat", e.ScanBufferFormat) && all;
    all = Bind(handle, "mp3dec2BufferSize", e.BufferSize) && all;
    all = Bind(handle, "mp3dec2Open", e.Open) && all;
    all = Bind(handle, "mp3dec2Convert", e.Convert) && all;
    all = Bind(handle, "mp3dec2Reset", e.Reset) && all;
    all = Bind(handle, "mp3dec2Close", e.Close) && all;
    if (!all) {
        s.Unload();
        throw EFrMp3("Unable to load FR mpeg decoder library " + QuotedName() + "!");
    }
    s.Loaded.store(true, std::memory_order_release);
}

}  // namespace

void LoadDecoderLibrary()
{
    std::lock_guard<std::mutex> lock(State().LibraryLock);
    LoadLocked();
}

void UnloadDecoderLibrary()
{
    TLibraryState& s = State();
    std::lock_guard<std::mutex> lock(s.LibraryLock);
    s.Unload();
}

void EnsureDecoderLibrary()
{
    TLibraryState& s = State();
    if (s.Loaded.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard<std::mutex> lock(s.LibraryLock);
        LoadLocked();
    }
    if (!s.Loaded.load(std::memory_order_acquire))
        throw EFrMp3("Unable to load FR mpeg decoder library " + QuotedName() + "!");
}

bool DecoderLibraryLoaded()
{
    return State().Loaded.load(std::memory_order_acquire);
}

int32_t FrMp3ScanBufferFormat(const void* buffer, int32_t length, MPEGLAYER3WAVEFORMAT* format, int32_t reserved)
{
    EnsureDecoderLibrary();
    return State().Entries.ScanBufferFormat(buffer, length, format, reserved);
}

int32_t FrMp3BufferSize(Mp3DecoderConfig* config, Mp3BufferDesc* in, Mp3BufferDesc* out, int32_t inLength)
{
    EnsureDecoderLibrary();
    return State().Entries.BufferSize(config, in, out, inLength);
}

int32_t FrMp3Open(Mp3DecoderConfig* config, int32_t reserved)
{
    EnsureDecoderLibrary();
    return State().Entries.Open(config, reserved);
}

int32_t FrMp3Convert(Mp3DecoderConfig* config, Mp3BufferDesc* in, Mp3BufferDesc* out)
{
    EnsureDecoderLibrary();
    return State().Entries.Convert(config, in, out);
}

int32_t FrMp3Reset(Mp3DecoderConfig* config)
{
    EnsureDecoderLibrary();
    return State().Entries.Reset(config);
}

int32_t FrMp3Close(Mp3DecoderConfig* config)
{
    EnsureDecoderLibrary();
    return State().Entries.Close(config);
}
