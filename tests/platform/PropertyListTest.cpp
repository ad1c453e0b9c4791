#include "platform/PropertyList.h"
#include "tests/support/BinaryPlist.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <plist/plist.h>

namespace {

std::string Plist(const std::string& root)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + root + "</plist>\n";
}

std::string Dict(const std::string& body)
{
    return Plist("<dict>" + body + "</dict>");
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The XML libplist itself writes for the tree it reads from `bytes`.
std::string LibplistXml(const std::string& bytes)
{
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    const std::unique_ptr<void, decltype(&plist_free)> node(raw, &plist_free);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &xml, &length);
    const std::unique_ptr<char, decltype(&plist_to_xml_free)> owned(xml, &plist_to_xml_free);
    return owned != nullptr ? std::string(owned.get(), length) : "";
}

std::string Repeated(const std::string& part, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

// Bytes 1 to 255 as XML text: the two characters XML reserves there escaped.
std::string EveryByteAsXmlText()
{
    std::string text;
    for (int c = 1; c < 256; ++c)
        text += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, char(c));
    return text;
}

} // namespace

TEST(PropertyList, ReadsIntegersByTheTextRule)
{
    struct Case {
        const char* value;
        int32_t expected;
    };
    const Case cases[] = {
        {"<string>42</string>", 42},
        {"<string>  \t7</string>", 7},
        {"<string>-15</string>", -15},
        {"<string>+5</string>", 5},
        {"<string>12abc</string>", 12},
        {"<string>abc</string>", 0},
        {"<string></string>", 0},
        {"<string>- 3</string>", 0},
        {"<string>99999999999</string>", std::numeric_limits<int32_t>::max()},
        {"<string>-99999999999</string>", std::numeric_limits<int32_t>::min()},
        {"<integer>60</integer>", 60},
        {"<integer>-3</integer>", -3},
        {"<integer>5000000000</integer>", std::numeric_limits<int32_t>::max()},
        {"<real>2.9</real>", 2},
        {"<real>-2.9</real>", -2},
        {"<true/>", 1},
        {"<false/>", 0},
        {"<date>2020-01-02T03:04:05Z</date>", 0},
        {"<dict><key>a</key><string>1</string></dict>", 0},
    };
    for (const Case& c : cases) {
        PropertyList list;
        ASSERT_TRUE(list.Parse(Dict(std::string("<key>K</key>") + c.value))) << c.value;
        EXPECT_EQ(list.GetInteger("K"), c.expected) << c.value;
        EXPECT_EQ(list.GetInteger("Missing"), 0);
    }
}

TEST(PropertyList, ReadsBinaryLists)
{
    // {"LogLevel": "3", "StreamFps": 60, "Neg": -2, "Flag": true} in the binary form.
    const unsigned char binary[] = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd4, 0x01, 0x02, 0x03,
        0x04, 0x05, 0x06, 0x07, 0x08, 0x58, 0x4c, 0x6f, 0x67, 0x4c, 0x65, 0x76, 0x65, 0x6c, 0x59, 0x53, 0x74,
        0x72, 0x65, 0x61, 0x6d, 0x46, 0x70, 0x73, 0x53, 0x4e, 0x65, 0x67, 0x54, 0x46, 0x6c, 0x61, 0x67, 0x51,
        0x33, 0x10, 0x3c, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x09, 0x08, 0x11, 0x1a, 0x24,
        0x28, 0x2d, 0x2f, 0x31, 0x3a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x3b};
    PropertyList list;
    ASSERT_TRUE(list.Parse(std::string(reinterpret_cast<const char*>(binary), sizeof binary)));
    ASSERT_TRUE(list.IsDictionary());
    EXPECT_EQ(list.GetInteger("LogLevel"), 3);
    EXPECT_EQ(list.GetInteger("StreamFps"), 60);
    EXPECT_EQ(list.GetInteger("Neg"), -2);
    EXPECT_EQ(list.GetInteger("Flag"), 1);
}

