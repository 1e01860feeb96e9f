/*
 * Sends each event to syslog and, when an environment variable names a file, also appends it to
 * that file as one tab-separated line. A single static mutex orders all calls, which also guards
 * the shared syslog ident. Escaping keeps any message on a single line, so the file holds exactly
 * one entry per line.
 */
#include "platform/eventlog/EventLog.hpp"

#include "platform/core/FileDescriptor.hpp"
#include "platform/core/System.hpp"

#include <fcntl.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

std::string EventLogEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Doubling the backslash keeps the escaping reversible: a real line break becomes \n, while a
    // backslash followed by n becomes \\n.
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void EventLogWrite(const std::string& source, TEventType type, int category, int eventId,
                   const std::string& text)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);

    const int priority = type == TEventType::Error     ? LOG_ERR
                         : type == TEventType::Warning ? LOG_WARNING
                                                       : LOG_INFO;
    // openlog keeps the pointer: the ident must outlive every later syslog call.
    static std::string ident;
    // openlog is called again only when the source changes; the ident applies to the whole
    // process, so alternating sources each reopen it.
    if (ident != source) {
        ident = source;
        openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    }
    // The text is passed as the argument of a fixed "%s" format, so percent signs in it are
    // printed, not interpreted.
    syslog(priority, "%s", text.c_str());

    const std::string file = GetEnv("ZANDORPLAY_EVENTLOG_FILE");
    if (file.empty())
        return;
    const char* typeName = type == TEventType::Error     ? "error"
                           : type == TEventType::Warning ? "warning"
                                                         : "information";
    const std::string line = std::string(typeName) + "\t" + std::to_string(category) + "\t" +
                             std::to_string(eventId) + "\t" + EventLogEscape(text) + "\n";
    // The file is opened anew for each entry and closed by TFileDescriptor on return; a failure to
    // open or write ends the call quietly.
    const TFileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd)
        return;
    // One write of an O_APPEND file keeps the line whole among concurrent writers.
    [[maybe_unused]] const ssize_t n = ::write(fd.Get(), line.data(), line.size());
}
