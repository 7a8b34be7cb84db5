#include "workspace/errors.h"

#include "common/strings.h"
#include "platform/files.h"

namespace wendloft::workspace::errors {

CodedError workspaceNotAllowed() {
  return {"workspace_not_allowed", "Workspace is not approved by this host."};
}
CodedError pathTraversalRejected() {
  return {"path_traversal_rejected", "Path escapes the workspace root."};
}
CodedError notFound() { return {"not_found", "File or directory was not found."}; }
CodedError permissionDenied() { return {"permission_denied", "Host denied access to the path."}; }
CodedError pathNotAllowed() {
  return {"path_not_allowed", "That folder is outside the allowed local project locations."};
}
CodedError missingDirectory() {
  return {"missing_directory", "That folder does not exist on this Mac."};
}
CodedError notDirectory() { return {"not_directory", "That path is not a folder."}; }
CodedError pathIsNotDirectory() { return {"not_directory", "Path is not a directory."}; }
CodedError notFile() { return {"not_file", "Path is not a file."}; }
CodedError fileTooLargeToOpen() { return {"large_file", "File is too large to open."}; }
CodedError binaryFile() { return {"binary_file", "Binary files are preview-only."}; }
CodedError staleFile(const std::string& hostVersion) {
  return {"stale_file", "File changed on the host since it was opened.", false,
          boost::json::object{{"hostVersion", hostVersion}}};
}
CodedError editedContentTooLarge() {
  return {"large_file", "Edited content exceeds v1 editable file limits."};
}
CodedError missingPath() { return {"missing_path", "A folder path is required."}; }
CodedError invalidPath() { return {"invalid_path", "Use an absolute folder path."}; }

CodedError mapIOError(const std::system_error& err) {
  if (platform::isNotFound(err)) return notFound();
  if (platform::isPermissionDenied(err)) return permissionDenied();
  return {"io_error", err.what(), true};
}

CodedError searchFailed(std::string message) {
  if (message.empty()) message = "Search failed.";
  return {std::string("search_failed"), std::move(message), /*retryable=*/true};
}
CodedError ripgrepMissing() {
  return {"search_failed", "rg is not installed.", /*retryable=*/true};
}
CodedError invalidSearchRegex(const std::string& reason) {
  return {"invalid_search_regex", reason};
}

CodedError notGitRepository() {
  return {"not_git_repository", "This folder is not a Git repository."};
}
CodedError gitFailed(std::string_view output) {
  const auto trimmed = strings::trim(output);
  return {"git_error", trimmed.empty() ? "Git command failed." : std::string(trimmed)};
}
CodedError gitMethodRequired() { return {"git_method_required", "A Git method is required."}; }
CodedError unknownGitMethod(const std::string& method) {
  return {"unknown_git_method", "Unknown Git method.", false,
          boost::json::object{{"method", method}}};
}
CodedError invalidGitParams() {
  return {"invalid_git_params", "Git request parameters are invalid."};
}
CodedError gitPathRequired() { return {"git_path_required", "A Git file path is required."}; }
CodedError branchRequired() { return {"branch_required", "A branch name is required."}; }
CodedError confirmationRequired() {
  return {"confirmation_required", "Reset to remote requires confirmation."};
}
CodedError nothingToCommit() { return {"nothing_to_commit", "Nothing to commit."}; }

}  // namespace wendloft::workspace::errors
