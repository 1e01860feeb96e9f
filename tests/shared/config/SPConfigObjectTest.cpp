/*
 * Tests the player settings object: its defaults, loading values exactly as written, saving every
 * key in a fixed order, clamping setters, device selection from the live or file device list, MAC
 * address checks and parsing, Assign and Equals, the remote command table and device enumeration.
 * The Settings fixture sets two environment variables before each test, so the device list ends in
 * known names after whatever sound cards the machine has. Remote codes are stored as lists of 41
 * entries whose Text is a learned code and whose Object is the command index.
 */
#include "shared/config/CLI_RemoteCodes.hpp"
#include "shared/config/ConfigObject.hpp"
#include "shared/config/Mixer32.hpp"
#include "shared/config/SPConfigObject.hpp"
#include "tests/support/TestSupport.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

using testsupport::EnvGuard;

// A device list of known names after whatever sound cards the machine has.
class Settings : public ::testing::Test {
protected:
    // These names come last in DeviceList, after the machine's own devices, so tests find their
    // index with Position rather than a fixed number.
    EnvGuard alsa_{"ZANDORPLAY_ALSA_DEVICES", "Alpha Device,Beta"};
    // Left empty, so no virtual output is added and "Beta" stays the last device.
    EnvGuard virtual_{"ZANDORPLAY_VIRTUAL_AUDIO", ""};
    TempDir dir_;

    // Index of name in DeviceList, or -1 when it is absent.
    static int Position(const TSPConfigObject& s, const std::string& name)
    {
        const auto it = std::find(s.DeviceList.begin(), s.DeviceList.end(), name);
        return it == s.DeviceList.end() ? -1 : static_cast<int>(it - s.DeviceList.begin());
    }
};

TEST_F(Settings, Defaults)
{
    TSPConfigObject s;
    EXPECT_FALSE(s.DeviceFound);
    ASSERT_FALSE(s.AddressList.empty());
    // The default identity is the first entry of the address list.
    EXPECT_EQ(s.AddressList.front(), s.MacAddress);
    // At least "Windows Default" plus the two names from the environment.
    ASSERT_GE(s.DeviceList.size(), 3u);
    EXPECT_EQ("Windows Default", s.DeviceList.front());
    EXPECT_EQ("Beta", s.DeviceList.back());
    EXPECT_EQ("Windows Default", s.PlaybackDeviceName);
    EXPECT_EQ("Windows Default", s.RequestedDeviceName);
    EXPECT_EQ(0, s.PlaybackDeviceIndex);
    EXPECT_EQ("127.0.0.1", s.ServerAddress);
    EXPECT_EQ("3483", s.ServerPort);
    EXPECT_EQ(1, s.ComPort);
    EXPECT_FALSE(s.EnableComPort);
    EXPECT_FALSE(s.UseAudioDeviceFile);
    EXPECT_EQ(3000, s.FadeInMS);
    EXPECT_EQ(-24, s.FadeInStartLevel);
    EXPECT_EQ(3000, s.FadeOutMS);
    EXPECT_EQ(-24, s.FadeOutEndLevel);
    TStringList empty;
    // A freshly initialized code list: 41 entries with empty text, each numbered by its index.
    InitRemoteCodeList(empty);
    EXPECT_EQ(empty, s.RemotePrimary);
    EXPECT_EQ(empty, s.RemoteSecondary);

    TSPConfigObject loaded;
    // A missing file makes Load return false and keeps every default, as Equals confirms.
    EXPECT_FALSE(loaded.Load(dir_.File("missing.config")));
    EXPECT_TRUE(loaded.Equals(s));
}

