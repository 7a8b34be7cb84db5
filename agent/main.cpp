// wendloft-agent: the host agent's entry point. Everything it does lives in the library.
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_main.h"
#include "claude/approval_hook.h"

int main(int argc, char** argv) {
  // Claude Code's pre-tool hook runs this same executable; it parses no flags.
  if (argc > 1 && std::string_view(argv[1]) == "agent-approval-hook") {
    return wendloft::claude::runApprovalHook(0, 1);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return wendloft::app::runAgent(args);
}
