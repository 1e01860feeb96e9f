// Runs the built ZandorPlaySvc from a temporary install directory and checks what it
// logs, the device list file it writes and its exit status.
#include "platform/core/System.hpp"
#include "platform/waveout/WaveOut.hpp"
#include "tests/support/TestSupport.hpp"
#include "tools/FakeRemote.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Each expected log line is a level, two numbers and the message text, separated by tabs and ended
// by one newline; the "\\r\\n" inside the text is a literal backslash-r backslash-n, not a line
// break.
const std::string kStopped = "information\t100\t768\tThe ZANDOR player service was stopped.\n";
// Used only after kStopped, in the test where a stop arrives while the service is still waiting
// for audio devices.
const std::string kNoDevices = "error\t100\t256\tNo audio devices where found, unable to start player.\n";

// Each test gets fresh install, log and audio directories, so no configuration, device list or
// event log carries over between tests.
class ServiceProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service looks for its configuration and writes its device list beside its own
        // executable, so the copy in install_ keeps both inside the temporary directory.
        fs::copy_file(testsupport::BinDir() + "ZandorPlaySvc", Exe());
        // The "rec" directory is what Env passes as the virtual audio device.
        fs::create_directory(audio_.Path() + "/rec");
    }

    std::string Exe() const { return install_.File("ZandorPlaySvc"); }
    std::string Config() const { return install_.File("ZandorPlaySvc.config"); }
    std::string DeviceFile() const { return install_.File("AudioDevicesFound.txt"); }
    // The whole event log is read again on each call, so polling through LogHas sees lines written
    // after the service started.
    std::string Log() const { return ReadFile(logs_.File("events.log")); }

    // With virtualDevice false and no ALSA devices listed, the service has no audio device to
    // find. The service-manager and registry locations point into logs_, away from the real
    // machine.
    std::map<std::string, std::string> Env(bool virtualDevice = true) const
    {
        return {
            {"ZANDORPLAY_EVENTLOG_FILE", logs_.File("events.log")},
            {"ZANDORPLAY_VIRTUAL_AUDIO", virtualDevice ? audio_.Path() + "/rec" : ""},
            {"ZANDORPLAY_ALSA_DEVICES", ""},
            {"ZANDORPLAY_SCM_DIR", logs_.Path()},  // never the machine's own service manager
            {"ZANDORPLAY_REGISTRY_DIR", logs_.File("registry")},
        };
    }

    // argv[0] is the copied executable. The child's stdout and stderr go to files in logs_, so
    // tests can read them after Wait.
    std::unique_ptr<ChildProcess> Start(const std::map<std::string, std::string>& env,
                                        const std::vector<std::string>& args = {})
    {
        std::vector<std::string> argv{Exe()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, env, logs_.File("stdout"), logs_.File("stderr"));
    }

    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

    TempDir install_, logs_, audio_;
};

TEST_F(ServiceProgram, MissingConfigurationIsRefusedWithThePath)
{
    // Wait gives no value on timeout; value_or(-1) turns that into -1, which fails the comparison.
    auto svc = Start(Env());
    EXPECT_EQ(1, svc->Wait(10s).value_or(-1));
    EXPECT_EQ("error\t100\t256\tThe configuration file \"" + Config() +
                  "\" could not be found, Unable to start player.\\r\\n"
                  "Run the ZandorPlayCfg program as Administrator to create a configuration file.\n",
              Log());
    // A refused start must not write the device list.
    EXPECT_FALSE(testsupport::FileExists(DeviceFile()));
}

TEST_F(ServiceProgram, StartsLogsAndStopsWithStatusZero)
{
    // The configuration uses CRLF line endings under a [Player] section.
    WriteFile(Config(), "[Player]\r\nMacAddress=00-1A-2B-3C-4D-5E\r\nPlaybackDeviceName=Virtual Output\r\n"
                        "ServerAddress=127.0.0.1\r\nServerPort=1\r\n");
    auto svc = Start(Env());
    // The device list is written right after the start message.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return LogHas("was started") && testsupport::FileExists(DeviceFile()); }, 10s))
        << Log();
    // Comparing the whole log checks that nothing was logged before the start message.
    EXPECT_EQ("information\t100\t768\tThe Zandor Play service was started.\\r\\n"
              "  Player identifier \"00-1A-2B-3C-4D-5E\".\\r\\n  Playback device \"Virtual Output\".\n",
              Log());
    // The list begins with "Windows Default", followed by each found device, each line ended by
    // CRLF.
    EXPECT_EQ("Windows Default\r\nVirtual Output\r\n", ReadFile(DeviceFile()));
    // SIGTERM acts as a stop request: the service logs kStopped and exits 0.
    svc->Signal(SIGTERM);
    EXPECT_EQ(0, svc->Wait(10s).value_or(-1));
    EXPECT_TRUE(LogHas(kStopped));
}

