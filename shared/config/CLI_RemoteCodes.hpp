#pragma once

#include "shared/config/StringList.hpp"

#include <cstdint>
#include <string>

// The fixed vocabulary of remote commands. The command index (0..40) ties a
// learned code, the command's name and its standard infrared code together.

inline constexpr int kRemoteCommandCount = 41;

// The command's name for 0..40, the empty string otherwise.
std::string RemoteCommandName(int index);
// The command's standard infrared code for 0..40, 0 otherwise.
uint32_t RemoteCommandCode(int index);
// Clears list and adds one row per command: empty text, the command index as
// the attached object, in command order.
void InitRemoteCodeList(TStringList& list);
