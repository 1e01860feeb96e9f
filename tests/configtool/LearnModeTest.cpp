// Remote learn mode of the configuration window, fed by a fake remote device
// on a pseudo-terminal: learning and testing codes, the grid's selection and
// Delete key, when learning is refused, the lines that are no codes, and
// learned codes that the real service then sends to the server.
#include "configtool/DrawGrid.hpp"
#include "shared/config/CLI_RemoteCodes.hpp"
#include "shared/serial/ComRx.hpp"
#include "tests/configtool/CfgTestSupport.hpp"
#include "tools/FakeRemote.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef ZP_SERVICE_EXE
#error "ZP_SERVICE_EXE names the built service program"
#endif

using namespace cfgtest;
using namespace std::chrono_literals;
using TKind = TFakeMessageBoxes::TKind;
namespace fs = std::filesystem;

namespace {

// The same name is linked to the fake remote, and it matches the spin box value 7 and the
// ComPort=7 setting used below.
const char* const kPort = "COM7";

// Codes written "command:column=text", blank-separated, e.g. "3:1=X 3:2=Y".
void SetCodes(TForm1& form, const QString& codes)
{
    // Both columns are cleared first, so the string is the whole state and "" leaves no codes at
    // all.
    for (auto& row : form.PrimaryCodes)
        row.Text.clear();
    for (auto& row : form.SecondaryCodes)
        row.Text.clear();
    for (const QString& item : codes.split(' ', Qt::SkipEmptyParts)) {
        // For "3:2=Y", command is 3, col is 2 and text is "Y". Any col other than 1 goes to the
        // secondary column.
        const int command = item.section(':', 0, 0).toInt();
        const int col = item.section(':', 1).section('=', 0, 0).toInt();
        const std::string text = item.section('=', 1).toStdString();
        (col == 1 ? form.PrimaryCodes : form.SecondaryCodes)[static_cast<size_t>(command)].Text = text;
    }
    // Makes the grid repaint from the changed code tables.
    form.RemoteCodeGrid->Invalidate();
}

// The inverse of SetCodes, ordered by command and then column, so expected strings must follow
// that order (for example "4:1=M 9:1=A 9:2=N").
QString Codes(const TForm1& form)
{
    QStringList items;
    for (int i = 0; i < kRemoteCommandCount; ++i) {
        for (int col = 1; col <= 2; ++col) {
            const std::string& text = (col == 1 ? form.PrimaryCodes : form.SecondaryCodes)[static_cast<size_t>(i)].Text;
            if (!text.empty())
                items << QString("%1:%2=%3").arg(i).arg(col).arg(QString::fromStdString(text));
        }
    }
    return items.join(' ');
}

QPoint CellCenter(TDrawGrid* grid, int col, int row)
{
    // Grid row r maps to model row r-1, so grid row 1 is command 0. This is why callers pass
    // command + 1.
    const QModelIndex index = grid->model()->index(row - 1, col);
    // Scrolls first so that visualRect returns the cell's place on screen.
    grid->scrollTo(index);
    return grid->visualRect(index).center();
}

void ClickCell(TDrawGrid* grid, int col, int row)
{
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, CellCenter(grid, col, row));
}

// A window on a private directory, with the fake remote device as its COM7
// and the service not installed.
class TLearnWindow {
public:
    // Links the fake remote under the name COM7 in the port alias directory that
    // TPrivateMachine::Begin put in the environment.
    explicit TLearnWindow(const std::string& portDir) { remote_.LinkAs(portDir + "/" + kPort); }

    // askService false: the state stays unknown (the timer never fires).
    TForm1& Open(bool tickPort = true, bool askService = true)
    {
        // Created hidden so the service timer can be stopped before show lets it fire.
        TForm1& form = w.Open(false);
        if (!askService)
            form.ServiceUpdate->stop();
        form.show();
        form.PageControl1->setCurrentWidget(form.TabRemoteCodes);
        form.C_ComPortId->setValue(7);
        // Clicks only when the box is unchecked, so the port ends up enabled either way.
        if (tickPort && !form.EnableComPortBtn->isChecked())
            QTest::mouseClick(form.EnableComPortBtn, Qt::LeftButton);
        if (askService)
            w.QueryService();
        TWindow::Idle();
        return form;
    }

