/*
 * Runs a private PipeWire daemon and WirePlumber for tests inside a temporary directory that holds
 * their runtime socket, configuration, state and logs, and records what reaches the test sink with
 * pw-record. The constructor checks the tools, writes the configuration, starts pipewire, waits
 * for its socket, starts WirePlumber and waits until the default-sink metadata names the test
 * sink. A failure at any step is kept in error_ rather than thrown, and Record hands it on in the
 * Recording it returns. Every child gets the environment built by Environment, and on success this
 * process's own XDG_RUNTIME_DIR points at the graph until the destructor restores it.
 */
#include "tests/support/PipeWireGraph.hpp"

#include "platform/core/System.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Read by Environment to copy the caller's variables into the children's environment.
extern char** environ;

namespace testsupport {

namespace {

// The graph's configuration, shared with tools/pipewire_graph.py: 44.1 kHz
// only, quantum 2048.
std::string PipeWireConf(const char* sink)
{
    std::string text = ReadFile(std::string(ZP_SOURCE_DIR) + "/tools/pipewire-graph.conf");
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"@RATE@", "44100"},
                                      {"@ALLOWED_RATES@", "44100"},
                                      {"@QUANTUM@", "2048"},
                                      {"@SINK@", sink}}) {
        // The search resumes after the inserted value, so a value containing its own placeholder
        // is not replaced again; for "@RATE@" becoming "44100" it resumes five characters past the
        // match.
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    }
    return text;
}

// WirePlumber reads these after its defaults and before 90-enable-all.lua.
const char* const kWirePlumberMain = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
)";
const char* const kWirePlumberBluetooth = "bluez_monitor.enabled = false\n";

// Used to check that a tool can be run before anything is started.
bool Executable(const char* path)
{
    return ::access(path, X_OK) == 0;
}

// Runs a command to its end; returns its stdout (empty on failure).
std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    // O_CLOEXEC keeps both ends out of the child except the write end dup2 places on its stdout,
    // so the parent's read sees end-of-file when the child exits.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // Discards the child's stderr so only its stdout is returned.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> a, e;
    for (const auto& s : argv)
        a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env)
        e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    // The program's path is taken as given; no PATH search is done.
    const int r = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    if (r == 0) {
        char buf[512];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    return out;
}

}  // namespace

// Sends the signal, then polls up to 300 times at 10 ms, about three seconds, before SIGKILL and a
// blocking wait; pids of zero or below are ignored, so members set to -1 are harmless.
void StopChild(pid_t pid, int signal)
{
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means the pid is no longer a child to wait for, so there is nothing left to stop.
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

PipeWireGraph::PipeWireGraph()
{
    // Any missing tool stops construction with an error naming it; nothing has been started yet.
    for (const char* tool : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pw-record",
                             "/usr/bin/pw-metadata"}) {
        if (!Executable(tool)) {
            error_ = std::string("PipeWire test graph: ") + tool +
                     " is missing; install pipewire, pipewire-bin, pipewire-alsa and wireplumber (scripts/setup)";
            return;
        }
    }
    namespace fs = std::filesystem;
    const std::string root = dir_.Path();
    fs::create_directories(root + "/run");
    ::chmod((root + "/run").c_str(), 0700);
    fs::create_directories(root + "/config/pipewire");
    fs::create_directories(root + "/config/wireplumber/main.lua.d");
    fs::create_directories(root + "/config/wireplumber/bluetooth.lua.d");
    fs::create_directories(root + "/state");
    WriteFile(root + "/config/pipewire/pipewire.conf", PipeWireConf(kSinkName));
    WriteFile(root + "/config/wireplumber/main.lua.d/80-zandorplay-headless.lua", kWirePlumberMain);
    WriteFile(root + "/config/wireplumber/bluetooth.lua.d/80-zandorplay-headless.lua", kWirePlumberBluetooth);

    pipewire_ = Spawn({"/usr/bin/pipewire", "-c", root + "/config/pipewire/pipewire.conf"}, root + "/pipewire.log");
    // WirePlumber gives up at once when the graph's socket is not there yet,
    // which a busy machine can make it meet.
    if (pipewire_ > 0 && WaitSocket())
        wireplumber_ = Spawn({"/usr/bin/wireplumber"}, root + "/wireplumber.log");
    // Covers a failed spawn, a socket that never appeared and a graph that never became ready.
    if (pipewire_ <= 0 || wireplumber_ <= 0 || !WaitReady()) {
        if (error_.empty())
            error_ = "PipeWire test graph did not start; logs: " + ReadFile(root + "/pipewire.log") + " " +
                     ReadFile(root + "/wireplumber.log");
        StopChild(wireplumber_, SIGTERM);
        StopChild(pipewire_, SIGTERM);
        // Marking both as gone keeps the destructor from stopping them again or restoring an
        // environment that was never changed.
        wireplumber_ = pipewire_ = -1;
        return;
    }
    // Saved so the destructor can restore the variable or remove it if it was unset.
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    hadRuntimeDir_ = old != nullptr;
    if (old)
        oldRuntimeDir_ = old;
    ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
}

