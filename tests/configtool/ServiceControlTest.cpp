// Service control from the configuration window: the state shown and the
// controls it allows, starting with or without saving, the start mode, a
// window that stays responsive while the manager is slow, and the real
// service started and stopped through the window.
#include "configtool/ServiceProcs.hpp"
#include "platform/core/System.hpp"
#include "tests/configtool/CfgTestSupport.hpp"
#include "tools/FakeRemote.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef ZP_SERVICE_EXE
#error "ZP_SERVICE_EXE names the built service program"
#endif

using namespace cfgtest;
using namespace std::chrono_literals;
using TAnswer = IMessageBoxes::TAnswer;
using TKind = TFakeMessageBoxes::TKind;
namespace fs = std::filesystem;

namespace {

// Each state label is this prefix followed by a state word, so the tests compare against kPrefix
// plus the expected word.
const QString kPrefix = "The service is currently ";

// COM port 7 is enabled so that learning can open the fake remote linked as COM7, and a fade-out
// of 3000 ms shows as 3 seconds, so setting 2 seconds is a change that Start offers to save.
const std::string kSettled = PlayerSection({
    "ServerAddress=127.0.0.1",
    "ServerPort=3483",
    "PlaybackDeviceName=Virtual Output",
    "FadeInMS=3000",
    "FadeInStartLevel=-24",
    "FadeOutMS=3000",
    "FadeOutEndLevel=-24",
    "MacAddress=00-1A-2B-3C-4D-5E",
    "ComPort=7",
    "EnableComPort=1",
});

// A service record of the local service manager, as the service's install
// writes it, with the state and pid a running service would record.
void WriteRecord(const std::string& scm, const std::string& state, int startType, const std::string& image,
                 bool alive)
{
    // The record is a directory named after the service key inside the manager's directory, with
    // one file per field and each value ending in a newline.
    const std::string dir = scm + "/ZandorPlay";
    fs::create_directories(dir);
    testsupport::WriteFile(dir + "/DisplayName", "Zandor Play\n");
    testsupport::WriteFile(dir + "/ImagePath", image + "\n");
    testsupport::WriteFile(dir + "/StartType", std::to_string(startType) + "\n");
    testsupport::WriteFile(dir + "/State", state + "\n");
    // The test process's own pid is recorded, so the record names a process that exists; when
    // alive is false, no Pid file is written by this call.
    if (alive)
        testsupport::WriteFile(dir + "/Pid", std::to_string(::getpid()) + "\n");
}

// A manager whose state queries and start calls take as long as Delay, for
// a window that must not wait for them. Release ends every wait at once.
struct TSlowState {
    // Guards Free; Wait and Release both take it.
    std::mutex Mutex;
    std::condition_variable Released;
    // Set once by Release and never cleared, so every Wait after a Release returns at once.
    bool Free = false;
    // The longest time a single Wait blocks; with the default of zero, Wait returns immediately.
    std::chrono::milliseconds Delay{0};
    // The value that QueryServiceState returns and StartService overwrites; it is read and written
    // without the mutex, so it is atomic.
    std::atomic<int> State{SERVICE_STOPPED};
    std::atomic<int> Starts{0};