TEST(PropertyList, RootThatIsNotADictionaryReadsNothingAndTakesNothing)
{
    PropertyList array;
    ASSERT_TRUE(array.Parse(Plist("<array><string>5</string></array>")));
    PropertyList garbage;
    EXPECT_FALSE(garbage.Parse("not a property list"));
    PropertyList empty;
    EXPECT_FALSE(empty.Parse(""));
    for (PropertyList* list : {&array, &garbage, &empty}) {
        EXPECT_FALSE(list->IsDictionary());
        EXPECT_EQ(list->GetInteger("K"), 0);
        EXPECT_TRUE(list->GetStringDictionary("K").empty());
        list->SetString("K", "1");
        EXPECT_FALSE(list->HasKey("K"));
    }
    EXPECT_EQ(Count(array.ToXml(), "<key>"), 0u);
    EXPECT_EQ(garbage.ToXml(), "");
}

TEST(PropertyList, StringDictionarySkipsEntriesThatAreNotStrings)
{
    PropertyList list;
    ASSERT_TRUE(list.Parse(Dict("<key>Map</key><dict><key>obs</key><string>OBS</string>"
                                "<key>n</key><integer>5</integer><key>d</key><dict/>"
                                "<key>caf\xC3\xA9</key><string>Caf\xC3\xA9</string></dict>"
                                "<key>Flat</key><string>x</string>")));
    const auto map = list.GetStringDictionary("Map");
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"obs", "OBS"}, {"caf\xC3\xA9", "Caf\xC3\xA9"}}));
    EXPECT_TRUE(list.GetStringDictionary("Flat").empty());
    EXPECT_TRUE(list.GetStringDictionary("Missing").empty());
}

