// Byte encodings used across the agent: hexadecimal, Base64 (standard and URL-safe without
// padding) and SHA-256. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendloft::encoding {

std::string hex(std::string_view bytes);
std::string base64(std::string_view bytes);
std::string base64UrlNoPad(std::string_view bytes);
// Decodes standard or URL-safe Base64, with or without padding; nothing on bad input.
std::optional<std::string> base64Decode(std::string_view text);
// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);

}  // namespace wendloft::encoding
