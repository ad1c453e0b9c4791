/*
 * Feeds XML and binary lists to PropertyList and checks what its getters return, what SetString
 * changes and what ToXml writes. The helpers build documents from fragments, and LibplistXml gives
 * a reference answer by sending the same bytes through libplist alone. The later tests lean on
 * that reference: they compare ToXml, and the output of EntityTextsAsCdata as libplist reads it,
 * with what libplist makes of the untouched document. A failed read is an empty string on both
 * sides, so refusals are compared in the same way as successes.
 */
#include "platform/PropertyList.h"
#include "platform/EntityTexts.h"
#include "tests/support/BinaryPlist.h"

#include <cstdint>
#include <cstdio>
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
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The XML libplist itself writes for the tree it reads from `bytes`; empty
// when it reads none.
std::string LibplistXml(const std::string& bytes)
{
    plist_t raw = nullptr;
    // The result is judged by the pointer alone: raw starts as null and is still null when
    // libplist builds no tree, so garbage and empty input both end in the return below.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    if (raw == nullptr)
        return "";
    // plist_t is a plain void pointer, so a unique_ptr to void with plist_free as its deleter
    // frees the whole tree on return.
    const std::unique_ptr<void, decltype(&plist_free)> node(raw, &plist_free);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &xml, &length);
    // The text was allocated by libplist and must go back through its own free function. If
    // nothing was written, xml is still null, the deleter does not run, and the result is empty.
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
    // Starts at 1 because a text with a NUL is refused. From 128 on, the single bytes do not form
    // valid UTF-8, so the text also shows that such bytes pass through unchanged.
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
    // The text rule skips leading blanks, takes one sign and then digits up to the first other
    // character, so "12abc" gives 12 and "- 3" gives 0, as the blank follows the sign. Values
    // beyond 32 bits stop at the nearest limit: 5000000000 becomes 2147483647. Reals lose their
    // fraction towards zero, so -2.9 gives -2 and not -3. Dates and dictionaries count as 0.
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
        // A missing key gives the same 0 as a text without digits, so a caller cannot tell the two
        // apart by GetInteger.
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
    // The length is passed explicitly because the bytes contain zeros; built from a pointer alone,
    // the string would end at the first of them.
    ASSERT_TRUE(list.Parse(std::string(reinterpret_cast<const char*>(binary), sizeof binary)));
    ASSERT_TRUE(list.IsDictionary());
    EXPECT_EQ(list.GetInteger("LogLevel"), 3);
    EXPECT_EQ(list.GetInteger("StreamFps"), 60);
    EXPECT_EQ(list.GetInteger("Neg"), -2);
    EXPECT_EQ(list.GetInteger("Flag"), 1);
}

TEST(PropertyList, RootThatIsNotADictionaryReadsNothingAndTakesNothing)
{
    // The array is a well-formed list, so Parse succeeds and IsDictionary is what tells it apart.
    // The other two are refused by Parse itself.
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
        // SetString on a root that is not a dictionary must do nothing, rather than create a
        // dictionary or fail.
        list->SetString("K", "1");
        EXPECT_FALSE(list->HasKey("K"));
    }
    // The array keeps its tree and can still be written, without a key having slipped in. The list
    // that failed to parse has no tree, and its XML is empty.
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
    // Of the four entries in Map, the integer and the nested dictionary are dropped while the
    // strings on both sides of them stay, so a value of another kind does not end the walk. The
    // UTF-8 bytes of the accented key and value come through unchanged.
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"obs", "OBS"}, {"caf\xC3\xA9", "Caf\xC3\xA9"}}));
    // A key whose value is a string, not a dictionary, gives an empty map just as a missing key
    // does.
    EXPECT_TRUE(list.GetStringDictionary("Flat").empty());
    EXPECT_TRUE(list.GetStringDictionary("Missing").empty());
}

