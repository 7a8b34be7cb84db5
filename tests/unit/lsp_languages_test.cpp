// The language table, finding a server's program, and the installed-servers status list as
// the host information reports it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lsp/languages.h"
#include "test_support.h"

namespace wendloft::lsp {
namespace {

// Pins the language table row by row, then the steps built on it: from a path to a language, from
// a language to a program, and from the table to a status list. Lookups are passed in as
// functions, so most cases state which programs exist without touching the disk. The last test
// leaves the lookup out and searches a temporary folder through PATH. Row order counts, because
// the status list must follow it.
TEST(LanguageTable, Rows) {
  struct Case {
    const char* language;
    const char* languageId;
    const char* command;
    std::vector<std::string> args;
  };
  // The shell row is the one where the two names differ: the table is searched by "shell", while
  // the server is told "shellscript".
  const Case cases[] = {
      {"swift", "swift", "sourcekit-lsp", {}},
      {"typescript", "typescript", "typescript-language-server", {"--stdio"}},
      {"javascript", "javascript", "typescript-language-server", {"--stdio"}},
      {"go", "go", "gopls", {}},
      {"rust", "rust", "rust-analyzer", {}},
      {"python", "python", "pyright-langserver", {"--stdio"}},
      {"json", "json", "vscode-json-language-server", {"--stdio"}},
      {"html", "html", "vscode-html-language-server", {"--stdio"}},
      {"css", "css", "vscode-css-language-server", {"--stdio"}},
      {"yaml", "yaml", "yaml-language-server", {"--stdio"}},
      {"shell", "shellscript", "bash-language-server", {"start"}},
  };
  // Checked first, so that an added or removed row fails here and the indexing below stays in
  // range.
  ASSERT_EQ(languageTable().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(languageTable()[i].language, c.language) << "row " << i;
    const Config* config = configFor(c.language);
    ASSERT_NE(config, nullptr) << c.language;
    EXPECT_EQ(config->languageId, c.languageId) << c.language;
    EXPECT_EQ(config->command, c.command) << c.language;
    EXPECT_EQ(config->args, c.args) << c.language;
  }
  // ResolveCommand indexes both candidates, 0 and 1, and relies on this count.
  EXPECT_EQ(configFor("swift")->candidates.size(), 2u);
  // The match is exact: a capital letter or the id sent to the server finds nothing.
  for (const char* none : {"markdown", "", "Python", "shellscript", "c"})
    EXPECT_EQ(configFor(none), nullptr) << none;
}

TEST(LanguageTable, LanguageOfAPath) {
  // The last extension of the last path component decides. So "dir.py/file" has none,
  // "archive.tar.gz" is judged by gz, and the leading dot of ".bashrc" starts a name, not an
  // extension.
  const std::pair<const char*, const char*> cases[] = {
      {"src/app.ts", "typescript"},
      {"ui/View.tsx", "typescript"},
      {"index.mjs", "javascript"},
      {"main.go", "go"},
      {"lib.rs", "rust"},
      {"a/b/c.py", "python"},
      {"package.json", "json"},
      {"index.htm", "html"},
      {"site.css", "css"},
      {"ci.yml", "yaml"},
      {"run.sh", "shell"},
      {"App.swift", "swift"},
      {"README.md", ""},
      {"Makefile", ""},
      {".bashrc", ""},
      {"dir.py/file", ""},
      {"archive.tar.gz", ""},
      {"", ""},
  };
  for (const auto& [path, language] : cases) EXPECT_EQ(languageForPath(path), language) << path;
}

// A lookup that finds exactly the given names or paths.
ProgramLookup finding(std::set<std::string> present) {
  // Captures the set by value, because the returned function outlives this call.
  return [present](std::string_view nameOrPath) -> std::optional<std::string> {
    const std::string key(nameOrPath);
    if (!present.contains(key)) return std::nullopt;
    // An absolute path comes back as it is, and a bare name gets a folder: "gopls" gives
    // "/usr/bin/gopls". The result thus shows which of the two was found.
    return key.starts_with("/") ? key : "/usr/bin/" + key;
  };
}

TEST(ResolveCommand, NameThenCandidatesThenError) {
  const Config* swift = configFor("swift");
  EXPECT_EQ(resolveCommand(*swift, finding({"sourcekit-lsp", swift->candidates[1]})),
            "/usr/bin/sourcekit-lsp");
  // The set sorts its entries, so the order written here has no effect; the first candidate wins
  // by its place in the table.
  EXPECT_EQ(resolveCommand(*swift, finding({swift->candidates[1], swift->candidates[0]})),
            swift->candidates[0]);
  EXPECT_EQ(resolveCommand(*swift, finding({swift->candidates[1]})), swift->candidates[1]);

  // Returns "resolved" when nothing is thrown, so a missing error shows up as a readable mismatch.
  const auto message = [](const Config& config, const ProgramLookup& lookup) {
    try {
      resolveCommand(config, lookup);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("resolved");
  };
  EXPECT_EQ(message(*swift, finding({})), "sourcekit-lsp not installed");
  // The lookup knows "gopls-old", but a longer name that starts with the command does not count.
  EXPECT_EQ(message(*configFor("go"), finding({"gopls-old"})), "gopls not installed");
  Config empty;
  EXPECT_EQ(message(empty, finding({""})), "language server command is empty");
}

TEST(ServerStatus, TableOrderWithInstalledFlags) {
  const auto list =
      status(finding({"gopls", "typescript-language-server", "bash-language-server"}));
  ASSERT_EQ(list.size(), languageTable().size());
  std::vector<std::string> installed;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].language, languageTable()[i].language);
    EXPECT_EQ(list[i].command, languageTable()[i].command);
    if (list[i].installed) installed.push_back(list[i].language);
  }
  // Three programs give four entries, since typescript and javascript share one server.
  EXPECT_EQ(installed, (std::vector<std::string>{"typescript", "javascript", "go", "shell"}));
  EXPECT_EQ(protocol::encode(list[0]),
            R"({"language":"swift","command":"sourcekit-lsp","installed":false})");
}

TEST(ServerStatus, ProgramsFoundOnTheSearchPath) {
  testing::TempDir bin;
  // The assertion leaves just this lambda when it fails, not the test around it.
  const auto install = [&](const std::string& name, mode_t mode) {
    bin.write(name, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(bin.file(name).c_str(), mode), 0);
  };
  install("pyright-langserver", 0755);
  install("yaml-language-server", 0755);
  install("rust-analyzer", 0644);                          // present but not executable
  ASSERT_EQ(::mkdir(bin.file("gopls").c_str(), 0755), 0);  // a folder is no program
  // PATH names the temporary folder alone, so servers the host has on its own search path cannot
  // change the result.
  testing::ScopedEnv path("PATH", bin.path());

  std::vector<std::string> installed;
  for (const auto& entry : status()) {
    if (entry.installed) installed.push_back(entry.language);
  }
  EXPECT_EQ(installed, (std::vector<std::string>{"python", "yaml"}));
  EXPECT_EQ(resolveCommand(*configFor("python")), bin.file("pyright-langserver"));
}

}  // namespace
}  // namespace wendloft::lsp