    void Wait()
    {
        std::unique_lock lock(Mutex);
        // The predicate is rechecked on every wakeup, so Wait ends either when Release has set
        // Free or when Delay has run out, whichever comes first.
        Released.wait_for(lock, Delay, [this] { return Free; });
    }
    void Release()
    {
        {
            // Free is set under the mutex so that a waiter between checking the predicate and
            // going to sleep cannot miss the notification.
            std::lock_guard lock(Mutex);
            Free = true;
        }
        Released.notify_all();
    }
};

// Of its calls, only the key lookup, the two queries and start succeed; install, uninstall and
// stop always report failure, and start mode changes are accepted but not kept.
class TSlowManager : public TServiceManager {
public:
    explicit TSlowManager(std::shared_ptr<TSlowState> state) : state_(std::move(state)) {}
    bool Install(const TServiceConfig&, std::string&) override { return false; }
    bool Uninstall(const std::string&, std::string&) override { return false; }
    // keyName is filled in even on a mismatch; only the return value tells whether the display
    // name was recognised.
    bool GetServiceKeyName(const std::string& displayName, std::string& keyName) override
    {
        keyName = "ZandorPlay";
        return displayName == "Zandor Play";
    }
    int QueryServiceState(const std::string&) override
    {
        // Each state query blocks for up to Delay and then returns the shared State, which starts
        // as stopped.
        state_->Wait();
        return state_->State;
    }
    bool QueryServiceStartType(const std::string&, int& startType) override
    {
        startType = SERVICE_DEMAND_START;
        return true;
    }
    bool SetServiceStartType(const std::string&, int) override { return true; }
    // Start blocks like a query, counts itself, and leaves the state as start pending, so the next
    // query shows "Starting...".
    bool StartService(const std::string&) override
    {
        state_->Wait();
        ++state_->Starts;
        state_->State = SERVICE_START_PENDING;
        return true;
    }
    bool StopService(const std::string&) override { return false; }
    void RecordOwnState(const std::string&, int) override {}

private:
    std::shared_ptr<TSlowState> state_;
};

// The longest gap between the ticks of a 10 ms timer on this thread.
class TStallMeter {
public:
    // last_ is set before the timer starts, so the first gap is measured from construction;
    // longest_ starts at zero.
    TStallMeter()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = std::chrono::steady_clock::now();
            // A blocked event loop shows as one long gap: ticks at 0, 10 and 1200 ms give a
            // longest gap of 1190 ms.
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        last_ = std::chrono::steady_clock::now();
        timer_.start(10);
    }
    double LongestMs() const { return std::chrono::duration<double, std::milli>(longest_).count(); }

private:
    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration longest_{};
};

struct TFactoryReset {
    // Restores the default factory when the test ends, including when a failed check returns
    // early, so later tests use the real manager.
    ~TFactoryReset() { SetServiceManagerFactory({}); }
};

// A TCP port on 127.0.0.1 where nothing listens.
int ClosedPort()
{
    // Binding to port 0 makes the kernel pick a free loopback port; getsockname reads it back, and
    // closing the socket leaves nothing listening there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // sin_port is in network byte order and is converted before it is returned.
    return ntohs(addr.sin_port);
}

}  // namespace

class ServiceControlTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void stateIsShownAndTheControlsFollowIt_data();
    void stateIsShownAndTheControlsFollowIt();
    void startModeSwitchesThroughTheManager_data();
    void startModeSwitchesThroughTheManager();
    void startOffersToSaveFirstAndEndsLearning_data();
    void startOffersToSaveFirstAndEndsLearning();
    void failedSaveBeforeTheStartDoesNotStart();
    void windowKeepsRunningWhileTheManagerIsSlow();
    void realServiceStartsStopsAndSwitchesStartMode();

private:
    // Begun once for the whole test case; init gives each test function a fresh service manager.
    cfgtest::TPrivateMachine machine_;
};

void ServiceControlTest::initTestCase()
{
    machine_.Begin();
}

void ServiceControlTest::init()
{
    machine_.FreshServiceManager();
}

// text is appended to kPrefix; start, stop and mode are the enabled states expected for an
// administrator, and all three are expected disabled otherwise.
void ServiceControlTest::stateIsShownAndTheControlsFollowIt_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("startType");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("start");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<bool>("mode");
    QTest::addColumn<bool>("ticked");
    QTest::newRow("not installed") << false << "" << 0 << "Not Installed" << false << false << true << false;
    // An unreadable state or one past the known states leaves the label at "being checked...",
    // disables all three controls and leaves the box unticked even with start type 2.
    QTest::newRow("query fails") << true << "garbage" << 2 << "being checked..." << false << false << false << false;
    QTest::newRow("state beyond the list") << true << "9" << 2 << "being checked..." << false << false << false
                                           << false;
    // A readable state with start type 2 ticks the box; rows with start type 3 leave it unticked.
    QTest::newRow("stopped") << true << "1" << 2 << "Stopped" << true << false << true << true;
    QTest::newRow("start pending") << true << "2" << 3 << "Starting..." << false << false << true << false;
    QTest::newRow("stop pending") << true << "3" << 2 << "Stopping..." << false << false << true << true;
    QTest::newRow("running") << true << "4" << 2 << "Running" << false << true << true << true;
    QTest::newRow("continue pending") << true << "5" << 3 << "Re-Starting" << false << false << true << false;
    QTest::newRow("pause pending") << true << "6" << 3 << "Pausing..." << false << false << true << false;
    QTest::newRow("paused") << true << "7" << 2 << "Paused" << false << true << true << true;
}

