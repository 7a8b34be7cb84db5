/*
 * Lists the programs to look for, finds each one, runs its version question and words the outcome.
 * toolsToCheck() supplies the rows; checkTools() starts one task per row, in which locate() and
 * askVersion() do the outside work and toolCheck() judges what they return. An empty optional
 * passed between these steps means the step gave nothing: no path is a program not found, no
 * answer is a question not asked. The tasks share only the constant list of tools, so they need no
 * lock.
 */
#include "doctor/tools.h"

#include <unistd.h>

#include <exception>
#include <future>
#include <map>

#include "common/strings.h"
#include "doctor/report.h"
#include "lsp/languages.h"
#include "platform/executables.h"
#include "platform/process.h"

namespace wendloft::doctor {

namespace {

// Counted in bytes, not characters; the ellipsis that firstLine() adds comes on top.
constexpr std::size_t kMaxVersionLine = 160;
constexpr std::size_t kVersionOutputLimit = 64 * 1024;

struct ServerFacts {
  std::vector<std::string> versionArgs;
  std::string install;
};

// How to ask each language server its version and how to install it. Servers built on the
// common language-server library have no version switch (they complain about a missing
// connection), so they are only looked up.
const std::map<std::string, ServerFacts, std::less<>>& serverFacts() {
  // Built on first use. The language makes concurrent first callers wait until it is complete, and
  // it is only read afterwards.
  static const std::map<std::string, ServerFacts, std::less<>> facts{
      {"sourcekit-lsp", {{}, "install Xcode or the Swift toolchain"}},
      {"typescript-language-server",
       {{"--version"}, "npm install -g typescript-language-server typescript"}},
      {"gopls", {{"version"}, "go install golang.org/x/tools/gopls@latest"}},
      {"rust-analyzer", {{"--version"}, "rustup component add rust-analyzer"}},
      {"pyright-langserver", {{}, "npm install -g pyright"}},
      {"vscode-json-language-server", {{}, "npm install -g vscode-langservers-extracted"}},
      {"vscode-html-language-server", {{}, "npm install -g vscode-langservers-extracted"}},
      {"vscode-css-language-server", {{}, "npm install -g vscode-langservers-extracted"}},
      {"yaml-language-server", {{}, "npm install -g yaml-language-server"}},
      {"bash-language-server", {{"--version"}, "npm install -g bash-language-server"}},
  };
  return facts;
}

std::string joinWords(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// PATH wins over the candidates, which are then tried in their listed order; the first executable
// one is returned.
std::optional<std::string> locate(const Tool& tool) {
  if (auto found = platform::findExecutable(tool.program)) return found;
  for (const auto& candidate : tool.candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

VersionAnswer askVersion(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  platform::ProcessOptions options;
  options.argv.push_back(path);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  VersionAnswer answer;
  try {
    const auto result = platform::runProcess(options, "", limit, kVersionOutputLimit);
    answer.timedOut = result.timedOut;
    answer.exitStatus = result.exitStatus;
    answer.out = result.out;
    answer.err = result.err;
  } catch (const std::exception& e) {
    // An exception is the only thing that clears started. A program that ran and failed keeps it
    // true and is told apart by its exit status.
    answer.started = false;
    answer.err = e.what();
  }
  return answer;
}

}  // namespace

std::vector<Tool> toolsToCheck(bool ngrokRequired) {
  // These rows are filled by position, so the order of values must follow the order of Tool's
  // members: program, candidates, version arguments, kind, languages, required, hint.
  std::vector<Tool> tools{
      {"git",
       {},
       {"--version"},
       "tool",
       {},
       true,
       "install git (apt install git, brew install git): every Git operation and the project "
       "browser need it"},
      {"rg",
       {},
       {"--version"},
       "tool",
       {},
       false,
       "install ripgrep (apt install ripgrep, brew install ripgrep) for fast search; without it "
       "search reads every file itself"},
      {"codex",
       {},
       {"--version"},
       "tool",
       {},
       false,
       "install the Codex CLI (npm install -g @openai/codex) to run Codex sessions"},
      {"claude",
       {},
       {"--version"},
       "tool",
       {},
       false,
       "install Claude Code (npm install -g @anthropic-ai/claude-code) to run Claude sessions"},
      {"ngrok",
       {},
       {"--version"},
       "tool",
       {},
       ngrokRequired,
       "install ngrok v3 (https://ngrok.com/download) and put it on PATH for --tunnel-mode "
       "ngrok"},
  };
  // Holds indexes and not pointers, because push_back() may move the rows. The first server
  // command is stored as 5, after the five fixed rows, and a second language with the same command
  // is added to tools[5].
  std::map<std::string, std::size_t, std::less<>> rowOf;
  for (const auto& config : lsp::languageTable()) {
    if (const auto it = rowOf.find(config.command); it != rowOf.end()) {
      // Only the language is added: the candidates of the first entry with this command stay in
      // force for the shared row.
      tools[it->second].languages.push_back(config.language);
      continue;
    }
    Tool tool{
        config.command, config.candidates, {}, "languageServer", {config.language}, false, ""};
    if (const auto it = serverFacts().find(config.command); it != serverFacts().end()) {
      tool.versionArgs = it->second.versionArgs;
      tool.hint = it->second.install;
    } else {
      tool.hint = "install " + config.command;
    }
    // Recorded before the push, when the size is still the index the new row will get.
    rowOf.emplace(config.command, tools.size());
    tools.push_back(std::move(tool));
  }
  // A second pass, since a row's languages are complete only after the whole language table has
  // been read.
  for (auto& tool : tools) {
    if (tool.kind == "languageServer") {
      tool.hint += " for " + joinWords(tool.languages, ", ") +
                   " intelligence (the built-in fallback answers meanwhile)";
    }
  }
  return tools;
}

std::string firstLine(std::string_view text) {
  for (const auto piece : strings::split(text, '\n')) {
    const std::string_view line = strings::trim(piece);
    if (line.empty()) continue;
    if (line.size() <= kMaxVersionLine) return std::string(line);
    std::size_t cut = kMaxVersionLine;
    // Never in the middle of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return std::string(line.substr(0, cut)) + "…";
  }
  return {};
}

// Runs nothing itself; limit serves only to word the timeout message. The hint is set before any
// test, so a passing check carries it too.
protocol::DoctorCheck toolCheck(const Tool& tool, const std::optional<std::string>& path,
                                const std::optional<VersionAnswer>& answer,
                                std::chrono::milliseconds limit) {
  protocol::DoctorCheck check;
  check.name = tool.program;
  check.kind = tool.kind;
  check.required = tool.required;
  check.languages = tool.languages;
  check.hint = tool.hint;
  if (!path) {
    check.status = std::string(kFailed);
    check.summary = "not found on PATH";
    return check;
  }
  check.path = *path;
  check.status = std::string(kOk);
  if (!answer) {
    check.summary = *path;
    return check;
  }
  const std::string question = tool.program + " " + joinWords(tool.versionArgs, " ");
  // The order of these tests matters: an answer that never started still has its default exit
  // status 0 and would otherwise pass as ok.
  if (!answer->started) {
    check.status = std::string(kFailed);
    check.summary = "found at " + *path + " but it cannot be started: " + firstLine(answer->err);
    return check;
  }
  if (answer->timedOut) {
    // The program is there but has shown neither success nor failure, so the status is unknown,
    // while a non-zero exit counts as failed.
    check.status = std::string(kUnknown);
    check.summary = "found at " + *path + " but \"" + question + "\" gave no answer within " +
                    std::to_string(limit.count()) + " ms";
    return check;
  }
  if (answer->exitStatus != 0) {
    // A failure is usually explained on standard error, so that is read first; for the version of
    // a successful run the order is reversed.
    std::string said = firstLine(answer->err);
    if (said.empty()) said = firstLine(answer->out);
    check.status = std::string(kFailed);
    check.summary = "found at " + *path + " but \"" + question + "\" failed (status " +
                    std::to_string(answer->exitStatus) + ")" + (said.empty() ? "" : ": " + said);
    return check;
  }
  check.version = firstLine(answer->out);
  if (check.version.empty()) check.version = firstLine(answer->err);
  check.summary = check.version.empty() ? *path : check.version + " (" + *path + ")";
  return check;
}

std::vector<protocol::DoctorCheck> checkTools(const std::vector<Tool>& tools,
                                              std::chrono::milliseconds limit) {
  // One thread per program: a slow starter (a Node.js tool) costs its own time only.
  std::vector<std::future<protocol::DoctorCheck>> pending;
  pending.reserve(tools.size());
  for (const auto& tool : tools) {
    // The explicit async policy matters: the default one may defer a task until get(), which would
    // run the probes one after another. Capturing tool by reference is sound because all tasks end
    // before this function returns, so the caller's list outlives them.
    pending.push_back(std::async(std::launch::async, [&tool, limit] {
      const auto path = locate(tool);
      std::optional<VersionAnswer> answer;
      if (path && !tool.versionArgs.empty()) answer = askVersion(*path, tool.versionArgs, limit);
      return toolCheck(tool, path, answer, limit);
    }));
  }
  std::vector<protocol::DoctorCheck> checks;
  checks.reserve(pending.size());
  // Collected in starting order, not finishing order, which keeps the checks in line with tools.
  // get() also rethrows an exception that left a task.
  for (auto& future : pending) checks.push_back(future.get());
  return checks;
}

}  // namespace wendloft::doctor
