#include "platform/eventlog/EventLog.hpp"
#include "platform/registry/Registry.hpp"
#include "platform/security/Security.hpp"
#include "platform/service/ServiceManager.hpp"
#include "tests/support/TestSupport.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(EventLog, FileLinesEscapeLineBreaksAndBackslashes)
{
    TempDir dir;
    const std::string file = dir.File("events.log");
    ::setenv("ZANDORPLAY_EVENTLOG_FILE", file.c_str(), 1);
    EventLogWrite("ZandorPlayTest", TEventType::Warning, 100, 256, "a\\b\r\nc");
    EventLogWrite("ZandorPlayTest", TEventType::Information, 100, 768, "second");
    ::unsetenv("ZANDORPLAY_EVENTLOG_FILE");
    EXPECT_EQ("warning\t100\t256\ta\\\\b\\r\\nc\ninformation\t100\t768\tsecond\n", testsupport::ReadFile(file));
}

TEST(Registry, KeysIgnoreLetterCaseAndDeletePrunesEmptyParents)
{
    TempDir dir;
    TRegistry reg(dir.Path());
    const std::string key = "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\ZandorPlay";
    EXPECT_FALSE(reg.KeyExists(key));
    EXPECT_FALSE(reg.OpenKey(key, false));
    ASSERT_TRUE(reg.OpenKey(key, true));
    EXPECT_TRUE(reg.WriteString("EventMessageFile", "/opt/zandorplay/ZandorPlaySvc"));
    EXPECT_TRUE(reg.WriteInteger("TypesSupported", 7));
    reg.CloseKey();

    TRegistry again(dir.Path());
    ASSERT_TRUE(again.OpenKey("\\system\\currentcontrolset\\SERVICES\\eventlog\\application\\zandorplay", false));
    EXPECT_EQ("/opt/zandorplay/ZandorPlaySvc", again.ReadString("eventmessagefile").value_or(""));
    EXPECT_EQ(7, again.ReadInteger("TypesSupported").value_or(0));
    EXPECT_FALSE(again.ReadInteger("EventMessageFile").has_value());  // type mismatch

    // Another key under a shared parent keeps that parent alive.
    ASSERT_TRUE(reg.OpenKey("\\SYSTEM\\Other", true));
    EXPECT_TRUE(reg.DeleteKey(key));
    EXPECT_FALSE(reg.KeyExists(key));
    EXPECT_TRUE(reg.KeyExists("\\SYSTEM\\Other"));
    EXPECT_FALSE(reg.KeyExists("\\SYSTEM\\CurrentControlSet"));
    EXPECT_TRUE(reg.DeleteKey("\\SYSTEM\\Other"));
    EXPECT_TRUE(fs::is_empty(dir.Path()));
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
        testsupport::WriteFile(script, "#!/bin/sh\n"
                                       "echo \"$@\" >> \"" + dir_.File("calls") + "\"\n"
                                       "case \"$1\" in\n"
                                       "  show) echo active ;;\n"
                                       "  is-enabled) echo enabled ;;\n"
                                       "esac\n"
                                       "exit 0\n");
        fs::permissions(script, fs::perms::owner_all);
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
    ASSERT_TRUE(m->Install({"ZandorPlay", "Zandor Play", "/opt/zandorplay/ZandorPlaySvc", SERVICE_AUTO_START}, error))
        << error;
    const std::string unit = testsupport::ReadFile(units.File("zandorplay.service"));
    EXPECT_NE(std::string::npos, unit.find("Type=notify\n"));
    EXPECT_NE(std::string::npos, unit.find("ExecStart=/opt/zandorplay/ZandorPlaySvc\n"));
    EXPECT_NE(std::string::npos, unit.find("Description=Zandor Play\n"));
    EXPECT_NE(std::string::npos, unit.find("WantedBy=multi-user.target"));
    EXPECT_EQ("daemon-reload\nenable zandorplay.service\n", systemctl.Calls());

    std::string key;
    ASSERT_TRUE(m->GetServiceKeyName("Zandor Play", key));
    EXPECT_EQ("ZandorPlay", key);
    EXPECT_EQ(SERVICE_RUNNING, m->QueryServiceState(key));
    int startType = 0;
    ASSERT_TRUE(m->QueryServiceStartType(key, startType));
    EXPECT_EQ(SERVICE_AUTO_START, startType);

    ASSERT_TRUE(m->Uninstall("ZandorPlay", error));
    EXPECT_FALSE(testsupport::FileExists(units.File("zandorplay.service")));
    EXPECT_NE(std::string::npos, systemctl.Calls().find("stop zandorplay.service\ndisable zandorplay.service\n"
                                                        "daemon-reload\n"));
}

TEST(ServiceManager, LocalManagerRecordsQueriesAndStartsADetachedProcess)
{
    TempDir scm, work;
    // A stand-in service that records its own state as the real one does, then
    // waits for SIGTERM.
    const std::string image = work.File("svc.sh");
    testsupport::WriteFile(image, "#!/bin/sh\n"
                                  "d=\"" + scm.Path() + "/ZandorPlay\"\n"
                                  "echo $$ > \"$d/Pid\"; echo 4 > \"$d/State\"\n"
                                  "trap 'echo 1 > \"$d/State\"; exit 0' TERM\n"
                                  "while true; do sleep 0.05; done\n");
    fs::permissions(image, fs::perms::owner_all);
    auto m = MakeLocalServiceManager(scm.Path());
    std::string error;
    EXPECT_EQ(-1, m->QueryServiceState("ZandorPlay"));
    ASSERT_TRUE(m->Install({"ZandorPlay", "Zandor Play", image, SERVICE_AUTO_START}, error)) << error;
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
    for (int i = 0; i < 200 && (state = m->QueryServiceState(key)) != SERVICE_RUNNING; ++i)
        ::usleep(10000);
    ASSERT_EQ(SERVICE_RUNNING, state);
    EXPECT_FALSE(m->StartService(key));  // already running
    ASSERT_TRUE(m->StopService(key));
    for (int i = 0; i < 300 && (state = m->QueryServiceState(key)) != SERVICE_STOPPED; ++i)
        ::usleep(10000);
    EXPECT_EQ(SERVICE_STOPPED, state);
    EXPECT_FALSE(m->StopService(key));

    ASSERT_TRUE(m->Uninstall(key, error));
    ASSERT_TRUE(m->Uninstall(key, error));  // twice is silent
    EXPECT_TRUE(fs::is_empty(scm.Path()));
    EXPECT_FALSE(m->QueryServiceStartType(key, startType));
    EXPECT_EQ(0, startType);
}

}  // namespace