void ServiceControlTest::stateIsShownAndTheControlsFollowIt()
{
    QFETCH(bool, installed);
    QFETCH(QString, state);
    QFETCH(int, startType);
    QFETCH(QString, text);
    QFETCH(bool, start);
    QFETCH(bool, stop);
    QFETCH(bool, mode);
    QFETCH(bool, ticked);

    // When the service is not installed, no record is written, so the manager finds no service
    // with that name.
    if (installed)
        WriteRecord(machine_.Scm(), state.toStdString(), startType, "/bin/true", true);
    TWindow w;
    w.WriteConfig(kSettled);
    // Before any answer from the manager, the label asks the user to wait and none of the service
    // controls can be used.
    TForm1& form = w.Open(false);
    QCOMPARE(form.ServiceStateLabel->text(), QString("Checking on service state..."));
    QVERIFY(!form.Button1->isEnabled() && !form.Button2->isEnabled() && !form.CheckBox1->isEnabled());
    form.show();

    // QueryService runs one check; Idle then processes the events that carry its answer to the
    // controls.
    QVERIFY(w.QueryService());
    TWindow::Idle();
    // The expected enabled states combine the row's flags with whether the test runs as an
    // administrator.
    const bool admin = IsAdministrator();
    QCOMPARE(form.IsAdmin, admin);
    QCOMPARE(form.ServiceStateLabel->text(), kPrefix + text);
    QCOMPARE(form.Button1->isEnabled(), admin && start);
    QCOMPARE(form.Button2->isEnabled(), admin && stop);
    QCOMPARE(form.CheckBox1->isEnabled(), admin && mode);
    QCOMPARE(form.CheckBox1->isChecked(), ticked);
    // The caption is compared letter for letter, spelling included.
    QCOMPARE(form.CheckBox1->text(), QString("Auro start service when Windows restarts"));
    QVERIFY(w.Boxes.Shown.empty());
    // The next check comes 3 s after this answer.
    QCOMPARE(form.ServiceUpdate->interval(), 3000);
    QVERIFY(form.ServiceUpdate->isActive());
    // An administrator sees it.
    QCOMPARE(form.AdminLabel->text(), admin ? QString("Administrator access")
                                            : QString("Administrator access required to control service"));
    // The indicator is green for an administrator and red otherwise.
    QCOMPARE(form.IsAdminIndicator->Color(), admin ? QColor(0, 128, 0) : QColor(128, 0, 0));
}

void ServiceControlTest::startModeSwitchesThroughTheManager_data()
{
    QTest::addColumn<bool>("installed");
    QTest::newRow("installed") << true;
    QTest::newRow("not installed: fails silently") << false;
}

void ServiceControlTest::startModeSwitchesThroughTheManager()
{
    QFETCH(bool, installed);
    // A non-administrator cannot change the start mode, so the test is skipped rather than failed.
    if (!IsAdministrator())
        QSKIP("the start mode is changed by an administrator only");
    if (installed)
        WriteRecord(machine_.Scm(), "1", SERVICE_AUTO_START, "/bin/true", false);
    TWindow w;
    w.WriteConfig(kSettled);
    TForm1& form = w.Open();
    QVERIFY(w.QueryService());
    TWindow::Idle();
    QCOMPARE(form.CheckBox1->isChecked(), installed);

    // Reads the start type through the library call by display name, giving 0 when the query
    // fails.
    const auto startType = [&] {
        int type = 0;
        return QueryServiceStartType("Zandor Play", type) ? type : 0;
    };
    for (const int expected : {SERVICE_DEMAND_START, SERVICE_AUTO_START}) {
        QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
        // Waits until the window has no outstanding service calls, so the start type is read after
        // the change has been made.
        QVERIFY(SpinUntil([&] { return form.PendingServiceCalls() == 0; }));
        TWindow::Idle();
        if (installed) {
            QCOMPARE(startType(), expected);
            QCOMPARE(form.CheckBox1->isChecked(), expected == SERVICE_AUTO_START);
        } else {
            QVERIFY(!form.CheckBox1->isChecked());
            QVERIFY(form.CheckBox1->isEnabled());
        }
    }
    QVERIFY(w.Boxes.Shown.empty());
}