TEST_F(Settings, LoadKeepsValuesAsRead)
{
    const std::string path = dir_.File("ZandorPlaySvc.config");
    // Section and key names are given in mixed case, and several values lie outside what the
    // setters allow.
    WriteFile(path,
              "[player]\r\n"
              "ServerAddress=music.local\r\n"
              "serverport=9000\r\n"
              "PlaybackDeviceName=BETA\r\n"
              "FadeInMS=20\r\n"
              "FadeInStartLevel=-100\r\n"
              "FadeOutMS=oops\r\n"
              "FadeOutEndLevel=5\r\n"
              "MacAddress=not an address\r\n"
              "ComPort=300\r\n"
              "EnableComPort=1\r\n"
              "UseAudioDeviceFile=2\r\n"
              "\r\n"
              "[Remote_Primary]\r\n"
              "AAA=41\r\n"
              "BBB=-1\r\n"
              "CCC=text\r\n"
              "DDD=7\r\n"
              "EEE=$3\r\n"
              "\r\n"
              "[Remote_Secondary]\r\n"
              "FFF=0\r\n");
    TSPConfigObject s;
    ASSERT_TRUE(s.Load(path));
    EXPECT_EQ("music.local", s.ServerAddress);
    EXPECT_EQ("9000", s.ServerPort);
    EXPECT_TRUE(s.DeviceFound);
    // "BETA" matches "Beta" without case; the index is the device's position in the live list.
    EXPECT_EQ(Position(s, "Beta"), s.PlaybackDeviceIndex);
    EXPECT_EQ("BETA", s.RequestedDeviceName);
    EXPECT_EQ(20, s.FadeInMS);
    // -100 is kept although SetFadeInStartLevel would clamp it to -64, so Load does not go through
    // the setters.
    EXPECT_EQ(-100, s.FadeInStartLevel);
    // "oops" is no integer, so the default 3000 stays.
    EXPECT_EQ(3000, s.FadeOutMS);
    EXPECT_EQ(5, s.FadeOutEndLevel);
    EXPECT_EQ("not an address", s.MacAddress);
    // An invalid address text gives six zero bytes.
    EXPECT_EQ((std::array<uint8_t, 6>{}), s.GetMacBytes());
    EXPECT_EQ(300, s.ComPort);
    EXPECT_TRUE(s.EnableComPort);
    // "2" is not 1, so the flag reads false, as with ReadBool.
    EXPECT_FALSE(s.UseAudioDeviceFile);

    // In the remote sections each key is a code text and each value a command index: 41, -1 and
    // "text" are rejected, DDD=7 fills entry 7, and EEE=$3 is read as hex and fills entry 3.
    TStringList primary;
    InitRemoteCodeList(primary);
    primary[7].Text = "DDD";
    primary[3].Text = "EEE";
    EXPECT_EQ(primary, s.RemotePrimary);
    TStringList secondary;
    InitRemoteCodeList(secondary);
    secondary[0].Text = "FFF";
    EXPECT_EQ(secondary, s.RemoteSecondary);
}

TEST_F(Settings, UnknownDeviceFallsBackToTheDefault)
{
    const std::string path = dir_.File("ZandorPlaySvc.config");
    WriteFile(path, "[Player]\nPlaybackDeviceName=Gamma\n");
    TSPConfigObject s;
    ASSERT_TRUE(s.Load(path));
    // An unknown name selects index 0 and the default name but keeps the requested name as
    // written.
    EXPECT_FALSE(s.DeviceFound);
    EXPECT_EQ(0, s.PlaybackDeviceIndex);
    EXPECT_EQ("Windows Default", s.PlaybackDeviceName);
    EXPECT_EQ("Gamma", s.RequestedDeviceName);
}

