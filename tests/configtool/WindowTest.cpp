// The configuration window's settings: loading into the controls, change
// tracking, saving and its failures, the close question, the device list file
// and the remote grid's geometry.
#include "configtool/DrawGrid.hpp"
#include "shared/config/CLI_RemoteCodes.hpp"
#include "tests/configtool/CfgTestSupport.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/resource.h>

using namespace cfgtest;
using TAnswer = IMessageBoxes::TAnswer;
using TKind = TFakeMessageBoxes::TKind;
namespace fs = std::filesystem;

namespace {

// A settings file that the window shows without any change to save.
const std::string kSettled = PlayerSection({
    "ServerAddress=192.168.7.20",
    "ServerPort=3483",
    "PlaybackDeviceName=Virtual Output",
    "FadeInMS=3000",
    "FadeInStartLevel=-24",
    "FadeOutMS=3000",
    "FadeOutEndLevel=-24",
    "MacAddress=00-1A-2B-3C-4D-5E",
    "ComPort=2",
    "EnableComPort=0",
});

// Selecting all and typing replaces the text; typing nothing leaves the selection in place, so
// Delete removes it.
void ReplaceText(QLineEdit* edit, const QString& text)
{
    edit->selectAll();
    QTest::keyClicks(edit, text);
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Delete);
}

// Pending events are processed first, so the check sees the latest change; Save counts as enabled
// only when the menu action and the button both are.
bool SaveEnabled(TForm1& form)
{
    TWindow::Idle();
    return form.SaveSettingsAct->isEnabled() && form.SaveBtn->isEnabled();
}

// Makes every write of a regular file fail beyond a few bytes while it lives
// (the tests run as root, which no permission stops).
class TFileSizeLimit {
public:
    // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the
    // process; the soft limit of 8 bytes lets only a few bytes through.
    TFileSizeLimit()
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_;
        small.rlim_cur = 8;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // Puts back the saved limit and the previous handler, so the reads and writes that follow the
    // block work normally.
    ~TFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Sorted, so two listings compare equal regardless of directory order.
    std::sort(names.begin(), names.end());
    return names;
}

