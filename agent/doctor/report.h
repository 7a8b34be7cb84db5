// The doctor's verdict and its two renderings: plain lines with ✓, ✗ or ? and a hint under
// each check that is not ok, or one JSON object. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/doctor_records.h"

namespace wendloft::doctor {

inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kFailed = "failed";
// The check could not tell (no tool to ask, no answer in time).
inline constexpr std::string_view kUnknown = "unknown";

// Every required check is ok; an unknown required check is not proof enough.
bool ready(const std::vector<protocol::DoctorCheck>& checks);

// The names of the required checks that are not ok, in report order.
std::vector<std::string> blockers(const std::vector<protocol::DoctorCheck>& checks);

// "✓ git: git version 2.39.5 (/usr/bin/git)", with " (optional)" after a failed check that
// the mode can do without, then "    hint: ..." when the check is not ok and has a hint.
std::string formatCheck(const protocol::DoctorCheck& check);

// A heading naming the mode, the PATH line, every check, and the verdict line: "Ready for
// network mode." or "Not ready for network mode: git, listen address."
std::string formatText(const protocol::DoctorReport& report);

std::string formatJson(const protocol::DoctorReport& report);

// 0 when ready, else 1.
int exitStatus(const protocol::DoctorReport& report);

}  // namespace wendloft::doctor
