#pragma once

#include <string>

// Replaces the file at path with bytes so that a reader sees either the old
// content or the new one, never a part: the bytes go to a temporary file in the
// same directory, which is flushed to disk and then renamed over path. The new
// file gets the default permissions (0666 less the umask).
//
// Throws EFileError naming the file and the system's error text when any step
// fails (directory missing, path is a directory, disk full, ...); the old file
// is then left as it was and the temporary file is removed.
void WriteFileAtomically(const std::string& path, const std::string& bytes);
