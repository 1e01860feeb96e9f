/*
 * Maps a tree of keys and values onto directories and files under a root. Keys are split on
 * backslash or slash, and each part is matched against directory entries without regard to case,
 * so an existing entry keeps its first spelling. OpenKey sets current_, the directory that
 * WriteValue and ReadValue then use; before a successful OpenKey, or after CloseKey, reads and
 * writes fail. Filesystem calls mostly take error_code arguments and report failure through return
 * values.
 */
#include "platform/registry/Registry.hpp"

#include "platform/core/System.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::vector<std::string> SplitKey(const std::string& key)
{
    std::vector<std::string> parts;
    std::string part;
    // The appended separator flushes the last part; empty parts, "." and ".." are dropped, e.g.
    // \SYSTEM\.\..\Run/ gives SYSTEM and Run.
    for (const char c : key + "\\") {
        if (c == '\\' || c == '/') {
            if (!part.empty() && part != "." && part != "..")
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

// The entry of dir named like name without letter case, if any.
std::optional<fs::path> FindEntry(const fs::path& dir, const std::string& name)
{
    // A missing or unreadable dir leaves the iterator empty through ec, so the result is nullopt;
    // when several case variants exist, the first in iteration order wins.
    std::error_code ec;
    const std::string wanted = Upper(name);
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (Upper(e.path().filename().string()) == wanted)
            return e.path();
    }
    return std::nullopt;
}

}  // namespace

TRegistry::TRegistry()
{
    root_ = GetEnv("ZANDORPLAY_REGISTRY_DIR");
    if (root_.empty())
        root_ = "/etc/zandorplay/registry";
}

TRegistry::TRegistry(std::string root) : root_(std::move(root)) {}

std::optional<std::string> TRegistry::Resolve(const std::string& key) const
{
    fs::path dir = root_;
    std::error_code ec;
    // Without the root directory, no key exists.
    if (!fs::is_directory(dir, ec))
        return std::nullopt;
    for (const auto& part : SplitKey(key)) {
        const auto entry = FindEntry(dir, part);
        if (!entry || !fs::is_directory(*entry, ec))
            return std::nullopt;
        dir = *entry;
    }
    // A key with no parts resolves to the root itself.
    return dir.string();
}

bool TRegistry::KeyExists(const std::string& key) const
{
    return Resolve(key).has_value();
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate)
{
    current_.clear();
    fs::path dir = root_;
    std::error_code ec;
    if (canCreate)
        fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec))
        return false;
    for (const auto& part : SplitKey(key)) {
        auto entry = FindEntry(dir, part);
        if (!entry) {
            if (!canCreate || !fs::create_directory(dir / part, ec))
                return false;
            entry = dir / part;
        }
        // An entry that matches the name but is a file blocks the key.
        if (!fs::is_directory(*entry, ec))
            return false;
        dir = *entry;
    }
    current_ = dir.string();
    return true;
}

bool TRegistry::DeleteKey(const std::string& key)
{
    const auto dir = Resolve(key);
    // A key with no parts would name the root, so deleting it is refused.
    if (!dir || SplitKey(key).empty())
        return false;
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec)
        return false;
    // current_ is cleared only when it names exactly the deleted directory.
    if (current_ == *dir)
        current_.clear();
    // Parents created for this key only would otherwise stay behind.
    const fs::path root = fs::weakly_canonical(root_, ec);
    // Climbs upward removing empty parents. It stops at the root (compared after weakly_canonical
    // so different spellings of the same path match), at the first parent that is not empty, or on
    // any error.
    for (fs::path p = fs::path(*dir).parent_path(); !p.empty(); p = p.parent_path()) {
        if (fs::weakly_canonical(p, ec) == root || !fs::is_empty(p, ec) || ec)
            break;
        fs::remove(p, ec);
    }
    return true;
}

bool TRegistry::WriteValue(const std::string& name, const std::string& type, const std::string& data)
{
    // A name containing '/' would place the value in another directory, so it is refused.
    if (current_.empty() || name.empty() || name.find('/') != std::string::npos)
        return false;
    // Reusing a file that matches in any case keeps the value's first spelling and avoids a second
    // variant.
    const auto existing = FindEntry(current_, name);
    const fs::path file = existing ? *existing : fs::path(current_) / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Stored as the type line, a newline, then the data with no trailing newline; e.g.
    // WriteInteger("Port", 80) leaves "integer\n80".
    out << type << '\n' << data;
    out.close();
    // The state after close shows whether open, write and flush all succeeded.
    return static_cast<bool>(out);
}

std::optional<std::string> TRegistry::ReadValue(const std::string& name, const std::string& type) const
{
    if (current_.empty())
        return std::nullopt;
    const auto file = FindEntry(current_, name);
    if (!file)
        return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    std::string line;
    // A value stored under the other type reads as absent; e.g. ReadInteger on a "string" file
    // gives nullopt.
    if (!std::getline(in, line) || line != type)
        return std::nullopt;
    std::ostringstream rest;
    // Everything after the type line is copied unchanged, embedded newlines included.
    rest << in.rdbuf();
    return rest.str();
}

bool TRegistry::WriteString(const std::string& name, const std::string& value)
{
    return WriteValue(name, "string", value);
}

bool TRegistry::WriteInteger(const std::string& name, int32_t value)
{
    return WriteValue(name, "integer", std::to_string(value));
}

std::optional<std::string> TRegistry::ReadString(const std::string& name) const
{
    return ReadValue(name, "string");
}

std::optional<int32_t> TRegistry::ReadInteger(const std::string& name) const
{
    const auto text = ReadValue(name, "integer");
    if (!text)
        return std::nullopt;
    try {
        // stoi reads leading digits and ignores the rest, e.g. "42abc" gives 42; no digits, or a
        // value outside int range, throws and yields nullopt.
        return std::stoi(*text);
    } catch (...) {
        return std::nullopt;
    }
}
