// The report of `wendloft-agent doctor --json`: one record per check and the verdict for the
// chosen serving mode, read by the host app and by scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.h"

namespace wendloft::protocol {

struct DoctorCheck {
  std::string name;       // "git", "listen address", "trusted devices", ...
  std::string kind;       // "agent", "tool", "languageServer", "network", "state" or "host"
  std::string status;     // "ok", "failed" or "unknown"
  bool required = false;  // the chosen mode cannot work without it
  std::string summary;    // one line: what was found
  std::string hint;       // one line: what to do; only for a check that is not ok
  std::string path;       // the program or file the check looked at
  std::string version;    // the first line a program gave for its version
  std::string mode;       // permission bits of a folder or file, "0700"
  std::optional<std::int64_t> devices;  // trusted devices in the store
  std::vector<std::string> languages;   // the languages a language server serves
  std::vector<std::string> locations;   // the allowed project locations
  static constexpr auto fields() {
    return std::tuple{field("name", &DoctorCheck::name),
                      field("kind", &DoctorCheck::kind),
                      field("status", &DoctorCheck::status),
                      field("required", &DoctorCheck::required),
                      field("summary", &DoctorCheck::summary),
                      omitEmpty("hint", &DoctorCheck::hint),
                      omitEmpty("path", &DoctorCheck::path),
                      omitEmpty("version", &DoctorCheck::version),
                      omitEmpty("mode", &DoctorCheck::mode),
                      omitEmpty("devices", &DoctorCheck::devices),
                      omitEmpty("languages", &DoctorCheck::languages),
                      omitEmpty("locations", &DoctorCheck::locations)};
  }
  bool operator==(const DoctorCheck&) const = default;
};

struct DoctorReport {
  std::string version;     // the agent's version
  std::string build;       // the commit it was built from; empty when unknown
  std::string mode;        // "stdio", "network" or "tunnel"
  bool ready = false;      // every required check is ok
  std::string searchPath;  // the PATH the programs were looked up on
  std::vector<DoctorCheck> checks;
  static constexpr auto fields() {
    return std::tuple{field("version", &DoctorReport::version),
                      field("build", &DoctorReport::build),
                      field("mode", &DoctorReport::mode),
                      field("ready", &DoctorReport::ready),
                      field("searchPath", &DoctorReport::searchPath),
                      field("checks", &DoctorReport::checks)};
  }
};

}  // namespace wendloft::protocol
