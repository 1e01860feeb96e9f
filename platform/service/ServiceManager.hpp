#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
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
    // The user account the service runs as; empty: whoever starts it.
    std::string Account;
};

// A user account with what a process needs to become it.
struct TAccount {
    std::string Name;
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::vector<gid_t> Groups;  // every group of the account, the primary one too
};
// The account of this name, or nothing when the machine has none.
std::optional<TAccount> LookUpAccount(const std::string& name);

// The systemd unit of a service: one text for the unit the package ships and the
// one INSTALL writes. The install directory (the image's) is the only writable
// path; with an account, the service runs as that user, in the groups audio
// (sound devices) and dialout (serial ports).
std::string SystemdUnitText(const TServiceConfig& config);

// The service control manager. Two implementations:
// - systemd, when it runs the machine (unit "<name in lower case>.service",
//   Type=notify, enabled = automatic start), driven through systemctl;
// - our own small manager otherwise: one directory per service under
//   /var/lib/zandorplay/scm (ZANDORPLAY_SCM_DIR overrides); start spawns the
//   service detached (as its account, when the record names one and the caller
//   is root), stop sends SIGTERM, the running service records its own state and
//   pid there. With an account, the directory belongs to the account's group and
//   carries the sticky bit: the service replaces its State and Pid files, never
//   the root-owned ones that say what to run and as whom.
// Every query answers -1 or false on any failure; nothing throws.
class TServiceManager {
public:
    virtual ~TServiceManager() = default;

    // The manager for this machine: the local one when ZANDORPLAY_SCM_DIR is set
    // or systemd is not running (ZANDORPLAY_INIT=systemd|local forces a choice).
    static std::unique_ptr<TServiceManager> ForThisMachine();

    // Records the service (overwriting an earlier record). An empty error text on success.
    // An account must exist on the machine.
    virtual bool Install(const TServiceConfig& config, std::string& error) = 0;
    // Stops the service if it runs, then removes the record; true as well when
    // there was none.
    virtual bool Uninstall(const std::string& name, std::string& error) = 0;

    // Key name of the service with this display name (letter case ignored).
    virtual bool GetServiceKeyName(const std::string& displayName, std::string& keyName) = 0;
    // 1..7, or -1.
    virtual int QueryServiceState(const std::string& name) = 0;
    virtual bool QueryServiceStartType(const std::string& name, int& startType) = 0;
    virtual bool SetServiceStartType(const std::string& name, int startType) = 0;
    virtual bool StartService(const std::string& name) = 0;
    // Sends the stop request. The local manager sends it only to a process of the
    // service's account, whatever pid the service has recorded.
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
