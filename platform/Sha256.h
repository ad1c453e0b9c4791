// SHA-256 of a text, in lowercase hex: the fixed-length stand-in for a port
// address that is too long for a socket name.
#pragma once

#include <string>
#include <string_view>

// The 64 lowercase hex digits of the SHA-256 digest of `text`.
std::string Sha256Hex(std::string_view text);
