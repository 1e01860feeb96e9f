/*
 * Tests the host layers: event log lines written to a file named by an environment variable, a
 * registry kept under a directory with case-insensitive keys, the administrator check, and two
 * service managers. The systemd manager runs against a temporary unit directory, with a shell
 * script named systemctl placed first on PATH that logs its arguments. The local manager keeps a
 * record directory per service holding State, Pid and ObjectName files, which the test scripts
 * write the way the service does. The root-only test checks the record's ownership and modes, and
 * that start and stop refuse a missing account or another account's pid.
 */
#include "platform/eventlog/EventLog.hpp"
#include "platform/registry/Registry.hpp"
#include "platform/security/Security.hpp"
#include "platform/service/ServiceManager.hpp"
#include "tests/support/TestSupport.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EventLog, FileLinesEscapeLineBreaksAndBackslashes)
{
    TempDir dir;
    const std::string file = dir.File("events.log");
    ::setenv("ZANDORPLAY_EVENTLOG_FILE", file.c_str(), 1);
    EventLogWrite("ZandorPlayTest", TEventType::Warning, 100, 256, "a\\b\r\nc");
    EventLogWrite("ZandorPlayTest", TEventType::Information, 100, 768, "second");
    ::unsetenv("ZANDORPLAY_EVENTLOG_FILE");
    // Each line holds the type, the two numbers and the message, separated by tabs. A backslash
    // doubles, and CR and LF become \r and \n, so one event stays on one line.
    EXPECT_EQ("warning\t100\t256\ta\\\\b\\r\\nc\ninformation\t100\t768\tsecond\n", testsupport::ReadFile(file));
}

TEST(Registry, KeysIgnoreLetterCaseAndDeletePrunesEmptyParents)
{
    TempDir dir;
    TRegistry reg(dir.Path());
    const std::string key = "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\ZandorPlay";
    EXPECT_FALSE(reg.KeyExists(key));
    // Without the create flag, opening an absent key fails; with it, the whole path is created.
    EXPECT_FALSE(reg.OpenKey(key, false));
    ASSERT_TRUE(reg.OpenKey(key, true));
    EXPECT_TRUE(reg.WriteString("EventMessageFile", "/opt/zandorplay/ZandorPlaySvc"));
    EXPECT_TRUE(reg.WriteInteger("TypesSupported", 7));
    reg.CloseKey();

    // A second TRegistry over the same directory sees the first one's values, so they are kept in
    // the directory, not in the object.
    TRegistry again(dir.Path());
    ASSERT_TRUE(again.OpenKey("\\system\\currentcontrolset\\SERVICES\\eventlog\\application\\zandorplay", false));
    EXPECT_EQ("/opt/zandorplay/ZandorPlaySvc", again.ReadString("eventmessagefile").value_or(""));
    EXPECT_EQ(7, again.ReadInteger("TypesSupported").value_or(0));
    // A value stored as a string gives an empty optional when read as an integer.
    EXPECT_FALSE(again.ReadInteger("EventMessageFile").has_value());  // type mismatch

    // Another key under a shared parent keeps that parent alive.
    ASSERT_TRUE(reg.OpenKey("\\SYSTEM\\Other", true));
    // Deleting the deep key also prunes its emptied parents up to \SYSTEM, which survives because
    // \SYSTEM\Other lives under it.
    EXPECT_TRUE(reg.DeleteKey(key));
    EXPECT_FALSE(reg.KeyExists(key));
    EXPECT_TRUE(reg.KeyExists("\\SYSTEM\\Other"));
    EXPECT_FALSE(reg.KeyExists("\\SYSTEM\\CurrentControlSet"));
    EXPECT_TRUE(reg.DeleteKey("\\SYSTEM\\Other"));
    // Once the last key is gone, nothing remains in the registry root.
    EXPECT_TRUE(fs::is_empty(dir.Path()));
    // Deleting a key that no longer exists returns false.
    EXPECT_FALSE(reg.DeleteKey(key));
}

TEST(Security, AdministratorIsRoot)
{
    EXPECT_EQ(::geteuid() == 0, IsAdministrator());
}

