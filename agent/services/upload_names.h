// The names an attachment upload gets on disk: the cleaned file name, the cleaned thread folder
// and the upload ID. Pure functions apart from makeUploadId, which reads the random source;
// all are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wendloft::services {

inline constexpr std::size_t kMaxAttachmentNameBytes = 120;
inline constexpr std::size_t kMaxAttachmentExtensionBytes = 20;
inline constexpr std::size_t kMaxThreadFolderBytes = 96;

// A file name that can be neither a path nor a hidden or special name: the last path element
// with every run of characters other than ASCII letters, digits, ".", "_" and "-" made one "_",
// those three trimmed from both ends, and at most 120 bytes long (keeping an extension of up to
// 20 bytes). Empty when nothing is left.
std::string sanitizeAttachmentFilename(std::string_view name);
// The thread ID cleaned the same way for its folder name: "thread" when nothing is left, cut
// to 96 bytes.
std::string sanitizeAttachmentSegment(std::string_view threadId);
// "<nanoseconds since the epoch>-<16 random hexadecimal digits>".
std::string makeUploadId(std::int64_t nowNanos);

}  // namespace wendloft::services
