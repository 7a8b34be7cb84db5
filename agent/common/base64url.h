// Strict decoding of URL-safe Base64 without padding, the form device keys and signatures
// travel in. Unlike base64Decode it refuses the standard alphabet and padding, and says where
// the input went wrong. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wendloft::encoding {

// The decoded bytes, or nothing; on failure `badOffset` (when given) receives the offset of the
// first byte that cannot be part of a valid encoding.
std::optional<std::string> base64UrlNoPadDecode(std::string_view text,
                                                std::size_t* badOffset = nullptr);

}  // namespace wendloft::encoding