// A stand-in for systemctl on PATH that records its arguments and answers queries.
class FakeSystemctl {
public:
    FakeSystemctl()
    {
        const std::string script = dir_.File("systemctl");
        // The script appends each argument list to calls, prints active for show and enabled for
        // is-enabled, and exits 0 for every command.
        testsupport::WriteFile(script, "#!/bin/sh\n"
                                       "echo \"$@\" >> \"" + dir_.File("calls") + "\"\n"
                                       "case \"$1\" in\n"
                                       "  show) echo active ;;\n"
                                       "  is-enabled) echo enabled ;;\n"
                                       "esac\n"
                                       "exit 0\n");
        // owner_all makes the script executable by the test's user.
        fs::permissions(script, fs::perms::owner_all);
        // The old PATH is kept so the destructor can restore it; the script's directory goes
        // before it so this systemctl is found first.
        oldPath_ = std::getenv("PATH");
        ::setenv("PATH", (dir_.Path() + ":" + oldPath_).c_str(), 1);
    }
    ~FakeSystemctl() { ::setenv("PATH", oldPath_.c_str(), 1); }
    std::string Calls() const { return testsupport::ReadFile(dir_.File("calls")); }

private:
    TempDir dir_;
    std::string oldPath_;
};

TEST(ServiceManager, SystemdInstallWritesTheUnitAndEnablesIt)
{
    FakeSystemctl systemctl;
    TempDir units;
    auto m = MakeSystemdServiceManager(units.Path());
    std::string error;
    ASSERT_TRUE(m->Install({"ZandorPlay", "Zandor Play", "/opt/zandorplay/ZandorPlaySvc", SERVICE_AUTO_START, ""},
                           error))
        << error;
    // The unit file is named after the key name in lower case, plus .service.
    const std::string unit = testsupport::ReadFile(units.File("zandorplay.service"));
    EXPECT_NE(std::string::npos, unit.find("Type=notify\n"));
    EXPECT_NE(std::string::npos, unit.find("ExecStart=/opt/zandorplay/ZandorPlaySvc\n"));
    EXPECT_NE(std::string::npos, unit.find("Description=Zandor Play\n"));
    EXPECT_NE(std::string::npos, unit.find("WantedBy=multi-user.target"));
    // Install calls systemctl exactly twice, daemon-reload and then enable, and never start.
    EXPECT_EQ("daemon-reload\nenable zandorplay.service\n", systemctl.Calls());

    std::string key;
    // The display name leads back to the key name.
    ASSERT_TRUE(m->GetServiceKeyName("Zandor Play", key));
    EXPECT_EQ("ZandorPlay", key);
    // show answers active, reported as SERVICE_RUNNING; is-enabled answers enabled, read back as
    // SERVICE_AUTO_START.
    EXPECT_EQ(SERVICE_RUNNING, m->QueryServiceState(key));
    int startType = 0;
    ASSERT_TRUE(m->QueryServiceStartType(key, startType));
    EXPECT_EQ(SERVICE_AUTO_START, startType);

    ASSERT_TRUE(m->Uninstall("ZandorPlay", error));
    EXPECT_FALSE(testsupport::FileExists(units.File("zandorplay.service")));
    // Uninstall issues stop, disable and daemon-reload in that order and removes the unit file.
    EXPECT_NE(std::string::npos, systemctl.Calls().find("stop zandorplay.service\ndisable zandorplay.service\n"
                                                        "daemon-reload\n"));
}

TEST(ServiceManager, LocalManagerRecordsQueriesAndStartsADetachedProcess)
{
    TempDir scm, work;
    // A stand-in service that records its own state as the real one does, then
    // waits for SIGTERM.
    const std::string image = work.File("svc.sh");
    // The script writes its pid and the running state into the record; on SIGTERM its trap writes
    // the stopped state and exits.
    testsupport::WriteFile(image, "#!/bin/sh\n"
                                  "d=\"" + scm.Path() + "/ZandorPlay\"\n"
                                  "echo $$ > \"$d/Pid\"; echo 4 > \"$d/State\"\n"
                                  "trap 'echo 1 > \"$d/State\"; exit 0' TERM\n"
                                  "while true; do sleep 0.05; done\n");
    fs::permissions(image, fs::perms::owner_all);
    auto m = MakeLocalServiceManager(scm.Path());
    std::string error;
    // Before install the service is unknown and the state is -1.
    EXPECT_EQ(-1, m->QueryServiceState("ZandorPlay"));
    ASSERT_TRUE(m->Install({"ZandorPlay", "Zandor Play", image, SERVICE_AUTO_START, ""}, error)) << error;
    // Key lookups ignore letter case, and so does the display name lookup below.
    EXPECT_EQ(SERVICE_STOPPED, m->QueryServiceState("zandorplay"));
    std::string key;
    ASSERT_TRUE(m->GetServiceKeyName("ZANDOR PLAY", key));
    EXPECT_EQ("ZandorPlay", key);
    ASSERT_TRUE(m->SetServiceStartType(key, SERVICE_DEMAND_START));
    int startType = 0;
    ASSERT_TRUE(m->QueryServiceStartType(key, startType));
    EXPECT_EQ(SERVICE_DEMAND_START, startType);

    ASSERT_TRUE(m->StartService(key));
    int state = 0;
    // Up to 200 polls 10 ms apart, about two seconds, for the script to write its running state.
    for (int i = 0; i < 200 && (state = m->QueryServiceState(key)) != SERVICE_RUNNING; ++i)
        ::usleep(10000);
    ASSERT_EQ(SERVICE_RUNNING, state);
    // A second start while the service runs is refused.
    EXPECT_FALSE(m->StartService(key));  // already running
    ASSERT_TRUE(m->StopService(key));
    // The trap's stopped state is waited for up to about three seconds.
    for (int i = 0; i < 300 && (state = m->QueryServiceState(key)) != SERVICE_STOPPED; ++i)
        ::usleep(10000);
    EXPECT_EQ(SERVICE_STOPPED, state);
    // Stopping a stopped service fails.
    EXPECT_FALSE(m->StopService(key));

    ASSERT_TRUE(m->Uninstall(key, error));
    // Uninstalling a service that is already gone still returns true.
    ASSERT_TRUE(m->Uninstall(key, error));  // twice is silent
    EXPECT_TRUE(fs::is_empty(scm.Path()));
    EXPECT_FALSE(m->QueryServiceStartType(key, startType));
    // A failed query sets startType to 0 instead of leaving the earlier SERVICE_DEMAND_START.
    EXPECT_EQ(0, startType);
}