PipeWireGraph::~PipeWireGraph()
{
    // WirePlumber stops first, while the daemon it talks to still exists.
    StopChild(wireplumber_, SIGTERM);
    StopChild(pipewire_, SIGTERM);
    // Only a graph that started changed the variable, so only then is it restored.
    if (pipewire_ > 0) {
        if (hadRuntimeDir_)
            ::setenv("XDG_RUNTIME_DIR", oldRuntimeDir_.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
}

std::vector<std::string> PipeWireGraph::Environment() const
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        // Drops the caller's runtime, config, state, PipeWire and session-bus settings so the
        // children cannot reach a desktop's own audio server.
        if (s.rfind("XDG_RUNTIME_DIR=", 0) == 0 || s.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
            s.rfind("XDG_STATE_HOME=", 0) == 0 || s.rfind("PIPEWIRE_", 0) == 0 ||
            s.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
            continue;
        env.push_back(s);
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir_.Path() + "/run");
    env.push_back("XDG_CONFIG_HOME=" + dir_.Path() + "/config");
    env.push_back("XDG_STATE_HOME=" + dir_.Path() + "/state");
    // Stops the children from connecting to any session bus.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    return env;
}

pid_t PipeWireGraph::Spawn(const std::vector<std::string>& argv, const std::string& log)
{
    const auto envStrings = Environment();
    // With the privilege (root in CI) the graph and the recorder run at a
    // real-time priority, so that a busy machine does not make them skip cycles.
    std::vector<std::string> args = argv;
    // chrt -f 20 runs the command under the FIFO scheduler at priority 20.
    if (Executable("/usr/bin/chrt") && ::geteuid() == 0)
        args.insert(args.begin(), {"/usr/bin/chrt", "-f", "20"});
    std::vector<char*> a, e;
    for (const auto& s : args)
        a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envStrings)
        e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Taken before fork so the child can tell whether its parent already died before the death
    // signal was set.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls here. The child ends with the test
        // process, even when that one dies without cleaning up.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A changed parent pid means the parent ended before prctl, so the death signal would
        // never come.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
    if (pid < 0) {
        error_ = "PipeWire test graph: cannot start " + argv[0];
        return -1;
    }
    return pid;
}

