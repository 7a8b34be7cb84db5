// The secure relay's fixed texts and key derivation: one 32-byte AES key from the host token,
// the relay context and a label (HKDF-SHA-256, one expansion block). The iPad derives the same
// keys from the same bytes, so none of these texts may change. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendloft::relay::secure {

inline constexpr std::string_view kKeyScheduleSalt = "wendloft-secure-relay-keyschedule-v2.0";
inline constexpr std::string_view kExpansionPrefix = "wendloft-secure-relay: ";
inline constexpr std::string_view kSharedLabel = "encryption";
inline constexpr std::string_view kMacToIpadLabel = "mac-to-ipad encryption";
inline constexpr std::string_view kIpadToMacLabel = "ipad-to-mac encryption";
inline constexpr std::string_view kContextPrefix = "relay:";

static_assert(kKeyScheduleSalt.size() == 38 && kExpansionPrefix.size() == 23 &&
              kSharedLabel.size() == 10 && kMacToIpadLabel.size() == 22 &&
              kIpadToMacLabel.size() == 22 && kContextPrefix.size() == 6);

// Key schedules and the envelope type each one writes.
inline constexpr std::string_view kLegacySchedule = "legacy";
inline constexpr std::string_view kDirectionalSchedule = "secure-relay-v3-directional";
inline constexpr std::string_view kRatchetSchedule = "secure-relay-v4-ratchet";
inline constexpr std::string_view kLegacyType = "secure";
inline constexpr std::string_view kDirectionalType = "secure3";
inline constexpr std::string_view kRatchetType = "secure4";

// Roles: the agent is "mac", the client "ipad"; an empty role is the legacy shared-key codec.
inline constexpr std::string_view kMacRole = "mac";
inline constexpr std::string_view kIpadRole = "ipad";

inline constexpr std::size_t kKeySize = 32;

// The context both ends bind their keys to: the fixed prefix, then the relay session ID.
std::string relayContext(std::string_view sessionId);

// HKDF-SHA-256 (RFC 5869) with the fixed salt over the token, expanded over
// prefix + label + 0x00 + context into 32 bytes. Throws std::runtime_error if OpenSSL fails.
std::string deriveKey(std::string_view token, std::string_view context, std::string_view label);

}  // namespace wendloft::relay::secure
