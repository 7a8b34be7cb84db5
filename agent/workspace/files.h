// Browsing, opening and saving files of a workspace. Every path comes through
// Manager::resolve, and what is finally opened is checked again through its descriptor, so a
// link swapped in after the check cannot lead a read or a write outside the root.
// Safe to call concurrently from any worker.
#pragma once

#include "protocol/workspace_records.h"
#include "workspace/manager.h"

namespace wendloft::workspace {

protocol::ReadTreeResponse readTree(const Manager& manager, const protocol::ReadTreeRequest& request);
protocol::OpenFileResponse openFile(const Manager& manager, const protocol::OpenFileRequest& request);
// Refuses with stale_file when the file changed since `baseVersion`; writes atomically and
// keeps the file's permission bits; a link inside the root is written through, not replaced.
protocol::SaveFileResponse saveFile(const Manager& manager, const protocol::SaveFileRequest& request);

}  // namespace wendloft::workspace