    void ChooseMode(int mode)
    {
        w->LearnModeSelect->setCurrentIndex(mode);
        // setCurrentIndex does not emit activated, so it is emitted here to run the window's
        // handler as a user's choice would.
        emit w->LearnModeSelect->activated(mode);
        TWindow::Idle();
    }

    // Sends bytes and waits until the window shows lastCode as the last code.
    bool Send(const std::string& bytes, const QString& lastCode)
    {
        remote_.Send(bytes);
        // The label shows the line without its terminator, so callers pass the line's text and
        // wait up to 5 s for it.
        return SpinUntil([&] { return w->LastCodeLabel->text() == lastCode; }, 5000);
    }

    TFakeRemote& Remote() { return remote_; }

    TWindow w;

private:
    TFakeRemote remote_;
};

// The music server's side of one player connection on 127.0.0.1: accepts the
// player and reads the frames it sends (4-byte code, 4-byte big-endian length,
// payload).
class TFrameListener {
public:
    struct TFrame {
        std::string Code;
        std::vector<uint8_t> Payload;
    };

    // Binds port 0 so the system picks a free loopback port. getsockname then reads that port back
    // for the settings file.
    TFrameListener()
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TFrameListener()
    {
        if (conn_ >= 0)
            ::close(conn_);
        ::close(listen_);
    }

    int Port() const { return port_; }

    // Waits up to timeout for the player to connect. Returns false on timeout or on an accept
    // failure.
    bool Accept(std::chrono::milliseconds timeout)
    {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }

    // The next frame with this code, skipping others.
    std::optional<TFrame> WaitFor(const std::string& code, std::chrono::milliseconds timeout)
    {
        // Frames before the match are dropped along with it, so a later wait only sees frames that
        // came after it.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (size_t i = 0; i < frames_.size(); ++i) {
                if (frames_[i].Code == code) {
                    TFrame f = frames_[i];
                    frames_.erase(frames_.begin(), frames_.begin() + static_cast<long>(i) + 1);
                    return f;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // Reads more only while time is left. A closed connection or a timeout ends the wait
            // with nothing.
            if (left.count() <= 0 || !ReadSome(left))
                return std::nullopt;
        }
    }

private:
    // Appends received bytes and cuts every whole frame from the buffer, while a partial frame
    // waits for more data. For example, "HELO" 00 00 00 02 plus 2 bytes makes one frame with a
    // 2-byte payload and removes 10 bytes.
    bool ReadSome(std::chrono::milliseconds timeout)
    {
        pollfd p{conn_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        uint8_t chunk[4096];
        const ssize_t n = ::recv(conn_, chunk, sizeof chunk, 0);
        // Zero means the peer closed the connection, and a negative value is an error. Both count
        // as no data.
        if (n <= 0)
            return false;
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        while (buffer_.size() >= 8) {
            const uint32_t length = (uint32_t(buffer_[4]) << 24) | (uint32_t(buffer_[5]) << 16) |
                                    (uint32_t(buffer_[6]) << 8) | uint32_t(buffer_[7]);
            // The header is complete but the payload is not yet, so the loop stops and keeps the
            // bytes.
            if (buffer_.size() < 8 + length)
                break;
            frames_.push_back({std::string(buffer_.begin(), buffer_.begin() + 4),
                               std::vector<uint8_t>(buffer_.begin() + 8, buffer_.begin() + 8 + length)});
            buffer_.erase(buffer_.begin(), buffer_.begin() + 8 + length);
        }
        return true;
    }

    int listen_ = -1;
    int conn_ = -1;
    int port_ = 0;
    std::vector<uint8_t> buffer_;
    std::vector<TFrame> frames_;
};

// Most significant byte first. p needs 4 readable bytes.
uint32_t BigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

// QtTest runs each private slot as a test, and each _data slot supplies the rows of the test with
// the same name. machine_ lives across all tests.
class LearnModeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void learningBindsEachCodeOnce_data();
    void learningBindsEachCodeOnce();
    void cellsThatCannotBeSelected();
    void deleteClearsTheSelectedCode_data();
    void deleteClearsTheSelectedCode();
    void testModeFindsTheBoundCommand_data();
    void testModeFindsTheBoundCommand();
    void untickingTheComPortEndsLearning();
    void learningIsRefusedUnlessThePortIsFree_data();
    void learningIsRefusedUnlessThePortIsFree();
    void longAndEmptyLinesAreNoCodes();
    void learnedCodesReachTheServerThroughTheService();

private:
    cfgtest::TPrivateMachine machine_;
};

