#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A small key/value tree under a root directory (default /etc/zandorplay/registry,
// ZANDORPLAY_REGISTRY_DIR overrides). A key path such as
// "\SYSTEM\CurrentControlSet\Services\Eventlog\Application\ZandorPlay" is a chain of
// directories; names compare without letter case and keep the case of their
// creation. A value is a file in its key's directory holding a type line ("string"
// or "integer") and the data.
//
// Failures never throw: opening returns false, writes return false.
class TRegistry {
public:
    TRegistry();  // root from the environment
    explicit TRegistry(std::string root);

    const std::string& Root() const { return root_; }

    bool KeyExists(const std::string& key) const;
    // Opens the key, creating it and its parents when canCreate; true when open.
    bool OpenKey(const std::string& key, bool canCreate);
    void CloseKey() { current_.clear(); }
    // Removes the key with its values and subkeys, then every parent left empty
    // up to (not including) the root. False when the key does not exist.
    bool DeleteKey(const std::string& key);

    bool WriteString(const std::string& name, const std::string& value);
    bool WriteInteger(const std::string& name, int32_t value);
    std::optional<std::string> ReadString(const std::string& name) const;
    std::optional<int32_t> ReadInteger(const std::string& name) const;

private:
    // Directory of the key when it exists (matching names without letter case).
    std::optional<std::string> Resolve(const std::string& key) const;
    bool WriteValue(const std::string& name, const std::string& type, const std::string& data);
    std::optional<std::string> ReadValue(const std::string& name, const std::string& type) const;

    std::string root_;
    std::string current_;  // directory of the open key, empty when none
};
