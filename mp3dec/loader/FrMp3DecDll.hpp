#pragma once

// Binding to the MP3 decoder library libmp3dec.so, loaded by name on first use:
// from the executable's own directory first, then the system's library path.
// Loading is serialised by one lock; the entry points are called without it,
// each decoder by the one thread that owns its configuration record.

#include "mp3dec/Mp3DecApi.hpp"
#include "platform/core/Exception.hpp"

#include <cstdint>

// Failures to load or bind the decoder library.
class EFrMp3 : public Exception {
public:
    using Exception::Exception;
};

inline constexpr const char* kMp3DecLibraryName = "libmp3dec.so";

// Loads the library and binds the seven entry points, when not loaded yet.
// A library that does not load: EFrMp3 "Invalid FR mpeg decoder library ...".
// A library missing an entry point is unloaded again: EFrMp3 "Unable to load
// FR mpeg decoder library ...". Takes LibraryLock.
void LoadDecoderLibrary();
// Unloads the library; all entry points are forgotten. Takes LibraryLock; only
// while no decoder is open. Nothing unloads it at the end of the process.
void UnloadDecoderLibrary();
// Loads the library under the lock when it is not loaded; a failed load is
// tried again at the next call. Raises EFrMp3 when it is still not loaded.
void EnsureDecoderLibrary();
bool DecoderLibraryLoaded();

// The entry points, each loading the library first when needed.
int32_t FrMp3ScanBufferFormat(const void* buffer, int32_t length, MPEGLAYER3WAVEFORMAT* format, int32_t reserved);
int32_t FrMp3BufferSize(Mp3DecoderConfig* config, Mp3BufferDesc* in, Mp3BufferDesc* out, int32_t inLength);
int32_t FrMp3Open(Mp3DecoderConfig* config, int32_t reserved);
int32_t FrMp3Convert(Mp3DecoderConfig* config, Mp3BufferDesc* in, Mp3BufferDesc* out);
int32_t FrMp3Reset(Mp3DecoderConfig* config);
int32_t FrMp3Close(Mp3DecoderConfig* config);