TEST(PropertyList, SettingKeysKeepsEverythingElseUntouched)
{
    // Value kinds for which this test has no setter: they must survive the trip from Parse through
    // SetString to ToXml.
    const std::string foreign = "<key>When</key><date>2020-01-02T03:04:05Z</date>"
                                "<key>Blob</key><data>AAECAw==</data>"
                                "<key>List</key><array><integer>7</integer><real>1.5</real><false/></array>"
                                "<key>Nested</key><dict><key>Inner</key><string>kept</string></dict>";
    PropertyList list;
    ASSERT_TRUE(list.Parse(Dict("<key>LogLevel</key><string>1</string>" + foreign)));
    // Replaces a value that exists, while the next call adds a key that does not. The two cases
    // differ in where the key ends up.
    list.SetString("LogLevel", "4");
    list.SetString("StreamFps", "60");

    PropertyList reread;
    const std::string xml = list.ToXml();
    ASSERT_TRUE(reread.Parse(xml));
    EXPECT_EQ(reread.GetInteger("LogLevel"), 4);
    EXPECT_EQ(reread.GetInteger("StreamFps"), 60);
    EXPECT_EQ(Count(xml, "<key>LogLevel</key>"), 1u);
    // The replaced key keeps its place ahead of the foreign entries, and the new one goes behind
    // the last of them.
    EXPECT_LT(xml.find("<key>LogLevel</key>"), xml.find("<key>When</key>"));
    EXPECT_LT(xml.find("<key>Nested</key>"), xml.find("<key>StreamFps</key>"));
    // The real is searched for without its closing tag, so further digits after 1.5 would pass
    // too.
    for (const char* part : {"<date>2020-01-02T03:04:05Z</date>", "AAECAw==", "<integer>7</integer>",
             "<real>1.5", "<false/>", "<key>Inner</key>", "<string>kept</string>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part;
}

// A NUL in a key makes libplist abort when the key is handed out; in any text
// it would make the XML written back unreadable. Such a list reads as nothing.
TEST(PropertyList, TextWithANulCharacterMakesTheListUnreadable)
{
    // The lengths 9 and 2 are given because a string built from the bare literal would end at its
    // NUL: "Log\0Level" is 3 + 1 + 5 characters.
    const std::string cases[] = {
        qvxtest::NulKeyPlist(),
        qvxtest::BinaryPlistDict({{std::string("Log\0Level", 9), "4"}}),
        qvxtest::BinaryPlistDict({{"LogLevel", std::string("4\0", 2)}}),
    };
    for (const std::string& bytes : cases) {
        PropertyList list;
        EXPECT_FALSE(list.Parse(bytes));
        // After the refusal the object must behave as an empty list: the getters return their
        // defaults and nothing can be written back.
        EXPECT_FALSE(list.IsDictionary());
        EXPECT_TRUE(list.GetStringDictionary("AppNameMap").empty());
        EXPECT_EQ(list.GetInteger("LogLevel"), 0);
        EXPECT_EQ(list.ToXml(), "");
    }
}

// Written back as XML, both copies would be kept and the last one would win.
TEST(PropertyList, KeepsOnlyTheFirstCopyOfADuplicatedKey)
{
    // The copies surround and follow another key and carry different values, so the result shows
    // which one was kept: 1920 is first, 1280 and 640 are dropped.
    PropertyList list;
    ASSERT_TRUE(list.Parse(qvxtest::BinaryPlistDict({{"StreamWidth", "1920"}, {"StreamHeight", "1080"},
        {"StreamWidth", "1280"}, {"StreamWidth", "640"}})));
    EXPECT_EQ(list.GetInteger("StreamWidth"), 1920);
    list.SetString("StreamHeight", "1080");
    const std::string xml = list.ToXml();
    EXPECT_EQ(Count(xml, "<key>StreamWidth</key>"), 1u);
    // Reading the output again shows that the saved file gives the same width as the list in
    // memory.
    PropertyList reread;
    ASSERT_TRUE(reread.Parse(xml));
    EXPECT_EQ(reread.GetInteger("StreamWidth"), 1920);
}

// Lists that are not settings files but would crash or stall the reader.
TEST(PropertyList, TreesDeeperThanSixtyFourLevelsOrTooLargeAreUnreadable)
{
    // The root dictionary comes on top of the arrays: 64 arrays inside it are still read, 65 are
    // not.
    auto nested = [](int arrays) {
        std::string body;
        for (int i = 0; i < arrays; ++i)
            body += "<array>";
        for (int i = 0; i < arrays; ++i)
            body += "</array>";
        return Dict("<key>Deep</key>" + body);
    };
    // One object takes all the documents, so this also checks that a refused parse does not keep a
    // later one from succeeding.
    PropertyList list;
    EXPECT_TRUE(list.Parse(nested(64)));
    EXPECT_FALSE(list.Parse(nested(65)));
    // Read as it is, a deep binary list overflowed libplist's stack, and one
    // that names an object many times made it copy 2^40 nodes.
    EXPECT_TRUE(list.Parse(qvxtest::BinaryPlistArrays(60, 1)));
    // Size is limited separately from depth. With two references per level, 12 levels unfold to
    // about 2^12 = 4096 nodes and are read, while 40 levels are refused although 40 is well below
    // the depth limit.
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
    // The numbers sit at the edges of their types: the largest and smallest signed 64-bit
    // integers, the largest unsigned one, negative zero, a real too small for normal precision,
    // and the values that are not finite. An error in sign, width or digit count would show here.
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
    // 300 base64 characters decode to 225 bytes, enough for the data to be broken over several
    // lines, and the empty containers and the empty string have a short form of their own to get
    // right.
    const std::string deep = "<key>deep</key><array><dict><key>a</key><array><data>" + std::string(300, 'A')
        + "</data>" + "<dict/><array/><string></string></array></dict></array>";
    // Roots that are not dictionaries are included because ToXml must write them as well, though
    // no key can be looked up in them.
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
        // Both sides start from the same document, so no expected text is kept here and the
        // comparison follows whatever the installed libplist writes.
        EXPECT_EQ(list.ToXml(), LibplistXml(document));
    }
}

// Texts with entity references are handed to libplist as CDATA: every file must
// read to the same tree, or fail, as libplist reads it as it stands.
TEST(PropertyList, ReadsTextsWithEntityReferencesAsLibplistReadsThem)
{
    struct Case {
        std::string document;
        // True when EntityTextsAsCdata must change the document, false when it must return it byte
        // for byte.
        bool asCdata;
    };
    // Built with an explicit length, since a plain literal would end at the NUL in the middle.
    const std::string kNul("<string>a\0&amp;</string>", 25);
    // Decoded text may itself contain "]]>", which would close a CDATA section early, hence the
    // cases with "]]&gt;". A reference that cannot be decoded keeps its whole run of text as it
    // was: "&QUOT;&amp;" stays untouched although its second half is plain. A CDATA section ends a
    // run, so in "&amp;<![CDATA[x]]>&" the first part is still converted. For numeric references
    // the length counts from the "#": "#0000065" has eight characters and is decoded, "#00000065"
    // has nine and is left.
    const Case cases[] = {
        // Decoded and written as CDATA: starts, ends, neighbours, "]]>".
        {Dict("<key>K</key><string>&amp;</string>"), true},
        {Dict("<key>K</key><string>&lt;a&gt; &amp;&amp;&lt;&gt;&quot;&apos;z&amp;</string>"), true},
        {Dict("<key>K</key><string>a]]&gt;b]]&gt;]]&gt;]]]&gt;]]</string>"), true},
        {Dict("<key>K</key><string> \r\n&amp;\t\r\n</string>"), true},
        {Dict("<key>K</key><string>\xFF\xFE&amp;\xC3</string>"), true},
        {Dict("<key>&lt;k&gt;</key><dict><key>a&amp;b</key><array><string>&amp;</string><string>x</string>"
              "<dict><key>]]&gt;</key><integer>3</integer></dict></array></dict><key>k</key><string>v</"
              "string>"),
            true},
        {Plist("<key>a&amp;b</key>"), true},
        // Runs of text around CDATA and comments are each decoded on their own.
        {Dict("<key>K</key><string>&amp;<![CDATA[&amp;]]]]><![CDATA[>]]>&lt;</string>"), true},
        {Dict("<key>K</key><string>a<!--x-->&amp;<!-->&lt;--> &gt;</string>"), true},
        {Dict("<key>K</key><string>&amp;</string >"), true},
        {Dict("<key>K</key><string>&amp;</stringx>"), true},
        {Dict("<key>K</key><string>&amp;</string><key>K</key><string>&lt;</string>"), true},
        // Numeric references written plainly, of one to eight characters.
        {Dict("<key>K</key><string>&#65;&#x41;&#X4a;&#0000065;&#x00041;&#x7F;&#x80;&#x7FF;&#x800;&#xD800;"
              "&#xFFFF;&#x10000;&#x10FFFF;&#1114111;</string>"),
            true},
        // Left to libplist: references it reads otherwise or refuses.
        {Dict("<key>K</key><string>&foo;</string>"), false},
        {Dict("<key>K</key><string>&QUOT;&amp;</string>"), false},
        {Dict("<key>K</key><string>&ampfoo;</string>"), false},
        {Dict("<key>K</key><string>&amp&lt;</string>"), false},
        {Dict("<key>K</key><string>&amp;&</string>"), false},
        {Dict("<key>K</key><string>&amp;&;</string>"), false},
        {Dict("<key>K</key><string>&amp<!-- -->;</string>"), false},
        {Dict("<key>K</key><string>&amp;<![CDATA[x]]>&</string>"), true},
        {Dict("<key>K</key><string>&# 65;</string>"), false},
        {Dict("<key>K</key><string>&#+65;</string>"), false},
        {Dict("<key>K</key><string>&#x0x41;</string>"), false},
        {Dict("<key>K</key><string>&#0;</string>"), false},
        {Dict("<key>K</key><string>&#00000065;</string>"), false},
        {Dict("<key>K</key><string>&#x000041;&#x110000;</string>"), false},
        {Dict("<key>K</key><string>&#;&#x;</string>"), false},
        {Dict("<key>K</key>" + kNul), false},
        // Entities outside the texts of <string> and <key> stay.
        {Dict("<key>K</key><string a=\"&amp;\">&amp;</string><key>L</key><string/>"), false},
        {Dict("<key>K</key><integer>&amp;</integer><key>R</key><real>1&amp;</real>"
              "<key>D</key><data>&amp;</data><key>T</key><date>&amp;</date>"),
            false},
        {Dict("<!-- <string>&amp;</string> --><key>K</key><string>x</string>"), false},
        {Dict("<key>K</key><string>x<![CDATA[<string>&amp;</string>]]></string>"), false},
        {Plist("<?pi <string>&amp;</string> ?><dict/>"), false},
        {"<?xml a=\"?>\"?><plist><dict><key>K</key><string>&amp;</string></dict></plist>", false},
        {"<!DOCTYPE plist [<!ENTITY e \"<string>&amp;</string>\">]><plist><dict><key>K</key>"
         "<string>&amp;</string></dict></plist>",
            false},
        {"<plist version=\">\"><dict><key>K</key><string>&amp;</string></dict></plist>", false},
        {"<plist version='>'><dict><key>K</key><string>&amp;</string></dict></plist>", false},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\">\n"
         "<plist version=\"1.0\"><dict><key>K</key><string>&amp;</string></dict></plist>",
            true},
        // Truncated.
        {Dict("<key>K</key><string>&amp;"), true},
        {Plist("<dict><key>K</key><string>&amp;"), true},
        {Plist("<dict><key>K</key><string>&amp;</str"), true},
        {Plist("<dict><key>K</key><string>&am"), false},
    };
    for (const Case& c : cases) {
        const std::string read = EntityTextsAsCdata(c.document);
        // Without this check a function that converted nothing would pass the comparison below,
        // because both sides would then be the same text.
        EXPECT_EQ(read != c.document, c.asCdata) << c.document;
        EXPECT_EQ(LibplistXml(read), LibplistXml(c.document)) << c.document;
        PropertyList list;
        // Documents with a NUL are the exception to following libplist: PropertyList refuses them
        // whatever libplist reads, so the expected XML is empty.
        const std::string expected
            = c.document.find('\0') == std::string::npos ? LibplistXml(c.document) : "";
        // Parse must succeed in just those cases where libplist yields some XML.
        EXPECT_EQ(list.Parse(c.document), !expected.empty()) << c.document;
        EXPECT_EQ(list.ToXml(), expected) << c.document;
    }
    // Cut anywhere, a file reads as before.
    const std::string whole
        = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
          "\"x.dtd\">\n<plist version=\"1.0\"><dict><key>a&amp;b</key><string>&lt;x&gt;]]&gt;"
          "</string><!-- c --><key>n</key><array><string>&#65;<![CDATA[&amp;]]>&amp;</string>"
          "<integer>1</integer><string>&foo;</string></array><key>&quot;</key><dict><key>k"
          "</key><string>&amp;&#x10FFFF;</string></dict></dict></plist>\n";
    // Goes from the empty string up to and including the whole text, so the cut falls inside tags,
    // references, the comment and the CDATA section in turn. The converter must neither read past
    // the end nor complete something that was cut off.
    for (size_t size = 0; size <= whole.size(); ++size) {
        const std::string cut = whole.substr(0, size);
        EXPECT_EQ(LibplistXml(EntityTextsAsCdata(cut)), LibplistXml(cut)) << cut;
    }
}