// Runs once before all tests, so every window sees the private devices and ports.
void LearnModeTest::initTestCase()
{
    machine_.Begin();
}

// Runs before each test function and each data row, so each one starts with the service not
// installed.
void LearnModeTest::init()
{
    machine_.FreshServiceManager();
}

// Each row gives the codes before, the selected command and column, whether all codes are cleared
// after selecting, the line the remote sends, and the expected codes.
void LearnModeTest::learningBindsEachCodeOnce_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("col");
    QTest::addColumn<bool>("dropCodeAfterSelect");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("after");
    QTest::newRow("into column 1") << "" << 21 << 1 << false << "A1B2" << "21:1=A1B2";
    QTest::newRow("replaces the code") << "21:1=OLD" << 21 << 1 << false << "NEW" << "21:1=NEW";
    // The expected rows treat codes without regard to case: "x" takes X from command 3, and Y
    // moves up into command 3's code column.
    QTest::newRow("moves from another command, its alternate moving up")
        << "3:1=X 3:2=Y" << 5 << 1 << false << "x" << "3:1=Y 5:1=x";
    QTest::newRow("moves from another command without alternate") << "3:1=X" << 5 << 1 << false << "X" << "5:1=X";
    QTest::newRow("taken from another command's alternate")
        << "7:1=J 7:2=K" << 9 << 1 << false << "k" << "7:1=J 9:1=k";
    QTest::newRow("into column 2 beside the code") << "9:1=A" << 9 << 2 << false << "B" << "9:1=A 9:2=B";
    QTest::newRow("into column 2 over the alternate") << "9:1=A 9:2=B" << 9 << 2 << false << "C" << "9:1=A 9:2=C";
    QTest::newRow("into column 2 moved from another alternate")
        << "9:1=A 4:1=M 4:2=N" << 9 << 2 << false << "N" << "4:1=M 9:1=A 9:2=N";
    // Learning "a" into command 9's second column, where its code is "A", replaces the code rather
    // than adding an alternate.
    QTest::newRow("own code into column 2 stays the code") << "9:1=A" << 9 << 2 << false << "a" << "9:1=a";
    // Selecting column 2 is allowed while 9:1=A exists. Clearing the codes afterwards leaves the
    // command without a code when the line arrives, so the code lands in column 1.
    QTest::newRow("column 2 of a command without a code goes to column 1")
        << "9:1=A" << 9 << 2 << true << "B" << "9:1=B";
}

void LearnModeTest::learningBindsEachCodeOnce()
{
    QFETCH(QString, before);
    QFETCH(int, command);
    QFETCH(int, col);
    QFETCH(bool, dropCodeAfterSelect);
    QFETCH(QString, line);
    QFETCH(QString, after);

    TLearnWindow lw(machine_.Ports());
    TForm1& form = lw.Open();
    lw.ChooseMode(TForm1::LearnCodes);
    // On failure, the message shows any boxes the window raised while opening the port.
    QVERIFY2(form.ComRx1.Active(), qPrintable(lw.w.Boxes.Describe()));
    // The port number cannot be changed while the port is open for learning.
    QVERIFY(!form.C_ComPortId->isEnabled());
    QVERIFY(form.ActivateRemoteLearnModeAct->isChecked());

    SetCodes(form, before);
    QVERIFY(form.RemoteCodeGrid->SelectCell(col, command + 1));
    if (dropCodeAfterSelect)
        SetCodes(form, "");
    // The CR ends the line, and the window learns it into the selected cell.
    QVERIFY(lw.Send(line.toStdString() + "\r", line));
    QCOMPARE(Codes(form), after);
    // The label shows the name of the command the code was bound to.
    QCOMPARE(form.LastCommandLabel->text(), QString::fromStdString(RemoteCommandName(command)));
    QVERIFY(lw.w.Boxes.Shown.empty());
}