TEST_F(Settings, SaveWritesEveryKeyInOrder)
{
    TSPConfigObject s;
    s.MacAddress = "00-1A-2B-3C-4D-5E";
    s.ServerAddress = "10.1.2.3";
    // Matched without case; the stored name takes the list's spelling.
    s.SelectDevice("alpha device");
    s.SetFadeInMS(1000);
    s.SetFadeInStartLevel(-30);
    s.SetFadeOutMS(2000);
    s.SetFadeOutEndLevel(-40);
    s.SetComPort(4);
    s.EnableComPort = true;
    s.RemotePrimary[16].Text = "1234ABCD";
    s.RemotePrimary[2].Text = "code";
    // Codes are written in index order into a case-insensitive section, so index 5's "CODE"
    // overwrites the "code" key written for index 2, keeping its first spelling and place.
    s.RemotePrimary[5].Text = "CODE";  // one code text stands for one command: the later wins
    s.RemoteSecondary[40].Text = "FFFF";
    const std::string path = dir_.File("ZandorPlaySvc.config");
    ASSERT_TRUE(s.Save(path));

    // The saved index depends on how many real devices come first.
    const std::string index = std::to_string(Position(s, "Alpha Device"));
    EXPECT_EQ("[Player]\r\n"
              "ServerAddress=10.1.2.3\r\n"
              "ServerPort=3483\r\n"
              "PlaybackDeviceName=Alpha Device\r\n"
              "PlaybackDeviceIndex=" + index + "\r\n"
              "FadeInMS=1000\r\n"
              "FadeInStartLevel=-30\r\n"
              "FadeOutMS=2000\r\n"
              "FadeOutEndLevel=-40\r\n"
              "MacAddress=00-1A-2B-3C-4D-5E\r\n"
              "ComPort=4\r\n"
              "EnableComPort=1\r\n"
              "UseAudioDeviceFile=0\r\n"
              "\r\n"
              "[Remote_Primary]\r\n"
              "code=5\r\n"
              "1234ABCD=16\r\n"
              "\r\n"
              "[Remote_Secondary]\r\n"
              "FFFF=40\r\n"
              "\r\n",
              ReadFile(path));

    TSPConfigObject loaded;
    ASSERT_TRUE(loaded.Load(path));
    // After reloading, code "code" belongs to entry 5 only, so the expected object is adjusted
    // before comparing.
    s.RemotePrimary[2].Text.clear();
    s.RemotePrimary[5].Text = "code";
    EXPECT_TRUE(loaded.Equals(s));
    EXPECT_EQ((std::array<uint8_t, 6>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), loaded.GetMacBytes());

    // Without learned codes there are no remote sections.
    TSPConfigObject plain;
    ASSERT_TRUE(plain.Save(path));
    EXPECT_EQ(std::string::npos, ReadFile(path).find("Remote"));
}

TEST_F(Settings, FailedSaveReturnsFalseAndKeepsTheOldFile)
{
    TSPConfigObject s;
    // A missing parent directory and a target that is a directory both fail.
    EXPECT_FALSE(s.Save(dir_.File("missing/ZandorPlaySvc.config")));
    EXPECT_FALSE(s.Save(dir_.Path()));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.Path()));

    // A file size limit makes the write fail part way, as a full disk would.
    const std::string path = dir_.File("ZandorPlaySvc.config");
    WriteFile(path, "[Player]\r\nComPort=7\r\n");
    rlimit old{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
    // SIGXFSZ would by default end the process; ignored, the write past the limit fails with an
    // error instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // 64 bytes is less than the full settings text, so the write fails part way.
    small.rlim_cur = 64;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const bool saved = s.Save(path);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    EXPECT_EQ("[Player]\r\nComPort=7\r\n", ReadFile(path));
    // Only the original file may remain in the directory.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir_.Path()), {}))
        << "a temporary file was left behind";
}

TEST_F(Settings, UnopenableFileLoadsAsMissing)
{
    // A socket node exists but cannot be opened, whatever the permissions.
    const std::string path = dir_.File("ZandorPlaySvc.config");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

    TSPConfigObject s;
    s.ServerAddress = "changed";
    // Unlike the model's LoadFromFile, Load reports an unopenable file as false instead of
    // raising, and it resets the fields to their defaults.
    EXPECT_FALSE(s.Load(path));
    EXPECT_EQ("127.0.0.1", s.ServerAddress);
    ::close(fd);
}

