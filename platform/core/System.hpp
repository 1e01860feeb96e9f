#pragma once

#include <cstdint>
#include <string>

// Milliseconds since an arbitrary start, 32 bits, wrapping; take differences unsigned.
uint32_t GetTickCount();
// Sleeps the calling thread.
void SleepMs(uint32_t ms);
// Full path of the running executable (from /proc/self/exe).
std::string GetModuleFileNameStr();
// Directory of the running executable, with a trailing "/".
std::string ExeDirectory();
// Value of an environment variable, empty when unset.
std::string GetEnv(const char* name);
