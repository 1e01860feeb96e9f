#pragma once

#include <cstdarg>
#include <stdexcept>
#include <string>

// The general exception class that every error class of the system derives from.
// Messages are fixed English texts; callers compare them exactly.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// Misuse of a stream (a seek on a stage that cannot seek, ...).
class EStreamError : public Exception {
public:
    using Exception::Exception;
};

// An argument outside the range a call can take (a 64-bit offset for a 32-bit form).
class ERangeError : public Exception {
public:
    using Exception::Exception;
};

// A file that cannot be opened or created.
class EFileError : public Exception {
public:
    using Exception::Exception;
};

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list args);
