// Binary property lists built byte by byte, as another writer (or an attacker)
// can make them: duplicated keys and NUL characters included.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvxtest {

// `objects` (after "bplist00") with the offset table and the trailer: offsets
// of 2 bytes, references of 1, top object 0.
inline std::string WithOffsetTable(std::string objects, const std::vector<size_t>& offsets)
{
    const size_t table = objects.size();
    for (const size_t offset : offsets) {
        objects += char(offset >> 8);
        objects += char(offset & 0xFF);
    }
    std::string trailer(32, '\0');
    trailer[6] = 2;
    trailer[7] = 1;
    trailer[15] = char(offsets.size());
    trailer[30] = char(table >> 8);
    trailer[31] = char(table & 0xFF);
    return objects + trailer;
}

// "bplist00" with one dictionary of string keys and values, in the given order,
// duplicates kept. A text holding a NUL byte is written in UTF-16 (one code
// unit per byte), the others in ASCII. At most 14 entries of at most 255 bytes each.
inline std::string BinaryPlistDict(const std::vector<std::pair<std::string, std::string>>& entries)
{
    auto ascii = [](const std::string& text) {
        const bool utf16 = text.find('\0') != std::string::npos;
        const char marker = utf16 ? 0x60 : 0x50;
        std::string object;
        if (text.size() < 15) {
            object += char(marker | text.size());
        } else {
            object += char(marker | 0x0F);
            object += char(0x10);
            object += char(text.size());
        }
        for (const char c : text) {
            if (utf16)
                object += '\0';
            object += c;
        }
        return object;
    };
    const size_t count = entries.size();
    std::vector<std::string> objects(1, std::string(1, char(0xD0 | count)));
    for (size_t i = 0; i < count; ++i)
        objects[0] += char(1 + i);
    for (size_t i = 0; i < count; ++i)
        objects[0] += char(1 + count + i);
    for (const auto& entry : entries)
        objects.push_back(ascii(entry.first));
    for (const auto& entry : entries)
        objects.push_back(ascii(entry.second));

    std::string bytes = "bplist00";
    std::vector<size_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(bytes.size());
        bytes += object;
    }
    return WithOffsetTable(bytes, offsets);
}

// "bplist00" whose top object is an array of `refs` references to the next
// object, down `levels` arrays (the last one empty). With `loop` the last array
// refers back to the top one instead. At most 250 levels.
inline std::string BinaryPlistArrays(int levels, int refs, bool loop = false)
{
    std::string bytes = "bplist00";
    std::vector<size_t> offsets;
    for (int i = 0; i < levels; ++i) {
        offsets.push_back(bytes.size());
        const bool last = i == levels - 1;
        if (last && !loop) {
            bytes += char(0xA0);
            continue;
        }
        bytes += char(0xA0 | refs);
        for (int r = 0; r < refs; ++r)
            bytes += char(last ? 0 : i + 1);
    }
    return WithOffsetTable(bytes, offsets);
}

// A 76-byte binary list whose "AppNameMap" holds a key written in UTF-16 with
// a U+0000 in it ("z\u00e9\0m" -> "Zoom"); libplist aborts when it hands that key out.
inline std::string NulKeyPlist()
{
    const unsigned char bytes[] = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x5a,
        0x41, 0x70, 0x70, 0x4e, 0x61, 0x6d, 0x65, 0x4d, 0x61, 0x70, 0xd1, 0x03, 0x04, 0x64, 0x00, 0x7a, 0x00,
        0xe9, 0x00, 0x00, 0x00, 0x6d, 0x54, 0x5a, 0x6f, 0x6f, 0x6d, 0x08, 0x0b, 0x16, 0x19, 0x22, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x27};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

} // namespace qvxtest