TEST(SettingsSetters, Clamp)
{
    struct Case {
        int32_t in, ms, level, port;
    };
    const Case cases[] = {
        {INT32_MIN, 500, -64, 1}, {-65, 500, -64, 1}, {-64, 500, -64, 1}, {-1, 500, -1, 1},
        {0, 500, 0, 1},           {1, 500, 0, 1},     {5, 500, 0, 5},     {255, 500, 0, 255},
        {256, 500, 0, 255},       {300, 500, 0, 255}, {499, 500, 0, 255}, {500, 500, 0, 255},
        {10000, 10000, 0, 255},   {10001, 10000, 0, 255}, {INT32_MAX, 10000, 0, 255},
    };
    TSPConfigObject s;
    for (const auto& c : cases) {
        s.SetFadeInMS(c.in);
        s.SetFadeOutMS(c.in);
        s.SetFadeInStartLevel(c.in);
        s.SetFadeOutEndLevel(c.in);
        s.SetComPort(c.in);
        EXPECT_EQ(c.ms, s.FadeInMS) << c.in;
        EXPECT_EQ(c.ms, s.FadeOutMS) << c.in;
        EXPECT_EQ(c.level, s.FadeInStartLevel) << c.in;
        EXPECT_EQ(c.level, s.FadeOutEndLevel) << c.in;
        EXPECT_EQ(c.port, s.ComPort) << c.in;
    }
}

TEST_F(Settings, SelectDeviceAndDeviceFile)
{
    TSPConfigObject s;
    s.SelectDevice("ALPHA DEVICE");
    EXPECT_TRUE(s.DeviceFound);
    EXPECT_EQ("Alpha Device", s.PlaybackDeviceName);
    EXPECT_EQ(Position(s, "Alpha Device"), s.PlaybackDeviceIndex);

    // An unknown name falls back to index 0 and the default name but keeps the request.
    s.SelectDevice("Two");
    EXPECT_FALSE(s.DeviceFound);
    EXPECT_EQ(0, s.PlaybackDeviceIndex);
    EXPECT_EQ("Windows Default", s.PlaybackDeviceName);
    EXPECT_EQ("Two", s.RequestedDeviceName);

    // The file's lines are the list as they are; the requested device is selected again.
    const std::string file = dir_.File("AudioDevicesFound.txt");
    WriteFile(file, "Windows Default\r\nOne\r\ntwo\r\n");
    // Reading the file also selects the requested "Two" again, which matches "two" at index 2
    // without case.
    s.SetDeviceFile(file);
    EXPECT_TRUE(s.UseAudioDeviceFile);
    EXPECT_EQ((std::vector<std::string>{"Windows Default", "One", "two"}), s.DeviceList);
    EXPECT_TRUE(s.DeviceFound);
    EXPECT_EQ(2, s.PlaybackDeviceIndex);
    EXPECT_EQ("two", s.PlaybackDeviceName);

    // The same path again does not re-read the file.
    WriteFile(file, "Other\r\n");
    s.SetDeviceFile(file);
    // The list still holds the three lines read before.
    EXPECT_EQ(3u, s.DeviceList.size());

    // An empty file gives an empty list and the default name.
    const std::string emptyFile = dir_.File("empty.txt");
    WriteFile(emptyFile, "");
    s.SetDeviceFile(emptyFile);
    EXPECT_TRUE(s.UseAudioDeviceFile);
    EXPECT_TRUE(s.DeviceList.empty());
    EXPECT_FALSE(s.DeviceFound);
    EXPECT_EQ(0, s.PlaybackDeviceIndex);
    // With an empty list the index is still 0 and the name is the default.
    EXPECT_EQ("Windows Default", s.PlaybackDeviceName);

    // A missing file and the empty path both mean the live list.
    s.SetDeviceFile(dir_.File("gone.txt"));
    EXPECT_FALSE(s.UseAudioDeviceFile);
    EXPECT_EQ("Windows Default", s.DeviceList.front());
    s.SetDeviceFile(file);
    s.SetDeviceFile("");
    EXPECT_FALSE(s.UseAudioDeviceFile);
    EXPECT_EQ("Beta", s.DeviceList.back());
    // The empty path also clears the stored path.
    EXPECT_EQ("", s.DeviceFilePath);
}

