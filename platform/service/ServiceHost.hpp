#pragma once

#include "platform/core/FileDescriptor.hpp"
#include "platform/eventlog/EventLog.hpp"

#include <functional>
#include <memory>
#include <string>

class TServiceManager;

// A service module: the handlers the host calls, all on the service thread (the
// program's main thread). Control requests (SIGTERM and SIGINT = stop) are
// delivered only inside ProcessRequests, so the handlers never race with them.
class TService {
public:
    TService(std::string name, std::string displayName);
    virtual ~TService();
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& DisplayName() const { return displayName_; }
    bool AllowPause = false;
    int WaitHint = 5000;
    // The user account the service should run as. INSTALL records it when the
    // account exists and the executable's directory belongs to the account's
    // group (an install prepared for it, where the service may write); otherwise
    // the service runs as whoever starts it.
    std::string ServiceStartName;

    virtual void ServiceStart(bool& started) { started = true; }
    virtual void ServiceExecute();
    virtual void ServiceStop(bool& stopped) { stopped = true; }
    virtual void ServiceShutdown() {}
    virtual void ServiceAfterInstall() {}
    virtual void ServiceAfterUninstall() {}

    // Writes to the event log under the service's name as source.
    void LogMessage(const std::string& text, TEventType type, int category, int eventId);
    // Handles pending control requests; with wait, blocks until one arrives.
    void ProcessRequests(bool wait) { ProcessRequestsFor(wait ? -1 : 0); }
    // Waits up to timeoutMs (-1: no limit) for a control request and handles what
    // arrived; returns at once when one was handled. Replaces a process-then-sleep
    // loop step: a stop request ends the wait at once.
    void ProcessRequestsFor(int timeoutMs);
    // True once a stop request has been accepted by ServiceStop.
    bool Terminated() const { return terminated_; }

private:
    friend int RunServiceApplication(int, char**, const std::function<std::unique_ptr<TService>()>&);
    void SetState(int state);

    std::string name_;
    std::string displayName_;
    bool terminated_ = false;
    TFileDescriptor signalFd_;
    TServiceManager* manager_ = nullptr;
};

// The program entry of a service: blocks the stop signals for every thread,
// creates the service module, then installs ("INSTALL"), uninstalls
// ("UNINSTALL") or runs it in the foreground. Switches may be written in any
// letter case, with or without a leading "/" or "-"; "SILENT" suppresses the
// confirmation line. Returns the exit status: 0 after a stop, non-zero after a
// refused start or a failed install.
int RunServiceApplication(int argc, char** argv, const std::function<std::unique_ptr<TService>()>& create);
