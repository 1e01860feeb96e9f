#pragma once

#include <string>
#include <vector>
#include <unistd.h>

namespace testsupport {

// A fresh directory under $TMPDIR, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// Directory of the running test executable (the build's bin directory).
std::string BinDir();
// The bytes of an input kept in a fuzz target's corpus (fuzz/corpus/<target>/<name>).
std::string FuzzCorpusFile(const std::string& target, const std::string& name);

}  // namespace testsupport

#include <chrono>
#include <map>
#include <optional>
#include <sys/types.h>

namespace testsupport {

// A child process started by a test; killed (SIGKILL) and reaped on destruction
// if it is still running. Only the process the test started is ever signalled.
class ChildProcess {
public:
    // argv[0] is the program path; env entries are set on top of the test's environment
    // (an empty value unsets the variable). stdout and stderr go to the given files
    // when not empty.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& stdoutFile = {}, const std::string& stderrFile = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int sig) const;
    // The exit status when the process ended within the time-out (128+n for signal n).
    std::optional<int> Wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Waits until pred() is true or the time-out passes; returns the last pred().
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        ::usleep(10000);
    }
    return true;
}

}  // namespace testsupport

namespace testsupport {

// Sets an environment variable for the guard's lifetime, then restores it.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace testsupport
