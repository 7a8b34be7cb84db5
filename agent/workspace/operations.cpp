/*
 * Binds operation names to the functions that answer them, so a request reaches workspace code
 * only through the table filled here. Handlers take a typed request record and return a response
 * record; those working on an opened workspace also receive the manager, which turns ids and
 * relative paths into checked absolute ones. Search and git operations are added by their own
 * registration functions on the same dispatcher. The lambdas hold the manager by reference, so it
 * must outlive the dispatcher's use of them.
 */
#include "workspace/operations.h"

#include "protocol/watch_records.h"
#include "workspace/files.h"
#include "workspace/git_request.h"
#include "workspace/project_browser.h"
#include "workspace/project_locations.h"
#include "workspace/search.h"
#include "workspace/watch_tree.h"

namespace wendloft::workspace {

void registerOperations(server::Dispatcher& dispatcher, Manager& manager) {
  dispatcher.addWithoutPayload("listWorkspaces", [&manager] {
    return protocol::ListWorkspacesResponse{manager.workspaces()};
  });
  dispatcher.add<protocol::OpenWorkspaceRequest>(
      "openWorkspace", [&manager](const protocol::OpenWorkspaceRequest& r) {
        return protocol::OpenWorkspaceResponse{manager.openWorkspace(r.path)};
      });
  dispatcher.add<protocol::ReadTreeRequest>(
      "readTree", [&manager](const protocol::ReadTreeRequest& r) { return readTree(manager, r); });
  dispatcher.add<protocol::OpenFileRequest>(
      "openFile", [&manager](const protocol::OpenFileRequest& r) { return openFile(manager, r); });
  dispatcher.add<protocol::SaveFileRequest>(
      "saveFile", [&manager](const protocol::SaveFileRequest& r) { return saveFile(manager, r); });

  // The project operations take no manager: they work on absolute host paths, before any workspace
  // exists for them, and are bounded by the allowed project locations.
  dispatcher.addWithoutPayload("projectQuickLocations", [] { return projectQuickLocations(); });
  dispatcher.add<protocol::ProjectValidatePathRequest>(
      "projectValidatePath",
      [](const protocol::ProjectValidatePathRequest& r) { return validateProjectPath(r.path); });
  dispatcher.add<protocol::ProjectListDirectoryRequest>("projectListDirectory", projectListDirectory);
  dispatcher.add<protocol::ProjectSearchDirectoriesRequest>("projectSearchDirectories",
                                                            projectSearchDirectories);
  dispatcher.add<protocol::ProjectCreateDirectoryRequest>("projectCreateDirectory",
                                                          projectCreateDirectory);

  // The watch itself starts or stops after the answer is written (Server::afterAnswer).
  dispatcher.add<protocol::WatchSubscribeRequest>(
      "watchSubscribe", [&manager](const protocol::WatchSubscribeRequest& r) {
        // Runs before the acceptance is built, so a watch refused by an exception is never
        // answered with true.
        validateWatch(manager, r.workspaceId, r.path);
        return protocol::WatchSubscribeResponse{true, r.path};
      });
  dispatcher.add<protocol::WatchUnsubscribeRequest>(
      "watchUnsubscribe", [](const protocol::WatchUnsubscribeRequest& r) {
        // Accepts any path without checking that a watch on it exists.
        return protocol::WatchUnsubscribeResponse{true, r.path};
      });

  registerSearchOperations(dispatcher, manager);
  registerGitOperations(dispatcher, manager);
}

}  // namespace wendloft::workspace