TEST_F(ServiceProgram, WarnsAboutAMissingDeviceAndAnUnwritableDeviceList)
{
    WriteFile(Config(), "[Player]\r\nPlaybackDeviceName=Studio Monitor\r\nServerPort=1\r\n");
    // A directory at the list's path makes writing the file fail.
    fs::create_directory(DeviceFile());  // a directory where the file should go
    auto svc = Start(Env());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LogHas("Unable to save"); }, 10s)) << Log();
    // "Studio Monitor" is not a found device, so the service falls back to "Windows Default".
    EXPECT_TRUE(LogHas("  Playback device \"Windows Default\".\n"));
    EXPECT_TRUE(LogHas("warning\t100\t256\tThe configured audio device was not found, using the Windows default "
                       "audio device instead.\\r\\nUpade the service configuration using ZandorPlayCfg program.\n"));
    EXPECT_TRUE(LogHas("warning\t100\t256\tUnable to save the list of audio devices to disk.\\r\\n File Name: \"" +
                       DeviceFile() + "\".\n"));
    // SIGINT ends the service with status 0, as SIGTERM does.
    svc->Signal(SIGINT);
    EXPECT_EQ(0, svc->Wait(10s).value_or(-1));
}

TEST_F(ServiceProgram, StartMessageNamesTheRemotePortOrWarnsWhenItCannotOpen)
{
    TempDir ports;
    TFakeRemote remote;
    // ZANDORPLAY_PORT_DIR makes ComPort=3 resolve to the COM3 entry in this directory, which links
    // to the fake remote.
    remote.LinkAs(ports.File("COM3"));
    auto env = Env();
    env["ZANDORPLAY_PORT_DIR"] = ports.Path();

    WriteFile(Config(), "[Player]\r\nMacAddress=00-00-00-00-00-01\r\nServerPort=1\r\nEnableComPort=1\r\nComPort=3\r\n");
    {
        auto svc = Start(env);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return LogHas("was started"); }, 10s)) << Log();
        // The port name follows the playback device on the same line, after two spaces.
        EXPECT_TRUE(LogHas("  Playback device \"Windows Default\".  Zandor Remote com port \"COM3\".\n")) << Log();
        svc->Signal(SIGTERM);
        EXPECT_EQ(0, svc->Wait(10s).value_or(-1));
    }
    // Removing the log lets the second run's messages be checked on their own.
    fs::remove(logs_.File("events.log"));
    // A link to a path that does not exist, so opening COM7 fails.
    fs::create_symlink("/nonexistent/ttyUSB9", ports.File("COM7"));  // an adapter that was pulled out
    WriteFile(Config(), "[Player]\r\nServerPort=1\r\nEnableComPort=1\r\nComPort=7\r\n");
    auto svc = Start(env);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LogHas("could not be activated"); }, 10s)) << Log();
    EXPECT_TRUE(LogHas("warning\t100\t256\tThe com port COM7 for the remote/display device could not be activated."
                       "\\r\\n"))
        << Log();
    // A port that failed to open is not named in the start message.
    EXPECT_FALSE(LogHas("Zandor Remote com port"));
    svc->Signal(SIGTERM);
    EXPECT_EQ(0, svc->Wait(10s).value_or(-1));
}

TEST_F(ServiceProgram, StopDuringTheDeviceWaitEndsItAtOnce)
{
    // A real sound device would be found, and the service would never enter the wait this test
    // interrupts.
    if (waveOutGetNumDevs() > 0)
        GTEST_SKIP() << "this machine has a sound device";
    WriteFile(Config(), "[Player]\r\n");
    auto svc = Start(Env(false));
    ::usleep(300000);
    // Tick counts are in milliseconds; unsigned subtraction stays correct if the counter wraps
    // between the two reads.
    const uint32_t t0 = GetTickCount();
    svc->Signal(SIGTERM);
    const auto status = svc->Wait(5s);
    const uint32_t took = GetTickCount() - t0;
    ASSERT_TRUE(status.has_value()) << "still waiting for devices after a stop request";
    // A stop during the wait ends with a nonzero status, unlike a stop after a normal start.
    EXPECT_NE(0, *status);
    EXPECT_LT(took, 2000u);
    // The stop message is logged before the no-devices error, and nothing else is logged.
    EXPECT_EQ(kStopped + kNoDevices, Log());
}

