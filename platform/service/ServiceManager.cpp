/*
 * Implements the two service control managers behind TServiceManager: a registry of one directory
 * per service holding one-value text files, and a systemd backend driven through systemctl and the
 * notify socket. In the local manager, Install writes the record files and StartService forks a
 * detached grandchild that execs the image. The running service then calls RecordOwnState to write
 * its Pid and State, StopService sends SIGTERM to that pid, and QueryServiceState checks the
 * recorded State against whether that pid still lives. Every record write goes through WriteText's
 * temporary file and rename. ForThisMachine picks the backend from the environment and from
 * whether /run/systemd/system exists.
 */
#include "platform/service/ServiceManager.hpp"

#include "platform/core/FileDescriptor.hpp"
#include "platform/core/System.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so the spawned program gets this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Used for letter-case-blind name comparisons; the unsigned char parameter keeps bytes above 127
// from reaching toupper as negative values.
std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A missing or unreadable file yields an empty string, which callers treat as unset (ObjectName)
// or hand to stoi, which then throws.
std::string ReadText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    // Strips both "\n" and "\r\n" endings, so a file holding "4\r\n" reads as "4".
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Writes through a new temporary file and a rename, so a reader never sees half a
// value. The temporary file is created with O_EXCL and the rename replaces a
// name without following it: safe in a directory that another user may write
// to. With an owner and as root, the file is given to that account.
bool WriteText(const fs::path& file, const std::string& text, const std::optional<TAccount>& owner = std::nullopt)
{
    // Static and atomic, so calls from several threads of one process pick different temporary
    // names.
    static std::atomic<unsigned> counter{0};
    const std::string content = text + "\n";
    std::string tmp;
    TFileDescriptor fd;
    // Tries up to 100 names such as "State.tmp.1234.0", "State.tmp.1234.1"; EEXIST moves on to the
    // next counter value, and any other open error fails at once.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        tmp = file.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd && errno != EEXIST)
            return false;
    }
    // fchmod sets 0644 again because the umask may have narrowed the mode given to open; a short
    // write counts as failure.
    bool ok = fd && ::fchmod(fd.Get(), 0644) == 0 &&
              ::write(fd.Get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // Only root can hand a file to another account; a non-root writer stays the owner.
    if (ok && owner && ::geteuid() == 0)
        ok = ::fchown(fd.Get(), owner->Uid, owner->Gid) == 0;
    // Close runs even when ok is already false, so the descriptor is always released, and a
    // failing close also fails the write.
    ok = fd.Close() == 0 && ok;
    if (ok)
        ok = ::rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok && !tmp.empty())
        ::unlink(tmp.c_str());
    return ok;
}

// Signal 0 tests for existence without delivering anything; EPERM means the process exists under
// another user. A pid of 0 or below would address a process group, so it is rejected.
bool ProcessAlive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// True when the process runs as this user (its real user id).
bool ProcessRunsAs(pid_t pid, uid_t uid)
{
    if (pid <= 0)
        return false;
    // The Uid: line lists real, effective, saved and filesystem ids, e.g.
    // "Uid:\t1001\t1001\t1001\t1001" gives real 1001; a vanished process yields no lines and so
    // false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            long real = -1;
            fields >> real;
            return real == static_cast<long>(uid);
        }
    }
    return false;
}

// How long Uninstall waits for a stopped process to exit before removing its record.
constexpr auto kStopWait = std::chrono::seconds(10);

// A record is a directory under dir_ with DisplayName, ImagePath, StartType and ObjectName written
// by Install, and State and Pid written by the running service.
class TLocalServiceManager : public TServiceManager {
public:
    explicit TLocalServiceManager(std::string dir) : dir_(std::move(dir)) {}