void ServiceControlTest::startOffersToSaveFirstAndEndsLearning_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("seenFadeOut");
    QTest::addColumn<QString>("fileFadeOut");
    QTest::newRow("Yes saves, then starts") << int(TAnswer::Yes) << "2000" << "2000";
    QTest::newRow("No starts with the file as it is") << int(TAnswer::No) << "3000" << "3000";
}

void ServiceControlTest::startOffersToSaveFirstAndEndsLearning()
{
    QFETCH(int, answer);
    QFETCH(QString, seenFadeOut);
    QFETCH(QString, fileFadeOut);
    if (!IsAdministrator())
        QSKIP("the service is started by an administrator only");

    TWindow w;
    // A stand-in for the service that keeps the settings file as it finds it.
    const std::string program = w.Dir() + "/standin.sh";
    testsupport::WriteFile(program, "#!/bin/sh\ncp '" + w.ConfigFile() + "' '" + w.Dir() + "/seen.config'\n");
    // The script must be executable for the manager to run it.
    fs::permissions(program, fs::perms::owner_all);
    WriteRecord(machine_.Scm(), "1", SERVICE_AUTO_START, program, false);
    w.WriteConfig(kSettled);
    TFakeRemote remote;
    // The remote is linked to the COM7 port file, matching ComPort=7 in the settings, so learning
    // can open the port.
    remote.LinkAs(machine_.PortFile("COM7"));

    TForm1& form = w.Open();
    QVERIFY(w.QueryService());
    TWindow::Idle();
    QCOMPARE(form.ServiceStateLabel->text(), kPrefix + "Stopped");
    // Learning holds the port; starting the service gives it up.
    form.LearnModeSelect->setCurrentIndex(TForm1::LearnCodes);
    // setCurrentIndex does not emit activated, so the signal is emitted by hand to run the same
    // handler as a user's choice.
    emit form.LearnModeSelect->activated(TForm1::LearnCodes);
    QVERIFY2(form.ComRx1.Active(), qPrintable(w.Boxes.Describe()));

    form.C_FadeOutSeconds->setValue(2);
    TWindow::Idle();
    QVERIFY(form.Button1->isEnabled());
    // The answer is queued before the click, and the fake message boxes hand it to the next
    // question.
    w.Boxes.Answers.push_back(static_cast<TAnswer>(answer));
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    // Clicking Start ends learning: the port is closed, the mode returns to Remote Off and the COM
    // port field can be edited again.
    QVERIFY(!form.ComRx1.Active());
    QCOMPARE(form.LearnModeSelect->currentIndex(), int(TForm1::RemoteOff));
    QVERIFY(form.C_ComPortId->isEnabled());
    QCOMPARE(w.Boxes.Shown.size(), size_t(1));
    QCOMPARE(w.Boxes.Shown[0].Text, QString("Save changes to setting before starting service?"));
    QVERIFY(w.Boxes.Shown[0].Buttons == IMessageBoxes::TButtons::YesNo);

    QVERIFY(SpinUntil([&] { return form.ServiceStateLabel->text() == kPrefix + "Starting..."; }));
    const std::string seen = w.Dir() + "/seen.config";
    // The copy is also checked for content, since it can exist before cp has finished writing it.
    QVERIFY(SpinUntil([&] { return testsupport::FileExists(seen) && !testsupport::ReadFile(seen).empty(); }));
    QCOMPARE(QString::fromStdString(ValueIn(testsupport::ReadFile(seen), "FadeOutMS")), seenFadeOut);
    QCOMPARE(QString::fromStdString(ValueIn(w.ReadConfig(), "FadeOutMS")), fileFadeOut);
}

