#pragma once

#include "shared/config/StringList.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// File name of the settings, beside each program's executable.
inline constexpr const char* kConfigFileName = "ZandorPlaySvc.config";
// Name of the first device list entry, standing for the system's default device.
inline constexpr const char* kDefaultDeviceName = "Windows Default";

// Every setting of the player, with its defaults taken from the machine.
//
// The service creates and loads it; the configuration program also edits,
// compares, copies and saves it. The configuration program changes the fader
// settings, the port and the device through the setters (which keep the
// ranges) and sets MacAddress, ServerAddress, EnableComPort and the remote
// lists directly. Loading keeps the values as read, without ranges.
//
// Used by one thread at a time.
class TSPConfigObject {
public:
    // Defaults from the machine (SetDefaults).
    TSPConfigObject();

    // The configured device was found in DeviceList at the last load or selection.
    bool DeviceFound = false;
    // Player identity: six two-digit hexadecimal numbers joined by "-".
    std::string MacAddress;
    // The entry of DeviceList that is in effect.
    std::string PlaybackDeviceName;
    // The device name as last loaded or asked for, even when not found.
    std::string RequestedDeviceName;
    // Device list file used instead of live enumeration; empty = none.
    std::string DeviceFilePath;
    // Position of PlaybackDeviceName in DeviceList; with the live list, minus
    // one gives the wave-out device number (0 = the default device).
    int32_t PlaybackDeviceIndex = 0;
    std::string ServerAddress;
    std::string ServerPort;
    // Device names; the live list begins with "Windows Default".
    std::vector<std::string> DeviceList;
    // Hardware addresses of the network adapters ("00-1A-2B-3C-4D-5E").
    std::vector<std::string> AddressList;
    // Serial port number n of "COMn" for the remote/display device.
    int32_t ComPort = 1;
    bool EnableComPort = false;
    // One row per remote command (index 0..40, the attached object): the
    // learned code text, empty = none. Rows are re-texted only.
    TStringList RemotePrimary;
    TStringList RemoteSecondary;
    // DeviceList was taken from the device list file.
    bool UseAudioDeviceFile = false;
    int32_t FadeInMS = 3000;
    int32_t FadeInStartLevel = -24;
    int32_t FadeOutMS = 3000;
    int32_t FadeOutEndLevel = -24;

    // Resets every setting to its default; enumerates adapters and devices afresh.
    void SetDefaults();
    // SetDefaults, then the values of the file. False when the file does not
    // exist or cannot be read (the defaults then stand).
    bool Load(const std::string& path);
    // Writes the settings (replacing the file atomically). False on any failure;
    // the old file is then left as it was.
    bool Save(const std::string& path) const;

    // Copies every field, the lists included.
    void Assign(const TSPConfigObject& source);
    // Compares what the user can change: identity, device name, server, port
    // settings, fader settings and both remote lists (letter case counts).
    bool Equals(const TSPConfigObject& other) const;

    // Clamp to 500..10000.
    void SetFadeInMS(int32_t ms);
    void SetFadeOutMS(int32_t ms);
    // Clamp to -64..0.
    void SetFadeInStartLevel(int32_t db);
    void SetFadeOutEndLevel(int32_t db);
    // Clamps to 1..255.
    void SetComPort(int32_t port);
    // Selects the entry of DeviceList that matches name without letter case;
    // else the first entry with DeviceFound false. An empty DeviceList gives
    // index 0 and "Windows Default", not found.
    void SelectDevice(const std::string& name);
    // Switches to the device list file at path (empty: live enumeration) when it
    // differs from DeviceFilePath, and selects RequestedDeviceName again.
    void SetDeviceFile(const std::string& path);

    // The file's lines when DeviceFilePath names a readable file (then
    // UseAudioDeviceFile is set), else "Windows Default" and the live devices.
    void LoadDeviceList(std::vector<std::string>& list);
    // The network adapters' addresses, in interface order.
    static void LoadAdapterAddresses(std::vector<std::string>& list);
    // "00" and five random bytes (0..254), from a generator seeded with the tick count.
    static std::string MakeRandomAddress();
    // Six parts split at "-" and runs of blanks, each 1+ hex digits worth at most
    // 255. A text holding a NUL byte is not valid (it would cut the file short).
    static bool IsValidMacAddress(const std::string& text);
    // The identity's six bytes in text order; all zero when it is not valid.
    std::array<uint8_t, 6> GetMacBytes() const;
};
