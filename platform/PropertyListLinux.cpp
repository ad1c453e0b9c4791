#include "platform/PropertyList.h"

#include "platform/EntityTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <plist/plist.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

struct NodeFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using OwnedNode = std::unique_ptr<void, NodeFree>;

std::string XmlOf(plist_t node)
{
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &raw, &length);
    const std::unique_ptr<char, XmlFree> xml(raw);
    return xml != nullptr ? std::string(xml.get(), length) : "";
}

// Deeper trees are not settings files, and every walk over them recurses
// (libplist's parsers too: a deeply nested file overflows their stack).
constexpr int kMaxDepth = 64;
// A binary list may name one object from many places; libplist copies it for
// each, so 500 bytes can stand for 2^40 nodes. Far more than any settings file
// holds, and few enough for libplist to copy and write quickly.
constexpr uint64_t kMaxNodes = 10000;

uint64_t BigEndian(std::string_view bytes, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// The element count of the binary object at `at` (its marker's low four bits,
// or the integer object after them) and where its elements start; false when
// that integer does not fit before `end`.
bool ObjectCount(std::string_view bytes, uint64_t at, uint64_t end, uint64_t* count, uint64_t* first)
{
    *count = static_cast<uint8_t>(bytes[at++]) & 0x0F;
    if (*count == 0x0F) {
        if (at >= end || (static_cast<uint8_t>(bytes[at]) >> 4) != 0x1)
            return false;
        const size_t width = size_t{1} << (static_cast<uint8_t>(bytes[at]) & 0x0F);
        if (width > 8 || at + 1 + width > end)
            return false;
        *count = BigEndian(bytes, at + 1, width);
        at += 1 + width;
    }
    *first = at;
    return true;
}

// The references a binary list's container object holds, or false when the
// object is not one that this check can read.
bool ContainerRefs(std::string_view bytes, uint64_t offset, size_t refSize, uint64_t tableOffset,
    std::vector<uint64_t>* refs)
{
    refs->clear();
    if (offset >= tableOffset)
        return false;
    const uint8_t kind = static_cast<uint8_t>(bytes[offset]) >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD)
        return true;
    uint64_t count = 0;
    uint64_t at = 0;
    if (!ObjectCount(bytes, offset, tableOffset, &count, &at))
        return false;
    if (kind == 0xD)
        count *= 2;
    if (count > (tableOffset - at) / refSize)
        return false;
    for (uint64_t i = 0; i < count; ++i)
        refs->push_back(BigEndian(bytes, at + i * refSize, refSize));
    return true;
}

// Whether libplist can be given a binary list safely: its object graph is read
// here first, without recursion, and refused when it loops, nests deeper than
// kMaxDepth or stands for more than kMaxNodes nodes.
bool BinaryShapeIsSafe(std::string_view bytes)
{
    constexpr size_t kTrailer = 32;
    if (bytes.size() < 8 + kTrailer)
        return false;
    const size_t trailer = bytes.size() - kTrailer;
    const size_t offsetSize = static_cast<uint8_t>(bytes[trailer + 6]);
    const size_t refSize = static_cast<uint8_t>(bytes[trailer + 7]);
    const uint64_t objects = BigEndian(bytes, trailer + 8, 8);
    const uint64_t top = BigEndian(bytes, trailer + 16, 8);
    const uint64_t tableOffset = BigEndian(bytes, trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || top >= objects || tableOffset < 8
        || tableOffset > trailer || objects > (trailer - tableOffset) / offsetSize)
        return false;

    // Depth-first with an explicit stack; `nodes` is the size of each object's
    // expanded tree once known, 0 while its walk is in progress.
    enum : uint8_t { kUnseen, kOpen, kDone };
    std::vector<uint8_t> state(objects, kUnseen);
    std::vector<uint64_t> nodes(objects, 0);
    struct Step {
        uint64_t object;
        std::vector<uint64_t> refs;
        size_t next = 0;
    };
    std::vector<Step> stack;
    auto open = [&](uint64_t object) {
        if (object >= objects || state[object] == kOpen || stack.size() > kMaxDepth)
            return false;
        Step step{object, {}};
        const uint64_t offset = BigEndian(bytes, tableOffset + object * offsetSize, offsetSize);
        if (!ContainerRefs(bytes, offset, refSize, tableOffset, &step.refs))
            return false;
        state[object] = kOpen;
        nodes[object] = 1;
        stack.push_back(std::move(step));
        return true;
    };
    if (!open(top))
        return false;
    while (!stack.empty()) {
        Step& step = stack.back();
        if (step.next == step.refs.size()) {
            const uint64_t done = step.object;
            state[done] = kDone;
            stack.pop_back();
            if (!stack.empty()) {
                uint64_t& parent = nodes[stack.back().object];
                parent = std::min(parent + nodes[done], kMaxNodes + 1);
            }
            continue;
        }
        const uint64_t child = step.refs[step.next++];
        if (child < objects && state[child] == kDone) {
            uint64_t& parent = nodes[step.object];
            parent = std::min(parent + nodes[child], kMaxNodes + 1);
        } else if (!open(child)) {
            return false;
        }
        if (nodes[stack.back().object] > kMaxNodes)
            return false;
    }
    return nodes[top] <= kMaxNodes;
}