QStringList Items(QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// Change must make the window differ from kSettled, and Revert must bring the same control back to
// kSettled's value.
struct TEdit {
    const char* Name;
    std::function<void(TForm1&)> Change;
    std::function<void(TForm1&)> Revert;
};

// Each saved control of the window, changed and changed back.
const std::vector<TEdit>& Edits()
{
    // Built once on first use and shared by every row; each revert restores kSettled's value, for
    // example 3 seconds for a fade-out of 3000 ms, port 2, and the COM port box clicked again to
    // return to unticked.
    static const std::vector<TEdit> edits{
        {"fade-out seconds", [](TForm1& f) { f.C_FadeOutSeconds->setValue(2); },
         [](TForm1& f) { f.C_FadeOutSeconds->setValue(3); }},
        {"fade-in seconds", [](TForm1& f) { f.C_FadeInSeconds->setValue(9); },
         [](TForm1& f) { f.C_FadeInSeconds->setValue(3); }},
        {"fade-in level", [](TForm1& f) { f.C_FadeInStartLevel->setValue(-7); },
         [](TForm1& f) { f.C_FadeInStartLevel->setValue(-24); }},
        {"fade-out level", [](TForm1& f) { f.C_FadeOutEndLevel->setValue(-64); },
         [](TForm1& f) { f.C_FadeOutEndLevel->setValue(-24); }},
        {"server address", [](TForm1& f) { ReplaceText(f.ServerAddress, "music.local"); },
         [](TForm1& f) { ReplaceText(f.ServerAddress, "192.168.7.20"); }},
        {"identity", [](TForm1& f) { ReplaceText(f.AddressList->lineEdit(), "00-1A-2B-3C-4D-5F"); },
         [](TForm1& f) { ReplaceText(f.AddressList->lineEdit(), "00-1A-2B-3C-4D-5E"); }},
        {"COM port enabled", [](TForm1& f) { QTest::mouseClick(f.EnableComPortBtn, Qt::LeftButton); },
         [](TForm1& f) { QTest::mouseClick(f.EnableComPortBtn, Qt::LeftButton); }},
        {"COM port number", [](TForm1& f) { f.C_ComPortId->setValue(17); },
         [](TForm1& f) { f.C_ComPortId->setValue(2); }},
        {"playback device", [](TForm1& f) { f.PlaybackDevices->setCurrentIndex(0); },
         [](TForm1& f) { f.PlaybackDevices->setCurrentText("Virtual Output"); }},
    };
    return edits;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void firstRunSavesTheDefaultsAndThenSaveIsDisabled();
    void changingAValueAndBackTogglesSave_data();
    void changingAValueAndBackTogglesSave();
    void loadedValuesAreBroughtIntoTheFieldsLimits_data();
    void loadedValuesAreBroughtIntoTheFieldsLimits();
    void identityIsCheckedBeforeSaving_data();
    void identityIsCheckedBeforeSaving();
    void closingAsksBeforeDiscardingChanges_data();
    void closingAsksBeforeDiscardingChanges();
    void failedSaveKeepsTheWindowAndTheFile_data();
    void failedSaveKeepsTheWindowAndTheFile();
    void deviceFileKeepsTheSelectedDeviceOrTakesTheFirst_data();
    void deviceFileKeepsTheSelectedDeviceOrTakesTheFirst();
    void deviceFileCheckBoxFollowsTheFilesPresence();
    void controlsCarryTheirCaptionsHintsAndLimits();
    void remoteGridSizesFollowTheFontAndTheTab();

private:
    testsupport::TempDir scm_;
    testsupport::TempDir audio_;
    // Set for the whole test case in initTestCase and restored when the test object is destroyed.
    std::unique_ptr<testsupport::EnvGuard> envScm_, envAlsa_, envAudio_;
};

void WindowTest::initTestCase()
{
    // The live device list is "Windows Default" and "Virtual Output"; the
    // service is not installed in a private service manager.
    envScm_ = std::make_unique<testsupport::EnvGuard>("ZANDORPLAY_SCM_DIR", scm_.Path());
    // The remaining two variables set up the audio device list the comment above describes.
    envAlsa_ = std::make_unique<testsupport::EnvGuard>("ZANDORPLAY_ALSA_DEVICES", "");
    envAudio_ = std::make_unique<testsupport::EnvGuard>("ZANDORPLAY_VIRTUAL_AUDIO", audio_.Path());
}

void WindowTest::firstRunSavesTheDefaultsAndThenSaveIsDisabled()
{
    // No settings file is written first, so the window starts from its defaults.
    TWindow w;
    TForm1& form = w.Open();
    QVERIFY(!form.SettingsLoaded);
    // With no settings file, there is something to save before any change.
    QVERIFY2(SaveEnabled(form), "Save must be enabled before any change when there is no settings file");

    QTest::mouseClick(form.SaveBtn, Qt::LeftButton);
    QVERIFY2(w.Boxes.Shown.empty(), qPrintable(w.Boxes.Describe()));
    QVERIFY(testsupport::FileExists(w.ConfigFile()));
    QVERIFY(form.SettingsLoaded);
    QVERIFY(!SaveEnabled(form));

    // What was written is what the window shows.
    const std::string text = w.ReadConfig();
    QCOMPARE(QString::fromStdString(ValueIn(text, "MacAddress")), form.AddressList->currentText());
    QCOMPARE(ValueIn(text, "ServerAddress"), std::string("127.0.0.1"));
    QCOMPARE(form.ServerAddress->text(), QString("127.0.0.1"));
    QCOMPARE(ValueIn(text, "FadeOutMS"), std::string("3000"));
    QCOMPARE(ValueIn(text, "PlaybackDeviceName"), std::string("Windows Default"));
}

void WindowTest::changingAValueAndBackTogglesSave_data()
{
    QTest::addColumn<int>("edit");
    // One row per entry of Edits, named after it, with its index as the row's value.
    for (size_t i = 0; i < Edits().size(); ++i)
        QTest::newRow(Edits()[i].Name) << static_cast<int>(i);
}

void WindowTest::changingAValueAndBackTogglesSave()
{
    QFETCH(int, edit);
    const TEdit& e = Edits()[static_cast<size_t>(edit)];
    TWindow w;
    w.WriteConfig(kSettled);
    TForm1& form = w.Open();
    QVERIFY(form.SettingsLoaded);
    QCOMPARE(form.AddressList->currentText(), QString("00-1A-2B-3C-4D-5E"));
    QCOMPARE(form.PlaybackDevices->currentText(), QString("Virtual Output"));
    // The identity and device are checked first, so a failure points to the loading rather than to
    // the edit.
    QVERIFY2(!SaveEnabled(form), "a file just loaded has nothing to save");

    e.Change(form);
    QVERIFY2(SaveEnabled(form), "a changed value must enable Save");
    e.Revert(form);
    QVERIFY2(!SaveEnabled(form), "the value changed back must disable Save again");
    QVERIFY(w.Boxes.Shown.empty());
}

void WindowTest::loadedValuesAreBroughtIntoTheFieldsLimits_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QString>("saved");
    // shown is what the spin box can hold, and saved is that value back in the file's units: 2500
    // ms becomes 2 s and saves as 2000, 400 ms is raised to the 1-second minimum, and 10000 ms is
    // cut to the 4-second maximum.
    QTest::newRow("fade-out 10 s") << "FadeOutMS" << "10000" << "C_FadeOutSeconds" << 4 << "4000";
    QTest::newRow("fade-out 2.5 s") << "FadeOutMS" << "2500" << "C_FadeOutSeconds" << 2 << "2000";
    QTest::newRow("fade-in 20 s") << "FadeInMS" << "20000" << "C_FadeInSeconds" << 10 << "10000";
    QTest::newRow("fade-in 0.4 s") << "FadeInMS" << "400" << "C_FadeInSeconds" << 1 << "1000";
    // Levels are clamped to the range from -64 to -6 dB, so 0 becomes -6 and -90 becomes -64.
    QTest::newRow("start level 0 dB") << "FadeInStartLevel" << "0" << "C_FadeInStartLevel" << -6 << "-6";
    QTest::newRow("end level -90 dB") << "FadeOutEndLevel" << "-90" << "C_FadeOutEndLevel" << -64 << "-64";
    QTest::newRow("COM port 300") << "ComPort" << "300" << "C_ComPortId" << 255 << "255";
}

