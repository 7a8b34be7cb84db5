// The languages that have a language server: the table of server programs (in the order the
// host information lists them), finding a server's program, and the installed-or-not status of
// every row. The table is constant; the functions are safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core_records.h"

namespace wendloft::lsp {

struct Config {
  std::string language;    // as a request names it
  std::string languageId;  // sent to the server as the document's language
  std::string command;     // program name looked up on the search path
  std::vector<std::string> args;
  std::vector<std::string> candidates;  // absolute paths tried when the name is not found
  std::vector<std::string> extensions;  // file name endings that belong to the language
};

// Every row, in status order.
const std::vector<Config>& languageTable();

// The row of `language` (exact name); nothing for a language without a server.
const Config* configFor(std::string_view language);

// The language whose extensions include the ending of `path` ("src/app.tsx" → "typescript");
// empty when none does.
std::string languageForPath(std::string_view path);

// Where programs are looked for: the search path by default, a fixed answer in tests. Takes a
// name or an absolute path and answers the executable file's path.
using ProgramLookup = std::function<std::optional<std::string>(std::string_view nameOrPath)>;
ProgramLookup searchPathLookup();

// The program to start for `config`: the command found by `lookup`, else the first candidate
// that is an executable file. Throws std::runtime_error "language server command is empty" or
// "<command> not installed".
std::string resolveCommand(const Config& config, const ProgramLookup& lookup = searchPathLookup());

// One entry per table row, in table order: the configured command and whether it resolves.
std::vector<protocol::LanguageServerStatus> status(
    const ProgramLookup& lookup = searchPathLookup());

}  // namespace wendloft::lsp
