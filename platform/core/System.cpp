/*
 * Thin wrappers over POSIX calls and /proc for a millisecond tick count, sleeping, the
 * executable's path and directory, and environment lookup.
 */
#include "platform/core/System.hpp"

#include <cstdlib>
#include <ctime>
#include <limits.h>
#include <thread>
#include <unistd.h>

uint32_t GetTickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The 64-bit millisecond count from the monotonic clock is cut to 32 bits, so it wraps about
    // every 49.7 days.
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string GetModuleFileNameStr()
{
    char buf[PATH_MAX + 1] = {};
    // readlink adds no NUL, so n gives the length; on failure the result is an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ExeDirectory()
{
    const std::string path = GetModuleFileNameStr();
    const auto slash = path.rfind('/');
    // An empty path, as left by a failed readlink, has no slash and gives "./".
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string GetEnv(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
