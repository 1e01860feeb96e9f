/*
 * Holds the player settings and moves them between memory and a sectioned key-value file.
 * SetDefaults fills every field from the machine: adapter addresses (or a random identity when
 * there are none), a device list taken from a device file or from live wave-out enumeration, and
 * fixed fader, server and port values. Load always starts from those defaults, overlays each key
 * found, resolves the stored device name against DeviceList and matches remote code keys to rows
 * by command number. Save writes the fields back, and the identity text is split and checked by
 * file-local helpers shared by the validity check and the byte getter.
 */
#include "shared/config/SPConfigObject.hpp"

#include "platform/core/System.hpp"
#include "platform/netif/NetIf.hpp"
#include "shared/config/CLI_RemoteCodes.hpp"
#include "shared/config/ConfigObject.hpp"
#include "shared/config/Mixer32.hpp"

#include <exception>
#include <random>

namespace {

// Section names in the settings file; each remote section maps a code text key to a command
// number.
const char* const kPlayer = "Player";
const char* const kRemotePrimary = "Remote_Primary";
const char* const kRemoteSecondary = "Remote_Secondary";

bool IsBlank(char c)
{
    // Every control character counts as a blank, so tabs and line breaks separate parts too; bytes
    // above 0x7F do not, because of the unsigned cast.
    return static_cast<unsigned char>(c) <= ' ';
}

// Cuts an identity text into parts: blanks at both ends are ignored, then the
// text is cut at each "-" and at each run of blanks; a part in double quotes is
// taken without them ("" inside stands for one quote), and a "-" at the very
// end gives a further empty part.
std::vector<std::string> SplitIdentity(std::string_view untrimmed)
{
    const std::string text = kvtext::Trim(untrimmed);
    std::vector<std::string> parts;
    const size_t n = text.size();
    size_t p = 0;
    // Example: 00 - 1a-"2B"-3c 4d 5e gives the six parts 00, 1a, 2B, 3c, 4d, 5e.
    while (p < n) {
        std::string part;
        if (text[p] == '"') {
            ++p;
            while (p < n) {
                if (text[p] == '"') {
                    // A doubled quote inside quotes adds one literal quote and the scan goes on.
                    if (p + 1 < n && text[p + 1] == '"') {
                        part += '"';
                        p += 2;
                        continue;
                    }
                    // Closing quote; an unclosed quote takes everything up to the end of the text.
                    ++p;
                    break;
                }
                part += text[p++];
            }
        } else {
            const size_t start = p;
            while (p < n && !IsBlank(text[p]) && text[p] != '-')
                ++p;
            part = text.substr(start, p - start);
        }
        parts.push_back(std::move(part));
        while (p < n && IsBlank(text[p]))
            ++p;
        // A "-" is consumed with the blanks after it, so "1--2" yields "1", an empty part and "2".
        if (p < n && text[p] == '-') {
            // Trim has already removed trailing blanks, so "a- " also ends here and gives "a" and
            // "".
            if (p + 1 == n)
                parts.emplace_back();
            do
                ++p;
            while (p < n && IsBlank(text[p]));
        }
    }
    return parts;
}

// One or more hexadecimal digits worth at most 255.
bool ParseIdentityByte(const std::string& part, uint8_t& byte)
{
    // An empty part, from "--" or a trailing "-", rejects the whole identity.
    if (part.empty())
        return false;
    unsigned value = 0;
    for (char c : part) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        value = value * 16 + digit;
        // Checked after each digit, so leading zeros pass ("00FF" is 255) while "100" fails at its
        // third digit (256).
        if (value > 255)
            return false;
    }
    byte = static_cast<uint8_t>(value);
    return true;
}

bool ParseIdentity(const std::string& text, std::array<uint8_t, 6>& bytes)
{
    // A NUL would end the settings file's text where the identity is written.
    if (text.find('\0') != std::string::npos)
        return false;
    const auto parts = SplitIdentity(text);
    // Exactly six parts are needed: five parts, or a seventh one, fail before any byte is parsed.
    if (parts.size() != bytes.size())
        return false;
    // Stops at the first bad part, so the earlier bytes may already have been written; GetMacBytes
    // clears them again.
    for (size_t i = 0; i < parts.size(); ++i)
        if (!ParseIdentityByte(parts[i], bytes[i]))
            return false;
    return true;
}