// The same bound for an XML list, whose parser recurses on every open
// <dict> and <array>; counted on the text before it is parsed.
bool XmlNestingIsShallow(std::string_view text)
{
    int depth = 0;
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        const bool closing = at + 1 < text.size() && text[at + 1] == '/';
        const std::string_view name = text.substr(at + (closing ? 2 : 1), 6);
        const size_t nameLength = name.starts_with("array") ? 5 : name.starts_with("dict") ? 4 : 0;
        if (nameLength == 0)
            continue;
        const size_t close = text.find('>', at);
        if (close == std::string_view::npos)
            return true;
        if (closing)
            --depth;
        else if (text[close - 1] != '/' && ++depth > kMaxDepth + 1)
            return false;
    }
    return true;
}

// Calls `visit(key, value)` for every entry of a dictionary, in order, until it
// returns false; false when it did. Without `withKeys` no key is read (the key
// is null), which is safe on a tree not yet checked for keys holding a NUL.
template <typename Visit> bool ForEachEntry(plist_t dict, bool withKeys, Visit visit)
{
    plist_dict_iter rawIter = nullptr;
    plist_dict_new_iter(dict, &rawIter);
    const MallocBlock iter(rawIter);
    for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter.get(), withKeys ? &rawKey : nullptr, &value);
        const MallocText key(rawKey);
        if (value == nullptr)
            return true;
        if (!visit(key.get(), value))
            return false;
    }
}

// The same for the items of an array.
template <typename Visit> bool ForEachItem(plist_t array, Visit visit)
{
    for (uint32_t i = 0; i < plist_array_get_size(array); ++i) {
        if (!visit(plist_array_get_item(array, i)))
            return false;
    }
    return true;
}

// Walks the tree without reading a key.
bool IsShallow(plist_t node, int depth)
{
    if (depth > kMaxDepth)
        return false;
    auto shallow = [depth](plist_t child) { return IsShallow(child, depth + 1); };
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY:
        return ForEachItem(node, shallow);
    case PLIST_DICT:
        return ForEachEntry(node, false, [&](const char*, plist_t value) { return shallow(value); });
    default:
        return true;
    }
}

bool HasDuplicateKeys(plist_t node)
{
    auto unique = [](plist_t child) { return !HasDuplicateKeys(child); };
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY:
        return !ForEachItem(node, unique);
    case PLIST_DICT: {
        std::unordered_set<std::string> seen;
        return !ForEachEntry(node, true, [&](const char* key, plist_t value) {
            return key != nullptr && seen.insert(key).second && unique(value);
        });
    }
    default:
        return false;
    }
}

// A copy of `node` in which every dictionary holds each key once, the first
// copy (the one a lookup reads); a later duplicate would otherwise be written
// back too and win when the XML is read again.
plist_t WithoutDuplicateKeys(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY: {
        OwnedNode copy(plist_new_array());
        ForEachItem(node, [&](plist_t item) {
            plist_array_append_item(copy.get(), WithoutDuplicateKeys(item));
            return true;
        });
        return copy.release();
    }
    case PLIST_DICT: {
        OwnedNode copy(plist_new_dict());
        std::unordered_set<std::string> seen;
        ForEachEntry(node, true, [&](const char* key, plist_t value) {
            if (key != nullptr && seen.insert(key).second)
                plist_dict_set_item(copy.get(), key, WithoutDuplicateKeys(value));
            return true;
        });
        return copy.release();
    }
    default:
        return plist_copy(node);
    }
}

struct BinFree {
    void operator()(char* p) const { plist_to_bin_free(p); }
};

