// The programs the agent drives: which to look for (git, rg, codex, claude, ngrok and each
// language server), finding each on PATH, asking its version under a short time limit, all at
// once, and the check that says what was found. checkTools() blocks its caller until every probe
// has ended; everything else is pure. Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "protocol/doctor_records.h"

namespace wendloft::doctor {

struct Tool {
  std::string program;                   // looked up on PATH
  std::vector<std::string> candidates;   // absolute paths tried when PATH has none
  std::vector<std::string> versionArgs;  // empty: the program has no quick version question
  std::string kind;                      // "tool" or "languageServer"
  std::vector<std::string> languages;    // for a language server
  bool required = false;
  std::string hint;  // how to install it, and what it is for
};

// git, rg, codex, claude, ngrok, then one row per language-server program (in language-table
// order, a program shared by several languages once). ngrok is required in tunnel mode, git
// always.
std::vector<Tool> toolsToCheck(bool ngrokRequired);

// What running the version question gave.
struct VersionAnswer {
  bool started = true;
  bool timedOut = false;
  int exitStatus = 0;
  std::string out;
  std::string err;
};

// The first non-empty line of `text`, trimmed and cut to a readable length.
std::string firstLine(std::string_view text);

// The check for one program: not found, found without a version question, found with its
// version, found but its version question failed or found no answer within `limit`.
protocol::DoctorCheck toolCheck(const Tool& tool, const std::optional<std::string>& path,
                                const std::optional<VersionAnswer>& answer,
                                std::chrono::milliseconds limit);

// Looks up and asks every program concurrently, each under `limit`; the checks come back in
// the order of `tools`.
std::vector<protocol::DoctorCheck> checkTools(const std::vector<Tool>& tools,
                                              std::chrono::milliseconds limit);

}  // namespace wendloft::doctor