TEST(SettingsIdentity, IsValidMacAddress)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool valid;
    };
    // Groups are separated by '-' or whitespace, with spaces allowed around a '-' and quotes
    // around a group; each group must be hex with a value up to FF, so "000FF" passes and "100"
    // fails. Colons, empty groups, signs, a trailing separator and an embedded NUL are rejected.
    const Case cases[] = {
        {"00-1A-2b-3C-4d-5E", true},
        {"  00-1A-2B-3C-4D-5E \t", true},
        {"00 1A 2B\t3C  4D 5E", true},
        {"00 - 1A - 2B - 3C - 4D - 5E", true},
        {"\"00\"-1A-2B-3C-4D-\"5E\"", true},
        {"0-1-2-3-4-f", true},
        {"000FF-1-2-3-4-5", true},
        {"00-1A-2B-3C-4D", false},
        {"00-1A-2B-3C-4D-5E-6F", false},
        {"00-1A-2B-3C-4D-100", false},
        {"00-1A--2B-3C-4D", false},
        {"00-1A-2B-3C-4D-", false},
        {"-00-1A-2B-3C-4D", false},
        {"00-1A-2B-3C-4D-5G", false},
        {"00-1A-2B-3C-4D-+5", false},
        {"00-1A-2B-3C-4D-\"\"", false},
        {"00:1A:2B:3C:4D:5E", false},
        {"", false},
        {"   ", false},
        {"00-1A-2B-3C-4D-5E- ", false},
        {"00-1A-2B-3C-4D-5E\0"s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, TSPConfigObject::IsValidMacAddress(c.text)) << '"' << c.text << '"';

    TSPConfigObject s;
    // Mixed separators and a quoted group still parse into six bytes.
    s.MacAddress = "0-1 \"ff\" 2b-3C-4d";
    EXPECT_EQ((std::array<uint8_t, 6>{0x00, 0x01, 0xFF, 0x2B, 0x3C, 0x4D}), s.GetMacBytes());
}

TEST(SettingsIdentity, RandomAddress)
{
    for (int i = 0; i < 3; ++i) {
        const std::string a = TSPConfigObject::MakeRandomAddress();
        // 17 characters: six two-digit groups joined by five dashes.
        ASSERT_EQ(17u, a.size()) << a;
        EXPECT_EQ("00-", a.substr(0, 3));
        EXPECT_TRUE(TSPConfigObject::IsValidMacAddress(a)) << a;
        EXPECT_EQ(kvtext::UpperCase(a), a);
    }
}