    bool Install(const TServiceConfig& c, std::string& error) override
    {
        std::optional<TAccount> account;
        // The account is looked up first, so no directory is created for an account that does not
        // exist.
        if (!c.Account.empty() && !(account = LookUpAccount(c.Account))) {
            error = "there is no user account \"" + c.Account + "\" on this machine";
            return false;
        }
        std::error_code ec;
        const fs::path d = fs::path(dir_) / c.Name;
        fs::create_directories(d, ec);
        if (ec) {
            error = "cannot create " + d.string() + ": " + ec.message();
            return false;
        }
        bool ok = WriteText(d / "DisplayName", c.DisplayName) && WriteText(d / "ImagePath", c.ImagePath) &&
                  WriteText(d / "StartType", std::to_string(c.StartType));
        // Without an account, a leftover ObjectName from an earlier install is removed, so the
        // service no longer switches user on start.
        if (ok && account)
            ok = WriteText(d / "ObjectName", account->Name);
        else if (ok)
            fs::remove(d / "ObjectName", ec);
        if (!ok) {
            error = "cannot write the service record in " + d.string();
            return false;
        }
        // The running service writes its State and Pid files here as its account.
        const bool shared = account && account->Uid != ::geteuid();
        // A uid of -1 keeps the owner and changes only the group; 01775 lets the group create
        // files, and the sticky bit stops it from replacing files it does not own.
        if (shared &&
            (::chown(d.c_str(), static_cast<uid_t>(-1), account->Gid) != 0 || ::chmod(d.c_str(), 01775) != 0)) {
            error = "cannot give " + d.string() + " to the group of \"" + account->Name + "\": " + std::strerror(errno);
            return false;
        }
        // Not shared: only the owner may write in the directory.
        if (!shared)
            ::chmod(d.c_str(), 0755);
        // State and Pid from an earlier run are given to the account, since under the sticky bit
        // the service can replace only files it owns; lchown does not follow a link planted under
        // those names.
        for (const char* own : {"State", "Pid"}) {
            if (fs::exists(d / own, ec) && account && ::geteuid() == 0)
                ::lchown((d / own).c_str(), account->Uid, account->Gid);
        }
        // An existing State is kept, so reinstalling over a running service does not mark it
        // stopped.
        if (!fs::exists(d / "State", ec))
            WriteText(d / "State", std::to_string(SERVICE_STOPPED), account);
        return true;
    }

    bool Uninstall(const std::string& name, std::string& error) override
    {
        const auto d = Find(name);
        if (!d)
            return true;
        // The pid is read before the stop so the loop below can watch that process exit, polling
        // every 50 ms for up to kStopWait. When StopService refuses, the record is removed at
        // once.
        const pid_t pid = ReadPid(*d);
        if (StopService(name)) {
            const auto until = std::chrono::steady_clock::now() + kStopWait;
            while (ProcessAlive(pid) && std::chrono::steady_clock::now() < until)
                ::usleep(50000);
        }
        std::error_code ec;
        fs::remove_all(*d, ec);
        if (ec) {
            error = "cannot remove " + d->string() + ": " + ec.message();
            return false;
        }
        return true;
    }

