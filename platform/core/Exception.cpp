/*
 * Formats printf-style text into a std::string: a first vsnprintf on a copied va_list measures the
 * length, and a second fills a string of exactly that size.
 */
#include "platform/core/Exception.hpp"

#include <cstdio>
#include <vector>

std::string FormatV(const char* fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (needed <= 0)
        return {};
    std::string out(static_cast<size_t>(needed), '\0');
    // The +1 gives vsnprintf room for its terminating NUL just past the string's last character.
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

std::string Format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string out = FormatV(fmt, args);
    va_end(args);
    return out;
}