bool PipeWireGraph::WaitSocket()
{
    // Up to 400 polls at 50 ms, about twenty seconds; a daemon that exits meanwhile is reaped and
    // marked gone.
    for (int i = 0; i < 400; ++i) {
        int status = 0;
        if (::waitpid(pipewire_, &status, WNOHANG) == pipewire_) {
            pipewire_ = -1;
            return false;
        }
        if (FileExists(dir_.Path() + "/run/pipewire-0"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool PipeWireGraph::WaitReady()
{
    // WirePlumber names the default sink once the graph is usable.
    const auto env = Environment();
    for (int i = 0; i < 400; ++i) {
        int status = 0;
        if (::waitpid(pipewire_, &status, WNOHANG) == pipewire_) {
            pipewire_ = -1;
            return false;
        }
        if (::waitpid(wireplumber_, &status, WNOHANG) == wireplumber_) {
            wireplumber_ = -1;
            return false;
        }
        if (FileExists(dir_.Path() + "/run/pipewire-0")) {
            // timeout bounds each query to two seconds so a stuck pw-metadata cannot stall the
            // wait.
            const std::string out = Capture({"/usr/bin/timeout", "2", "/usr/bin/pw-metadata", "-n", "default",
                                             "0", "default.audio.sink"},
                                            env);
            if (out.find(kSinkName) != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

PipeWireGraph::Recording PipeWireGraph::Record(unsigned rate, unsigned channels)
{
    Recording rec;
    if (!error_.empty()) {
        rec.error_ = error_;
        return rec;
    }
    // The counter gives each recording its own file.
    rec.path_ = dir_.Path() + "/record-" + std::to_string(++recordings_) + ".wav";
    // Captures the sink's output as 16-bit samples at the given rate and channel count.
    rec.pid_ = Spawn({"/usr/bin/pw-record", "--target", kSinkName, "-P", "{ stream.capture.sink = true }",
                      "--rate", std::to_string(rate), "--channels", std::to_string(channels), "--format", "s16",
                      rec.path_},
                     dir_.Path() + "/pw-record.log");
    if (rec.pid_ <= 0) {
        rec.error_ = "cannot start pw-record";
        return rec;
    }
    // Linked once silence starts to arrive.
    for (int i = 0; i < 200; ++i) {
        struct stat st{};
        // A file past the 44-byte WAV header plus 4096 bytes shows samples are flowing; waits up
        // to 200 polls at 10 ms.
        if (::stat(rec.path_.c_str(), &st) == 0 && st.st_size > 44 + 4096)
            return rec;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rec.error_ = "pw-record did not start recording: " + ReadFile(dir_.Path() + "/pw-record.log");
    return rec;
}

PipeWireGraph::Recording::Recording(Recording&& other) noexcept
    : pid_(other.pid_), path_(std::move(other.path_)), error_(std::move(other.error_))
{
    // The moved-from object gives up the pid, so only one of them stops the recorder.
    other.pid_ = -1;
}

PipeWireGraph::Recording::~Recording()
{
    // Stops a recording that was never stopped; after Stop the pid is -1 and this does nothing.
    StopChild(pid_, SIGINT);
}

std::string PipeWireGraph::Recording::Stop()
{
    // SIGINT lets pw-record end cleanly and finish writing its file before it is read.
    StopChild(pid_, SIGINT);
    pid_ = -1;
    const std::string wav = ReadFile(path_);
    // The data chunk follows the "data" tag and its size.
    const auto at = wav.find("data");
    // Skips the four-byte tag and the four-byte size after it; a file without a data tag gives an
    // empty result.
    return at == std::string::npos ? std::string() : wav.substr(at + 8);
}

}  // namespace testsupport

// ThreadSanitizer: libasound's PipeWire plugin shares its ring buffer with
// the library's data thread through memory barriers that the sanitizer does
// not see, and takes its own two locks in either order. Those reports concern
// the libraries, not our code; they are silenced in every program that
// plays into the test graph.
extern "C" const char* __tsan_default_suppressions()
{
    // Each line pairs a report type with a module pattern; the entry ending in a hyphen matches
    // every module whose name contains that prefix.
    return "race:libasound.so.2\n"
           "race:libpipewire-0.3.so.0\n"
           "race:libspa-\n"
           "deadlock:libasound.so.2\n"
           "deadlock:libpipewire-0.3.so.0\n";
}