TEST(PropertyList, SettingKeysKeepsEverythingElseUntouched)
{
    const std::string foreign = "<key>When</key><date>2020-01-02T03:04:05Z</date>"
                                "<key>Blob</key><data>AAECAw==</data>"
                                "<key>List</key><array><integer>7</integer><real>1.5</real><false/></array>"
                                "<key>Nested</key><dict><key>Inner</key><string>kept</string></dict>";
    PropertyList list;
    ASSERT_TRUE(list.Parse(Dict("<key>LogLevel</key><string>1</string>" + foreign)));
    list.SetString("LogLevel", "4");
    list.SetString("StreamFps", "60");

    PropertyList reread;
    const std::string xml = list.ToXml();
    ASSERT_TRUE(reread.Parse(xml));
    EXPECT_EQ(reread.GetInteger("LogLevel"), 4);
    EXPECT_EQ(reread.GetInteger("StreamFps"), 60);
    EXPECT_EQ(Count(xml, "<key>LogLevel</key>"), 1u);
    EXPECT_LT(xml.find("<key>LogLevel</key>"), xml.find("<key>When</key>"));
    EXPECT_LT(xml.find("<key>Nested</key>"), xml.find("<key>StreamFps</key>"));
    for (const char* part : {"<date>2020-01-02T03:04:05Z</date>", "AAECAw==", "<integer>7</integer>",
             "<real>1.5", "<false/>", "<key>Inner</key>", "<string>kept</string>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part;
}

// A NUL in a key makes libplist abort when the key is handed out; in any text
// it would make the XML written back unreadable. Such a list reads as nothing.
TEST(PropertyList, TextWithANulCharacterMakesTheListUnreadable)
{
    const std::string cases[] = {
        qvxtest::NulKeyPlist(),
        qvxtest::BinaryPlistDict({{std::string("Log\0Level", 9), "4"}}),
        qvxtest::BinaryPlistDict({{"LogLevel", std::string("4\0", 2)}}),
    };
    for (const std::string& bytes : cases) {
        PropertyList list;
        EXPECT_FALSE(list.Parse(bytes));
        EXPECT_FALSE(list.IsDictionary());
        EXPECT_TRUE(list.GetStringDictionary("AppNameMap").empty());
        EXPECT_EQ(list.GetInteger("LogLevel"), 0);
        EXPECT_EQ(list.ToXml(), "");
    }
}

// Written back as XML, both copies would be kept and the last one would win.
TEST(PropertyList, KeepsOnlyTheFirstCopyOfADuplicatedKey)
{
    PropertyList list;
    ASSERT_TRUE(list.Parse(qvxtest::BinaryPlistDict({{"StreamWidth", "1920"}, {"StreamHeight", "1080"},
        {"StreamWidth", "1280"}, {"StreamWidth", "640"}})));
    EXPECT_EQ(list.GetInteger("StreamWidth"), 1920);
    list.SetString("StreamHeight", "1080");
    const std::string xml = list.ToXml();
    EXPECT_EQ(Count(xml, "<key>StreamWidth</key>"), 1u);
    PropertyList reread;
    ASSERT_TRUE(reread.Parse(xml));
    EXPECT_EQ(reread.GetInteger("StreamWidth"), 1920);
}

// Lists that are not settings files but would crash or stall the reader.
TEST(PropertyList, TreesDeeperThanSixtyFourLevelsOrTooLargeAreUnreadable)
{
    auto nested = [](int arrays) {
        std::string body;
        for (int i = 0; i < arrays; ++i)
            body += "<array>";
        for (int i = 0; i < arrays; ++i)
            body += "</array>";
        return Dict("<key>Deep</key>" + body);
    };
    PropertyList list;
    EXPECT_TRUE(list.Parse(nested(64)));
    EXPECT_FALSE(list.Parse(nested(65)));
    // Read as it is, a deep binary list overflowed libplist's stack, and one
    // that names an object many times made it copy 2^40 nodes.
    EXPECT_TRUE(list.Parse(qvxtest::BinaryPlistArrays(60, 1)));
    EXPECT_TRUE(list.Parse(qvxtest::BinaryPlistArrays(12, 2)));
    EXPECT_FALSE(list.Parse(qvxtest::BinaryPlistArrays(70, 1)));
    EXPECT_FALSE(list.Parse(qvxtest::BinaryPlistArrays(40, 2)));
    EXPECT_FALSE(list.Parse(qvxtest::BinaryPlistArrays(3, 1, true)));
}

// Saved files are written as libplist wrote them, byte for byte, whatever the
// tree holds: every kind of value, texts needing escapes, any depth.
TEST(PropertyList, WritesTheXmlLibplistWrites)
{
    const std::string every = EveryByteAsXmlText();
    const std::string values
        = "<key>t</key><true/><key>f</key><false/>"
          "<key>i</key><array><integer>0</integer><integer>-1</integer>"
          "<integer>9223372036854775807</integer><integer>-9223372036854775808</integer>"
          "<integer>18446744073709551615</integer></array>"
          "<key>r</key><array><real>0</real><real>-0.0</real><real>0.1</real>"
          "<real>1e300</real><real>-2.5e-320</real><real>nan</real><real>+infinity</real>"
          "<real>-infinity</real><real>100</real></array>"
          "<key>d</key><date>2020-01-02T03:04:05Z</date>"
          "<key>u</key><dict><key>CF$UID</key><integer>7</integer></dict>";
    const std::string deep = "<key>deep</key><array><dict><key>a</key><array><data>" + std::string(300, 'A')
        + "</data>" + "<dict/><array/><string></string></array></dict></array>";
    const std::string documents[] = {
        Dict(values + deep),
        Dict("<key>" + every + "</key><string>" + every
            + "</string><key></key><string>&amp;&lt;&gt;&quot;&apos;"
              "&#x41;&#233;<![CDATA[<&>]]]]></string>"),
        Dict(""),
        Plist("<array><real>0.5</real><dict><key>k</key><string>v</string></dict></array>"),
        Plist("<string>a &lt; b</string>"),
        Plist("<real>3.25</real>"),
        // Data lines narrow with the depth, and their indentation stops at 8 tabs.
        Plist(Repeated("<array>", 10) + "<data>" + std::string(200, 'B') + "</data>"
            + Repeated("</array>", 10)),
        qvxtest::BinaryPlistDict({{"StreamWidth", "1920"}, {"Name", "<&>"}}),
    };
    for (const std::string& document : documents) {
        PropertyList list;
        ASSERT_TRUE(list.Parse(document)) << document;
        EXPECT_EQ(list.ToXml(), LibplistXml(document));
    }
}
