// ZandorPlayCfg: the configuration program of the player service.
//
// Options: --tab General|Player|Remote (or 0..2) shows that tab first;
// --measure-startup prints when the window was first painted and the peak
// memory, then quits.
#include "configtool/ConfigUnit.hpp"
#include "platform/core/System.hpp"

#include <QApplication>
#include <QTabWidget>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

// Milliseconds since the process was started (the kernel's start time, in
// clock ticks since boot), or -1.
double MsSinceProcessStart()
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 22 (starttime); fields 1 and 2 are before the ")".
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double startMs = std::stod(field) * 1000.0 / ticks;
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 - startMs;
}

// The process's peak resident memory (VmHWM) in kB, or -1.
long PeakMemoryKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int TabIndex(const QString& name)
{
    const QStringList names{"General", "Player", "Remote"};
    for (int i = 0; i < names.size(); ++i)
        if (name.compare(names[i], Qt::CaseInsensitive) == 0 || name == QString::number(i))
            return i;
    return -1;
}

// Reports the first paint of the window once, then the peak memory after the
// first answer of the service query, and quits.
class TStartupMeter : public QObject {
public:
    TStartupMeter(TForm1& form, std::chrono::steady_clock::time_point mainEntered)
        : form_(form), mainEntered_(mainEntered)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &form_ && event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            // After this paint has been handed to the window system.
            QTimer::singleShot(0, this, [this] {
                const auto sinceMain = std::chrono::duration<double, std::milli>(
                    std::chrono::steady_clock::now() - mainEntered_);
                std::printf("window shown after %.0f ms (process start), %.0f ms (main)\n", MsSinceProcessStart(),
                            sinceMain.count());
                std::fflush(stdout);
                QObject::connect(&form_, &TForm1::ServiceAnswered, this, [] {
                    std::printf("peak memory (VmHWM): %ld kB\n", PeakMemoryKb());
                    std::fflush(stdout);
                    QApplication::exit(0);
                });
            });
        }
        return false;
    }

private:
    TForm1& form_;
    const std::chrono::steady_clock::time_point mainEntered_;
    bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    const auto mainEntered = std::chrono::steady_clock::now();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZandorPlayCfg"));
    QApplication::setApplicationDisplayName(QStringLiteral("Zandor Play Configure"));

    int tab = -1;
    bool measure = false;
    const QStringList args = QApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--tab" && i + 1 < args.size()) {
            tab = TabIndex(args[++i]);
            if (tab < 0) {
                std::fprintf(stderr, "Unknown tab \"%s\": General, Player or Remote\n", qPrintable(args[i]));
                return 2;
            }
        } else if (args[i] == "--measure-startup") {
            measure = true;
        } else {
            std::fprintf(stderr, "Usage: %s [--tab General|Player|Remote] [--measure-startup]\n", argv[0]);
            return 2;
        }
    }

    TQtMessageBoxes boxes;
    TForm1 form(ExeDirectory(), boxes);
    boxes.SetParent(&form);
    if (tab >= 0)
        form.PageControl1->setCurrentIndex(tab);
    TStartupMeter meter(form, mainEntered);
    if (measure)
        form.installEventFilter(&meter);
    form.show();
    return app.exec();
}