// A network namespace of its own has only a loopback interface: the identity
// is then random and the only entry of the address list.
TEST(SettingsIdentity, MachineWithoutAdapters)
{
    // Fork so that only the child enters the new network namespace.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(2);
        TSPConfigObject s;
        const bool ok = s.AddressList.size() == 1 && s.AddressList[0] == s.MacAddress &&
                        s.MacAddress.rfind("00-", 0) == 0 && TSPConfigObject::IsValidMacAddress(s.MacAddress);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no permission for a network namespace of its own";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(Settings, AssignAndEquals)
{
    TSPConfigObject a;
    a.DeviceFilePath = dir_.File("devices.txt");
    a.DeviceList = {"x", "y"};
    a.AddressList = {"00-00-00-00-00-01"};
    a.RequestedDeviceName = "y";
    a.PlaybackDeviceIndex = 1;
    a.DeviceFound = true;
    a.RemotePrimary[3].Text = "abc";
    a.RemoteSecondary[4].Text = "def";
    a.FadeOutMS = 1234;

    TSPConfigObject b;
    // Assign copies every field, including those Equals ignores.
    b.Assign(a);
    EXPECT_TRUE(b.Equals(a));
    EXPECT_EQ(a.DeviceFilePath, b.DeviceFilePath);
    EXPECT_EQ(a.DeviceList, b.DeviceList);
    EXPECT_EQ(a.AddressList, b.AddressList);
    EXPECT_EQ(a.RequestedDeviceName, b.RequestedDeviceName);
    EXPECT_EQ(a.PlaybackDeviceIndex, b.PlaybackDeviceIndex);
    EXPECT_TRUE(b.DeviceFound);

    // Fields that are not compared.
    b.DeviceFound = false;
    b.RequestedDeviceName = "other";
    b.DeviceFilePath.clear();
    b.PlaybackDeviceIndex = 0;
    b.DeviceList.clear();
    b.AddressList.clear();
    EXPECT_TRUE(b.Equals(a));

    // Each change touches one compared field; the device name and the code texts compare with
    // case, and a remote entry's Object and the list length count too.
    const std::function<void(TSPConfigObject&)> changes[] = {
        [](TSPConfigObject& s) { s.FadeOutMS = 1235; },
        [](TSPConfigObject& s) { s.FadeInMS = 1; },
        [](TSPConfigObject& s) { s.FadeInStartLevel = 1; },
        [](TSPConfigObject& s) { s.FadeOutEndLevel = 1; },
        [](TSPConfigObject& s) { s.MacAddress += "x"; },
        [](TSPConfigObject& s) { s.PlaybackDeviceName = "windows default"; },
        [](TSPConfigObject& s) { s.ServerAddress = "x"; },
        [](TSPConfigObject& s) { s.ServerPort = "1"; },
        [](TSPConfigObject& s) { s.UseAudioDeviceFile = true; },
        [](TSPConfigObject& s) { s.ComPort = 2; },
        [](TSPConfigObject& s) { s.EnableComPort = true; },
        [](TSPConfigObject& s) { s.RemotePrimary[3].Text = "ABC"; },
        [](TSPConfigObject& s) { s.RemoteSecondary[4].Object = 5; },
        [](TSPConfigObject& s) { s.RemoteSecondary.pop_back(); },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        TSPConfigObject c;
        c.Assign(a);
        changes[i](c);
        EXPECT_FALSE(c.Equals(a)) << "change " << i;
    }
}

TEST(RemoteCodes, Table)
{
    // Indexes outside 0..40 give an empty name and code 0.
    EXPECT_EQ("", RemoteCommandName(-1));
    EXPECT_EQ("", RemoteCommandName(41));
    EXPECT_EQ(0u, RemoteCommandCode(-1));
    EXPECT_EQ(0u, RemoteCommandCode(41));
    EXPECT_EQ("power", RemoteCommandName(16));
    EXPECT_EQ(0x768940BFu, RemoteCommandCode(16));
    EXPECT_EQ("0", RemoteCommandName(0));
    EXPECT_EQ(0x76899867u, RemoteCommandCode(0));
    EXPECT_EQ("menu search song", RemoteCommandName(40));
    EXPECT_EQ(0x768952ADu, RemoteCommandCode(40));

    std::set<std::string> names;
    std::set<uint32_t> codes;
    for (int i = 0; i < kRemoteCommandCount; ++i) {
        EXPECT_FALSE(RemoteCommandName(i).empty());
        EXPECT_LE(RemoteCommandName(i).size(), 31u);
        // Every code must share the same upper 16 bits.
        EXPECT_EQ(0x7689u, RemoteCommandCode(i) >> 16) << i;
        names.insert(RemoteCommandName(i));
        codes.insert(RemoteCommandCode(i));
    }
    // All 41 names and all 41 codes are distinct.
    EXPECT_EQ(41u, names.size());
    EXPECT_EQ(41u, codes.size());

    TStringList list{{"left over", 99}, {"x", 3}};
    list.resize(50, {"more", 7});
    // Whatever the list held, it comes back as 41 entries with empty text and Object equal to the
    // index; extra entries are dropped.
    InitRemoteCodeList(list);
    ASSERT_EQ(41u, list.size());
    for (int i = 0; i < 41; ++i)
        EXPECT_EQ((TStringItem{"", i}), list[static_cast<size_t>(i)]);
}

TEST(Mixer32, EnumWaveOutDevices)
{
    TempDir dir;
    EnvGuard alsa("ZANDORPLAY_ALSA_DEVICES", "a,b");
    // A directory in this variable adds "Virtual Output" after the listed devices.
    EnvGuard virt("ZANDORPLAY_VIRTUAL_AUDIO", dir.Path());
    std::vector<std::string> list{"stale"};
    // The stale entry is replaced, and the count returned equals the list's size.
    const int count = EnumWaveOutDevices(&list);
    ASSERT_GE(count, 3);
    ASSERT_EQ(static_cast<size_t>(count), list.size());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "Virtual Output"}),
              std::vector<std::string>(list.end() - 3, list.end()));
    // A null list gives 0.
    EXPECT_EQ(0, EnumWaveOutDevices(nullptr));
}

}  // namespace
