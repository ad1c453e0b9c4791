// A property list held in memory, as "config.plist" is read and written: parsed
// from XML or binary bytes, edited key by key, written back as XML. Keys and
// values that the service does not know are kept untouched. Owns its tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class PropertyList {
public:
    // An empty dictionary.
    PropertyList();
    ~PropertyList();
    PropertyList(PropertyList&&) noexcept;
    PropertyList& operator=(PropertyList&&) noexcept;
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;

    // Replaces the tree with the one in `bytes` (XML or binary). False when the
    // bytes do not parse, or hold a text with a NUL character or a tree deeper
    // than 64 levels; the root is then nothing, which is not a dictionary. Of
    // a key that a dictionary holds twice, the first copy is kept.
    bool Parse(const std::string& bytes);

    bool IsDictionary() const;
    bool HasKey(const std::string& key) const;

    // The key's value as an integer: a string's leading decimal integer (leading
    // blanks, an optional sign, digits up to the first non-digit; 0 without
    // digits), a number's value truncated, a boolean as 1 or 0; saturated to the
    // int32 range. 0 for a missing key, another type or a root that is not a
    // dictionary.
    int32_t GetInteger(const std::string& key) const;

    // Sets the key to a string value, in place when the key exists, appended
    // otherwise. Does nothing when the root is not a dictionary.
    void SetString(const std::string& key, const std::string& value);
    // Removes the key (every copy of it); does nothing when it is not there.
    void RemoveKey(const std::string& key);
    // The number of keys of a dictionary root; 0 for any other root.
    size_t KeyCount() const;

    // The string entries of the dictionary under `key`; entries whose value is
    // not a string are skipped. Empty when there is no such dictionary.
    std::map<std::string, std::string> GetStringDictionary(const std::string& key) const;

    // The whole tree as XML; empty when the root is nothing.
    std::string ToXml() const;

private:
    struct NodeDeleter {
        void operator()(void* node) const;
    };
    std::unique_ptr<void, NodeDeleter> root;
};
