/*
 * Maps languages and file endings to language servers and finds out which of those servers are
 * installed. One static table feeds it all: configFor and languageForPath search it, status walks
 * it, and resolveCommand turns a row into a program path through the lookup it is given. Since the
 * lookup is a parameter, only searchPathLookup ties this code to the real search path.
 */
#include "lsp/languages.h"

#include <stdexcept>

#include "common/path.h"
#include "platform/executables.h"

namespace wendloft::lsp {

const std::vector<Config>& languageTable() {
  // Built on the first call and never changed, so pointers into it, such as those configFor
  // returns, stay valid while the program runs. Rows are filled by position, in the order of
  // Config's fields.
  static const std::vector<Config> table{
      {"swift",
       "swift",
       "sourcekit-lsp",
       {},
       {"/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/"
        "sourcekit-lsp",
        "/Library/Developer/CommandLineTools/usr/bin/sourcekit-lsp"},
       {".swift"}},
      {"typescript",
       "typescript",
       "typescript-language-server",
       {"--stdio"},
       {},
       {".ts", ".tsx", ".mts", ".cts"}},
      {"javascript",
       "javascript",
       "typescript-language-server",
       {"--stdio"},
       {},
       {".js", ".jsx", ".mjs", ".cjs"}},
      {"go", "go", "gopls", {}, {}, {".go"}},
      {"rust", "rust", "rust-analyzer", {}, {}, {".rs"}},
      {"python", "python", "pyright-langserver", {"--stdio"}, {}, {".py", ".pyi"}},
      {"json", "json", "vscode-json-language-server", {"--stdio"}, {}, {".json", ".jsonc"}},
      {"html", "html", "vscode-html-language-server", {"--stdio"}, {}, {".html", ".htm"}},
      {"css", "css", "vscode-css-language-server", {"--stdio"}, {}, {".css"}},
      {"yaml", "yaml", "yaml-language-server", {"--stdio"}, {}, {".yaml", ".yml"}},
      {"shell", "shellscript", "bash-language-server", {"start"}, {}, {".sh", ".bash"}},
  };
  return table;
}

const Config* configFor(std::string_view language) {
  for (const Config& config : languageTable()) {
    if (config.language == language) return &config;
  }
  return nullptr;
}

std::string languageForPath(std::string_view p) {
  const std::string name = path::baseName(p);
  const std::size_t dot = name.rfind('.');
  // No dot, or only a leading one as in ".bashrc", means no extension. The last dot decides, so
  // "a.d.ts" is looked up as ".ts". Case matters: "a.TS" belongs to no language.
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view extension = std::string_view(name).substr(dot);
  for (const Config& config : languageTable()) {
    for (const std::string& known : config.extensions) {
      if (known == extension) return config.language;
    }
  }
  return {};
}

ProgramLookup searchPathLookup() {
  return [](std::string_view nameOrPath) { return platform::findExecutable(nameOrPath); };
}

std::string resolveCommand(const Config& config, const ProgramLookup& lookup) {
  if (config.command.empty()) throw std::runtime_error("language server command is empty");
  if (auto found = lookup(config.command)) return *found;
  for (const std::string& candidate : config.candidates) {
    if (auto found = lookup(candidate)) return *found;
  }
  throw std::runtime_error(config.command + " not installed");
}

std::vector<protocol::LanguageServerStatus> status(const ProgramLookup& lookup) {
  std::vector<protocol::LanguageServerStatus> out;
  out.reserve(languageTable().size());
  for (const Config& config : languageTable()) {
    bool installed = true;
    // resolveCommand reports a missing program by throwing; catching that per row keeps one absent
    // server from ending the list.
    try {
      resolveCommand(config, lookup);
    } catch (const std::runtime_error&) {
      installed = false;
    }
    out.push_back({config.language, config.command, installed});
  }
  return out;
}

}  // namespace wendloft::lsp