// Whether a key holds a NUL character. libplist aborts when it hands such a key
// out, so its text is read from the key's binary form: one ASCII (0x5) or
// UTF-16 (0x6) string object after the 8-byte header.
bool KeyHoldsNul(plist_t key)
{
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(key, &raw, &length);
    const std::unique_ptr<char, BinFree> bin(raw);
    constexpr size_t kHeader = 8;
    constexpr size_t kTrailer = 32;
    if (bin == nullptr || length <= kHeader + kTrailer)
        return true;
    const std::string_view bytes(bin.get(), length);
    const uint64_t end = length - kTrailer;
    const uint8_t kind = static_cast<uint8_t>(bytes[kHeader]) >> 4;
    const uint64_t unit = kind == 0x5 ? 1 : kind == 0x6 ? 2 : 0;
    uint64_t count = 0;
    uint64_t at = 0;
    if (unit == 0 || !ObjectCount(bytes, kHeader, end, &count, &at) || count > (end - at) / unit)
        return true;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t offset = at + i * unit;
        if (bytes[offset] == '\0' && (unit == 1 || bytes[offset + 1] == '\0'))
            return true;
    }
    return false;
}

// Whether no key and no string of the tree holds a NUL character: a binary list
// can carry one, libplist aborts when it hands such a key out, and one in any
// text would make the file we write back unreadable. Walks a shallow tree.
bool TextsAreNulFree(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY:
        return ForEachItem(node, TextsAreNulFree);
    case PLIST_DICT:
        return ForEachEntry(node, false, [](const char*, plist_t value) {
            return !KeyHoldsNul(plist_dict_item_get_key(value)) && TextsAreNulFree(value);
        });
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return text != nullptr && std::memchr(text, '\0', length) == nullptr;
    }
    default:
        return true;
    }
}

// The parsed tree made safe to use, or null: shallow, without a NUL in any
// text (checked before any key is read), each key once per dictionary.
OwnedNode Normalized(OwnedNode parsed)
{
    if (parsed == nullptr || !IsShallow(parsed.get(), 0) || !TextsAreNulFree(parsed.get()))
        return nullptr;
    if (HasDuplicateKeys(parsed.get()))
        return OwnedNode(WithoutDuplicateKeys(parsed.get()));
    return parsed;
}

// The XML is written here rather than by plist_to_xml over the whole tree: that
// grows its output a page at a time past its estimate, which escaped text and
// reals outgrow, so its cost rose with the square of the file's size. Bytes
// are the same as libplist's: it still writes every value that is not a text,
// and the prolog and epilog around the tree.

// A document that libplist wrote split into the part before the root's first
// line, the root's lines and the part after them.
struct XmlParts {
    std::string_view prolog;
    std::string_view body;
    std::string_view epilog;
};

XmlParts SplitDocument(std::string_view xml)
{
    const size_t open = xml.find("<plist");
    const size_t start = open == std::string_view::npos ? open : xml.find('\n', open);
    const size_t end = xml.rfind("</plist>");
    if (start == std::string_view::npos || end == std::string_view::npos || end <= start)
        return {xml, {}, {}};
    return {xml.substr(0, start + 1), xml.substr(start + 1, end - start - 1), xml.substr(end)};
}

// What libplist writes before and after any tree.
struct XmlFrame {
    std::string prolog;
    std::string epilog;
};

const XmlFrame& Frame()
{
    static const XmlFrame frame = [] {
        const OwnedNode probe(plist_new_bool(1));
        const std::string xml = XmlOf(probe.get());
        const XmlParts parts = SplitDocument(xml);
        return XmlFrame{std::string(parts.prolog), std::string(parts.epilog)};
    }();
    return frame;
}

// A value that is not a text, as libplist writes it `depth` levels down a tree
// (the indentation and the width of a data value's lines follow the depth):
// a copy of it written inside as many arrays, without their lines.
void AppendValue(std::string* out, plist_t node, int depth)
{
    OwnedNode wrapped(plist_copy(node));
    for (int i = 0; i < depth; ++i) {
        OwnedNode array(plist_new_array());
        plist_array_append_item(array.get(), wrapped.release());
        wrapped = std::move(array);
    }
    const std::string xml = XmlOf(wrapped.get());
    std::string_view body = SplitDocument(xml).body;
    for (int i = 0; i < depth && body.size() > 1; ++i) {
        body.remove_prefix(std::min(body.find('\n'), body.size() - 1) + 1);
        const size_t lastLine = body.rfind('\n', body.size() - 2);
        body = body.substr(0, lastLine == std::string_view::npos ? 0 : lastLine + 1);
    }
    out->append(body);
}

