// The texts of an XML property list's <string> and <key> elements rewritten
// from entity references to CDATA sections, for libplist to read: it decodes
// each reference by moving the rest of the text, so a text of many took time
// quadratic in its size, while it reads a CDATA section in one pass.
#pragma once

#include <string>
#include <string_view>

// `xml` with every such text that holds references, all of them the five
// predefined entities or plain numeric references (&#65; &#x41;), written as
// the same characters in CDATA sections. Every other byte is kept: a text with
// a reference decoded otherwise, and everything past markup this cannot follow
// as libplist does (a quote holding '>', an internal DTD subset), are left for
// libplist to judge, so the bytes parse to the same tree or fail as before.
std::string EntityTextsAsCdata(std::string_view xml);
