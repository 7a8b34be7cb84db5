/*
 * Builds the checks on the agent's folders, files and allowed locations from stat(), access() and
 * a trial opening of the device store. Each check starts as a row preset to ok, then either gets a
 * summary or goes through fail(). Problems mostly return at once, so later steps rely on what
 * earlier ones established, such as a filled-in stat record. Nothing is kept between calls: a
 * result describes the disk at the moment of asking.
 */
#include "doctor/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "auth/device_store.h"
#include "common/path.h"
#include "doctor/report.h"
#include "platform/system.h"

namespace wendloft::doctor {

namespace {

// The status begins as ok, so a path that finds a problem must change it; one that merely returns
// reports success.
protocol::DoctorCheck stateCheck(std::string name, bool required) {
  protocol::DoctorCheck check;
  check.name = std::move(name);
  check.kind = "state";
  check.required = required;
  check.status = std::string(kOk);
  return check;
}

// Touches only these three fields. A mode or path recorded before the failure stays in the check
// and is reported with it.
void fail(protocol::DoctorCheck& check, std::string summary, std::string hint) {
  check.status = std::string(kFailed);
  check.summary = std::move(summary);
  check.hint = std::move(hint);
}

// Returns its own string, where strerror() may share a static buffer between threads.
std::string reason(int error) { return std::generic_category().message(error); }

}  // namespace

std::string modeText(mode_t mode) {
  char text[8];
  // The mask drops the file type bits that stat() puts in the same number: a folder with 040755
  // gives "0755", and a sticky 041777 gives "1777". Four octal digits and the terminator fit the
  // buffer.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Ownership is judged first, so another user's 0755 folder is reported for its owner and not its
// mode. Only group and other bits count: 0640 & 0077 leaves 0040, a problem, while 0700 and 0500
// both pass.
std::string permissionProblem(mode_t mode, bool ownedByUs) {
  if (!ownedByUs) return "it belongs to another user";
  if ((mode & 0077) != 0) return "mode " + modeText(mode) + " lets other users in";
  return {};
}

protocol::DoctorCheck stateFolderCheck(const std::string& folder) {
  protocol::DoctorCheck check = stateCheck("state folder", true);
  check.path = folder;
  // Without a home folder there is nothing to examine, so the row becomes unknown and also stops
  // being required.
  if (folder.empty()) {
    check.status = std::string(kUnknown);
    check.required = false;
    check.summary = "the home folder is unknown, so there is none";
    check.hint = "set HOME";
    return check;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // Only a missing folder keeps the ok status. Other errors, such as a parent that may not be
    // searched, mean its state cannot be known and fail the check.
    if (errno == ENOENT) {
      check.summary = folder + " does not exist yet; it is made (mode 0700) on the first pairing";
    } else {
      fail(check, folder + " cannot be examined: " + reason(errno), "check " + folder);
    }
    return check;
  }
  check.mode = modeText(st.st_mode);
  if (!S_ISDIR(st.st_mode)) {
    fail(check, folder + " is not a folder", "move " + folder + " away");
    return check;
  }
  if (const auto problem = permissionProblem(st.st_mode, st.st_uid == ::geteuid());
      !problem.empty()) {
    // chmod is suggested only to the owner, since an ordinary user cannot change the mode of
    // someone else's folder.
    fail(check, folder + ": " + problem,
         st.st_uid == ::geteuid() ? "chmod 700 " + folder : "chown it to your user");
    return check;
  }
  check.summary = folder + " (mode " + check.mode + ")";
  return check;
}

protocol::DoctorCheck trustedDevicesCheck(const std::string& file) {
  protocol::DoctorCheck check = stateCheck("trusted devices", true);
  check.path = file;
  if (file.empty()) {
    check.summary =
        "no store file (the home folder is unknown): pairings last until the agent stops";
    return check;
  }
  struct stat st {};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  // errno has a meaning only when stat() failed, hence the test of exists first. A missing file is
  // no failure and goes on to the opening below.
  if (!exists && errno != ENOENT) {
    fail(check, file + " cannot be examined: " + reason(errno),
         "make " + file + " readable to you: the agent will not start without it");
    return check;
  }
  if (exists) {
    check.mode = modeText(st.st_mode);
    if (!S_ISREG(st.st_mode)) {
      fail(check, file + " is not a file", "move " + file + " away");
      return check;
    }
  }
  std::unique_ptr<auth::DeviceStore> store;
  try {
    // Opened before the permissions are judged, so an unreadable store is reported as such and the
    // device count is ready for the permission message too.
    store = auth::DeviceStore::open(file);
  } catch (const std::exception& e) {
    fail(check, file + " cannot be read: " + e.what(),
         "repair or move " + file + " away: the agent will not start while it cannot be read");
    return check;
  }
  check.devices = static_cast<std::int64_t>(store->size());
  const std::string count =
      std::to_string(store->size()) + (store->size() == 1 ? " device" : " devices");
  // Must return before the permission test: with no file, st is still all zeros, and its owner 0
  // would read as another user for anyone but root.
  if (!exists) {
    check.summary = "no devices paired yet (" + file + " is made on the first pairing)";
    return check;
  }
  if (const auto problem = permissionProblem(st.st_mode, st.st_uid == ::geteuid());
      !problem.empty()) {
    fail(check, file + " (" + count + "): " + problem,
         st.st_uid == ::geteuid() ? "chmod 600 " + file : "chown it to your user");
    return check;
  }
  check.summary = count + " in " + file + " (mode " + check.mode + ")";
  return check;
}

// The row is not required, and an existing folder is judged by type and owner alone; its mode is
// shown but not tested.
protocol::DoctorCheck approvalFolderCheck(const std::string& folder) {
  protocol::DoctorCheck check = stateCheck("approval sockets", false);
  check.path = folder;
  const std::string hint =
      "set XDG_CACHE_HOME (or TMPDIR) to a folder of your own so Claude Code can ask for "
      "approvals";
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    check.mode = modeText(st.st_mode);
    if (!S_ISDIR(st.st_mode)) {
      fail(check, folder + " is not a folder", hint);
    } else if (st.st_uid != ::geteuid()) {
      fail(check, folder + " belongs to another user", hint);
    } else {
      check.summary = folder + " (mode " + check.mode + ")";
    }
    return check;
  }
  // The broker makes the missing folders when it starts: the nearest existing one must let us.
  std::string existing = folder;
  // Climbs until something exists: for /a/b/c with only /a present, it tries /a/b/c, then /a/b,
  // and stops at /a. The tests for "" and "/" end the climb when nothing can be examined.
  while (!existing.empty() && existing != "/" && ::stat(existing.c_str(), &st) != 0) {
    existing = path::dirName(existing);
  }
  // Asked again because the loop can also end without a successful stat(). This catches a plain
  // file in the middle of the path as well: for /a/file/c the climb stops at /a/file, which is not
  // a folder.
  if (::stat(existing.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fail(check, folder + " cannot be made: " + existing + " is not a folder", hint);
    return check;
  }
  // Making an entry in a folder needs both write and search permission on it.
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    fail(check, folder + " cannot be made: " + existing + " is not writable", hint);
    return check;
  }
  check.summary = folder + " does not exist yet; it is made (mode 0700) when the agent starts";
  return check;
}

// One existing folder is enough to pass. With /a present and /b absent the summary is "/a, /b
// (missing) (the default)"; if none exists, the same text becomes the failure, and an empty list
// reads "none (the default)".
protocol::DoctorCheck allowedLocationsCheck(const std::vector<std::string>& locations,
                                            bool fromEnvironment) {
  protocol::DoctorCheck check = stateCheck("allowed locations", false);
  check.kind = "host";
  check.locations = locations;
  const std::string source = fromEnvironment ? "from VANTREL_ALLOWED_ROOTS" : "the default";
  std::string listed;
  bool anyFolder = false;
  for (const auto& location : locations) {
    struct stat st {};
    const bool folder = ::stat(location.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    anyFolder = anyFolder || folder;
    listed += (listed.empty() ? "" : ", ") + location + (folder ? "" : " (missing)");
  }
  if (!anyFolder) {
    fail(check, locations.empty() ? "none (" + source + ")" : listed + " (" + source + ")",
         "set VANTREL_ALLOWED_ROOTS to the folders where projects may be opened, separated by :");
    return check;
  }
  check.summary = listed + " (" + source + ")";
  return check;
}

protocol::DoctorCheck workspaceCheck(const std::string& root) {
  // A relative root is resolved before anything else, so the name, the path and the messages all
  // show the folder that was really examined.
  const std::string absolute = path::absoluteFrom(platform::currentFolder(), root);
  protocol::DoctorCheck check = stateCheck("workspace " + absolute, true);
  check.kind = "host";
  check.path = absolute;
  struct stat st {};
  // Unlike the state folder, a missing workspace is a failure.
  if (::stat(absolute.c_str(), &st) != 0) {
    fail(check, absolute + " cannot be opened: " + reason(errno),
         "give --workspace an existing folder");
  } else if (!S_ISDIR(st.st_mode)) {
    fail(check, absolute + " is not a folder", "give --workspace an existing folder");
  } else {
    check.summary = absolute;
  }
  return check;
}

}  // namespace wendloft::doctor
