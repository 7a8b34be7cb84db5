// The doctor's look at what the agent keeps on disk and where it may work: the state folder
// (~/.wendloft) and the trusted-device file with their permissions, the approval socket folder,
// the allowed project locations and the workspace roots given on the command line. Reads only;
// creates nothing. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/doctor_records.h"

namespace wendloft::doctor {

// What a private file or folder must not allow: any access for group or others, or an owner
// other than the agent's user. Empty when the bits and owner are right, else the problem in a
// few words ("mode 0755 lets other users in").
std::string permissionProblem(mode_t mode, bool ownedByUs);

// "0700".
std::string modeText(mode_t mode);

// The state folder: fine when missing (it is made on the first pairing) or private.
protocol::DoctorCheck stateFolderCheck(const std::string& folder);

// The trusted-device file: readable and well-formed (the agent does not start otherwise), private,
// and how many devices it holds. An empty path is a store that is never written.
protocol::DoctorCheck trustedDevicesCheck(const std::string& file);

// The folder where the approval socket for Claude Code is made: a folder of our own, or one we
// can create.
protocol::DoctorCheck approvalFolderCheck(const std::string& folder);

// The allowed project locations, each marked when it does not exist.
protocol::DoctorCheck allowedLocationsCheck(const std::vector<std::string>& locations,
                                            bool fromEnvironment);

// One --workspace root: it must be a folder.
protocol::DoctorCheck workspaceCheck(const std::string& root);

}  // namespace wendloft::doctor
