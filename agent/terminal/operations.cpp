#include "terminal/operations.h"

#include "protocol/record.h"
#include "server/server.h"

namespace wendloft::terminal {

std::unique_ptr<Manager> registerOperations(server::Dispatcher& dispatcher,
                                            const workspace::Manager& workspaces,
                                            const server::Server& server) {
  auto manager = std::make_unique<Manager>([&server](const protocol::TerminalSnapshot& s) {
    server.broadcastTerminalEvent(protocol::RawJson::fromText(protocol::encode(s), true));
  });
  Manager& m = *manager;
  dispatcher.add<protocol::TerminalOpenRequest>(
      "terminalOpen", [&m, &workspaces](const protocol::TerminalOpenRequest& r) {
        const std::string cwd = workspaces.resolve(r.workspaceId, ".").root->path;
        return m.open(cwd, r.terminalId, r.cols, r.rows, r.shell);
      });
  dispatcher.add<protocol::TerminalInputRequest>(
      "terminalInput",
      [&m](const protocol::TerminalInputRequest& r) { return m.input(r.terminalId, r.data); });
  dispatcher.add<protocol::TerminalResizeRequest>("terminalResize",
                                                  [&m](const protocol::TerminalResizeRequest& r) {
                                                    return m.resize(r.terminalId, r.cols, r.rows);
                                                  });
  dispatcher.add<protocol::TerminalClearRequest>(
      "terminalClear",
      [&m](const protocol::TerminalClearRequest& r) { return m.clear(r.terminalId); });
  dispatcher.add<protocol::TerminalCloseRequest>(
      "terminalClose",
      [&m](const protocol::TerminalCloseRequest& r) { return m.close(r.terminalId); });
  dispatcher.add<protocol::TerminalSnapshotRequest>(
      "terminalSnapshot",
      [&m](const protocol::TerminalSnapshotRequest& r) { return m.snapshot(r.terminalId); });
  dispatcher.addWithoutPayload("terminalList", [&m] { return m.list(); });
  return manager;
}

}  // namespace wendloft::terminal
