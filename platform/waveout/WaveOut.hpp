#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
