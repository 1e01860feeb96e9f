#pragma once

#include <string>

enum class TEventType { Error, Warning, Information };

// Writes one event-log entry: to syslog (ident "ZandorPlay", facility daemon,
// error/warning/information as LOG_ERR/LOG_WARNING/LOG_INFO, text unchanged),
// and, when ZANDORPLAY_EVENTLOG_FILE names a file, appended to it as one line
// "TYPE<TAB>CATEGORY<TAB>ID<TAB>TEXT" with backslash, CR and LF in TEXT
// written as \\, \r and \n. Any thread; lines are written whole.
void EventLogWrite(const std::string& source, TEventType type, int category, int eventId,
                   const std::string& text);

// The TEXT field of a log-file line for the given text.
std::string EventLogEscape(const std::string& text);