void WindowTest::loadedValuesAreBroughtIntoTheFieldsLimits()
{
    QFETCH(QString, key);
    QFETCH(QString, loaded);
    QFETCH(QString, field);
    QFETCH(int, shown);
    QFETCH(QString, saved);

    TWindow w;
    // The key now appears twice in the file, and the later, out-of-range line is the one expected
    // in the field.
    w.WriteConfig(kSettled + key.toStdString() + "=" + loaded.toStdString() + "\r\n");
    TForm1& form = w.Open();
    // The field is looked up by its object name, so the data rows can name any of the spin boxes.
    auto* spin = form.findChild<QSpinBox*>(field);
    QVERIFY(spin);
    QCOMPARE(spin->value(), shown);
    // The file holds another value than the window can show: Save is offered.
    QVERIFY(SaveEnabled(form));
    QTest::mouseClick(form.SaveBtn, Qt::LeftButton);
    QVERIFY2(w.Boxes.Shown.empty(), qPrintable(w.Boxes.Describe()));
    QCOMPARE(QString::fromStdString(ValueIn(w.ReadConfig(), key.toStdString())), saved);
    QVERIFY(!SaveEnabled(form));
}

void WindowTest::identityIsCheckedBeforeSaving_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("valid");
    QTest::newRow("lower case") << "0a-1b-2c-3d-4e-5f" << true;
    // Valid identities have six hyphen-separated hexadecimal parts of one or two digits in either
    // case; the failing rows have five parts, non-hexadecimal digits, a part of three digits, or
    // nothing at all.
    QTest::newRow("single digits") << "0-1-2-3-4-f" << true;
    QTest::newRow("five parts") << "00-11-22-33-44" << false;
    QTest::newRow("not hexadecimal") << "00-11-22-33-44-GG" << false;
    QTest::newRow("a part above 255") << "100-11-22-33-44-5" << false;
    QTest::newRow("empty") << "" << false;
}

