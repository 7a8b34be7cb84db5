// Manager: the agent's single authority over which folders the client may touch. It holds the
// approved workspace roots and the host id, and turns (workspace id, relative path) into an
// absolute path that stays inside its root even after symbolic links are followed.
// Thread-safe: roots are only ever appended, under mu_; a Root handed out never changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/temp_journal.h"
#include "protocol/workspace_records.h"

namespace wendloft::workspace {

struct Root {
  std::string id;
  std::string name;
  std::string path;  // absolute, as given (links not resolved)
  std::vector<std::string> ignorePatterns;
};

// A workspace path that passed the containment checks.
struct Resolved {
  std::shared_ptr<const Root> root;
  std::string path;      // root path joined with the cleaned relative path
  std::string realRoot;  // the root with links resolved, for checking what is actually opened
};

class Manager {
 public:
  // Builds the start-up roots ws_1, ws_2, ... Throws std::system_error when a folder cannot be
  // examined and std::runtime_error when it is not a folder.
  explicit Manager(const std::vector<std::string>& paths);

  std::string hostId() const;
  // Ignores a value that is empty after trimming white space.
  void setHostId(std::string_view id);
  std::vector<protocol::Workspace> workspaces() const;
  // Adds a root for a folder inside the allowed project locations (or returns the root that
  // already has that path). Throws CodedError.
  protocol::Workspace openWorkspace(std::string_view path);

  // Throws CodedError: workspace_not_allowed, path_traversal_rejected, not_found, ...
  Resolved resolve(std::string_view workspaceId, std::string_view relativePath) const;

  // Notes each save's temporary file while it has a name, so that the next start removes one a
  // crash left behind. Set before any request runs; none by default.
  void useTempFileJournal(std::unique_ptr<platform::TempFileJournal> journal) {
    journal_ = std::move(journal);
  }
  platform::TempFileJournal* tempFileJournal() const { return journal_.get(); }

  // Called between the containment check and the use of a path, so tests can swap a link in.
  void setAfterCheckHookForTest(std::function<void()> hook) { afterCheckForTest_ = std::move(hook); }
  void afterCheck() const {
    if (afterCheckForTest_) afterCheckForTest_();
  }
  // Called between writing a save's temporary file and renaming it over the target.
  void setBeforeRenameHookForTest(std::function<void()> hook) { beforeRenameForTest_ = std::move(hook); }
  const std::function<void()>& beforeRenameHook() const { return beforeRenameForTest_; }

 private:
  mutable SharedMutex mu_;
  std::string hostId_ WL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const Root>> roots_ WL_GUARDED_BY(mu_);

  std::unique_ptr<platform::TempFileJournal> journal_;  // set before any request runs

  // Set once by tests before any request runs.
  std::function<void()> afterCheckForTest_;
  std::function<void()> beforeRenameForTest_;
};

// "sha256:" and the 64 hexadecimal digits of the bytes' SHA-256: a file's content version.
std::string contentVersion(std::string_view bytes);
// "host_" and 12 hexadecimal digits derived from the host name ("darwin" when it is empty).
std::string hostIdFor(std::string_view hostName);
// The root's ignore patterns from its .gitignore: trimmed, no blanks, comments or negations.
std::vector<std::string> readGitignore(const std::string& folder);

// Checks that `full` (or, when it is missing and `allowMissing` is set, its folder) lies in the
// root once links are resolved. Returns the root's resolved path. Throws CodedError.
std::string ensurePathInsideRoot(const Root& root, const std::string& full, bool allowMissing);
// Cleans a workspace-relative path, refusing absolute paths, the root itself and "..".
std::string cleanWorkspaceRelPath(std::string_view p);
bool samePath(std::string_view a, std::string_view b);
bool samePathOrDescendant(std::string_view p, std::string_view root);
// The absolute form of `p` against the process's working folder, cleaned.
std::string absolutePath(std::string_view p);

}  // namespace wendloft::workspace