// Lines are searched with a newline on both sides, so each must be a whole line; Missing entries
// only follow a newline, so they match any line that starts with them.
struct UnitCase {
    std::string Image;
    std::string Account;
    std::vector<std::string> Lines;    // each must be in the unit
    std::vector<std::string> Missing;  // none of these may be
};

TEST(ServiceManager, SystemdUnitNamesTheInstallDirectoryAndTheAccount)
{
    const std::vector<UnitCase> cases = {
        {"/opt/zandorplay/ZandorPlaySvc",
         "zandorplay",
         {"ExecStart=/opt/zandorplay/ZandorPlaySvc", "ReadWritePaths=/opt/zandorplay", "User=zandorplay",
          "Group=zandorplay", "SupplementaryGroups=audio dialout", "Type=notify", "NoNewPrivileges=yes",
          "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "Restart=on-failure"},
         {"PrivateDevices=yes", "DevicePolicy=", "PrivateNetwork=yes"}},
        // Built in place and installed by hand: runs as whoever starts it.
        {"/home/dev/build/bin/ZandorPlaySvc",
         "",
         {"ExecStart=/home/dev/build/bin/ZandorPlaySvc", "ReadWritePaths=/home/dev/build/bin"},
         {"User=", "Group=", "SupplementaryGroups="}},
        // Blanks are quoted and "%" would be a specifier.
        {"/srv/my player/100%/ZandorPlaySvc",
         "",
         {"ExecStart=\"/srv/my player/100%%/ZandorPlaySvc\"", "ReadWritePaths=\"/srv/my player/100%%\""},
         {}},
    };
    for (const auto& c : cases) {
        // Only the image and the account change from case to case; the unit text is checked
        // without installing anything.
        const std::string unit = SystemdUnitText({"ZandorPlay", "Zandor Play", c.Image, SERVICE_AUTO_START, c.Account});
        for (const auto& line : c.Lines)
            EXPECT_NE(std::string::npos, unit.find("\n" + line + "\n")) << c.Image << ": no " << line << "\n" << unit;
        for (const auto& text : c.Missing)
            EXPECT_EQ(std::string::npos, unit.find("\n" + text)) << c.Image << ": " << text << "\n" << unit;
    }
}

uid_t RealUidOf(pid_t pid)
{
    // The Uid line holds the real, effective, saved and filesystem ids; stoul skips the leading
    // blanks and stops after the first number, the real uid.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0)
            return static_cast<uid_t>(std::stoul(line.substr(4)));
    // -1 cast to uid_t is returned when there is no Uid line, for example when the process has
    // gone.
    return static_cast<uid_t>(-1);
}

template <typename M>
int WaitForState(M& m, int wanted)
{
    int state = 0;
    // WaitUntil polls for up to five seconds; the last state read is returned either way, so a
    // failed assertion shows it.
    testsupport::WaitUntil([&] { return (state = m->QueryServiceState("ZandorPlay")) == wanted; }, 5s);
    return state;
}

// The local manager, run by root, starts a service as the account its record
// names; the service then keeps its state there itself, and a pid it writes
// can only direct the stop request at its own processes.
TEST(ServiceManager, LocalManagerRunsTheServiceAsItsAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a service as another user needs root";
    const auto nobody = LookUpAccount("nobody");
    if (!nobody)
        GTEST_SKIP() << "this machine has no user \"nobody\"";

    TempDir scm, work;
    // Mode 0755 lets the account nobody enter both directories and read and run the script.
    for (const auto& dir : {scm.Path(), work.Path()})
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    const std::string record = scm.File("ZandorPlay");
    const std::string image = work.File("svc.sh");
    testsupport::WriteFile(image, "#!/bin/sh\n"
                                  "d=\"" + record + "\"\n"
                                  "echo $$ > \"$d/Pid\"; echo 4 > \"$d/State\"\n"
                                  "trap 'echo 1 > \"$d/State\"; exit 0' TERM\n"
                                  "while true; do sleep 0.05; done\n");
    fs::permissions(image, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    auto m = MakeLocalServiceManager(scm.Path());
    std::string error;
    ASSERT_TRUE(m->Install({"ZandorPlay", "Zandor Play", image, SERVICE_AUTO_START, "nobody"}, error)) << error;

    struct stat st{};
    ASSERT_EQ(0, ::stat(record.c_str(), &st));
    // The record belongs to root, with the account's group and mode 01775: the group may create
    // files there, and the sticky bit keeps anyone from removing files they do not own.
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(nobody->Gid, st.st_gid);
    EXPECT_EQ(01775u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat((record + "/State").c_str(), &st));
    EXPECT_EQ(nobody->Uid, st.st_uid);
    EXPECT_EQ("nobody\n", testsupport::ReadFile(record + "/ObjectName"));

    // An account that has gone since the install: no start as someone else.
    testsupport::WriteFile(record + "/ObjectName", "no-such-user-zp\n");
    EXPECT_FALSE(m->StartService("ZandorPlay"));
    EXPECT_EQ(SERVICE_STOPPED, m->QueryServiceState("ZandorPlay"));
    testsupport::WriteFile(record + "/ObjectName", "nobody\n");

    ASSERT_TRUE(m->StartService("ZandorPlay"));
    ASSERT_EQ(SERVICE_RUNNING, WaitForState(m, SERVICE_RUNNING));
    const std::string servicePid = testsupport::ReadFile(record + "/Pid");
    const pid_t pid = static_cast<pid_t>(std::stol(servicePid));
    // The pid the script wrote is checked against /proc: it runs with nobody's real uid.
    EXPECT_EQ(nobody->Uid, RealUidOf(pid));

    // A pid of someone else's process: no signal goes there.
    testsupport::ChildProcess bystander({"/bin/sleep", "30"}, {});
    testsupport::WriteFile(record + "/Pid", std::to_string(bystander.Pid()) + "\n");
    EXPECT_FALSE(m->StopService("ZandorPlay"));
    // An empty optional means the sleep was still running 200 ms after the refused stop.
    EXPECT_FALSE(bystander.Wait(200ms).has_value()) << "the stop request reached another user's process";

    // Uninstall stops the running service before it removes the record.
    testsupport::WriteFile(record + "/Pid", servicePid);
    ASSERT_TRUE(m->Uninstall("ZandorPlay", error)) << error;
    EXPECT_FALSE(fs::exists(record));
    // kill with signal 0 sends nothing and fails once the process is gone.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ::kill(pid, 0) != 0; }, 5s)) << "the service still runs";
}

TEST(ServiceManager, InstallRefusesAnAccountThatDoesNotExist)
{
    FakeSystemctl systemctl;
    TempDir local, units;
    // Both managers get the same refused install; the logged systemctl calls show that the systemd
    // one ran nothing.
    const std::pair<std::unique_ptr<TServiceManager>, std::string> managers[] = {
        {MakeLocalServiceManager(local.Path()), local.Path()},
        {MakeSystemdServiceManager(units.Path()), units.Path()},
    };
    for (const auto& [m, dir] : managers) {
        std::string error;
        EXPECT_FALSE(
            m->Install({"ZandorPlay", "Zandor Play", "/bin/true", SERVICE_AUTO_START, "no-such-user-zp"}, error));
        EXPECT_EQ("there is no user account \"no-such-user-zp\" on this machine", error);
        // The refusal comes before anything is written into either directory.
        EXPECT_TRUE(fs::is_empty(dir));
    }
    EXPECT_EQ("", systemctl.Calls());
}

}  // namespace
