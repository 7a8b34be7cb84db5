/*
 * Turns a list of checks into a verdict and renders it as text or JSON. blockers holds the one
 * rule for what stands in the way; ready, exitStatus and both renderings rely on it, so the exit
 * status and the printed verdict cannot disagree.
 */
#include "doctor/report.h"

namespace wendloft::doctor {

namespace {

std::string_view mark(std::string_view status) {
  if (status == kOk) return "✓";
  if (status == kFailed) return "✗";
  // Any status other than the two above lands here, not just kUnknown.
  return "?";
}

}  // namespace

bool ready(const std::vector<protocol::DoctorCheck>& checks) { return blockers(checks).empty(); }

std::vector<std::string> blockers(const std::vector<protocol::DoctorCheck>& checks) {
  std::vector<std::string> out;
  for (const auto& check : checks) {
    if (check.required && check.status != kOk) out.push_back(check.name);
  }
  return out;
}

std::string formatCheck(const protocol::DoctorCheck& check) {
  std::string out(mark(check.status));
  out += " " + check.name + ": " + check.summary;
  // The suffix tells the reader that this line does not affect the verdict, since blockers skips
  // checks that are not required.
  if (check.status != kOk && !check.required) out += " (optional)";
  out += "\n";
  if (check.status != kOk && !check.hint.empty()) out += "    hint: " + check.hint + "\n";
  return out;
}

std::string formatText(const protocol::DoctorReport& report) {
  std::string out = "wendloft-agent doctor, for " + report.mode + " mode\n";
  out += "PATH: " + report.searchPath + "\n";
  for (const auto& check : report.checks) out += formatCheck(check);
  const auto missing = blockers(report.checks);
  if (missing.empty()) {
    out += "Ready for " + report.mode + " mode.\n";
  } else {
    std::string names;
    // The separator goes before each name but the first, giving "git, listen address".
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    out += "Not ready for " + report.mode + " mode: " + names + ".\n";
  }
  return out;
}

std::string formatJson(const protocol::DoctorReport& report) {
  // The report is const, so a copy takes the recomputed flag; a ready value that was never set or
  // is out of date does not reach the output.
  protocol::DoctorReport copy = report;
  copy.ready = ready(report.checks);
  return protocol::encode(copy) + "\n";
}

int exitStatus(const protocol::DoctorReport& report) { return ready(report.checks) ? 0 : 1; }

}  // namespace wendloft::doctor
