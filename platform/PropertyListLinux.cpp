#include "platform/PropertyList.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <plist/plist.h>

namespace {

int32_t Saturated(int64_t value)
{
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int32_t LeadingInteger(const char* text, uint64_t length)
{
    uint64_t at = 0;
    while (at < length && IsBlank(text[at]))
        ++at;
    bool negative = false;
    if (at < length && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    // Accumulating past the int32 range in 64 bits saturates instead of wrapping.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at)
        magnitude = std::min(magnitude * 10 + (text[at] - '0'), kLimit);
    return Saturated(negative ? -magnitude : magnitude);
}

int32_t RealToInteger(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int32_t NodeInteger(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return text != nullptr ? LeadingInteger(text, length) : 0;
    }
    case PLIST_UINT: {
        // Negative integers are kept in two's complement in the same 64 bits.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return Saturated(static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return RealToInteger(value);
    }
    case PLIST_BOOLEAN:
        return plist_bool_val_is_true(node) ? 1 : 0;
    default:
        return 0;
    }
}

struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocFree>;
using MallocBlock = std::unique_ptr<void, MallocFree>;

struct XmlFree {
    void operator()(char* p) const { plist_to_xml_free(p); }
};

} // namespace

void PropertyList::NodeDeleter::operator()(void* node) const
{
    plist_free(static_cast<plist_t>(node));
}

PropertyList::PropertyList()
    : root(plist_new_dict())
{}

PropertyList::~PropertyList() = default;
PropertyList::PropertyList(PropertyList&&) noexcept = default;
PropertyList& PropertyList::operator=(PropertyList&&) noexcept = default;

bool PropertyList::Parse(const std::string& bytes)
{
    root.reset();
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return false;
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    root.reset(parsed);
    return parsed != nullptr;
}

bool PropertyList::IsDictionary() const
{
    return root != nullptr && plist_get_node_type(root.get()) == PLIST_DICT;
}

bool PropertyList::HasKey(const std::string& key) const
{
    return IsDictionary() && plist_dict_get_item(root.get(), key.c_str()) != nullptr;
}

int32_t PropertyList::GetInteger(const std::string& key) const
{
    if (!IsDictionary())
        return 0;
    plist_t node = plist_dict_get_item(root.get(), key.c_str());
    return node != nullptr ? NodeInteger(node) : 0;
}

void PropertyList::SetString(const std::string& key, const std::string& value)
{
    if (IsDictionary())
        plist_dict_set_item(root.get(), key.c_str(), plist_new_string(value.c_str()));
}

std::map<std::string, std::string> PropertyList::GetStringDictionary(const std::string& key) const
{
    std::map<std::string, std::string> entries;
    if (!IsDictionary())
        return entries;
    plist_t dict = plist_dict_get_item(root.get(), key.c_str());
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT)
        return entries;
    plist_dict_iter rawIter = nullptr;
    plist_dict_new_iter(dict, &rawIter);
    const MallocBlock iter(rawIter);
    if (iter == nullptr)
        return entries;
    for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter.get(), &rawKey, &value);
        MallocText entryKey(rawKey);
        if (value == nullptr)
            break;
        if (entryKey == nullptr || plist_get_node_type(value) != PLIST_STRING)
            continue;
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(value, &length);
        if (text != nullptr)
            entries.insert_or_assign(entryKey.get(), std::string(text, length));
    }
    return entries;
}

std::string PropertyList::ToXml() const
{
    if (root == nullptr)
        return "";
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &raw, &length);
    std::unique_ptr<char, XmlFree> xml(raw);
    return xml != nullptr ? std::string(xml.get(), length) : "";
}