void WindowTest::identityIsCheckedBeforeSaving()
{
    QFETCH(QString, typed);
    QFETCH(bool, valid);

    TWindow w;
    w.WriteConfig(kSettled);
    TForm1& form = w.Open();
    ReplaceText(form.AddressList->lineEdit(), typed);
    QCOMPARE(form.AddressList->currentText(), typed);
    QVERIFY(SaveEnabled(form));
    QTest::mouseClick(form.SaveBtn, Qt::LeftButton);

    if (valid) {
        QVERIFY2(w.Boxes.Shown.empty(), qPrintable(w.Boxes.Describe()));
        // A valid identity is saved exactly as typed, letter case included.
        QCOMPARE(QString::fromStdString(ValueIn(w.ReadConfig(), "MacAddress")), typed);
        QVERIFY(!SaveEnabled(form));
    } else {
        QCOMPARE(w.Boxes.Shown.size(), size_t(1));
        QCOMPARE(w.Boxes.Shown[0].Kind, TKind::Warning);
        QCOMPARE(w.Boxes.Shown[0].Text, "The MAC address is not valid \"" + typed + "\".");
        // A rejected identity leaves the file as it was and the change still waiting to be saved.
        QCOMPARE(w.ReadConfig(), kSettled);
        QVERIFY(SaveEnabled(form));
    }
}

void WindowTest::closingAsksBeforeDiscardingChanges_data()
{
    QTest::addColumn<bool>("changed");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QString>("fadeOutSaved");
    // With nothing changed there is no question, so the queued answer is never used and the window
    // closes.
    QTest::newRow("nothing changed") << false << int(TAnswer::None) << true << "3000";
    QTest::newRow("Yes saves") << true << int(TAnswer::Yes) << true << "1000";
    QTest::newRow("Ignore discards") << true << int(TAnswer::Ignore) << true << "3000";
    // Dismissing the question keeps the window open and writes nothing.
    QTest::newRow("dismissed stays open") << true << int(TAnswer::None) << false << "3000";
}

void WindowTest::closingAsksBeforeDiscardingChanges()
{
    QFETCH(bool, changed);
    QFETCH(int, answer);
    QFETCH(bool, closes);
    QFETCH(QString, fadeOutSaved);

    TWindow w;
    w.WriteConfig(kSettled);
    TForm1& form = w.Open();
    // One second is saved as FadeOutMS=1000 when Yes is answered.
    if (changed)
        form.C_FadeOutSeconds->setValue(1);
    w.Boxes.Answers.push_back(static_cast<TAnswer>(answer));
    QTest::mouseClick(form.CancelBtn, Qt::LeftButton);

    if (changed) {
        QCOMPARE(w.Boxes.Shown.size(), size_t(1));
        QCOMPARE(w.Boxes.Shown[0].Kind, TKind::Confirm);
        QCOMPARE(w.Boxes.Shown[0].Text, QString("Save changes to disk before closing configuration program?"));
        QVERIFY(w.Boxes.Shown[0].Buttons == IMessageBoxes::TButtons::YesIgnore);
    } else {
        QVERIFY2(w.Boxes.Shown.empty(), qPrintable(w.Boxes.Describe()));
    }
    QCOMPARE(form.isVisible(), !closes);
    QCOMPARE(QString::fromStdString(ValueIn(w.ReadConfig(), "FadeOutMS")), fadeOutSaved);
}

void WindowTest::failedSaveKeepsTheWindowAndTheFile_data()
{
    QTest::addColumn<bool>("pathIsDirectory");
    QTest::addColumn<bool>("byClosing");
    // A write cut short by the file size limit and a path that is a directory are each tried from
    // both Save and closing.
    QTest::newRow("no room for the file, Save") << false << false;
    QTest::newRow("no room for the file, closing") << false << true;
    QTest::newRow("path is a directory, Save") << true << false;
    QTest::newRow("path is a directory, closing") << true << true;
}

