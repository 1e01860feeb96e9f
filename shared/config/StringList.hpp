#pragma once

#include <string>
#include <vector>

// A row of a string list: its text and the integer attached to it.
struct TStringItem {
    std::string Text;
    int Object = 0;

    friend bool operator==(const TStringItem&, const TStringItem&) = default;
};

// A list of text rows, each carrying an attached integer (the remote code lists
// attach the command index to each row).
using TStringList = std::vector<TStringItem>;
