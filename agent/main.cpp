// wendloft-agent: the host agent's entry point. Everything it does lives in the library.
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_main.h"
#include "app/doctor_command.h"
#include "claude/approval_hook.h"

int main(int argc, char** argv) {
  // Claude Code's pre-tool hook runs this same executable; it parses no flags.
  if (argc > 1 && std::string_view(argv[1]) == "agent-approval-hook") {
    return wendloft::claude::runApprovalHook(0, 1);
  }
  // "doctor" checks what the agent needs instead of serving; it takes the usual flags after it.
  if (argc > 1 && std::string_view(argv[1]) == "doctor") {
    return wendloft::app::runDoctor(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return wendloft::app::runAgent(args);
}
