/*
 * Runs the agent's self-check from the command line. Arguments go through the same flag
 * definitions and environment lookup as at start-up, the resulting settings and a few computed
 * paths are copied into one input record, and the doctor turns that record into a report. Once
 * parsing succeeds, the report decides the exit status.
 */
#include "app/doctor_command.h"

#include <signal.h>

#include <iostream>

#include "app/flags.h"
#include "app/options.h"
#include "app/serve_network.h"
#include "claude/approval_broker.h"
#include "common/path.h"
#include "doctor/doctor.h"
#include "doctor/report.h"
#include "platform/system.h"
#include "workspace/project_locations.h"

namespace wendloft::app {

int runDoctor(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  bool json = false;
  FlagSet flags("wendloft-agent doctor");
  defineFlags(flags, options);
  // Added to the shared flag set before parsing, so --json works here while the agent's own
  // start-up rejects it as undefined.
  flags.addBool("json", &json, "print the report as one JSON object");
  if (const auto answered = parseOrAnswer(flags, args, options)) return *answered;
  resolveSecrets(options);

  doctor::Inputs inputs;
  inputs.stdio = options.stdio;
  inputs.tunnelMode = options.tunnelMode;
  inputs.addr = options.addr;
  // serveNetwork uses the same function, so the report concerns the address that would really be
  // bound.
  inputs.listenAddress = listenAddressFor(options.addr, options.tunnelMode);
  inputs.relayUrl = options.relayUrl;
  inputs.relaySession = options.relaySession;
  const std::string home = platform::homeFolder();
  // An unknown home folder is passed on as an empty path.
  inputs.stateFolder = home.empty() ? std::string() : path::join(home, ".wendloft");
  inputs.trustStore = options.trustStore;
  inputs.approvalFolder = path::dirName(claude::defaultClaudeApprovalSocketPath());
  inputs.workspaces = options.workspaces;
  inputs.allowedFromEnvironment = !workspace::parseAllowedRootsEnv().empty();
  inputs.allowedLocations = workspace::projectAllowedRoots();

  const auto report = doctor::run(inputs);
  std::cout << (json ? doctor::formatJson(report) : doctor::formatText(report)) << std::flush;
  return doctor::exitStatus(report);
}

}  // namespace wendloft::app
