/*
 * Helpers for the configuration window's tests. Describe turns the recorded boxes into text. Spin
 * and SpinUntil run a nested Qt event loop, so the window's timers and queued signals are
 * delivered while a test waits. TWindow builds the form on its own temporary directory with the
 * fake boxes. TPrivateMachine points environment variables at private temporary directories, so
 * Begin must run before any window is created.
 */
#include "tests/configtool/CfgTestSupport.hpp"

#include <QEventLoop>
#include <QTimer>

#include <sstream>

namespace cfgtest {

QString TFakeMessageBoxes::Describe() const
{
    QString text;
    for (const TBox& box : Shown) {
        static const char* const kinds[] = {"Warning", "Error", "Information", "Confirm"};
        // Indexed by the enum's underlying value, so this order must match TKind's declaration
        // order (Warning is 0, Confirm is 3).
        text += QString(kinds[static_cast<int>(box.Kind)]) + ": " + box.Text + "\n";
    }
    return text;
}

void Spin(int ms)
{
    QEventLoop loop;
    // The loop is the timer's context, so the quit goes to this loop and the call returns after
    // about ms.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool SpinUntil(const std::function<bool()>& pred, int timeoutMs)
{
    // A condition that already holds returns at once without running an event loop.
    if (pred())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred())
            loop.quit();
    });
    // The condition is checked every 5 ms, so a change is seen up to 5 ms late.
    poll.start(5);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // The condition is checked again rather than asking which timer quit, so a condition met on
    // the timeout's pass still counts as true.
    return pred();
}

TWindow::TWindow() = default;

TWindow::~TWindow()
{
    // The form is destroyed while the directory and Boxes it was built on still exist.
    form_.reset();
}

TForm1& TWindow::Open(bool show)
{
    // A trailing '/' is added to the directory path. Each call replaces any earlier form, which
    // reopens the window on the files as they are now.
    form_ = std::make_unique<TForm1>(dir_.Path() + "/", Boxes);
    if (show) {
        form_->show();
        // Lets pending show events and action updates run before the test inspects the form.
        Idle();
    }
    return *form_;
}

bool TWindow::QueryService(int timeoutMs)
{
    // Runs the timer's handler now instead of waiting for its period. It then spins until no query
    // is pending, and returns false if timeoutMs pass first.
    form_->ServiceUpdateTimer();
    return SpinUntil([this] { return !form_->ServiceQueryPending(); }, timeoutMs);
}

std::string PlayerSection(const std::vector<std::string>& lines)
{
    // For example, {"A=1"} gives "[Player]\r\nA=1\r\n".
    std::string text = "[Player]\r\n";
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

std::string ValueIn(const std::string& fileText, const std::string& key)
{
    std::istringstream in(fileText);
    std::string line;
    while (std::getline(in, line)) {
        // getline splits only on '\n', so the CR of each CR LF ending is removed here.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A prefix test at position 0, so key "A" matches "A=5" (giving "5") but not "AB=5". The
        // first match wins, in whatever section it is.
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return "<missing>";
}

void TPrivateMachine::Begin()
{
    // Each guard stays in env_, so the variables hold for the object's whole lifetime.
    env_.push_back(std::make_unique<testsupport::EnvGuard>("ZANDORPLAY_ALSA_DEVICES", ""));
    env_.push_back(std::make_unique<testsupport::EnvGuard>("ZANDORPLAY_VIRTUAL_AUDIO", audio_.Path()));
    env_.push_back(std::make_unique<testsupport::EnvGuard>("ZANDORPLAY_PORT_DIR", ports_.Path()));
}

void TPrivateMachine::FreshServiceManager()
{
    // The old guard is reset first, then the old directory is destroyed by the assignment, and
    // only then does the variable point at the new directory.
    scmEnv_.reset();
    scm_ = std::make_unique<testsupport::TempDir>();
    scmEnv_ = std::make_unique<testsupport::EnvGuard>("ZANDORPLAY_SCM_DIR", scm_->Path());
}

}  // namespace cfgtest