std::string HexByte(unsigned value)
{
    static const char digits[] = "0123456789ABCDEF";
    // Only the low eight bits are used, in upper-case digits: 0x1A gives "1A".
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// Position of name in list without letter case, or -1.
int IndexOfText(const std::vector<std::string>& list, const std::string& name)
{
    // Upper-cased copies are compared; with duplicate names the first match wins.
    const std::string upper = kvtext::UpperCase(name);
    for (size_t i = 0; i < list.size(); ++i)
        if (kvtext::UpperCase(list[i]) == upper)
            return static_cast<int>(i);
    return -1;
}

int32_t Clamp(int32_t value, int32_t low, int32_t high)
{
    // Expects low <= high; every caller passes fixed bounds that keep this.
    return value < low ? low : value > high ? high : value;
}

void LoadRemoteCodes(const TKvKeyValueSections& file, const char* section, TStringList& list)
{
    // A missing section leaves every row with the text it already has.
    const TKvKeyValueList* codes = file.FindSection(section);
    if (!codes)
        return;
    // The key is the code text and the value the command number; a value that is not an integer,
    // or a number no row carries, is skipped, and when two keys give the same number the later
    // key's text stays.
    for (int i = 0; i < codes->Count(); ++i) {
        int32_t command = 0;
        if (!kvtext::TryParseInt(codes->ValueAt(i), command))
            continue;
        for (auto& row : list)
            if (row.Object == command) {
                row.Text = codes->KeyAt(i);
                break;
            }
    }
}

// Rows with empty text are not written, so a cleared code leaves no key in the section.
void SaveRemoteCodes(TKvKeyValueSections& file, const char* section, const TStringList& list)
{
    for (const auto& row : list)
        if (!row.Text.empty())
            file.WriteInteger(section, row.Text, row.Object);
}

}  // namespace

TSPConfigObject::TSPConfigObject()
{
    SetDefaults();
}

void TSPConfigObject::SetDefaults()
{
    // Stays false until Load or SelectDevice finds the configured name in DeviceList.
    DeviceFound = false;
    LoadAdapterAddresses(AddressList);
    // With no adapter the random identity is also added to AddressList, so the list still offers
    // the value in use.
    if (AddressList.empty()) {
        MacAddress = MakeRandomAddress();
        AddressList.push_back(MacAddress);
    } else {
        MacAddress = AddressList.front();
    }
    // Uses the current DeviceFilePath, which SetDefaults leaves as it is, and sets
    // UseAudioDeviceFile to match.
    LoadDeviceList(DeviceList);
    PlaybackDeviceName = kDefaultDeviceName;
    RequestedDeviceName = kDefaultDeviceName;
    PlaybackDeviceIndex = 0;
    FadeInMS = 3000;
    FadeInStartLevel = -24;
    FadeOutMS = 3000;
    FadeOutEndLevel = -24;
    ServerAddress = "127.0.0.1";
    ServerPort = "3483";
    ComPort = 1;
    EnableComPort = false;
    InitRemoteCodeList(RemotePrimary);
    InitRemoteCodeList(RemoteSecondary);
}

