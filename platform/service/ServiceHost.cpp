/*
 * Hosts a TService as a process. RunServiceApplication parses the INSTALL, UNINSTALL and SILENT
 * switches, then either registers or removes the service through TServiceManager, or runs it. In
 * run mode SIGTERM and SIGINT are blocked and read from a signalfd, and the service's states
 * (start pending, running, stop pending, stopped) are reported to the manager. ServiceExecute
 * loops on ProcessRequests until terminated_ is set, and ProcessRequestsFor turns each stop signal
 * into a ServiceStop call.
 */
#include "platform/service/ServiceHost.hpp"

#include "platform/core/System.hpp"
#include "platform/service/ServiceManager.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

TService::TService(std::string name, std::string displayName)
    : name_(std::move(name)), displayName_(std::move(displayName))
{
}

TService::~TService() = default;

void TService::ServiceExecute()
{
    while (!terminated_)
        ProcessRequests(true);
}

void TService::LogMessage(const std::string& text, TEventType type, int category, int eventId)
{
    EventLogWrite(name_, type, category, eventId, text);
}

void TService::SetState(int state)
{
    // Until run mode sets manager_, state changes are not recorded.
    if (manager_)
        manager_->RecordOwnState(name_, state);
}

void TService::ProcessRequestsFor(int timeoutMs)
{
    // Without a signal descriptor, stop signals cannot be seen, so the call only sleeps for the
    // time-out.
    if (!signalFd_) {
        if (timeoutMs > 0)
            ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return;
    }
    pollfd pfd{signalFd_.Get(), POLLIN, 0};
    // A time-out or a poll error returns without handling any request.
    if (::poll(&pfd, 1, timeoutMs) <= 0)
        return;
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so the loop drains every queued signal and ends when read
    // finds no more.
    while (::read(signalFd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGTERM && info.ssi_signo != SIGINT)
            continue;
        // A further stop signal after a stop was accepted is ignored.
        if (terminated_)
            continue;
        SetState(SERVICE_STOP_PENDING);
        bool stopped = true;
        // ServiceStop may refuse by clearing stopped; the service then reports running again and
        // keeps going.
        ServiceStop(stopped);
        if (stopped)
            terminated_ = true;
        else
            SetState(SERVICE_RUNNING);
    }
}

namespace {

// The account to record at install: the service's own, when this install was
// prepared for it.
std::string InstallAccount(const TService& service, const std::string& image)
{
    // The start account is recorded only when it exists and the executable's directory belongs to
    // its group; otherwise the account is empty.
    const auto account = LookUpAccount(service.ServiceStartName);
    if (!account)
        return {};
    // Adding 1 keeps the trailing slash; when there is no slash, npos + 1 wraps to 0, dir is empty
    // and stat fails.
    const std::string dir = image.substr(0, image.rfind('/') + 1);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || st.st_gid != account->Gid)
        return {};
    return account->Name;
}

std::string NormaliseSwitch(std::string arg)
{
    // One leading '/' or '-' is removed and the rest upper-cased, so "/install", "-Install" and
    // "INSTALL" name the same switch.
    if (!arg.empty() && (arg[0] == '/' || arg[0] == '-'))
        arg.erase(0, 1);
    std::transform(arg.begin(), arg.end(), arg.begin(), [](unsigned char c) { return std::toupper(c); });
    return arg;
}

}  // namespace

int RunServiceApplication(int argc, char** argv, const std::function<std::unique_ptr<TService>()>& create)
{
    bool install = false, uninstall = false, silent = false;
    for (int i = 1; i < argc; ++i) {
        const std::string s = NormaliseSwitch(argv[i]);
        if (s == "INSTALL")
            install = true;
        else if (s == "UNINSTALL")
            uninstall = true;
        else if (s == "SILENT")
            silent = true;
        else {
            std::fprintf(stderr, "Unknown switch \"%s\". Use INSTALL, UNINSTALL or SILENT, or no switch to run.\n",
                         argv[i]);
            // Exit code 2 marks a usage error, 1 a failed action and 0 success.
            return 2;
        }
    }

    // Stop requests are read from a signal descriptor on the service thread only;
    // threads started later inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // The mask is set before the manager or service can start threads, and new threads inherit it,
    // so these signals stay pending for the signalfd instead of taking their default action.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Ignoring SIGPIPE makes writes to a closed pipe or socket fail with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto manager = TServiceManager::ForThisMachine();
    std::unique_ptr<TService> service = create();

    if (install || uninstall) {
        std::string error;
        // When both switches are given, only INSTALL acts.
        if (install) {
            const std::string image = GetModuleFileNameStr();
            const TServiceConfig config{service->Name(), service->DisplayName(), image, SERVICE_AUTO_START,
                                        InstallAccount(*service, image)};
            if (!manager->Install(config, error)) {
                std::fprintf(stderr, "The service could not be installed: %s. Run the command as root.\n",
                             error.c_str());
                return 1;
            }
            service->ServiceAfterInstall();
            if (!silent)
                std::printf("Service installed successfully\n");
        } else {
            if (!manager->Uninstall(service->Name(), error)) {
                std::fprintf(stderr, "The service could not be uninstalled: %s. Run the command as root.\n",
                             error.c_str());
                return 1;
            }
            service->ServiceAfterUninstall();
            if (!silent)
                std::printf("Service uninstalled successfully\n");
        }
        return 0;
    }

    // The signalfd takes the same signals blocked above; if it cannot be made, -1 is held and
    // ProcessRequestsFor only sleeps.
    service->signalFd_.Reset(::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
    service->manager_ = manager.get();
    service->SetState(SERVICE_START_PENDING);
    bool started = false;
    service->ServiceStart(started);
    if (!started) {
        const std::string name = service->Name();
        // The name is copied first because the service is destroyed before STOPPED is recorded.
        service.reset();
        manager->RecordOwnState(name, SERVICE_STOPPED);
        return 1;
    }
    service->SetState(SERVICE_RUNNING);
    service->ServiceExecute();
    // Stop pending covers the service's destruction; stopped is recorded only once the object is
    // gone.
    service->SetState(SERVICE_STOP_PENDING);
    const std::string name = service->Name();
    service.reset();
    manager->RecordOwnState(name, SERVICE_STOPPED);
    return 0;
}