void WindowTest::failedSaveKeepsTheWindowAndTheFile()
{
    QFETCH(bool, pathIsDirectory);
    QFETCH(bool, byClosing);

    TWindow w;
    // A directory at the settings path means no file can be written there.
    if (pathIsDirectory)
        fs::create_directory(w.ConfigFile());
    else
        w.WriteConfig(kSettled);
    TForm1& form = w.Open();
    form.C_FadeOutSeconds->setValue(1);
    QVERIFY(SaveEnabled(form));
    // Taken before the attempt, so a leftover partial or temporary file would show as an extra
    // name.
    const auto before = FilesIn(w.Dir());

    {
        // The limit lives only for the click, so the checks that follow can read files normally.
        TFileSizeLimit limit;
        if (byClosing) {
            w.Boxes.Answers.push_back(TAnswer::Yes);
            QTest::mouseClick(form.CancelBtn, Qt::LeftButton);
        } else {
            QTest::mouseClick(form.SaveBtn, Qt::LeftButton);
        }
    }

    const QString path = QString::fromStdString(w.ConfigFile());
    const auto& shown = w.Boxes.Shown;
    QVERIFY2(!shown.empty(), "no report of the failed save");
    if (byClosing) {
        // Closing shows the save question first and then an error with its own wording; Save alone
        // shows one warning.
        QCOMPARE(shown.back().Kind, TKind::Error);
        QCOMPARE(shown.back().Text, "Unable to save setting to disk file \"" + path + "\".");
        QVERIFY2(form.isVisible(), "the window must stay open after a failed save");
    } else {
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown.back().Kind, TKind::Warning);
        QCOMPARE(shown.back().Text, "Unable to save settings to the file \"" + path + "\".");
    }
    QVERIFY(SaveEnabled(form));
    QCOMPARE(form.C_FadeOutSeconds->value(), 1);
    // Nothing on disk changed, and no half-written file is left behind.
    QCOMPARE(FilesIn(w.Dir()), before);
    // With a directory at the path there is no file content to compare.
    if (!pathIsDirectory)
        QCOMPARE(w.ReadConfig(), kSettled);
}

void WindowTest::deviceFileKeepsTheSelectedDeviceOrTakesTheFirst_data()
{
    QTest::addColumn<QString>("fileText");
    QTest::addColumn<QString>("afterTick");
    // The file's entry wins when it matches the selected device ignoring case, and its spelling is
    // shown; otherwise the first entry of the file is taken.
    QTest::newRow("listed") << "Windows Default\r\nStudio Monitor\r\nVirtual Output\r\n" << "Virtual Output";
    QTest::newRow("listed in other letter case") << "Windows Default\r\nVIRTUAL OUTPUT\r\n" << "VIRTUAL OUTPUT";
    QTest::newRow("not listed") << "Studio Monitor\r\nWindows Default\r\n" << "Studio Monitor";
}

void WindowTest::deviceFileKeepsTheSelectedDeviceOrTakesTheFirst()
{
    QFETCH(QString, fileText);
    QFETCH(QString, afterTick);

    TWindow w;
    w.WriteConfig(kSettled);
    testsupport::WriteFile(w.DeviceFile(), fileText.toStdString());
    TForm1& form = w.Open();
    // Before the box is ticked, the live list and kSettled's device are shown.
    QCOMPARE(Items(form.PlaybackDevices), QStringList({"Windows Default", "Virtual Output"}));
    QCOMPARE(form.PlaybackDevices->currentText(), QString("Virtual Output"));
    QVERIFY(form.CheckBox2->isEnabled());
    QVERIFY(!form.CheckBox2->isChecked());

    QTest::mouseClick(form.CheckBox2, Qt::LeftButton);
    QVERIFY(form.UseAudioDeviceFileAct->isChecked());
    QVERIFY(form.CheckBox2->isChecked());
    // The combo box holds the file's lines in their order, with empty lines skipped.
    QCOMPARE(Items(form.PlaybackDevices), fileText.split("\r\n", Qt::SkipEmptyParts));
    QCOMPARE(form.PlaybackDevices->currentText(), afterTick);
    QVERIFY(SaveEnabled(form));

    // Back to the devices found live.
    QTest::mouseClick(form.CheckBox2, Qt::LeftButton);
    QVERIFY(!form.CheckBox2->isChecked());
    QCOMPARE(Items(form.PlaybackDevices), QStringList({"Windows Default", "Virtual Output"}));
    // Unticking returns to the live list; "Virtual Output" is selected again only when the file's
    // choice matched it ignoring case, and otherwise the first live device is taken.
    const QString back = afterTick.compare("Virtual Output", Qt::CaseInsensitive) == 0 ? "Virtual Output"
                                                                                         : "Windows Default";
    QCOMPARE(form.PlaybackDevices->currentText(), back);
}

