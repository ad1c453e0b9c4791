/*
 * Checks that malformed UTF-8 gets one question mark per bad byte, and that a prefix is cut only
 * between whole sequences.
 */
#include "core/Utf8.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
    const char* name;
    std::string input;
    std::string valid;
};

TEST(Utf8, ReplacesEveryByteOutsideAWellFormedSequence)
{
    // In an overlong, surrogate or cut sequence the bytes are replaced one by one: E2 82 without
    // its third byte becomes two marks. After a bad lead, reading resumes at the next byte, so the
    // z after C3 survives.
    const Utf8Case cases[] = {
        {"ascii", "EOS R5", "EOS R5"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7",
            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7"},
        {"stray continuation", "a\x80z", "a?z"},
        {"latin-1 byte", "caf\xE9", "caf?"},
        {"overlong slash", "\xC0\xAF", "??"},
        {"overlong three bytes", "\xE0\x80\xAF", "???"},
        {"surrogate", "\xED\xA0\x80", "???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"cut at the end", "ok\xE2\x82", "ok??"},
        {"lead followed by ascii", "\xC3z", "?z"},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Utf8Case& c : cases)
        EXPECT_EQ(MakeValidUtf8(c.input), c.valid) << c.name;
}

TEST(Utf8, PrefixNeverEndsInsideASequence)
{
    const std::string text = "ab\xE2\x82\xAC"; // "ab€"
    EXPECT_EQ(Utf8Prefix(text, 10), text);
    EXPECT_EQ(Utf8Prefix(text, 5), text);
    // The euro sign takes bytes 2 to 4, so limits of 3 and 4 fall inside it and drop it whole.
    EXPECT_EQ(Utf8Prefix(text, 4), "ab");
    EXPECT_EQ(Utf8Prefix(text, 3), "ab");
    EXPECT_EQ(Utf8Prefix(text, 2), "ab");
    EXPECT_EQ(Utf8Prefix(text, 0), "");
}

} // namespace
