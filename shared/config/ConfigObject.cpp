/*
 * Reads and writes the sections file. The kvtext helpers split, trim and parse text;
 * TKvKeyValuePair parses one line. TKvKeyValueList and TKvKeyValueSections keep pairs and sections
 * in vectors, in insertion order, with a hash map from the upper-cased name to the vector position
 * for lookup without letter case. Loading goes from a file or stream through SplitLines to
 * LoadFromStrings, which feeds SetValue. Saving goes through SaveToStrings and JoinLines to a
 * stream or WriteFileAtomically. The maps hold positions, entries are only appended, and Clear
 * empties a vector and its map together.
 */
#include "shared/config/ConfigObject.hpp"

#include "platform/core/AtomicFile.hpp"
#include "platform/core/Exception.hpp"
#include "platform/core/FileDescriptor.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvtext {

namespace {

bool IsBlank(char c)
{
    // The unsigned cast stops bytes above 127 from comparing as negative, so UTF-8 and other high
    // bytes are never trimmed.
    return static_cast<unsigned char>(c) <= ' ';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Trim(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string UpperCase(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return result;
}

std::vector<std::string> SplitLines(std::string_view text)
{
    // Everything from the first NUL on is dropped before splitting.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    std::vector<std::string> lines;
    size_t start = 0;
    // Each CR or LF ends a line, and a CR directly followed by LF counts once: "a\r\n\nb" gives
    // "a", "", "b". A line end at the very end leaves no empty last line.
    while (start < text.size()) {
        const size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

bool TryParseInt(std::string_view text, int32_t& value)
{
    bool negative = false;
    // A sign may come before the "$": "-$1" negates 1 to the pattern FFFFFFFF, which is -1, and
    // "$80000000" alone is -2147483648. No blanks are accepted anywhere, and "+" alone is false.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (!text.empty() && text[0] == '$') {
        text.remove_prefix(1);
        if (text.empty() || text.size() > 8)
            return false;
        uint32_t bits = 0;
        for (char c : text) {
            const int d = HexDigit(c);
            if (d < 0)
                return false;
            bits = bits << 4 | static_cast<uint32_t>(d);
        }
        if (negative)
            bits = 0u - bits;
        value = static_cast<int32_t>(bits);
        return true;
    }
    if (text.empty())
        return false;
    // The negative limit is one larger, so "-2147483648" is accepted while "2147483648" fails.
    // Checking after each digit also keeps magnitude far from uint64 overflow.
    const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        if (magnitude > limit)
            return false;
    }
    // Negating in 64 bits avoids int32 overflow for a magnitude of 2^31.
    value = negative ? static_cast<int32_t>(0 - static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

bool FileExists(const std::string& path)
{
    struct stat st{};
    // stat follows symbolic links, so a link to a file counts as a file; an empty path is false
    // without a call.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ReadFileBytes(const std::string& path)
{
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; regular
    // files ignore it.
    const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        throw EFileError(Format("Cannot open file \"%s\". %s", path.c_str(), std::strerror(errno)));
    const int fd = file.Get();

    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is repeated; any other error throws, and a zero-byte
            // read means end of file.
            if (errno == EINTR)
                continue;
            throw EFileError(Format("Cannot read file \"%s\". %s", path.c_str(), std::strerror(errno)));
        }
        if (n == 0)
            return content;
        content.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace kvtext

// ---- TKvKeyValuePair

TKvKeyValuePair::TKvKeyValuePair(const std::string& key, const std::string& value) : Value(value)
{
    SetKey(key);
}

void TKvKeyValuePair::SetKey(const std::string& key)
{
    // Ignoring an empty key keeps the old key and its upper-case form in step.
    if (key.empty())
        return;
    key_ = key;
    keyUpper_ = kvtext::UpperCase(key);
}

void TKvKeyValuePair::ParseLine(std::string_view line)
{
    Value.clear();
    const std::string trimmed = kvtext::Trim(line);
    if (trimmed.empty())
        return;
    const auto eq = trimmed.find('=');
    // With no "=", or "=" as the first byte, the whole trimmed line is the key: "=x" gives the key
    // "=x" and an empty value.
    if (eq == std::string::npos || eq == 0) {
        SetKey(trimmed);
        return;
    }
    // The key is not empty after trimming: the line starts with a non-blank byte.
    SetKey(kvtext::Trim(std::string_view(trimmed).substr(0, eq)));
    // "a = b" gives key "a" and value "b"; a later "=" stays in the value, so "a=b=c" gives "b=c".
    Value = kvtext::Trim(std::string_view(trimmed).substr(eq + 1));
}

std::string TKvKeyValuePair::AsText() const
{
    return key_ + "=" + Value;
}

// ---- TKvKeyValueList

void TKvKeyValueList::SetName(const std::string& name)
{
    if (name.empty())
        return;
    name_ = name;
    nameUpper_ = kvtext::UpperCase(name);
}

int TKvKeyValueList::IndexOfKey(const std::string& key) const
{
    if (key.empty())
        return -1;
    // The lookup key is upper-cased the same way as the stored ones, so "Port" and "PORT" find the
    // same pair.
    const auto it = index_.find(kvtext::UpperCase(key));
    return it == index_.end() ? -1 : it->second;
}

std::string TKvKeyValueList::GetValue(const std::string& key) const
{
    const int i = IndexOfKey(key);
    return i < 0 ? std::string() : pairs_[static_cast<size_t>(i)].Value;
}

void TKvKeyValueList::SetValue(const std::string& key, const std::string& value)
{
    if (key.empty())
        return;
    const int i = IndexOfKey(key);
    // An existing pair keeps its spelling and its position; only its value changes.
    if (i >= 0) {
        pairs_[static_cast<size_t>(i)].Value = value;
        return;
    }
    pairs_.emplace_back(key, value);
    // The new pair is last, at Count()-1. Its key is non-empty, so the constructor has set
    // KeyUpper.
    index_.emplace(pairs_.back().KeyUpper(), Count() - 1);
}

const TKvKeyValuePair* TKvKeyValueList::PairAt(int index) const
{
    if (index < 0 || index >= Count())
        return nullptr;
    return &pairs_[static_cast<size_t>(index)];
}

std::string TKvKeyValueList::KeyAt(int index) const
{
    const auto* pair = PairAt(index);
    return pair ? pair->Key() : std::string();
}

std::string TKvKeyValueList::ValueAt(int index) const
{
    const auto* pair = PairAt(index);
    return pair ? pair->Value : std::string();
}

void TKvKeyValueList::Clear()
{
    pairs_.clear();
    index_.clear();
}

// ---- TKvKeyValueSections

int TKvKeyValueSections::IndexOfSection(const std::string& name) const
{
    if (name.empty())
        return -1;
    const auto it = index_.find(kvtext::UpperCase(name));
    return it == index_.end() ? -1 : it->second;
}

const TKvKeyValueList* TKvKeyValueSections::SectionAt(int index) const
{
    if (index < 0 || index >= Count())
        return nullptr;
    return &sections_[static_cast<size_t>(index)];
}

const TKvKeyValueList* TKvKeyValueSections::FindSection(const std::string& name) const
{
    return SectionAt(IndexOfSection(name));
}

TKvKeyValueList* TKvKeyValueSections::FindSectionMutable(const std::string& name)
{
    // IndexOfSection gives -1 for an absent or empty name, which becomes nullptr here.
    const int i = IndexOfSection(name);
    return i < 0 ? nullptr : &sections_[static_cast<size_t>(i)];
}

std::string TKvKeyValueSections::GetValue(const std::string& section, const std::string& key) const
{
    if (section.empty() || key.empty())
        return {};
    const auto* list = FindSection(section);
    return list ? list->GetValue(key) : std::string();
}

bool TKvKeyValueSections::HasValue(const std::string& section, const std::string& key) const
{
    const auto* list = FindSection(section);
    return list && list->IndexOfKey(key) >= 0;
}

void TKvKeyValueSections::SetValue(const std::string& section, const std::string& key, const std::string& value)
{
    if (section.empty() || key.empty())
        return;
    TKvKeyValueList* list = FindSectionMutable(section);
    // Sections are created only here, when a value is first set in them. So a header without any
    // pair creates no section.
    if (!list) {
        // emplace_back may reallocate, which makes earlier section pointers stale; index_ is
        // unaffected because it stores positions.
        sections_.emplace_back();
        list = &sections_.back();
        list->SetName(section);
        index_.emplace(list->NameUpper(), Count() - 1);
    }
    list->SetValue(key, value);
}

std::string TKvKeyValueSections::ReadString(const std::string& section, const std::string& key,
                                            const std::string& def) const
{
    // HasValue is checked first, so a stored empty value wins over def.
    return HasValue(section, key) ? GetValue(section, key) : def;
}

int32_t TKvKeyValueSections::ReadInteger(const std::string& section, const std::string& key, int32_t def) const
{
    int32_t value = 0;
    // The default goes through text and back, so an absent key yields def; a stored value that
    // does not parse also yields def.
    return kvtext::TryParseInt(ReadString(section, key, std::to_string(def)), value) ? value : def;
}

bool TKvKeyValueSections::ReadBool(const std::string& section, const std::string& key, bool def) const
{
    // Only a value that parses to 1 is true: "2" or "-1" gives false, "$1" gives true.
    return ReadInteger(section, key, def ? 1 : 0) == 1;
}

void TKvKeyValueSections::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    SetValue(section, key, value);
}

void TKvKeyValueSections::WriteInteger(const std::string& section, const std::string& key, int32_t number)
{
    SetValue(section, key, std::to_string(number));
}

void TKvKeyValueSections::WriteBool(const std::string& section, const std::string& key, bool flag)
{
    SetValue(section, key, flag ? "1" : "0");
}

void TKvKeyValueSections::LoadFromStrings(const std::vector<std::string>* lines)
{
    // nullptr returns before Clear, so the model stays as it was.
    if (!lines)
        return;
    Clear();
    std::string current;
    TKvKeyValuePair pair;
    for (const auto& raw : *lines) {
        const std::string line = kvtext::Trim(raw);
        if (line.empty())
            continue;
        // Only a trimmed line that starts with "[" and ends with "]" is a header, so "[x" is read
        // as a key line. "[]" or "[ ]" keeps the current section.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string name = kvtext::Trim(std::string_view(line).substr(1, line.size() - 2));
            if (!name.empty())
                current = std::move(name);
            continue;
        }
        // Pairs before the first valid header have no section and are dropped.
        if (current.empty())
            continue;
        // pair is reused from line to line: ParseLine clears Value, and because line is non-empty
        // and trimmed, it always sets a new non-empty key.
        pair.ParseLine(line);
        SetValue(current, pair.Key(), pair.Value);
    }
}

void TKvKeyValueSections::SaveToStrings(std::vector<std::string>* lines) const
{
    if (!lines)
        return;
    lines->clear();
    for (const auto& section : sections_) {
        lines->push_back("[" + section.Name() + "]");
        // A section without pairs gets its header but no blank line after it.
        if (section.Count() == 0)
            continue;
        for (int i = 0; i < section.Count(); ++i)
            lines->push_back(section.PairAt(i)->AsText());
        lines->emplace_back();
    }
}

bool TKvKeyValueSections::LoadFromStream(TStream* stream)
{
    if (!stream)
        return false;
    std::string text;
    char buffer[65536];
    for (;;) {
        const int32_t n = stream->Read(buffer, static_cast<int32_t>(sizeof buffer));
        // A read that returns zero or less ends reading, whether at end or on failure; the text
        // read so far is still loaded and true returned.
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    const auto lines = kvtext::SplitLines(text);
    LoadFromStrings(&lines);
    return true;
}

bool TKvKeyValueSections::SaveToStream(TStream* stream) const
{
    if (!stream)
        return false;
    const std::string text = AsText();
    size_t done = 0;
    while (done < text.size()) {
        // Write takes an int32 count, so the text goes out in chunks of at most INT32_MAX bytes;
        // after a short write, the loop continues from where it stopped.
        const size_t chunk = std::min<size_t>(text.size() - done, INT32_MAX);
        const int32_t n = stream->Write(text.data() + done, static_cast<int32_t>(chunk));
        // Bytes already written stay in the stream when this throws.
        if (n <= 0)
            throw EStreamError("Stream write error");
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TKvKeyValueSections::LoadFromFile(const std::string& path)
{
    // A missing path or a directory gives false before any read, leaving the model unchanged.
    if (!kvtext::FileExists(path))
        return false;
    const std::string text = kvtext::ReadFileBytes(path);
    const auto lines = kvtext::SplitLines(text);
    LoadFromStrings(&lines);
    return true;
}

bool TKvKeyValueSections::SaveToFile(const std::string& path) const
{
    // This either returns true or throws; there is no false result.
    WriteFileAtomically(path, AsText());
    return true;
}

std::string TKvKeyValueSections::AsText() const
{
    std::vector<std::string> lines;
    SaveToStrings(&lines);
    return kvtext::JoinLines(lines);
}

void TKvKeyValueSections::Clear()
{
    // Both are emptied together, since index_ holds positions into sections_.
    sections_.clear();
    index_.clear();
}
