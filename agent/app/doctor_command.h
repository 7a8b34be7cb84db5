// The "doctor" command line: the agent's usual flags plus --json, turned into the doctor's
// inputs the same way start-up would read them, then the report on standard output. Runs on the
// starting thread.
#pragma once

#include <string>
#include <vector>

namespace wendloft::app {

// `args` are the arguments after "doctor". Returns the exit status: 0 when everything the
// chosen mode needs is there, 1 when not, 2 for a malformed command line.
int runDoctor(const std::vector<std::string>& args);

}  // namespace wendloft::app
