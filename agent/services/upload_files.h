// The file-system side of attachment uploads, always through descriptors opened below the
// uploads root without following links, so a link planted in the uploads folder can never
// send a write, a read or a rename outside it. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace wendloft::services {

// The folder <root>/<thread>/<uploadId>. With `create`, the root and the thread folder are
// made as needed (0700) and the upload folder must be new. Throws std::system_error.
platform::UniqueFd openUploadFolder(const std::string& root, const std::string& thread,
                                    const std::string& uploadId, bool create);
// Removes the folder <root>/<thread>/<uploadId> with everything in it, reached through
// descriptors like every other access here: a thread folder swapped for a link meanwhile sends
// nothing outside the uploads root away. Throws std::system_error.
void removeUploadFolder(const std::string& root, const std::string& thread,
                        const std::string& uploadId);
// Creates the empty partial file `name` (0600); it must not exist yet.
void createPartialFile(int folderFd, const std::string& name);
// Appends `bytes` to the partial file `name` at `offset`, its expected size. A failed write
// cuts the file back to `offset`, so a retried chunk lands where it belongs.
void appendToPartialFile(int folderFd, const std::string& name, std::int64_t offset,
                         std::string_view bytes);
// The SHA-256 of the partial file as 64 lower-case hexadecimal digits.
std::string partialFileDigest(int folderFd, const std::string& name);

}  // namespace wendloft::services