// Numeric references decode to the UTF-8 libplist makes of them, surrogates and
// all, in decimal and hex of every width it accepts.
TEST(PropertyList, ReadsNumericReferencesAsLibplistReadsThem)
{
    // Gives an empty string when Parse fails, as LibplistXml does, so the two results can be
    // compared directly.
    auto stringOf = [](const std::string& document) {
        PropertyList list;
        return list.Parse(document) ? list.ToXml() : "";
    };
    // The padded forms reach the greatest accepted width: "#x" with six digits and "#" with seven
    // digits are both eight characters.
    for (const char* form : {"&#%u;", "&#x%x;", "&#X%X;", "&#x%06x;", "&#%07u;"}) {
        // Starts at 1 because a reference to 0 is refused. The range is cut into 272 blocks of
        // 0x1000 code points, each tested as one document, which is far quicker than a document
        // for each reference.
        for (uint32_t first = 1; first <= 0x10FFFF; first += 0x1000) {
            std::string text;
            // Steps of 13 put up to 316 references into a block. The second condition keeps the
            // last block from passing 0x10FFFF, since one reference above it would leave the whole
            // text unconverted.
            for (uint32_t c = first; c < first + 0x1000 && c <= 0x10FFFF; c += 13) {
                // The longest reference is ten characters, such as "&#x10ffff;", so 16 leaves room
                // for the closing NUL.
                char reference[16];
                std::snprintf(reference, sizeof reference, form, c);
                text += reference;
            }
            const std::string document = Plist("<string>" + text + "</string>");
            // Makes sure that the converter did the decoding. If it had left the text alone, the
            // next check would compare libplist with itself.
            ASSERT_NE(EntityTextsAsCdata(document), document);
            ASSERT_EQ(stringOf(document), LibplistXml(document)) << form << " " << first;
        }
    }
}
