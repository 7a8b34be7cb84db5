#include "workspace/operations.h"

#include "workspace/files.h"
#include "workspace/git_request.h"
#include "workspace/search.h"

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
  registerSearchOperations(dispatcher, manager);
  registerGitOperations(dispatcher, manager);
}

}  // namespace wendloft::workspace
