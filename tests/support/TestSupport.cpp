/*
 * Test helpers around files and processes: TempDir makes and removes a scratch directory,
 * ChildProcess forks and execs a program and collects its status, and EnvGuard sets an environment
 * variable and later restores its earlier state. ChildProcess keeps in reaped_ whether waitpid has
 * already collected the child, and Signal and the destructor skip a reaped child, since its pid
 * may by then belong to another process.
 */
#include "tests/support/TestSupport.hpp"

#include "platform/core/System.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir()
{
    std::string base = GetEnv("TMPDIR");
    if (base.empty())
        base = "/tmp";
    // mkdtemp replaces the trailing X characters in place, which is why it gets tmpl.data(); on
    // success tmpl holds the path of the created directory.
    std::string tmpl = base + "/zptest.XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool FileExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

std::string BinDir()
{
    return ExeDirectory();
}

std::string FuzzCorpusFile(const std::string& target, const std::string& name)
{
    const std::string path = std::string(ZP_FUZZ_CORPUS_DIR) + "/" + target + "/" + name;
    // Throwing on a missing input makes the test fail with the path, instead of running on empty
    // bytes.
    if (!FileExists(path))
        throw std::runtime_error("no fuzz input " + path + ": it belongs in the repo's fuzz/corpus/" + target);
    return ReadFile(path);
}

}  // namespace testsupport

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& stdoutFile, const std::string& stderrFile)
{
    // The argument array is built before fork, so the child only has to hand it to execv.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        for (const auto& [k, v] : env) {
            if (v.empty())
                ::unsetenv(k.c_str());
            else
                ::setenv(k.c_str(), v.c_str(), 1);
        }
        if (!stdoutFile.empty()) {
            const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
        }
        if (!stderrFile.empty()) {
            const int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
        }
        // A signal mask survives execv, so the child clears it; otherwise signals blocked in the
        // test process would stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess()
{
    // Only a child that Wait has not reaped is killed.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ChildProcess::Signal(int sig) const
{
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    if (reaped_)
        return std::nullopt;
    // Polls with WNOHANG every 5 ms until the deadline. A child ended by SIGTERM (15) gives 128 +
    // 15 = 143, and a failed execv gives 127 from _exit. Once reaped, every later call returns
    // nullopt.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace testsupport

namespace testsupport {

EnvGuard::EnvGuard(const char* name, const std::string& value) : name_(name)
{
    // name is stored as a pointer, so the string it points to must outlive the guard.
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

EnvGuard::~EnvGuard()
{
    if (had_)
        ::setenv(name_, old_.c_str(), 1);
    else
        ::unsetenv(name_);
}

}  // namespace testsupport