void LearnModeTest::cellsThatCannotBeSelected()
{
    TLearnWindow lw(machine_.Ports());
    // The port is not ticked and the service is not queried. The grid starts at column 1, row 1.
    TForm1& form = lw.Open(false, false);
    TDrawGrid* grid = form.RemoteCodeGrid;
    QCOMPARE(grid->Col(), 1);
    QCOMPARE(grid->Row(), 1);

    // Row 5 is command 4, which has no code, so its second column refuses selection.
    ClickCell(grid, 2, 5);  // the alternate of a command without a code
    QCOMPARE(grid->Col(), 1);
    QCOMPARE(grid->Row(), 1);
    ClickCell(grid, 0, 5);  // the fixed column
    QCOMPARE(grid->Row(), 1);
    ClickCell(grid, 1, 5);
    QCOMPARE(grid->Row(), 5);
    // Moving right from column 1 would reach that refused cell, so the column stays 1.
    QTest::keyClick(grid, Qt::Key_Right);  // nor by the keys
    QCOMPARE(grid->Col(), 1);
    QVERIFY(!form.RemoteCodeGridSelectCell(2, 5));

    // PrimaryCodes[4] is grid row 5. Once it has a code, its second column can be selected.
    form.PrimaryCodes[4].Text = "C4";
    QVERIFY(form.RemoteCodeGridSelectCell(2, 5));
    ClickCell(grid, 2, 5);
    QCOMPARE(grid->Col(), 2);
    QCOMPARE(grid->Row(), 5);
}

void LearnModeTest::deleteClearsTheSelectedCode_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("col");
    QTest::addColumn<QString>("after");
    // Row 10 in the test is command 9. Deleting its code moves the alternate B up.
    QTest::newRow("code: the alternate moves up") << "9:1=A 9:2=B" << 1 << "9:1=B";
    QTest::newRow("code without alternate") << "9:1=A 3:1=Q" << 1 << "3:1=Q";
    QTest::newRow("alternate") << "9:1=A 9:2=B" << 2 << "9:1=A";
}

void LearnModeTest::deleteClearsTheSelectedCode()
{
    QFETCH(QString, before);
    QFETCH(int, col);
    QFETCH(QString, after);

    TLearnWindow lw(machine_.Ports());
    TForm1& form = lw.Open(true, false);
    // A first save settles the window, so the later Save state reflects only this test's change.
    QTest::mouseClick(form.SaveBtn, Qt::LeftButton);  // settled: Save shows the change below
    SetCodes(form, before);
    // Updates the actions so Save notices the new codes before it is clicked.
    form.UpdateActions();
    QTest::mouseClick(form.SaveBtn, Qt::LeftButton);
    TWindow::Idle();
    // Save is disabled after saving, so the Delete below must enable it again.
    QVERIFY2(!form.SaveBtn->isEnabled(), qPrintable(lw.w.Boxes.Describe()));

    ClickCell(form.RemoteCodeGrid, col, 10);
    QCOMPARE(form.RemoteCodeGrid->Col(), col);
    QTest::keyClick(form.RemoteCodeGrid, Qt::Key_Delete);
    QCOMPARE(Codes(form), after);
    TWindow::Idle();
    QVERIFY(form.SaveBtn->isEnabled());
}

void LearnModeTest::testModeFindsTheBoundCommand_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("col");
    QTest::addColumn<int>("row");
    // "x" matches command 3's "X", so grid row 4, column 1 is selected. "ZZ" matches nothing, so
    // the label shows "n/a" and the selection stays at 1,1.
    QTest::newRow("a code") << "x" << "3" << 1 << 4;
    QTest::newRow("an alternate") << "K" << "7" << 2 << 8;
    QTest::newRow("unbound") << "ZZ" << "n/a" << 1 << 1;
}

void LearnModeTest::testModeFindsTheBoundCommand()
{
    QFETCH(QString, line);
    QFETCH(QString, command);
    QFETCH(int, col);
    QFETCH(int, row);

    TLearnWindow lw(machine_.Ports());
    TForm1& form = lw.Open();
    SetCodes(form, "3:1=X 7:1=J 7:2=K");
    lw.ChooseMode(TForm1::TestCodes);
    QVERIFY2(form.ComRx1.Active(), qPrintable(lw.w.Boxes.Describe()));

    QVERIFY(lw.Send(line.toStdString() + "\r", line));
    QCOMPARE(form.LastCommandLabel->text(), command);
    QCOMPARE(form.RemoteCodeGrid->Col(), col);
    QCOMPARE(form.RemoteCodeGrid->Row(), row);
    // Test mode only selects cells and never changes the codes.
    QCOMPARE(Codes(form), QString("3:1=X 7:1=J 7:2=K"));

    // Learn and test share the open port.
    lw.ChooseMode(TForm1::LearnCodes);
    QVERIFY(form.ComRx1.Active());
    // Switching off closes the port, re-enables the port number and unchecks the learn action.
    lw.ChooseMode(TForm1::RemoteOff);
    QVERIFY(!form.ComRx1.Active());
    QVERIFY(form.C_ComPortId->isEnabled());
    QVERIFY(!form.ActivateRemoteLearnModeAct->isChecked());
}

