#pragma once

#include "platform/core/Stream.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The sections file behind the settings: named sections of "key=value" lines.
//
// All strings are byte strings. Section and key names compare without letter
// case (ASCII upper-casing; bytes above 127 are left as they are) and keep the
// letter case of their first use. Nothing is escaped when writing.
//
// Reading rules (strings, streams and files alike): lines end at CR LF, CR or
// LF, and a NUL byte ends the text; each line is trimmed of bytes of code 32 and
// below and skipped when empty; "[name]" opens section name (an empty name is
// ignored); other lines are "key=value" split at the first "=" that has a
// character before it, else the whole line is the key with an empty value;
// lines before the first section header are dropped; a section or key met again
// adds to or replaces the first one. A section exists only once it holds a pair.
//
// Writing: per section "[Name]", its pairs as "Key=Value", then one empty
// line; every line ends with CR LF.
//
// The classes are plain values, used by one thread at a time.

// Text helpers shared by the settings units.
namespace kvtext {

// Removes the bytes of code 32 and below from both ends.
std::string Trim(std::string_view text);
// ASCII upper case; other bytes unchanged.
std::string UpperCase(std::string_view text);
// Splits text into lines at CR LF, lone CR or lone LF; a NUL byte ends the
// text; a line end at the very end yields no further empty line.
std::vector<std::string> SplitLines(std::string_view text);
// Every line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);
// A signed 32-bit integer: decimal with an optional sign, or hexadecimal after
// "$" (up to 8 digits, taken as the 32-bit pattern). False for anything else.
bool TryParseInt(std::string_view text, int32_t& value);
// True when path names something that is not a directory.
bool FileExists(const std::string& path);
// The whole content of a file. Throws EFileError when it cannot be opened or read.
std::string ReadFileBytes(const std::string& path);

}  // namespace kvtext

// One "key=value" line of a section.
class TKvKeyValuePair {
public:
    TKvKeyValuePair() = default;
    TKvKeyValuePair(const std::string& key, const std::string& value);

    const std::string& Key() const { return key_; }
    const std::string& KeyUpper() const { return keyUpper_; }
    // A non-empty key is stored with its upper-case form; an empty one changes nothing.
    void SetKey(const std::string& key);
    // Clears Value, trims the line and, when something remains, takes key and
    // value from it by the reading rule. An empty line keeps the key.
    void ParseLine(std::string_view line);
    // Key + "=" + Value.
    std::string AsText() const;

    std::string Value;

private:
    std::string key_;
    std::string keyUpper_;
};

// One section: a name and its pairs in insertion (= writing) order.
class TKvKeyValueList {
public:
    const std::string& Name() const { return name_; }
    const std::string& NameUpper() const { return nameUpper_; }
    // Like TKvKeyValuePair::SetKey, for the section name.
    void SetName(const std::string& name);

    int Count() const { return static_cast<int>(pairs_.size()); }
    // -1 when absent or when key is empty.
    int IndexOfKey(const std::string& key) const;
    // Empty when absent.
    std::string GetValue(const std::string& key) const;
    // Ignored for an empty key; appends a new pair, or replaces the value of the
    // existing one (which keeps its key's letter case and its place).
    void SetValue(const std::string& key, const std::string& value);
    // Out of range: nullptr or the empty string. A pointer stays valid until the
    // next SetValue or Clear.
    const TKvKeyValuePair* PairAt(int index) const;
    std::string KeyAt(int index) const;
    std::string ValueAt(int index) const;
    void Clear();

private:
    std::string name_;
    std::string nameUpper_;
    std::vector<TKvKeyValuePair> pairs_;
    std::unordered_map<std::string, int> index_;  // KeyUpper -> position in pairs_
};

// The whole file: sections in insertion (= writing) order.
class TKvKeyValueSections {
public:
    int Count() const { return static_cast<int>(sections_.size()); }
    // -1 when absent or when name is empty.
    int IndexOfSection(const std::string& name) const;
    // nullptr when out of range or absent. A pointer stays valid until the next
    // SetValue/Write*, load or Clear.
    const TKvKeyValueList* SectionAt(int index) const;
    const TKvKeyValueList* FindSection(const std::string& name) const;

    // Empty when either argument is empty or the section or key is absent.
    std::string GetValue(const std::string& section, const std::string& key) const;
    bool HasValue(const std::string& section, const std::string& key) const;
    // Ignored when section or key is empty; creates the section when absent.
    void SetValue(const std::string& section, const std::string& key, const std::string& value);

    // The stored value (even an empty one) when present, else def.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // The stored value converted by kvtext::TryParseInt; def when absent or not a number.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    // True exactly when the value converts to 1; def when absent or not a number.
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t number);
    void WriteBool(const std::string& section, const std::string& key, bool flag);

    // Clears the model and reads the lines (each entry one line). Does nothing
    // for nullptr.
    void LoadFromStrings(const std::vector<std::string>* lines);
    // Replaces lines with the written form, one entry per line.
    void SaveToStrings(std::vector<std::string>* lines) const;
    // Reads the stream from its position to its end and loads it; false for nullptr.
    bool LoadFromStream(TStream* stream);
    // Writes the text at the stream's position; false for nullptr. Throws
    // EStreamError when the stream takes fewer bytes than given.
    bool SaveToStream(TStream* stream) const;
    // False, model unchanged, when no file of that path exists. Throws EFileError
    // when it exists but cannot be opened or read.
    bool LoadFromFile(const std::string& path);
    // Replaces the file atomically (see WriteFileAtomically); throws EFileError
    // on failure, leaving the old file as it was.
    bool SaveToFile(const std::string& path) const;
    // The written form as one text.
    std::string AsText() const;
    void Clear();

private:
    TKvKeyValueList* FindSectionMutable(const std::string& name);

    std::vector<TKvKeyValueList> sections_;
    std::unordered_map<std::string, int> index_;  // NameUpper -> position in sections_
};
