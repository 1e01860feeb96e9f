#pragma once

#include <memory>
#include <string>
#include <vector>

// Service states as the control manager reports them.
enum TServiceStateCode : int {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5,
    SERVICE_PAUSE_PENDING = 6,
    SERVICE_PAUSED = 7,
};

constexpr int SERVICE_AUTO_START = 2;
constexpr int SERVICE_DEMAND_START = 3;

struct TServiceConfig {
    std::string Name;         // key name, "ZandorPlay"
    std::string DisplayName;  // "Zandor Play"
    std::string ImagePath;    // full path of the service executable
    int StartType = SERVICE_AUTO_START;
};

// The service control manager. Two implementations:
// - systemd, when it runs the machine (unit "<name in lower case>.service",
//   Type=notify, enabled = automatic start), driven through systemctl;
// - our own small manager otherwise: one directory per service under
//   /var/lib/zandorplay/scm (ZANDORPLAY_SCM_DIR overrides); start spawns the
//   service detached, stop sends SIGTERM, the running service records its own
//   state and pid there.
// Every query answers -1 or false on any failure; nothing throws.
class TServiceManager {
public:
    virtual ~TServiceManager() = default;

    // The manager for this machine: the local one when ZANDORPLAY_SCM_DIR is set
    // or systemd is not running (ZANDORPLAY_INIT=systemd|local forces a choice).
    static std::unique_ptr<TServiceManager> ForThisMachine();

    // Records the service (overwriting an earlier record). An empty error text on success.
    virtual bool Install(const TServiceConfig& config, std::string& error) = 0;
    // Removes the record; true as well when there was none.
    virtual bool Uninstall(const std::string& name, std::string& error) = 0;

    // Key name of the service with this display name (letter case ignored).
    virtual bool GetServiceKeyName(const std::string& displayName, std::string& keyName) = 0;
    // 1..7, or -1.
    virtual int QueryServiceState(const std::string& name) = 0;
    virtual bool QueryServiceStartType(const std::string& name, int& startType) = 0;
    virtual bool SetServiceStartType(const std::string& name, int startType) = 0;
    virtual bool StartService(const std::string& name) = 0;
    virtual bool StopService(const std::string& name) = 0;

    // Called by the running service on every change of its own state.
    virtual void RecordOwnState(const std::string& name, int state) = 0;
};

// The local manager over a registry directory.
std::unique_ptr<TServiceManager> MakeLocalServiceManager(const std::string& directory);
// The systemd manager; unit files go to unitDirectory (ZANDORPLAY_SYSTEMD_UNIT_DIR
// overrides the default /etc/systemd/system).
std::unique_ptr<TServiceManager> MakeSystemdServiceManager(const std::string& unitDirectory);

// Runs a program found on PATH with arguments; returns its exit status (-1 when it
// could not run) and fills output with its standard output.
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* output);