    bool GetServiceKeyName(const std::string& displayName, std::string& keyName) override
    {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_, ec)) {
            // Display names compare without letter case; the first matching directory in iteration
            // order wins, and an unreadable dir_ yields false.
            if (e.is_directory() && Upper(ReadText(e.path() / "DisplayName")) == Upper(displayName)) {
                keyName = e.path().filename().string();
                return true;
            }
        }
        return false;
    }

    int QueryServiceState(const std::string& name) override
    {
        const auto d = Find(name);
        if (!d)
            return -1;
        int state = SERVICE_STOPPED;
        try {
            // An unreadable or non-numeric State makes the answer -1.
            state = std::stoi(ReadText(*d / "State"));
        } catch (...) {
            return -1;
        }
        // A service that died without saying so is stopped.
        if (state != SERVICE_STOPPED && !ProcessAlive(ReadPid(*d)))
            return SERVICE_STOPPED;
        return state;
    }

    bool QueryServiceStartType(const std::string& name, int& startType) override
    {
        // startType is 0 on every false return.
        startType = 0;
        const auto d = Find(name);
        if (!d)
            return false;
        try {
            startType = std::stoi(ReadText(*d / "StartType"));
            return true;
        } catch (...) {
            startType = 0;
            return false;
        }
    }

    bool SetServiceStartType(const std::string& name, int startType) override
    {
        const auto d = Find(name);
        return d && WriteText(*d / "StartType", std::to_string(startType));
    }

    bool StartService(const std::string& name) override
    {
        const auto d = Find(name);
        // A dead process already reads as stopped here, so it can be started again.
        if (!d || QueryServiceState(name) != SERVICE_STOPPED)
            return false;
        const std::string image = ReadText(*d / "ImagePath");
        if (image.empty())
            return false;
        // Everything the child needs is looked up before the fork: between fork
        // and exec the child only makes system calls.
        const auto account = Account(*d);
        // The record names an account that no longer exists: the service is not run as the caller
        // instead.
        if (!ReadText(*d / "ObjectName").empty() && !account)
            return false;  // the account is gone
        // No user switch is needed when the caller already is the account.
        const bool becomeAccount = account && ::geteuid() != account->Uid;
        if (becomeAccount && ::geteuid() != 0)
            return false;  // only root starts a service as another user
        // Written as the account so the started service can replace the file later.
        WriteText(*d / "State", std::to_string(SERVICE_START_PENDING), account);
        const pid_t child = ::fork();
        if (child < 0)
            return false;
        // The parent's waitpid below reaps only this intermediate process, which exits 0 right
        // after the second fork, so true means the detach got that far.
        if (child == 0) {
            // Detach: a new session, then a grandchild that init adopts.
            ::setsid();
            if (::fork() != 0)
                ::_exit(0);
            // The service's standard streams go to /dev/null, so it holds no terminal of the
            // caller.
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            // setgroups and setgid need the root privilege that setuid gives up, so they must come
            // first; exit 126 if any fails.
            if (becomeAccount &&
                (::setgroups(account->Groups.size(), account->Groups.data()) != 0 ||
                 ::setgid(account->Gid) != 0 || ::setuid(account->Uid) != 0))
                ::_exit(126);
            // The signal mask survives fork and exec; without clearing it, a service started by a
            // caller that blocks SIGTERM would start with SIGTERM blocked.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execl(image.c_str(), image.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool StopService(const std::string& name) override
    {
        const auto d = Find(name);
        if (!d)
            return false;
        const int state = QueryServiceState(name);
        // Only these states have a process to signal; a dead process already reads as stopped.
        if (state != SERVICE_RUNNING && state != SERVICE_START_PENDING && state != SERVICE_PAUSED)
            return false;
        // The pid comes from a file that the service's account may write: a stop
        // goes only to a process of that account.
        const pid_t pid = ReadPid(*d);
        const auto account = Account(*d);
        // With an account, the recorded pid must belong to a process whose real uid is the
        // account's; without ObjectName this check is skipped.
        if (!ReadText(*d / "ObjectName").empty() && (!account || !ProcessRunsAs(pid, account->Uid)))
            return false;
        // kill can still fail with EPERM for a live process of another user, and then the stop is
        // refused.
        if (!ProcessAlive(pid) || ::kill(pid, SIGTERM) != 0)
            return false;
        WriteText(*d / "State", std::to_string(SERVICE_STOP_PENDING), account);
        return true;
    }

    // Pid is written before State, so a reader that sees the new State also finds this process's
    // pid.
    void RecordOwnState(const std::string& name, int state) override
    {
        const auto d = Find(name);
        if (!d)
            return;  // not installed here: nothing to record
        const auto account = Account(*d);
        WriteText(*d / "Pid", std::to_string(::getpid()), account);
        WriteText(*d / "State", std::to_string(state), account);
    }

private:
    // Matches the directory name without letter case, e.g. "MyService" finds "myservice"; a
    // missing dir_ finds nothing.
    std::optional<fs::path> Find(const std::string& name) const
    {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_, ec)) {
            if (e.is_directory() && Upper(e.path().filename().string()) == Upper(name))
                return e.path();
        }
        return std::nullopt;
    }

    // The account the record names, if any and if it exists.
    static std::optional<TAccount> Account(const fs::path& d)
    {
        const std::string name = ReadText(d / "ObjectName");
        return name.empty() ? std::nullopt : LookUpAccount(name);
    }

    // 0 for a missing or non-numeric Pid file; ProcessAlive(0) is false.
    static pid_t ReadPid(const fs::path& d)
    {
        try {
            return static_cast<pid_t>(std::stoi(ReadText(d / "Pid")));
        } catch (...) {
            return 0;
        }
    }

    std::string dir_;
};