void LearnModeTest::untickingTheComPortEndsLearning()
{
    TLearnWindow lw(machine_.Ports());
    TForm1& form = lw.Open();
    lw.ChooseMode(TForm1::LearnCodes);
    QVERIFY(form.ComRx1.Active());

    // Unticking the port box while learning closes the port and sets the mode back to off.
    QTest::mouseClick(form.EnableComPortBtn, Qt::LeftButton);
    QVERIFY(!form.EnableComPortBtn->isChecked());
    QVERIFY(!form.ComRx1.Active());
    QCOMPARE(form.LearnModeSelect->currentIndex(), int(TForm1::RemoteOff));
    QVERIFY(form.C_ComPortId->isEnabled());
    // The learn action's checked state follows only after an idle pass.
    TWindow::Idle();
    QVERIFY(!form.ActivateRemoteLearnModeAct->isChecked());

    // Sent after the port was closed: 300 ms later nothing has been received or learned and no box
    // has appeared.
    lw.Remote().SendLine("LATE");
    Spin(300);
    QCOMPARE(form.LastCodeLabel->text(), QString("n/a"));
    QCOMPARE(Codes(form), QString());
    QVERIFY(lw.w.Boxes.Shown.empty());
}

void LearnModeTest::learningIsRefusedUnlessThePortIsFree_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    // Each row gives a situation, the mode chosen, and the one box expected with its kind and
    // text.
    const QString stop = "Stop the audio service in the general tab to configure/test the remote";
    const QString enable = "Enable the display com port in the general tab to configure/test the remote";
    QTest::newRow("service running") << "running" << int(TForm1::LearnCodes) << int(TKind::Information) << stop;
    QTest::newRow("service running, test mode") << "running" << int(TForm1::TestCodes) << int(TKind::Information)
                                                << stop;
    QTest::newRow("service state not known yet") << "unknown" << int(TForm1::LearnCodes) << int(TKind::Information)
                                                 << stop;
    QTest::newRow("port not enabled") << "unticked" << int(TForm1::LearnCodes) << int(TKind::Information) << enable;
    // The expected text is the message of the exception the port raises when it cannot be opened.
    QTest::newRow("port cannot be opened") << "missing device" << int(TForm1::LearnCodes) << int(TKind::Error)
                                           << QString(EComInvalidPort().what());
}

void LearnModeTest::learningIsRefusedUnlessThePortIsFree()
{
    QFETCH(QString, situation);
    QFETCH(int, mode);
    QFETCH(int, kind);
    QFETCH(QString, text);

    if (situation == "running") {
        // Writes a ZandorPlay entry with DisplayName, State and this test process's pid into the
        // private service-manager directory, which the row names as running.
        fs::create_directories(machine_.ScmFile("ZandorPlay"));
        testsupport::WriteFile(machine_.ScmFile("ZandorPlay/DisplayName"), "Zandor Play\n");
        testsupport::WriteFile(machine_.ScmFile("ZandorPlay/State"), "4\n");
        testsupport::WriteFile(machine_.ScmFile("ZandorPlay/Pid"), std::to_string(::getpid()) + "\n");
    }
    TLearnWindow lw(machine_.Ports());
    // The port is left unticked only in that situation. The timer never queries, so without the
    // query below the state stays unknown.
    TForm1& form = lw.Open(situation != "unticked", false);
    if (situation != "unknown")
        QVERIFY(lw.w.QueryService());
    if (situation == "missing device") {
        // A link to a device that does not exist, so opening COM8 fails.
        fs::create_symlink("/nonexistent/ttyUSB9", machine_.PortFile("COM8"));
        form.C_ComPortId->setValue(8);
    }

    lw.ChooseMode(mode);
    // Exactly one box, of the row's kind and text, and learning stays off with the port closed.
    QCOMPARE(lw.w.Boxes.Shown.size(), size_t(1));
    QCOMPARE(int(lw.w.Boxes.Shown[0].Kind), kind);
    QCOMPARE(lw.w.Boxes.Shown[0].Text, text);
    QCOMPARE(form.LearnModeSelect->currentIndex(), int(TForm1::RemoteOff));
    QVERIFY(!form.ComRx1.Active());
    QVERIFY(form.C_ComPortId->isEnabled());
    // The port alias directory is shared by all tests, so the link is removed.
    if (situation == "missing device")
        fs::remove(machine_.PortFile("COM8"));
}