void ServiceControlTest::failedSaveBeforeTheStartDoesNotStart()
{
    if (!IsAdministrator())
        QSKIP("the service is started by an administrator only");
    TWindow w;
    const std::string marker = w.Dir() + "/started";
    const std::string program = w.Dir() + "/standin.sh";
    testsupport::WriteFile(program, "#!/bin/sh\ntouch '" + marker + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    WriteRecord(machine_.Scm(), "1", SERVICE_AUTO_START, program, false);
    // The settings path is made a directory, so the save that Yes asks for fails.
    fs::create_directory(w.ConfigFile());  // no settings file can be written there

    TForm1& form = w.Open();
    QVERIFY(w.QueryService());
    TWindow::Idle();
    QVERIFY(form.Button1->isEnabled());
    w.Boxes.Answers.push_back(TAnswer::Yes);
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    // Two boxes are shown: the save question, then the error about the failed save.
    QCOMPARE(w.Boxes.Shown.size(), size_t(2));
    QCOMPARE(w.Boxes.Shown[1].Kind, TKind::Error);
    QCOMPARE(w.Boxes.Shown[1].Text,
             "Unable to save setting to disk file \"" + QString::fromStdString(w.ConfigFile()) + "\".");
    QCOMPARE(form.PendingServiceCalls(), 0);
    // A further check confirms that the manager still reports the service as stopped.
    QVERIFY(w.QueryService());
    Spin(300);  // the stand-in would have run by now
    QVERIFY(!testsupport::FileExists(marker));
    QCOMPARE(form.ServiceStateLabel->text(), kPrefix + "Stopped");
}

void ServiceControlTest::windowKeepsRunningWhileTheManagerIsSlow()
{
    auto slow = std::make_shared<TSlowState>();
    // Every state query and every start call takes the full 5 seconds unless released.
    slow->Delay = 5s;
    TFactoryReset reset;
    // The factory captures the shared state by value, so every manager the window builds shares it
    // with the test.
    SetServiceManagerFactory([slow] { return std::make_unique<TSlowManager>(slow); });
    // Declared after reset, so it is destroyed first: any manager call still waiting is released
    // before the default factory returns, and teardown does not wait out the 5 seconds.
    struct TRelease {
        std::shared_ptr<TSlowState> State;
        ~TRelease() { State->Release(); }
    } release{slow};

    TWindow w;
    w.WriteConfig(kSettled);
    // Taken before Open, so firstAnswerMs covers the 500 ms before the first check as well as the
    // 5 s answer.
    const auto t0 = std::chrono::steady_clock::now();
    TForm1& form = w.Open();
    TStallMeter meter;

    // The first check begins after 500 ms; its answer takes 5 s.
    QVERIFY(SpinUntil([&] { return form.ServiceQueryPending(); }, 2000));
    // While the first check is pending, the label reads "being checked..." and Start stays
    // disabled.
    Spin(200);
    QCOMPARE(form.ServiceStateLabel->text(), kPrefix + "being checked...");
    QVERIFY(!form.Button1->isEnabled());
    QVERIFY(SpinUntil([&] { return form.ServiceStateLabel->text() == kPrefix + "Stopped"; }, 9000));
    const double firstAnswerMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Nothing releases the wait early, so an answer that comes sooner than 4500 ms would mean the
    // delay was not applied.
    QVERIFY2(firstAnswerMs >= 4500, "the stand-in did not take its time");
    TWindow::Idle();

    // A start takes as long; its button stays disabled meanwhile.
    if (IsAdministrator()) {
        QVERIFY(form.Button1->isEnabled());
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        // The click returns at once with one call outstanding, and Start stays disabled until the
        // call is answered.
        QCOMPARE(form.PendingServiceCalls(), 1);
        QVERIFY(!form.Button1->isEnabled());
        QVERIFY(SpinUntil([&] { return form.ServiceStateLabel->text() == kPrefix + "Starting..."; }, 9000));
        // Exactly one start reached the manager, so the disabled button prevented a second one.
        QCOMPARE(slow->Starts.load(), 1);
        QVERIFY(w.Boxes.Shown.empty());
    }

    const double stall = meter.LongestMs();
    std::printf("longest event-loop stall: %.0f ms (manager answering in 5000 ms)\n", stall);
    std::fflush(stdout);
    // A longest tick gap under 1000 ms while each manager call takes 5000 ms means the calls did
    // not run on the window's thread.
    QVERIFY2(stall < 1000, "the window's thread waited for the service control manager");
}

void ServiceControlTest::realServiceStartsStopsAndSwitchesStartMode()
{
    if (!IsAdministrator())
        QSKIP("the service is controlled by an administrator only");
    testsupport::TempDir registry, logs;
    // The service's registry and event log are redirected into temporary directories, and the
    // guards restore the environment when the test ends.
    testsupport::EnvGuard envRegistry("ZANDORPLAY_REGISTRY_DIR", registry.Path());
    testsupport::EnvGuard envLog("ZANDORPLAY_EVENTLOG_FILE", logs.File("events.log"));
    const auto log = [&] { return testsupport::ReadFile(logs.File("events.log")); };

    TWindow w;
    const std::string exe = w.Dir() + "/ZandorPlaySvc";
    // The built service program is copied next to the window's files before it installs itself.
    fs::copy_file(ZP_SERVICE_EXE, exe);
    w.WriteConfig(PlayerSection({
        "ServerAddress=127.0.0.1",
        "ServerPort=" + std::to_string(ClosedPort()),  // no server: the service keeps trying
        "PlaybackDeviceName=Virtual Output",
        "MacAddress=00-1A-2B-3C-4D-5E",
    }));
    {
        testsupport::ChildProcess install({exe, "INSTALL", "SILENT"}, {});
        // value_or(-1) treats a child that does not finish within 10 seconds as a failed install.
        QCOMPARE(install.Wait(10s).value_or(-1), 0);
    }
    // Whatever happens below, the service this test starts is stopped again.
    struct TStopService {
        std::string Scm;
        // Asks the manager to stop the service, then waits up to 10 s for the recorded process to
        // end; kill with signal 0 fails once the process is gone, and a process still alive after
        // the wait gets SIGKILL.
        ~TStopService()
        {
            const auto manager = MakeLocalServiceManager(Scm);
            manager->StopService("ZandorPlay");
            const std::string pidText = testsupport::ReadFile(Scm + "/ZandorPlay/Pid");
            // An empty Pid file gives 0, which counts as already ended.
            const pid_t pid = pidText.empty() ? 0 : static_cast<pid_t>(std::stol(pidText));
            const bool ended = testsupport::WaitUntil([&] { return pid <= 0 || ::kill(pid, 0) != 0; }, 10s);
            if (!ended)
                ::kill(pid, SIGKILL);
        }
    } stopService{machine_.Scm()};

    TForm1& form = w.Open();
    // A new check is started whenever none is pending, so a state change is seen without waiting
    // for the 3-second timer; the wait gives up after 20 seconds.
    const auto waitFor = [&](const QString& state) {
        return SpinUntil(
            [&] {
                if (!form.ServiceQueryPending())
                    form.ServiceUpdateTimer();
                return form.ServiceStateLabel->text() == kPrefix + state;
            },
            20000);
    };
    QVERIFY(waitFor("Stopped"));
    TWindow::Idle();
    // The install registers the service for automatic start, so the box is ticked.
    QVERIFY(form.CheckBox1->isChecked());  // installed to start with the system

    w.Boxes.Answers.push_back(TAnswer::Yes);  // in case the window has changes to save
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    // On failure, the message carries the label text and the event log for diagnosis.
    QVERIFY2(waitFor("Running"), qPrintable(form.ServiceStateLabel->text() + "\n" + QString::fromStdString(log())));
    QVERIFY(SpinUntil([&] { return log().find("The Zandor Play service was started.") != std::string::npos; }));
    TWindow::Idle();
    // While the service runs, Start is disabled and Stop is enabled.
    QVERIFY(!form.Button1->isEnabled());
    QVERIFY(form.Button2->isEnabled());

    QTest::mouseClick(form.Button2, Qt::LeftButton);
    QVERIFY2(waitFor("Stopped"), qPrintable(form.ServiceStateLabel->text() + "\n" + QString::fromStdString(log())));
    QVERIFY(SpinUntil([&] { return log().find("The ZANDOR player service was stopped.") != std::string::npos; }));

    // A separate manager on the same directory confirms each change the window makes: on-demand
    // first, then automatic again.
    const auto manager = MakeLocalServiceManager(machine_.Scm());
    for (const int expected : {SERVICE_DEMAND_START, SERVICE_AUTO_START}) {
        TWindow::Idle();
        QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
        QVERIFY(SpinUntil([&] { return form.PendingServiceCalls() == 0; }));
        int startType = 0;
        QVERIFY(manager->QueryServiceStartType("ZandorPlay", startType));
        QCOMPARE(startType, expected);
    }
    const QString texts = w.Boxes.Describe();
    // At most one box may appear: the save question, if the window had changes.
    QVERIFY2(w.Boxes.Shown.size() <= 1, qPrintable(texts));
}

QTEST_MAIN(ServiceControlTest)
#include "ServiceControlTest.moc"