// Units live in unitDir_ under the lower-cased key name; every result comes from systemctl's exit
// status.
class TSystemdServiceManager : public TServiceManager {
public:
    explicit TSystemdServiceManager(std::string unitDir) : unitDir_(std::move(unitDir)) {}

    bool Install(const TServiceConfig& c, std::string& error) override
    {
        const fs::path unit = UnitPath(c.Name);
        if (!c.Account.empty() && !LookUpAccount(c.Account)) {
            error = "there is no user account \"" + c.Account + "\" on this machine";
            return false;
        }
        // Drops one trailing line break because WriteText appends one, leaving the file with
        // exactly one.
        std::string text = SystemdUnitText(c);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();  // WriteText ends the file with the line break
        std::error_code ec;
        // A failure here shows up as WriteText failing.
        fs::create_directories(unitDir_, ec);
        if (!WriteText(unit, text)) {
            error = "cannot write the unit file " + unit.string();
            return false;
        }
        // The reload comes before enable, so systemd reads the new or changed unit first.
        if (Systemctl({"daemon-reload"}) != 0) {
            error = "systemctl daemon-reload failed";
            return false;
        }
        // Any start type other than automatic disables the unit.
        const char* verb = c.StartType == SERVICE_AUTO_START ? "enable" : "disable";
        if (Systemctl({verb, UnitName(c.Name)}) != 0) {
            error = std::string("systemctl ") + verb + " failed";
            return false;
        }
        return true;
    }

    bool Uninstall(const std::string& name, std::string& error) override
    {
        const fs::path unit = UnitPath(name);
        std::error_code ec;
        if (!fs::exists(unit, ec))
            return true;
        // Results of stop and disable are ignored, so the file is removed even for a unit that is
        // not loaded.
        Systemctl({"stop", UnitName(name)});
        Systemctl({"disable", UnitName(name)});
        fs::remove(unit, ec);
        if (ec) {
            error = "cannot remove " + unit.string() + ": " + ec.message();
            return false;
        }
        Systemctl({"daemon-reload"});
        return true;
    }

    // The key is the display name without blanks: "My Service" becomes "MyService", found when
    // "myservice.service" exists.
    bool GetServiceKeyName(const std::string& displayName, std::string& keyName) override
    {
        std::string key;
        for (const char c : displayName)
            if (c != ' ')
                key += c;
        std::error_code ec;
        if (key.empty() || !fs::exists(UnitPath(key), ec))
            return false;
        keyName = key;
        return true;
    }

    int QueryServiceState(const std::string& name) override
    {
        std::string out;
        // With --value systemctl prints only the value, e.g. "active\n".
        if (Systemctl({"show", "-p", "ActiveState", "--value", UnitName(name)}, &out) != 0)
            return -1;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        // "reloading" counts as running; an unknown value gives -1.
        if (out == "active" || out == "reloading")
            return SERVICE_RUNNING;
        if (out == "activating")
            return SERVICE_START_PENDING;
        if (out == "deactivating")
            return SERVICE_STOP_PENDING;
        if (out == "inactive" || out == "failed")
            return SERVICE_STOPPED;
        return -1;
    }

    bool QueryServiceStartType(const std::string& name, int& startType) override
    {
        startType = 0;
        std::error_code ec;
        if (!fs::exists(UnitPath(name), ec))
            return false;
        std::string out;
        // The exit status is ignored; only output starting with "enabled" (also "enabled-runtime")
        // counts as automatic, anything else, such as "disabled" or "static", as demand start.
        Systemctl({"is-enabled", UnitName(name)}, &out);
        startType = out.rfind("enabled", 0) == 0 ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
        return true;
    }

    bool SetServiceStartType(const std::string& name, int startType) override
    {
        const char* verb = startType == SERVICE_AUTO_START ? "enable" : "disable";
        return Systemctl({verb, UnitName(name)}) == 0;
    }

