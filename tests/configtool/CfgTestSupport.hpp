#pragma once

// Helpers of the configuration program's tests: a fake for the window's
// message boxes, event-loop spinning, and a window in a private directory.
#include "configtool/ConfigUnit.hpp"
#include "tests/support/TestSupport.hpp"

#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cfgtest {

// Records every message box the window shows and answers its questions from
// a queue (an empty queue dismisses the question).
class TFakeMessageBoxes : public IMessageBoxes {
public:
    enum class TKind { Warning, Error, Information, Confirm };
    struct TBox {
        TKind Kind;
        QString Text;
        TButtons Buttons = TButtons::YesNo;
    };

    void Warning(const QString& text) override { Shown.push_back({TKind::Warning, text}); }
    void Error(const QString& text) override { Shown.push_back({TKind::Error, text}); }
    void Information(const QString& text) override { Shown.push_back({TKind::Information, text}); }
    TAnswer Confirm(const QString& text, TButtons buttons) override
    {
        Shown.push_back({TKind::Confirm, text, buttons});
        if (Answers.empty())
            return TAnswer::None;
        const TAnswer answer = Answers.front();
        Answers.pop_front();
        return answer;
    }

    // "Kind: text" lines, for failure messages.
    QString Describe() const;

    std::vector<TBox> Shown;
    std::deque<TAnswer> Answers;
};

// Runs the event loop for ms milliseconds.
void Spin(int ms);
// Runs the event loop until pred() holds or timeoutMs pass; returns pred().
bool SpinUntil(const std::function<bool()>& pred, int timeoutMs = 10000);

// A window whose settings file and device list live in a private directory.
class TWindow {
public:
    TWindow();
    ~TWindow();

    std::string Dir() const { return dir_.Path(); }
    std::string ConfigFile() const { return dir_.File("ZandorPlaySvc.config"); }
    std::string DeviceFile() const { return dir_.File("AudioDevicesFound.txt"); }
    std::string ReadConfig() const { return testsupport::ReadFile(ConfigFile()); }
    void WriteConfig(const std::string& text) const { testsupport::WriteFile(ConfigFile(), text); }

    // Creates the window (and shows it) on what the directory holds now.
    TForm1& Open(bool show = true);
    TForm1& Form() { return *form_; }
    TForm1* operator->() { return form_.get(); }
    void Close() { form_.reset(); }
    // Lets the window's idle pass run (the action updates).
    static void Idle() { Spin(20); }
    // Asks for the service state now and waits for the answer.
    bool QueryService(int timeoutMs = 10000);

    TFakeMessageBoxes Boxes;

private:
    testsupport::TempDir dir_;
    std::unique_ptr<TForm1> form_;
};

// The machine a test sees: the virtual output device and a port alias
// directory of its own (no ALSA devices), and a service manager of its own,
// fresh for each test, never the machine's.
class TPrivateMachine {
public:
    // Once, before the first test: the environment for the devices and ports.
    void Begin();
    // Before each test: an empty service manager.
    void FreshServiceManager();

    std::string Ports() const { return ports_.Path(); }
    std::string PortFile(const std::string& name) const { return ports_.File(name); }
    std::string Scm() const { return scm_->Path(); }
    std::string ScmFile(const std::string& name) const { return scm_->File(name); }

private:
    testsupport::TempDir audio_;
    testsupport::TempDir ports_;
    std::unique_ptr<testsupport::TempDir> scm_;
    std::vector<std::unique_ptr<testsupport::EnvGuard>> env_;
    std::unique_ptr<testsupport::EnvGuard> scmEnv_;
};

// A settings file in the form the service reads: "[Player]" and key=value
// lines with CR LF.
std::string PlayerSection(const std::vector<std::string>& lines);
// The value of key in the file's text, or "<missing>".
std::string ValueIn(const std::string& fileText, const std::string& key);

}  // namespace cfgtest