// <tag>text</tag> on its own line, with the three characters XML reserves in
// text escaped as libplist escapes them.
void AppendText(std::string* out, std::string_view tag, std::string_view text, int depth)
{
    out->append(static_cast<size_t>(depth), '\t');
    out->append("<").append(tag).append(">");
    size_t from = 0;
    for (size_t at = text.find_first_of("<>&"); at != std::string_view::npos;
         at = text.find_first_of("<>&", from)) {
        out->append(text.substr(from, at - from));
        out->append(text[at] == '<' ? "&lt;" : text[at] == '>' ? "&gt;" : "&amp;");
        from = at + 1;
    }
    out->append(text.substr(from));
    out->append("</").append(tag).append(">\n");
}

void AppendNode(std::string* out, plist_t node, int depth);

// A dictionary or an array: <tag/> when empty, else its children between <tag> and </tag>.
template <typename Children>
void AppendContainer(std::string* out, std::string_view tag, bool empty, int depth, Children children)
{
    out->append(static_cast<size_t>(depth), '\t');
    if (empty) {
        out->append("<").append(tag).append("/>\n");
        return;
    }
    out->append("<").append(tag).append(">\n");
    children();
    out->append(static_cast<size_t>(depth), '\t');
    out->append("</").append(tag).append(">\n");
}

void AppendNode(std::string* out, plist_t node, int depth)
{
    switch (plist_get_node_type(node)) {
    case PLIST_DICT:
        AppendContainer(out, "dict", plist_dict_get_size(node) == 0, depth, [&] {
            ForEachEntry(node, true, [&](const char* key, plist_t value) {
                AppendText(out, "key", key != nullptr ? key : "", depth + 1);
                AppendNode(out, value, depth + 1);
                return true;
            });
        });
        return;
    case PLIST_ARRAY:
        AppendContainer(out, "array", plist_array_get_size(node) == 0, depth, [&] {
            ForEachItem(node, [&](plist_t item) {
                AppendNode(out, item, depth + 1);
                return true;
            });
        });
        return;
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        AppendText(out, "string", std::string_view(text != nullptr ? text : "", text != nullptr ? length : 0),
            depth);
        return;
    }
    default:
        AppendValue(out, node, depth);
        return;
    }
}

std::string WrittenXml(plist_t root)
{
    const XmlFrame& frame = Frame();
    std::string xml = frame.prolog;
    AppendNode(&xml, root, 0);
    xml += frame.epilog;
    return xml;
}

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
    const bool binary = bytes.starts_with("bplist");
    if (binary ? !BinaryShapeIsSafe(bytes) : !XmlNestingIsShallow(bytes))
        return false;
    // Texts as CDATA: libplist takes time quadratic in a text's entity references.
    const std::string xml = binary ? std::string() : EntityTextsAsCdata(bytes);
    const std::string& read = binary ? bytes : xml;
    if (read.size() > std::numeric_limits<uint32_t>::max())
        return false;
    plist_t rawParsed = nullptr;
    plist_from_memory(read.data(), static_cast<uint32_t>(read.size()), &rawParsed);
    OwnedNode parsed = Normalized(OwnedNode(rawParsed));
    root.reset(parsed.release());
    return root != nullptr;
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

void PropertyList::RemoveKey(const std::string& key)
{
    while (HasKey(key))
        plist_dict_remove_item(root.get(), key.c_str());
}

size_t PropertyList::KeyCount() const
{
    return IsDictionary() ? plist_dict_get_size(root.get()) : 0;
}

std::map<std::string, std::string> PropertyList::GetStringDictionary(const std::string& key) const
{
    std::map<std::string, std::string> entries;
    if (!IsDictionary())
        return entries;
    plist_t dict = plist_dict_get_item(root.get(), key.c_str());
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT)
        return entries;
    ForEachEntry(dict, true, [&entries](const char* entryKey, plist_t value) {
        uint64_t length = 0;
        const char* text
            = plist_get_node_type(value) == PLIST_STRING ? plist_get_string_ptr(value, &length) : nullptr;
        if (entryKey != nullptr && text != nullptr)
            entries.insert_or_assign(entryKey, std::string(text, length));
        return true;
    });
    return entries;
}

std::string PropertyList::ToXml() const
{
    return root != nullptr ? WrittenXml(root.get()) : "";
}
