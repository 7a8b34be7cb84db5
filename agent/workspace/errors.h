// The coded errors of the workspace subsystem, made in one place so every operation reports a
// given condition with the same code and sentence.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "protocol/errors.h"

namespace wendloft::workspace::errors {

using protocol::CodedError;

CodedError workspaceNotAllowed();
CodedError pathTraversalRejected();
CodedError notFound();
CodedError permissionDenied();
CodedError pathNotAllowed();
CodedError missingDirectory();
CodedError notDirectory();        // openWorkspace on a file
CodedError pathIsNotDirectory();  // readTree on a file
CodedError notFile();
CodedError fileTooLargeToOpen();
CodedError binaryFile();
CodedError staleFile(const std::string& hostVersion);
CodedError editedContentTooLarge();
CodedError missingPath();
CodedError invalidPath();

// Search.
CodedError searchFailed(std::string message);  // an empty message says "Search failed."
CodedError ripgrepMissing();
CodedError invalidSearchRegex(const std::string& reason);

// Git.
CodedError notGitRepository();
CodedError gitFailed(std::string_view output);  // git's own words, or "Git command failed."
CodedError gitMethodRequired();
CodedError unknownGitMethod(const std::string& method);
CodedError invalidGitParams();
CodedError gitPathRequired();
CodedError branchRequired();
CodedError confirmationRequired();
CodedError nothingToCommit();

// A file-system failure as the client sees it: not_found, permission_denied, or a retryable
// io_error carrying the system's own text.
CodedError mapIOError(const std::system_error& err);

}  // namespace wendloft::workspace::errors
