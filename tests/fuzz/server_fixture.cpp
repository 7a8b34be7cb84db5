/*
 * Builds one server over a small on-disk workspace and checks the answers that come out of it. The
 * workspace is written first, because the manager is constructed from its path. The replacement
 * handlers go in last, once the server exists, so that they take the place of the operations of
 * the same name. A replaced operation still runs its payload decoder and then ends in a fixed
 * coded error. The server lives as long as the process, so all inputs share it.
 */
#include "server_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "protocol/codex_records.h"
#include "protocol/git_records.h"
#include "protocol/intel_records.h"
#include "protocol/json_reader.h"
#include "protocol/project_records.h"
#include "protocol/search_records.h"
#include "protocol/service_records.h"
#include "protocol/terminal_records.h"
#include "protocol/watch_records.h"
#include "protocol/workspace_records.h"

namespace wendloft::fuzz {
namespace {

// Keeps the decoder for Req under test without the operation's side effects. A payload that
// decodes ends in the fuzz_skipped error, so the handler has no path that returns a result.
template <protocol::Record Req>
void decodeOnly(server::Dispatcher& dispatcher, const char* name) {
  dispatcher.addRaw(name, [](const server::RequestContext& ctx) -> protocol::RawJson {
    (void)server::Dispatcher::decodePayload<Req>(ctx.envelope.payload);
    throw protocol::CodedError("fuzz_skipped", "not run while fuzzing");
  });
}

std::string makeWorkspace() {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(privateFolder()) / "workspace";
  fs::create_directories(root / "src");
  std::ofstream(root / "README.md") << "# fuzz\n";
  std::ofstream(root / "src" / "main.cpp") << "int main() { return 0; }\n";
  std::ofstream(root / ".gitignore") << "build\n*.log\n";
  // The length 3 is needed: built from the literal alone, the string would stop at the leading
  // zero byte and the file would be empty.
  std::ofstream(root / "binary.bin") << std::string("\0\1\2", 3);
  return root.string();
}

std::unique_ptr<server::Server> makeServer() {
  auto server = std::make_unique<server::Server>(
      std::make_unique<workspace::Manager>(std::vector<std::string>{makeWorkspace()}), "token");
  auto& d = server->dispatcher();
  decodeOnly<protocol::OpenWorkspaceRequest>(d, "openWorkspace");
  decodeOnly<protocol::SaveFileRequest>(d, "saveFile");
  decodeOnly<protocol::RenameRequest>(d, "rename");
  decodeOnly<protocol::SearchRequest>(d, "search");
  decodeOnly<protocol::GitStatusRequest>(d, "gitStatus");
  decodeOnly<protocol::GitRequest>(d, "gitRequest");
  decodeOnly<protocol::ProjectListDirectoryRequest>(d, "projectListDirectory");
  decodeOnly<protocol::ProjectSearchDirectoriesRequest>(d, "projectSearchDirectories");
  decodeOnly<protocol::ProjectCreateDirectoryRequest>(d, "projectCreateDirectory");
  decodeOnly<protocol::WatchSubscribeRequest>(d, "watchSubscribe");
  decodeOnly<protocol::TerminalOpenRequest>(d, "terminalOpen");
  decodeOnly<protocol::AttachmentUploadStartRequest>(d, "attachment/upload/start");
  decodeOnly<protocol::AttachmentUploadChunkRequest>(d, "attachment/upload/chunk");
  decodeOnly<protocol::AttachmentUploadFinishRequest>(d, "attachment/upload/finish");
  decodeOnly<protocol::AttachmentUploadCancelRequest>(d, "attachment/upload/cancel");
  decodeOnly<protocol::ClientDiagnosticsRequest>(d, "clientDiagnostics");
  decodeOnly<protocol::DiagnosticsRequest>(d, "diagnostics");
  decodeOnly<protocol::CompletionRequest>(d, "completions");
  decodeOnly<protocol::LSPPositionRequest>(d, "hover");
  decodeOnly<protocol::LSPPositionRequest>(d, "definition");
  decodeOnly<protocol::CodexRequest>(d, "codexRequest");
  decodeOnly<protocol::CodexReply>(d, "codexReply");
  // No request type is decoded for this operation, so it is registered directly instead of through
  // decodeOnly.
  d.addRaw("projectQuickLocations", [](const server::RequestContext&) -> protocol::RawJson {
    throw protocol::CodedError("fuzz_skipped", "not run while fuzzing");
  });
  return server;
}

}  // namespace

const server::Server& fuzzServer() {
  // A function-local static is initialised on the first call, so the workspace files are written
  // once and not for each input.
  static const std::unique_ptr<server::Server> server = makeServer();
  return *server;
}

// A line that fails to parse and one that parses to something else, such as an array, both abort,
// so the fuzzer records either as a crash.
void expectJsonObject(std::string_view line) {
  boost::json::value v;
  try {
    v = protocol::parseJson(line);
  } catch (const std::exception&) {
    std::abort();
  }
  if (!v.is_object()) std::abort();
}

}  // namespace wendloft::fuzz
