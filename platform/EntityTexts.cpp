#include "platform/EntityTexts.h"

#include <cstdint>

namespace {

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";
constexpr size_t kNone = std::string_view::npos;

// The value of a numeric reference's name ("#65", "#x41"), 0 when it is not
// written plainly: libplist also reads signs, blanks and "0x", and refuses a
// name past 8 characters, 0 and values past U+10FFFF.
uint32_t NumericReference(std::string_view name)
{
    if (name.size() < 2 || name.size() > 8 || name[0] != '#')
        return 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty())
        return 0;
    uint32_t value = 0;
    for (const char c : digits) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return 0;
        value = value * (hex ? 16 : 10) + digit;
    }
    return value <= 0x10FFFF ? value : 0;
}

// UTF-8 as libplist writes a reference, surrogates included.
void AppendUtf8(std::string* out, uint32_t c)
{
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        return;
    }
    const int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    const uint32_t lead = tail == 1 ? 0xC0 : tail == 2 ? 0xE0 : 0xF0;
    out->push_back(static_cast<char>(lead | (c >> (6 * tail))));
    for (int i = tail - 1; i >= 0; --i)
        out->push_back(static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F)));
}

// The characters of `text` with its references decoded; false when one is not
// decoded here as libplist decodes it, or the text holds a NUL (which libplist
// reads as the end of its copy).
bool Decoded(std::string_view text, std::string* out)
{
    out->clear();
    if (text.find('\0') != kNone)
        return false;
    size_t from = 0;
    for (size_t at = text.find('&'); at != kNone; at = text.find('&', from)) {
        const size_t end = text.find(';', at);
        if (end == kNone)
            return false;
        out->append(text.substr(from, at - from));
        const std::string_view name = text.substr(at + 1, end - at - 1);
        if (name == "amp")
            out->push_back('&');
        else if (name == "lt")
            out->push_back('<');
        else if (name == "gt")
            out->push_back('>');
        else if (name == "quot")
            out->push_back('"');
        else if (name == "apos")
            out->push_back('\'');
        else if (const uint32_t c = NumericReference(name); c != 0)
            AppendUtf8(out, c);
        else
            return false;
        from = end + 1;
    }
    out->append(text.substr(from));
    return true;
}

// A section cannot hold "]]>": one ends after its "]]", the next starts with '>'.
void AppendCdata(std::string* out, std::string_view text)
{
    out->append(kCdataOpen);
    size_t from = 0;
    for (size_t at = text.find(kCdataClose); at != kNone; at = text.find(kCdataClose, from)) {
        out->append(text.substr(from, at + 2 - from)).append(kCdataClose).append(kCdataOpen);
        from = at + 2;
    }
    out->append(text.substr(from)).append(kCdataClose);
}

// One past the markup that starts at `at`, or kNone when it does not end or
// this cannot tell where libplist ends it: libplist skips double-quoted parts
// of a tag, declaration or processing instruction, so an odd count of quotes,
// a single quote or an internal DTD subset ('[') before the end gives up.
size_t MarkupEnd(std::string_view xml, size_t at)
{
    const std::string_view rest = xml.substr(at);
    if (rest.starts_with("<!--")) {
        const size_t end = xml.find("-->", at + 4);
        return end == kNone ? kNone : end + 3;
    }
    if (rest.starts_with(kCdataOpen)) {
        const size_t end = xml.find(kCdataClose, at + kCdataOpen.size());
        return end == kNone ? kNone : end + kCdataClose.size();
    }
    const bool instruction = rest.starts_with("<?");
    const size_t end = instruction ? xml.find("?>", at + 2) : xml.find('>', at + 1);
    if (end == kNone)
        return kNone;
    const std::string_view inner = xml.substr(at, end - at);
    size_t quotes = 0;
    for (const char c : inner)
        quotes += c == '"' ? 1 : 0;
    if (quotes % 2 != 0 || inner.find('\'') != kNone || (inner.starts_with("<!") && inner.find('[') != kNone))
        return kNone;
    return end + (instruction ? 2 : 1);
}

} // namespace

std::string EntityTextsAsCdata(std::string_view xml)
{
    std::string out;
    out.reserve(xml.size());
    std::string decoded;
    size_t copied = 0;
    bool inText = false;
    for (size_t at = xml.find('<'); at != kNone;) {
        const size_t end = MarkupEnd(xml, at);
        if (end == kNone)
            break;
        const std::string_view markup = xml.substr(at, end - at);
        at = xml.find('<', end);
        // libplist reads such an element's text in runs between comments and
        // CDATA sections, up to its end tag, and decodes each run on its own.
        const bool section = markup.starts_with("<!--") || markup.starts_with(kCdataOpen);
        inText = markup == "<string>" || markup == "<key>" || (inText && section);
        if (!inText)
            continue;
        const std::string_view text = xml.substr(end, (at == kNone ? xml.size() : at) - end);
        if (text.find('&') == kNone || !Decoded(text, &decoded))
            continue;
        out.append(xml.substr(copied, end - copied));
        AppendCdata(&out, decoded);
        copied = end + text.size();
    }
    out.append(xml.substr(copied));
    return out;
}