void LearnModeTest::longAndEmptyLinesAreNoCodes()
{
    TLearnWindow lw(machine_.Ports());
    TForm1& form = lw.Open();
    lw.ChooseMode(TForm1::LearnCodes);
    QVERIFY(form.ComRx1.Active());
    const std::string a256(256, 'A'), a300(300, 'A'), b256(256, 'B');

    // A line longer than 256 characters is dropped whole: neither its first
    // 256 characters nor the whole of it are learned (either would take the
    // code from command 3 or the alternate from command 4).
    form.PrimaryCodes[3].Text = a256;
    form.PrimaryCodes[4].Text = "Q";
    form.SecondaryCodes[4].Text = a300;
    // 300 bytes with no terminator. The wait stops once at least 256 have arrived, and the 100 ms
    // spin lets the rest come in.
    lw.Remote().Send(a300);
    QVERIFY(SpinUntil([&] { return form.RxText.size() >= 256; }));
    Spin(100);
    // The receive buffer stops growing at its limit, however many bytes arrive.
    QCOMPARE(form.RxText.size(), TForm1::MaxRxText);
    // The first CR ends the over-long line, which is dropped. "S1" then goes into the cell
    // selected at opening, which is command 0.
    QVERIFY(lw.Send("\rS1\r", "S1"));
    QCOMPARE(form.PrimaryCodes[3].Text, a256);
    QCOMPARE(form.SecondaryCodes[4].Text, a300);
    QCOMPARE(form.PrimaryCodes[0].Text, std::string("S1"));
    // 256 characters are a code.
    QVERIFY(lw.Send(b256 + "\r", QString::fromStdString(b256)));
    QCOMPARE(form.PrimaryCodes[0].Text, b256);

    // Empty lines are no codes: one would take command 2's alternate up into
    // its code (the first command without a code). Control bytes are dropped.
    SetCodes(form, "0:1=X1 1:1=C1 2:2=ALT2");
    // The CRs around nothing give empty lines that are ignored. The LFs are dropped, so A and B
    // join into "AB", which replaces X1.
    QVERIFY(lw.Send("\r\r\n\rA\nB\r", "AB"));
    QCOMPARE(Codes(form), QString("0:1=AB 1:1=C1 2:2=ALT2"));

    // In test mode an empty line would select the first command without a code.
    lw.ChooseMode(TForm1::TestCodes);
    QVERIFY(form.ComRx1.Active());
    // "ZZ" is bound to nothing, so the selection stays at 1,1 and the label shows "n/a".
    QVERIFY(lw.Send("\rZZ\r", "ZZ"));
    QCOMPARE(form.RemoteCodeGrid->Row(), 1);
    QCOMPARE(form.RemoteCodeGrid->Col(), 1);
    QCOMPARE(form.LastCommandLabel->text(), QString("n/a"));
    QVERIFY(lw.w.Boxes.Shown.empty());
}