TEST_F(ServiceProgram, InstallAndUninstallLeaveTheDirectoriesAsTheyWere)
{
    // Separate directories let the test check that uninstall leaves both completely empty.
    TempDir scm, registry;
    auto env = Env();
    env["ZANDORPLAY_SCM_DIR"] = scm.Path();
    env["ZANDORPLAY_REGISTRY_DIR"] = registry.Path();
    const std::string key = registry.Path() + "/SYSTEM/CurrentControlSet/Services/Eventlog/Application/ZandorPlay";

    // The switch is accepted in upper case without a prefix and in lower case with "/".
    for (int i = 0; i < 2; ++i) {  // a second install overwrites
        auto svc = Start(env, {i == 0 ? "INSTALL" : "/install"});
        ASSERT_EQ(0, svc->Wait(10s).value_or(-1)) << ReadFile(logs_.File("stderr"));
        EXPECT_EQ("Service installed successfully\n", ReadFile(logs_.File("stdout")));
        // Each registry value is a file holding its type on the first line and the value after it.
        EXPECT_EQ("string\n" + Exe(), ReadFile(key + "/EventMessageFile"));
        EXPECT_EQ("integer\n7", ReadFile(key + "/TypesSupported"));
        EXPECT_EQ(Exe() + "\n", ReadFile(scm.Path() + "/ZandorPlay/ImagePath"));
        EXPECT_EQ("Zandor Play\n", ReadFile(scm.Path() + "/ZandorPlay/DisplayName"));
        EXPECT_EQ("2\n", ReadFile(scm.Path() + "/ZandorPlay/StartType"));
        // Not an install prepared for the service's own account: it runs as whoever starts it.
        EXPECT_FALSE(testsupport::FileExists(scm.Path() + "/ZandorPlay/ObjectName"));
    }
    // A switch with "-" and a bare lower-case one both work. With "-silent" nothing is printed,
    // and uninstalling an already removed service still exits 0.
    for (const char* sw : {"-UNINSTALL", "uninstall"}) {  // a second uninstall is silent
        auto svc = Start(env, {sw, "-silent"});
        ASSERT_EQ(0, svc->Wait(10s).value_or(-1)) << ReadFile(logs_.File("stderr"));
        EXPECT_EQ("", ReadFile(logs_.File("stdout")));
        EXPECT_EQ("", ReadFile(logs_.File("stderr")));
        EXPECT_TRUE(fs::is_empty(scm.Path()));
        EXPECT_TRUE(fs::is_empty(registry.Path()));
    }
}

TEST_F(ServiceProgram, InstallUnderSystemdWritesTheUnitAndEnablesIt)
{
    TempDir units, bin;
    const std::string fake = bin.File("systemctl");
    // The fake systemctl appends its arguments as one line to "calls", recording the order of the
    // calls.
    WriteFile(fake, "#!/bin/sh\necho \"$@\" >> \"" + bin.File("calls") + "\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    auto env = Env();
    env["ZANDORPLAY_INIT"] = "systemd";
    env["ZANDORPLAY_SYSTEMD_UNIT_DIR"] = units.Path();
    // Putting bin first on PATH makes the service run the fake instead of any real systemctl.
    env["PATH"] = bin.Path() + ":" + GetEnv("PATH");

    auto install = Start(env, {"INSTALL", "SILENT"});
    ASSERT_EQ(0, install->Wait(10s).value_or(-1)) << ReadFile(logs_.File("stderr"));
    EXPECT_NE(std::string::npos, ReadFile(units.File("zandorplay.service")).find("ExecStart=" + Exe() + "\n"));
    EXPECT_EQ("daemon-reload\nenable zandorplay.service\n", ReadFile(bin.File("calls")));

    auto uninstall = Start(env, {"UNINSTALL", "SILENT"});
    ASSERT_EQ(0, uninstall->Wait(10s).value_or(-1));
    EXPECT_FALSE(testsupport::FileExists(units.File("zandorplay.service")));
    // Uninstall appends stop, disable and a second daemon-reload after the two install calls.
    EXPECT_EQ("daemon-reload\nenable zandorplay.service\nstop zandorplay.service\ndisable zandorplay.service\n"
              "daemon-reload\n",
              ReadFile(bin.File("calls")));
}

TEST_F(ServiceProgram, UnknownSwitchIsAnError)
{
    auto svc = Start(Env(), {"/bogus"});
    // An unknown switch exits with 2 and names the switch on stderr.
    EXPECT_EQ(2, svc->Wait(10s).value_or(-1));
    EXPECT_NE(std::string::npos, ReadFile(logs_.File("stderr")).find("Unknown switch \"/bogus\""));
}

}  // namespace
