// wendloft-agent: the host agent's entry point. Everything it does lives in the library.
#include <string>
#include <vector>

#include "app/agent_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return wendloft::app::runAgent(args);
}