void WindowTest::deviceFileCheckBoxFollowsTheFilesPresence()
{
    TWindow w;
    w.WriteConfig(kSettled + "UseAudioDeviceFile=1\r\n");
    TForm1& form = w.Open();
    // Asked for but missing: the live list, and the box cannot be used.
    QVERIFY(!form.CheckBox2->isEnabled());
    QCOMPARE(Items(form.PlaybackDevices), QStringList({"Windows Default", "Virtual Output"}));

    // The service writes the file; the next check of the service finds it.
    testsupport::WriteFile(w.DeviceFile(), "Windows Default\r\nVirtual Output\r\nHDMI\r\n");
    // One service check is enough for the window to notice that the file now exists.
    QVERIFY(w.QueryService());
    TWindow::Idle();
    QVERIFY(form.CheckBox2->isEnabled());

    // A settings file asking for the device file once it exists shows its list.
    w.Close();
    TForm1& again = w.Open();
    QVERIFY(again.CheckBox2->isChecked());
    QCOMPARE(Items(again.PlaybackDevices), QStringList({"Windows Default", "Virtual Output", "HDMI"}));
}

void WindowTest::controlsCarryTheirCaptionsHintsAndLimits()
{
    TWindow w;
    TForm1& form = w.Open();
    QCOMPARE(form.windowTitle(), QString("Zandor Play Configure"));
    QCOMPARE(form.PageControl1->count(), 3);
    QCOMPARE(form.PageControl1->tabText(0), QString("General"));
    QCOMPARE(form.PageControl1->tabText(1), QString("Player"));
    QCOMPARE(form.PageControl1->tabText(2), QString("Remote"));

    // Captions are compared exactly, spelling and spacing included.
    const std::vector<std::pair<const char*, const char*>> captions{
        {"Label2", "Player MAC Address:"},
        {"Label4", "Server Address:"},
        {"Label3", "COM Port Ident"},
        {"EnableComPortBtn", "Enable Display COM port"},
        {"GroupBox2", "[ Zandor Remote ]"},
        {"GroupBox1", "[ Service Control ]"},
        {"Button1", "Start Service"},
        {"Button2", "Stop Service"},
        {"CheckBox1", "Auro start service when Windows restarts"},
        {"Label1", "Audio Player Device:"},
        {"CheckBox2", "Use Audio Device File"},
        {"GroupBox3", "[ Fader Settings ]"},
        {"Label7", "Fade In:  Seconds"},
        {"Label9", "Stat Level (DB)"},
        {"Label10", "Fade Out:  Seconds"},
        {"Label11", "End Level (DB)"},
        {"Label8", "Remote Learn Mode:"},
        {"Label5", "Last Code:"},
        {"LastCodeLabel", "n/a"},
        {"Label6", "Command: "},
        {"LastCommandLabel", "n/a"},
        {"SaveBtn", "Save"},
        {"CancelBtn", "Cancel"},
    };
    for (const auto& [name, caption] : captions) {
        // The caption is read by widget type: a label's text, a button's text or a group box's
        // title; any other type gives empty text and fails the check.
        QWidget* widget = form.findChild<QWidget*>(name);
        QVERIFY2(widget, name);
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        else if (auto* group = qobject_cast<QGroupBox*>(widget))
            text = group->title();
        QVERIFY2(text == caption, name);
    }

    const std::vector<std::pair<const char*, const char*>> hints{
        {"AddressList", "Player identifier used by the music server"},
        {"ServerAddress", "IP address/name of computer running the music server"},
        {"EnableComPortBtn", "Enable COM port for Zandor Remote"},
        {"C_ComPortId", "Select COM port device for use with Zandor Remote"},
        {"PlaybackDevices", "Select the audio device to use for audio playback"},
    };
    for (const auto& [name, hint] : hints) {
        QWidget* widget = form.findChild<QWidget*>(name);
        QVERIFY2(widget && widget->toolTip() == hint, name);
    }

    struct TLimits {
        const char* Name;
        int Low, High, Initial;
    };
    for (const TLimits& l : {TLimits{"C_ComPortId", 1, 255, 1}, TLimits{"C_FadeInSeconds", 1, 10, 3},
                             TLimits{"C_FadeInStartLevel", -64, -6, -24}, TLimits{"C_FadeOutSeconds", 1, 4, 3},
                             TLimits{"C_FadeOutEndLevel", -64, -6, -24}}) {
        auto* spin = form.findChild<QSpinBox*>(l.Name);
        QVERIFY2(spin, l.Name);
        QVERIFY2(spin->minimum() == l.Low && spin->maximum() == l.High && spin->value() == l.Initial, l.Name);
        // A typed value beyond the limits comes into them when the field is left.
        spin->findChild<QLineEdit*>()->setText(QString::number(l.High + 1));
        QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(spin, &leave);
        QVERIFY2(spin->value() == l.High, l.Name);
    }

    // Text past six parts is dropped, leaving "00-11-22-33-44-55".
    ReplaceText(form.AddressList->lineEdit(), "00-11-22-33-44-55-66-77");
    QCOMPARE(form.AddressList->currentText(), QString("00-11-22-33-44-55"));
    QCOMPARE(Items(form.LearnModeSelect), QStringList({"Remote Off", "Learn Codes", "Test Codes"}));
    QCOMPARE(form.LearnModeSelect->currentIndex(), 0);
    QCOMPARE(form.ActivateRemoteLearnModeAct->text(), QString("Activate Remote Learn Mode"));
    QCOMPARE(form.AutoStartServiceAct->text(), QString("Start At System Startup"));
    // At open the service check runs every 500 ms.
    QCOMPARE(form.ServiceUpdate->interval(), 500);
    QVERIFY(form.ServiceUpdate->isActive());
}