    bool StartService(const std::string& name) override
    {
        // --no-block returns once the job is queued, without waiting for READY=1 (up to
        // TimeoutStartSec).
        return Systemctl({"start", "--no-block", UnitName(name)}) == 0;
    }

    bool StopService(const std::string& name) override
    {
        return Systemctl({"stop", "--no-block", UnitName(name)}) == 0;
    }

    // Other states send nothing; the name is unused because the notify socket already belongs to
    // the unit.
    void RecordOwnState(const std::string&, int state) override
    {
        // systemd tracks the process itself; it only needs to hear that the start is done.
        if (state == SERVICE_RUNNING)
            Notify("READY=1");
        else if (state == SERVICE_STOP_PENDING)
            Notify("STOPPING=1");
    }

private:
    // Lower case, so names differing only in letter case map to the same unit.
    static std::string UnitName(const std::string& name) { return Lower(name) + ".service"; }
    fs::path UnitPath(const std::string& name) const { return fs::path(unitDir_) / UnitName(name); }

    static int Systemctl(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        return RunProgram("systemctl", args, out);
    }

    static void Notify(const char* message);

    std::string unitDir_;
};

// A path in a unit file: "%" escaped, and quoted when it holds blanks or quotes.
std::string UnitFilePath(const std::string& path)
{
    std::string escaped;
    bool quote = false;
    for (const char c : path) {
        if (c == '%')
            escaped += "%%";
        else if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
            quote = true;
        } else {
            escaped += c;
            quote = quote || std::isspace(static_cast<unsigned char>(c));
        }
    }
    return quote ? '"' + escaped + '"' : escaped;
}

}  // namespace

std::optional<TAccount> LookUpAccount(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    // A fixed 16 KiB buffer; a larger entry makes getpwnam_r fail, and the answer is nothing.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    TAccount account{found->pw_name, found->pw_uid, found->pw_gid, {}};
    // When the array is too small, getgrouplist returns -1 and sets count to the size needed; if
    // count did not grow, the size doubles. E.g. 40 groups: the first call fails with count 40,
    // the second succeeds. Four failures give nothing.
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        account.Groups.resize(static_cast<size_t>(count));
        const int previous = count;
        if (::getgrouplist(found->pw_name, found->pw_gid, account.Groups.data(), &count) >= 0) {
            account.Groups.resize(static_cast<size_t>(count));
            return account;
        }
        if (count <= previous)
            count = previous * 2;
    }
    return std::nullopt;
}

std::string SystemdUnitText(const TServiceConfig& c)
{
    const std::string image = UnitFilePath(c.ImagePath);
    // The image's directory, the only path made writable under ProtectSystem=strict.
    const std::string installDir = UnitFilePath(fs::path(c.ImagePath).parent_path().string());
    std::ostringstream text;
    text << "[Unit]\n"
         << "Description=" << c.DisplayName << "\n"
         << "Wants=network-online.target\n"
         << "After=network-online.target sound.target\n"
         << "\n"
         << "[Service]\n"
         << "Type=notify\n"
         << "NotifyAccess=main\n"
         << "ExecStart=" << image << "\n"
         << "# The start waits up to 60 s for a sound device.\n"
         << "TimeoutStartSec=90\n"
         << "Restart=on-failure\n"
         << "RestartSec=10\n"
         << "# A refused start (no sound device, no settings file) says why in the log;\n"
         << "# trying again would only repeat it.\n"
         << "RestartPreventExitStatus=1\n";
    // Group= uses the account's name as a group name; without an account the unit has no User= and
    // systemd runs it as root.
    if (!c.Account.empty()) {
        text << "User=" << c.Account << "\n"
             << "Group=" << c.Account << "\n"
             << "# Sound devices and serial ports.\n"
             << "SupplementaryGroups=audio dialout\n";
    }
    text << "UMask=0022\n"
         << "# Read-only system; the device list is written beside the executable.\n"
         << "ProtectSystem=strict\n"
         << "ReadWritePaths=" << installDir << "\n"
         << "ProtectHome=yes\n"
         << "PrivateTmp=yes\n"
         << "NoNewPrivileges=yes\n"
         << "CapabilityBoundingSet=\n"
         << "AmbientCapabilities=\n"
         << "ProtectKernelTunables=yes\n"
         << "ProtectKernelModules=yes\n"
         << "ProtectKernelLogs=yes\n"
         << "ProtectControlGroups=yes\n"
         << "ProtectClock=yes\n"
         << "ProtectHostname=yes\n"
         << "ProtectProc=invisible\n"
         << "# The server and the audio sources, name servers of either family, syslog\n"
         << "# and the start notice (local sockets), the adapters' addresses (netlink).\n"
         << "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         << "RestrictNamespaces=yes\n"
         << "# The device thread's real-time priority is a best effort; it plays without.\n"
         << "RestrictRealtime=yes\n"
         << "RestrictSUIDSGID=yes\n"
         << "LockPersonality=yes\n"
         << "MemoryDenyWriteExecute=yes\n"
         << "RemoveIPC=yes\n"
         << "SystemCallArchitectures=native\n"
         << "SystemCallFilter=@system-service\n"
         << "SystemCallFilter=~@privileged @resources\n"
         << "SystemCallErrorNumber=EPERM\n"
         << "# No device policy: a USB serial adapter plugged in after the start must\n"
         << "# still open; the groups above decide which devices the service reaches.\n"
         << "\n"
         << "[Install]\n"
         << "WantedBy=multi-user.target\n";
    return text.str();
}

