// Text from the SDK, devices, helpers and files is made valid UTF-8 before it
// enters a protobuf message: a string field holding invalid UTF-8 makes the
// whole message unparsable, and with it the file it is saved in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Names and descriptions from peers longer than this are an invalid command.
inline constexpr size_t kMaxPeerTextBytes = 4096;

// `text` with every byte that does not belong to a well-formed UTF-8 sequence
// (stray continuation bytes, overlong forms, surrogates, code points above
// U+10FFFF, cut sequences) replaced by '?'. Valid text comes back unchanged.
std::string MakeValidUtf8(std::string_view text);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a multi-byte sequence.
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes);
