/*
 * Gathers the checks for one serving mode into a single report. run starts the tool, secret
 * service and relay probes as parallel tasks, does the local checks on its own thread, then
 * collects everything in a fixed order and computes the verdict last. The tasks read inputs by
 * reference; this holds because futures from std::async wait for their task when destroyed, even
 * if a local check throws.
 */
#include "doctor/doctor.h"

#include <future>

#include "common/build_info.h"
#include "common/strings.h"
#include "doctor/network.h"
#include "doctor/report.h"
#include "doctor/secret_service.h"
#include "doctor/state.h"
#include "doctor/tools.h"
#include "platform/system.h"

namespace wendloft::doctor {

namespace {

bool ngrokMode(const Inputs& inputs) {
  return strings::equalsIgnoringCase(strings::trim(inputs.tunnelMode), "ngrok");
}

protocol::DoctorCheck agentCheck() {
  protocol::DoctorCheck check;
  check.name = "agent";
  check.kind = "agent";
  check.status = std::string(kOk);
  check.required = true;
  check.version = std::string(build::version());
  check.summary = build::versionLine();
  return check;
}

// Being both required and failed, this check alone keeps the report from being ready.
protocol::DoctorCheck tunnelModeCheck(const std::string& mode) {
  protocol::DoctorCheck check;
  check.name = "tunnel mode";
  check.kind = "network";
  check.required = true;
  check.status = std::string(kFailed);
  check.summary = "unsupported tunnel mode " + strings::quote(strings::trim(mode));
  check.hint = "use --tunnel-mode ngrok, or leave it out";
  return check;
}

}  // namespace

// stdio wins over a tunnel mode given with it, and a mode of only white space counts as none. run
// derives its network and tunnel flags by the same rules, so the two must change together.
std::string modeName(const Inputs& inputs) {
  if (inputs.stdio) return "stdio";
  if (!strings::trim(inputs.tunnelMode).empty()) return "tunnel";
  return "network";
}

protocol::DoctorReport run(const Inputs& inputs) {
  const bool network = !inputs.stdio;
  // This is also true for an unsupported mode: the report then says "tunnel" and carries the
  // failed tunnel mode check, while toolsToCheck is told false.
  const bool tunnel = network && !strings::trim(inputs.tunnelMode).empty();

  // Everything that waits on another program or the network starts first and at once.
  auto tools = std::async(std::launch::async, [&inputs, tunnel] {
    // The explicit async policy matters: the default one may defer a task until get(), and the
    // probes would then run one after another.
    return checkTools(toolsToCheck(tunnel && ngrokMode(inputs)), inputs.probeLimit);
  });
  auto secrets =
      std::async(std::launch::async, [&inputs] { return secretServiceCheck(inputs.probeLimit); });
  // Without a relay URL this future stays empty, and calling get() on it would be an error, hence
  // the valid() test below. Only the URL decides, so the relay is probed in stdio mode too.
  std::future<protocol::DoctorCheck> relay;
  if (!strings::trim(inputs.relayUrl).empty()) {
    relay = std::async(std::launch::async, [&inputs] {
      return relayCheck(inputs.relayUrl, inputs.relaySession, inputs.probeLimit);
    });
  }

  protocol::DoctorReport report;
  report.version = std::string(build::version());
  report.build = std::string(build::commit());
  report.mode = modeName(inputs);
  report.searchPath = platform::env("PATH");

  // The local checks run while the probes wait.
  std::vector<protocol::DoctorCheck> networkChecks;
  if (network) networkChecks.push_back(listenCheck(inputs.addr, inputs.listenAddress));
  if (tunnel && !ngrokMode(inputs)) networkChecks.push_back(tunnelModeCheck(inputs.tunnelMode));
  std::vector<protocol::DoctorCheck> stateChecks{stateFolderCheck(inputs.stateFolder),
                                                 trustedDevicesCheck(inputs.trustStore),
                                                 approvalFolderCheck(inputs.approvalFolder)};
  std::vector<protocol::DoctorCheck> hostChecks{
      allowedLocationsCheck(inputs.allowedLocations, inputs.allowedFromEnvironment)};
  for (const auto& root : inputs.workspaces) hostChecks.push_back(workspaceCheck(root));

  auto& checks = report.checks;
  const auto append = [&checks](std::vector<protocol::DoctorCheck>&& more) {
    for (auto& check : more) checks.push_back(std::move(check));
  };
  checks.push_back(agentCheck());
  // get() waits for its task, so the report's order is set here and not by which probe finishes
  // first. As the tasks overlap, the total wait is close to that of the slowest one.
  append(tools.get());
  append(std::move(networkChecks));
  if (relay.valid()) checks.push_back(relay.get());
  append(std::move(stateChecks));
  checks.push_back(secrets.get());
  append(std::move(hostChecks));

  // A hint is for what needs doing.
  for (auto& check : checks) {
    // This runs after the lists are merged so that it covers every check, whichever function made
    // it.
    if (check.status == kOk) check.hint.clear();
  }
  report.ready = ready(checks);
  return report;
}

}  // namespace wendloft::doctor