bool TSPConfigObject::Load(const std::string& path)
{
    // Defaults first, so keys absent from the file keep their default values and a file that
    // cannot be read leaves only defaults.
    SetDefaults();
    try {
        TKvKeyValueSections file;
        if (!file.LoadFromFile(path))
            return false;

        ServerAddress = file.ReadString(kPlayer, "ServerAddress", ServerAddress);
        ServerPort = file.ReadString(kPlayer, "ServerPort", ServerPort);
        PlaybackDeviceName = file.ReadString(kPlayer, "PlaybackDeviceName", PlaybackDeviceName);
        // Keeps the name as written even if it is not found, so a later SetDeviceFile can select
        // it from another list.
        RequestedDeviceName = PlaybackDeviceName;
        FadeInMS = file.ReadInteger(kPlayer, "FadeInMS", FadeInMS);
        FadeInStartLevel = file.ReadInteger(kPlayer, "FadeInStartLevel", FadeInStartLevel);
        FadeOutMS = file.ReadInteger(kPlayer, "FadeOutMS", FadeOutMS);
        FadeOutEndLevel = file.ReadInteger(kPlayer, "FadeOutEndLevel", FadeOutEndLevel);
        ComPort = file.ReadInteger(kPlayer, "ComPort", ComPort);
        EnableComPort = file.ReadBool(kPlayer, "EnableComPort", EnableComPort);
        UseAudioDeviceFile = file.ReadBool(kPlayer, "UseAudioDeviceFile", UseAudioDeviceFile);

        // The stored PlaybackDeviceIndex is not read; the index is found again by name. Example:
        // "speakers (usb)" in the file and "Speakers (USB)" at position 2 give index 2 and
        // DeviceFound true, with the file's letter case kept in PlaybackDeviceName.
        PlaybackDeviceIndex = IndexOfText(DeviceList, PlaybackDeviceName);
        if (PlaybackDeviceIndex < 0) {
            PlaybackDeviceIndex = 0;
            // An unknown name falls back to the first entry and the default name.
            PlaybackDeviceName = kDefaultDeviceName;
        } else {
            DeviceFound = true;
        }

        // Taken as read, without checking its form.
        MacAddress = file.ReadString(kPlayer, "MacAddress", MacAddress);

        LoadRemoteCodes(file, kRemotePrimary, RemotePrimary);
        LoadRemoteCodes(file, kRemoteSecondary, RemoteSecondary);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TSPConfigObject::Save(const std::string& path) const
{
    try {
        // Built from empty, so only the keys written below end up in the saved file.
        TKvKeyValueSections file;
        file.WriteString(kPlayer, "ServerAddress", ServerAddress);
        file.WriteString(kPlayer, "ServerPort", ServerPort);
        file.WriteString(kPlayer, "PlaybackDeviceName", PlaybackDeviceName);
        // Written for readers of the file; Load finds the index again by name.
        file.WriteInteger(kPlayer, "PlaybackDeviceIndex", PlaybackDeviceIndex);
        file.WriteInteger(kPlayer, "FadeInMS", FadeInMS);
        file.WriteInteger(kPlayer, "FadeInStartLevel", FadeInStartLevel);
        file.WriteInteger(kPlayer, "FadeOutMS", FadeOutMS);
        file.WriteInteger(kPlayer, "FadeOutEndLevel", FadeOutEndLevel);
        file.WriteString(kPlayer, "MacAddress", MacAddress);
        file.WriteInteger(kPlayer, "ComPort", ComPort);
        file.WriteBool(kPlayer, "EnableComPort", EnableComPort);
        file.WriteBool(kPlayer, "UseAudioDeviceFile", UseAudioDeviceFile);
        SaveRemoteCodes(file, kRemotePrimary, RemotePrimary);
        SaveRemoteCodes(file, kRemoteSecondary, RemoteSecondary);
        return file.SaveToFile(path);
    } catch (const std::exception&) {
        return false;
    }
}

// Plain member assignment, so DeviceList, AddressList, DeviceFilePath and RequestedDeviceName are
// copied as well.
void TSPConfigObject::Assign(const TSPConfigObject& source)
{
    *this = source;
}

bool TSPConfigObject::Equals(const TSPConfigObject& other) const
{
    // DeviceFound, RequestedDeviceName, PlaybackDeviceIndex, DeviceFilePath, DeviceList and
    // AddressList are left out of the comparison.
    return MacAddress == other.MacAddress && PlaybackDeviceName == other.PlaybackDeviceName &&
           ServerAddress == other.ServerAddress && ServerPort == other.ServerPort &&
           UseAudioDeviceFile == other.UseAudioDeviceFile && ComPort == other.ComPort &&
           EnableComPort == other.EnableComPort && FadeInMS == other.FadeInMS &&
           FadeInStartLevel == other.FadeInStartLevel && FadeOutMS == other.FadeOutMS &&
           FadeOutEndLevel == other.FadeOutEndLevel && RemotePrimary == other.RemotePrimary &&
           RemoteSecondary == other.RemoteSecondary;
}

void TSPConfigObject::SetFadeInMS(int32_t ms)
{
    // Example: 200 becomes 500 and 20000 becomes 10000.
    FadeInMS = Clamp(ms, 500, 10000);
}

void TSPConfigObject::SetFadeOutMS(int32_t ms)
{
    FadeOutMS = Clamp(ms, 500, 10000);
}

void TSPConfigObject::SetFadeInStartLevel(int32_t db)
{
    // Levels in dB: -80 becomes -64 and 6 becomes 0.
    FadeInStartLevel = Clamp(db, -64, 0);
}

void TSPConfigObject::SetFadeOutEndLevel(int32_t db)
{
    FadeOutEndLevel = Clamp(db, -64, 0);
}

void TSPConfigObject::SetComPort(int32_t port)
{
    ComPort = Clamp(port, 1, 255);
}

void TSPConfigObject::SelectDevice(const std::string& name)
{
    // Remembered even when not found, so that SetDeviceFile can try it again on another list.
    RequestedDeviceName = name;
    const int index = IndexOfText(DeviceList, name);
    DeviceFound = index >= 0;
    PlaybackDeviceIndex = DeviceFound ? index : 0;
    // On a hit the list's own letter case replaces the given name; on a miss in a non-empty list
    // the first entry is taken, which for the live list is the default device.
    PlaybackDeviceName = DeviceList.empty() ? std::string(kDefaultDeviceName)
                                            : DeviceList[static_cast<size_t>(PlaybackDeviceIndex)];
}

void TSPConfigObject::SetDeviceFile(const std::string& path)
{
    // The same path does nothing, so the device list is not read again.
    if (path == DeviceFilePath)
        return;
    DeviceFilePath = path;
    // Reload first, then select again by the requested name; switching back to the live list can
    // find a device the file did not name.
    LoadDeviceList(DeviceList);
    SelectDevice(RequestedDeviceName);
}

void TSPConfigObject::LoadDeviceList(std::vector<std::string>& list)
{
    list.clear();
    // Cleared first so that a failed read falls back to enumeration below.
    UseAudioDeviceFile = false;
    if (kvtext::FileExists(DeviceFilePath)) {
        try {
            // One entry per line; no default entry is added, so index 0 is the file's first line.
            list = kvtext::SplitLines(kvtext::ReadFileBytes(DeviceFilePath));
            UseAudioDeviceFile = true;
        } catch (const std::exception&) {
            // Drops whatever was read before the failure so enumeration starts from an empty list.
            list.clear();
        }
    }
    if (!UseAudioDeviceFile) {
        EnumWaveOutDevices(&list);
        // Inserted after enumeration so the default entry comes ahead of every enumerated name.
        list.insert(list.begin(), kDefaultDeviceName);
    }
}

void TSPConfigObject::LoadAdapterAddresses(std::vector<std::string>& list)
{
    list.clear();
    // Each byte becomes two upper-case hex digits joined by "-"; an address with no bytes gives an
    // empty text.
    for (const auto& address : GetAdapterHardwareAddresses()) {
        std::string text;
        for (uint8_t byte : address) {
            if (!text.empty())
                text += '-';
            text += HexByte(byte);
        }
        list.push_back(std::move(text));
    }
}

std::string TSPConfigObject::MakeRandomAddress()
{
    // Seeded with the tick count, so two calls within the same tick give the same address.
    std::minstd_rand generator(GetTickCount());
    std::uniform_int_distribution<unsigned> byte(0, 254);
    // The first byte is always 00; only the remaining five are random.
    std::string address = "00";
    for (int i = 0; i < 5; ++i)
        address += "-" + HexByte(byte(generator));
    return address;
}

bool TSPConfigObject::IsValidMacAddress(const std::string& text)
{
    std::array<uint8_t, 6> bytes{};
    // Blank-only text trims to no parts and fails the count of six.
    return !text.empty() && ParseIdentity(text, bytes);
}

std::array<uint8_t, 6> TSPConfigObject::GetMacBytes() const
{
    std::array<uint8_t, 6> bytes{};
    // Cleared because ParseIdentity may have written some bytes before it failed.
    if (!ParseIdentity(MacAddress, bytes))
        bytes.fill(0);
    return bytes;
}