void WindowTest::remoteGridSizesFollowTheFontAndTheTab()
{
    TWindow w;
    TForm1& form = w.Open();
    // The remote tab is shown first so the grid is laid out at its real size.
    form.PageControl1->setCurrentWidget(form.TabRemoteCodes);
    TWindow::Idle();
    TDrawGrid* grid = form.RemoteCodeGrid;
    QCOMPARE(grid->ColCount(), 3);
    QCOMPARE(grid->RowCount(), 42);

    const QFontMetrics metrics(grid->font());
    // Row height is the font's height for a sample string plus 4 pixels, and column 0 is the
    // widest command name plus 4.
    QCOMPARE(grid->RowHeight(1), metrics.size(Qt::TextSingleLine, "!~@#)(_-+ygqTMW/|\\.?").height() + 4);
    int widest = 0;
    for (int i = 0; i < kRemoteCommandCount; ++i)
        widest = std::max(widest, metrics.horizontalAdvance(QString::fromStdString(RemoteCommandName(i))));
    QCOMPARE(grid->ColWidth(0), widest + 4);

    const auto expectFitted = [&] {
        // Columns 1 and 2 share what is left after column 0 and 20 pixels, with at least 60 each:
        // a client width of 500 with column 0 at 80 gives (500 - 80 - 20) / 2 = 200.
        const int fitted = std::max(60, (grid->ClientWidth() - grid->ColWidth(0) - 20) / 2);
        return grid->ColWidth(1) == fitted && grid->ColWidth(2) == fitted;
    };
    QVERIFY(expectFitted());
    form.resize(form.width() + 200, form.height());
    // The widths follow the resize through events, so they are polled for up to 2 seconds.
    QVERIFY(SpinUntil(expectFitted, 2000));
    QVERIFY(grid->ColWidth(1) > 60);
    // At the narrowest width, the 60-pixel floor may apply instead of the shared space.
    form.resize(form.minimumSizeHint().width(), form.height());
    QVERIFY(SpinUntil(expectFitted, 2000));

    // What the cells show: the header row, the command names, "n/u" for no code.
    QCOMPARE(form.RemoteCodeGridCellText(0, 0), QString("Command"));
    QCOMPARE(form.RemoteCodeGridCellText(1, 0), QString("Code"));
    QCOMPARE(form.RemoteCodeGridCellText(2, 0), QString("Alternate Code"));
    QCOMPARE(grid->model()->headerData(2, Qt::Horizontal).toString(), QString("Alternate Code"));
    QCOMPARE(grid->model()->index(21, 0).data().toString(), QString("play"));
    QCOMPARE(grid->model()->index(21, 1).data().toString(), QString("n/u"));
    // Entry 21 of PrimaryCodes shows in model row 21, and Invalidate makes the grid read the new
    // text; the alternate code stays "n/u".
    form.PrimaryCodes[21].Text = "A0B1";
    grid->Invalidate();
    QCOMPARE(grid->model()->index(21, 1).data().toString(), QString("A0B1"));
    QCOMPARE(grid->model()->index(21, 2).data().toString(), QString("n/u"));
}

QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
