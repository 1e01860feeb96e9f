#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/waveout/WaveFormat.hpp"

// Wave-out device layer. Devices, in id order: the playback devices of the ALSA
// sound cards (card and device order, opened through "plughw"), then the PCM
// names listed in ZANDORPLAY_ALSA_DEVICES (comma-separated), then the virtual
// output device when ZANDORPLAY_VIRTUAL_AUDIO names a directory. Device -1 is
// the default: the virtual device when it is enabled, else ALSA's "default".

using MMRESULT = uint32_t;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;
constexpr MMRESULT WAVERR_SYNC = 35;

constexpr int WAVE_MAPPER = -1;

// Name of the virtual output device in the device list.
inline constexpr const char* kVirtualDeviceName = "Virtual Output";

struct WaveOutCaps {
    std::string ProductName;
};

// One entry of the device list.
struct WaveOutDeviceInfo {
    std::string Name;     // shown and stored in settings
    std::string AlsaPcm;  // PCM name to open; empty for the virtual device
    bool Virtual = false;
};

// The current device list (enumerated afresh on each call).
std::vector<WaveOutDeviceInfo> WaveOutEnumerate();
// The directory of the virtual output device, empty when it is disabled.
std::string VirtualAudioDirectory();

unsigned waveOutGetNumDevs();
// MMSYSERR_BADDEVICEID for an id outside the list; device -1 describes the default.
MMRESULT waveOutGetDevCaps(int deviceId, WaveOutCaps* caps);

// ---------------------------------------------------------------------------
// Playback.
//
// A handle plays blocks (WAVEHDR) in the order they are written. The open, done
// and close notifications arrive on a callback thread of the handle, one at a
// time and in order, never while a lock of this layer is held: the callback may
// take locks of its own and may call waveOutWrite/Pause/Restart/Reset, but must
// not call waveOutClose. After waveOutClose returns no further callback runs.
// On the virtual device the callback thread is its pacing thread, and the close
// notification comes on the closing thread, inside waveOutClose.
//
// Backends:
// - ALSA. The handles of one PCM name that use the same format share one ALSA
//   stream; a mixer thread sums their samples with saturation, so a second
//   handle works on devices that allow only one client. A handle with another
//   format opens a stream of its own (MMSYSERR_ALLOCATED when the device
//   refuses a second client). Pause holds the handle's blocks back and, when no
//   handle of the stream has anything left to play but paused blocks, pauses
//   the device where it can pause. Underruns are recovered. Periods are 20 ms,
//   the ALSA buffer 160 ms, written 80 ms at a time; the mixer thread asks for
//   a real-time priority. While a playing handle's next block is on the way,
//   the buffer is let run down to half before silence goes in (an underrun,
//   counted for that handle when its sound goes on: waveOutGetUnderruns).
//   When nothing is left to play the stream gets 320 ms of silence and is then
//   stopped cleanly, so an idle device costs nothing and never underruns.
// - The virtual output device (ZANDORPLAY_VIRTUAL_AUDIO names a directory).
//   Blocks play in real time. Each open creates, in that directory, the next
//   free number n (from 1) as "vout-NNNN.timeline" and "vout-NNNN.wav" (four
//   digits). The WAV file holds every byte played, in order (the played part
//   of a block cut by a pause and reset included). The WAV header and the
//   timeline file are brought up to date at least every second, at each
//   pause, restart and reset, and at close, so both can be read while the
//   device is open. The timeline has one line per event, fields separated by
//   one space:
//       <ms> <event> <played> [arguments]
//   <ms> is CLOCK_MONOTONIC in milliseconds (the clock of GetTickCount, not
//   wrapped), <played> the bytes in the WAV data at that moment. Events:
//       open <rate> <channels> <bits>
//       start <block> <length>    a block begins to play (block = 0, 1, ... in
//                                 write order; a block resumed after a pause
//                                 does not start again)
//       end <block> <length>      the block has played completely
//       pause | restart | reset | close
//   Paused time does not count; a block that a pause cut resumes where it stood.

using HWAVEOUT = struct WaveOutHandle*;

struct WAVEHDR {
    uint8_t* lpData = nullptr;
    uint32_t dwBufferLength = 0;
    uint32_t dwBytesRecorded = 0;
    uintptr_t dwUser = 0;
    uint32_t dwFlags = 0;
    uint32_t dwLoops = 0;
    WAVEHDR* lpNext = nullptr;
    uintptr_t reserved = 0;
};

constexpr uint32_t WHDR_DONE = 0x01;
constexpr uint32_t WHDR_PREPARED = 0x02;
constexpr uint32_t WHDR_INQUEUE = 0x10;

// Notification messages; for WOM_DONE param1 is the WAVEHDR*.
constexpr unsigned WOM_OPEN = 0x3BB;
constexpr unsigned WOM_CLOSE = 0x3BC;
constexpr unsigned WOM_DONE = 0x3BD;

using WaveOutProc = void (*)(HWAVEOUT handle, unsigned msg, uintptr_t instance, uintptr_t param1, uintptr_t param2);

// Opens device deviceId (-1: the default device) for the PCM format; the device
// starts playing as soon as blocks are written unless paused. Results:
// MMSYSERR_BADDEVICEID, MMSYSERR_ALLOCATED (device busy), MMSYSERR_NODRIVER
// (no such ALSA device), MMSYSERR_NOMEM, WAVERR_BADFORMAT, MMSYSERR_INVALPARAM,
// MMSYSERR_ERROR.
MMRESULT waveOutOpen(HWAVEOUT* handle, int deviceId, const WAVEFORMATEX* format, WaveOutProc callback,
                     uintptr_t instance);
MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header);
// WAVERR_STILLPLAYING while the block is queued.
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header);
// Queues dwBufferLength bytes; WAVERR_UNPREPARED for an unprepared header.
MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header);
MMRESULT waveOutPause(HWAVEOUT handle);
MMRESULT waveOutRestart(HWAVEOUT handle);
// Stops playback and returns every queued block at once (done notifications);
// a paused handle stays paused.
MMRESULT waveOutReset(HWAVEOUT handle);
// The handle's underruns since it was opened: the times its sound was broken
// by silence because its next block came too late (the device ran dry, or a
// period had to be filled while the handle was playing and had nothing queued).
// Silence after the last block and while paused does not count. The virtual
// device paces itself and always answers 0.
MMRESULT waveOutGetUnderruns(HWAVEOUT handle, uint32_t* count);
// The bytes of the handle's blocks that have been heard since it was opened:
// what the device has played out, not what it has been given or returned. It
// stands still while the handle is paused and does not go back at a reset.
// A 64-bit count, so it never wraps.
MMRESULT waveOutGetPlayedBytes(HWAVEOUT handle, uint64_t* bytes);
// WAVERR_STILLPLAYING while blocks are queued; otherwise sends the close
// notification, waits for the callback thread and frees the handle.
MMRESULT waveOutClose(HWAVEOUT handle);