#include <sys/socket.h>
#include <sys/un.h>

void TSystemdServiceManager::Notify(const char* message)
{
    // Reads the socket path from NOTIFY_SOCKET; without it, or with a path that does not fit
    // sun_path, nothing is sent.
    const std::string path = GetEnv("NOTIFY_SOCKET");
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
        return;
    const TFileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // A leading "@" names an abstract socket, whose address starts with a NUL byte.
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';  // abstract socket
    // The length counts exactly the path bytes with no terminator, which an abstract name
    // requires; a failed send is ignored.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    ::sendto(fd.Get(), message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* output)
{
    int pipefd[2];
    // The pipe is close-on-exec; dup2 onto descriptor 1 gives the child a copy without that flag,
    // so only standard output reaches it, while standard error stays inherited.
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    TFileDescriptor readEnd(pipefd[0]);
    TFileDescriptor writeEnd(pipefd[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed, so the read below ends once the child's copy is closed
    // too.
    writeEnd.Reset();  // the read below ends once the child's copy is closed too
    if (rc != 0)
        return -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads to end of file, retrying on EINTR; once about 1 MiB is kept the rest is still read and
    // dropped, so the child never blocks on a full pipe.
    while ((n = ::read(readEnd.Get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && out.size() < (1u << 20))
            out.append(buf, static_cast<size_t>(n));
    }
    readEnd.Reset();
    int status = 0;
    // Retried on EINTR so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output)
        *output = out;
    // A child killed by a signal gives -1, the same as a spawn failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<TServiceManager> MakeLocalServiceManager(const std::string& directory)
{
    return std::make_unique<TLocalServiceManager>(directory);
}

std::unique_ptr<TServiceManager> MakeSystemdServiceManager(const std::string& unitDirectory)
{
    return std::make_unique<TSystemdServiceManager>(unitDirectory);
}

// A forced "systemd" wins; a forced "local" or a set registry directory picks the local manager;
// otherwise systemd is chosen when /run/systemd/system is a directory, which systemd creates at
// boot.
std::unique_ptr<TServiceManager> TServiceManager::ForThisMachine()
{
    const std::string forced = GetEnv("ZANDORPLAY_INIT");
    const std::string scmDir = GetEnv("ZANDORPLAY_SCM_DIR");
    std::error_code ec;
    const bool systemd =
        forced == "systemd" || (forced != "local" && scmDir.empty() && fs::is_directory("/run/systemd/system", ec));
    if (systemd) {
        std::string unitDir = GetEnv("ZANDORPLAY_SYSTEMD_UNIT_DIR");
        return MakeSystemdServiceManager(unitDir.empty() ? "/etc/systemd/system" : unitDir);
    }
    return MakeLocalServiceManager(scmDir.empty() ? "/var/lib/zandorplay/scm" : scmDir);
}