void LearnModeTest::learnedCodesReachTheServerThroughTheService()
{
    // These command numbers are checked against their names first, so a renumbering fails here
    // rather than at the server.
    const int play = 21, pause = 18;
    QCOMPARE(QString::fromStdString(RemoteCommandName(play)), QString("play"));
    QCOMPARE(QString::fromStdString(RemoteCommandName(pause)), QString("pause"));

    TFrameListener server;
    testsupport::TempDir logs;
    TLearnWindow lw(machine_.Ports());
    // The port is enabled as COM7 in the settings, so the service opens the same fake remote
    // later.
    lw.w.WriteConfig(PlayerSection({
        "ServerAddress=127.0.0.1",
        "ServerPort=" + std::to_string(server.Port()),
        "PlaybackDeviceName=Virtual Output",
        "MacAddress=00-1A-2B-3C-4D-5E",
        "EnableComPort=1",
        "ComPort=7",
    }));

    // Learn through the window and save.
    {
        TForm1& form = lw.Open();
        lw.ChooseMode(TForm1::LearnCodes);
        QVERIFY2(form.ComRx1.Active(), qPrintable(lw.w.Boxes.Describe()));
        // play + 1 is the grid row of command 21.
        QVERIFY(form.RemoteCodeGrid->SelectCell(1, play + 1));
        QVERIFY(lw.Send("Play-7E81\r", "Play-7E81"));
        QVERIFY(form.RemoteCodeGrid->SelectCell(1, pause + 1));
        QVERIFY(lw.Send("pause-1\r", "pause-1"));
        // The second column of pause can be selected because pause-1 just became its code.
        QVERIFY(form.RemoteCodeGrid->SelectCell(2, pause + 1));
        QVERIFY(lw.Send("pause-2\r", "pause-2"));
        TWindow::Idle();
        QVERIFY(form.SaveBtn->isEnabled());
        QTest::mouseClick(form.SaveBtn, Qt::LeftButton);
        QVERIFY2(lw.w.Boxes.Shown.empty(), qPrintable(lw.w.Boxes.Describe()));
        // Closes the port before the window goes, so the service can open it next.
        lw.ChooseMode(TForm1::RemoteOff);
        QVERIFY(!form.ComRx1.Active());
        lw.w.Close();
    }
    const std::string saved = lw.w.ReadConfig();
    // Learned codes are saved as code=command lines. ValueIn finds the alternate pause-2 too,
    // whatever section holds it.
    QVERIFY2(saved.find("[Remote_Primary]\r\n") != std::string::npos, saved.c_str());
    QCOMPARE(ValueIn(saved, "Play-7E81"), std::to_string(play));
    QCOMPARE(ValueIn(saved, "pause-2"), std::to_string(pause));

    // The service reads them at its start and sends the commands' codes.
    const std::string exe = lw.w.Dir() + "/ZandorPlaySvc";
    // The copy sits in the window's directory, next to the settings file just saved.
    fs::copy_file(ZP_SERVICE_EXE, exe);
    // The event log and registry are kept in logs, so failure messages can show the event log.
    testsupport::ChildProcess service({exe},
                                      {{"ZANDORPLAY_EVENTLOG_FILE", logs.File("events.log")},
                                       {"ZANDORPLAY_REGISTRY_DIR", logs.File("registry")}},
                                      logs.File("stdout"), logs.File("stderr"));
    const auto log = [&] { return testsupport::ReadFile(logs.File("events.log")); };
    QVERIFY2(server.Accept(15s), log().c_str());
    QVERIFY(server.WaitFor("HELO", 5s));
    // Waits for the log to name COM7 before sending, so no line goes out before the port is open.
    QVERIFY2(testsupport::WaitUntil([&] { return log().find("com port \"COM7\"") != std::string::npos; }, 10s),
             log().c_str());

    // The alternate pause-2 must also send pause's code.
    for (const auto& [line, command] : {std::pair{"Play-7E81", play}, std::pair{"pause-2", pause}}) {
        lw.Remote().SendLine(line);
        const auto ir = server.WaitFor("IR  ", 5s);
        QVERIFY2(ir, line);
        // A 10-byte payload. Bytes 4 and 5 are checked as given, and bytes 6 to 9 hold the
        // command's code big-endian.
        QCOMPARE(ir->Payload.size(), size_t(10));
        QCOMPARE(ir->Payload[4], uint8_t(0xFF));
        QCOMPARE(ir->Payload[5], uint8_t(32));
        QCOMPARE(BigEndian32(ir->Payload.data() + 6), RemoteCommandCode(command));
    }
    service.Signal(SIGTERM);
    // value_or(-1) turns a process that does not exit within 10 s into a failed comparison.
    QCOMPARE(service.Wait(10s).value_or(-1), 0);
}

// The moc output is included because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(LearnModeTest)
#include "LearnModeTest.moc"
