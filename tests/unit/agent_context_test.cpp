// Confinement of coding-agent working folders to the approved workspaces: path normalisation
// with real folders and symbolic links, the containment rule, the parameter sanitiser and the
// per-method deadlines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "protocol/errors.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "server/agent_context.h"
#include "test_support.h"

namespace wendloft {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::normalizeAgentPath;
using server::sanitizeAgentContextParams;

// base/a/b is the approved root; base/a/bc a sibling whose name begins with the root's; base/link
// points at the root.
class AgentContextTest : public ::testing::Test {
 protected:
  // Creating root/sub also creates root and its parents, which must exist before the link to root
  // is made. The path members are already set when this body runs.
  AgentContextTest() {
    fs::create_directories(root + "/sub");
    fs::create_directories(sibling);
    fs::create_directory_symlink(root, link);
  }
  // base is declared first because the three paths below are built from it. The tests expect root
  // to come back from normalisation unchanged, so the path of base must not itself run through a
  // symbolic link.
  testing::TempDir base;
  std::string root = base / "a/b";
  std::string sibling = base / "a/bc";
  std::string link = base / "link";
};

TEST_F(AgentContextTest, NormalizeTable) {
  struct Case {
    std::string in, want;
  };
  // Blank input stays empty and does not turn into the current folder. Other input is trimmed, its
  // "." and ".." parts and doubled slashes are folded, and links are resolved, so link + "/sub"
  // becomes root + "/sub".
  const Case cases[] = {
      {"", ""},
      {"  \t", ""},
      {"  " + root + "  ", root},
      {root + "//sub/../sub/./", root + "/sub"},
      {link, root},
      {link + "/sub", root + "/sub"},
      // A tail that does not exist yet is kept behind the resolved ancestor.
      {link + "/new/deeper", root + "/new/deeper"},
      {"/wendloft-missing-top/x/y", "/wendloft-missing-top/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeAgentPath(c.in), c.want) << c.in;

  // A relative path is taken against the agent's current folder.
  const std::string before = fs::current_path().string();
  // The current folder belongs to the whole process, so it is put back below for the tests that
  // follow. Entering through the link shows that a relative path is resolved as well: "sub/../new"
  // ends up as root + "/new".
  fs::current_path(link);
  EXPECT_EQ(normalizeAgentPath("sub/../new"), root + "/new");
  fs::current_path(before);
}

TEST_F(AgentContextTest, SameOrDescendantTable) {
  struct Case {
    std::string path, root;
    bool want;
  };
  // A plain prefix test would accept base/a/bc under base/a/b, so the match must end at a path
  // separator. The root "/" already ends in one and must still contain "/x". A name such as "..x"
  // merely begins with two dots and is not a step to the parent.
  const Case cases[] = {
      {root, root, true},        {root + "/x/y", root, true}, {sibling, root, false},
      {base / "a", root, false}, {"/x", "/", true},           {root + "/..x", root, true},
  };
  for (const auto& c : cases) EXPECT_EQ(server::sameOrDescendantPath(c.path, c.root), c.want) << c.path;
}

TEST_F(AgentContextTest, ApprovedRootsAreNormalizedWithoutDuplicates) {
  // link and root normalise to the same path, so three workspaces give two roots, in the order of
  // their first appearance.
  workspace::Manager manager({link, root, sibling});
  EXPECT_EQ(server::approvedAgentRoots(manager), (std::vector<std::string>{root, sibling}));
}

TEST_F(AgentContextTest, SanitizeTable) {
  const std::vector<std::string> roots = {root};
  const auto q = [](const std::string& s) {
    std::string out;
    protocol::appendQuoted(out, s);
    return out;
  };
  struct Case {
    std::string method;
    std::string params;
    std::string want;  // "" when the parameters must pass with their bytes unchanged
    std::vector<std::string> roots;
  };
  // Lists are filtered quietly: numbers, empty strings and folders outside the roots are dropped,
  // and entries that become equal are merged, so link/sub, root/sub and root leave root/sub and
  // root. Rewritten parameters come out with sorted keys, which is why "cwd" moves ahead of "z".
  // Values of an unexpected type, methods such as turn/steer and an empty list of roots leave the
  // parameters alone.
  const std::vector<Case> cases = {
      {"thread/start", R"({"z":1,"cwd":)" + q(link) + "}", R"({"cwd":)" + q(root) + R"(,"z":1})", roots},
      {" thread/start ", R"({ "cwd" : )" + q(root + "/new") + " }", "", roots},
      // Only a normalised form that differs from the trimmed text is written back.
      {"thread/start", R"({"cwd":)" + q("  " + root + " ") + "}", "", roots},
      {"turn/start", R"({"addDirs":[1,"",)" + q(sibling) + "]}", R"({"addDirs":[]})", roots},
      {"turn/start",
       R"({"add_dirs":[)" + q(link + "/sub") + "," + q(root + "/sub") + "," + q(root) + "]}",
       R"({"add_dirs":[)" + q(root + "/sub") + "," + q(root) + "]}", roots},
      {"thread/resume",
       R"({"workspaceRoots":[)" + q(root) + R"(],"workspace_roots":[],"sandboxPolicy":{"writableRoots":["/etc",)" +
           q(link + "/w") + R"(],"type":"workspaceWrite"}})",
       R"({"sandboxPolicy":{"type":"workspaceWrite","writableRoots":[)" + q(root + "/w") +
           R"(]},"workspaceRoots":[)" + q(root) + R"(],"workspace_roots":[]})",
       roots},
      {"thread/resume", R"({"addDirs":"not a list","cwd":42})", "", roots},
      {"turn/steer", R"({"cwd":"/etc"})", "", roots},
      {"thread/start", "[1]", "", roots},
      {"thread/start", "null", "", roots},
      {"thread/start", R"({"cwd":"   "})", "", roots},
      {"thread/start", R"({"cwd":"/etc"})", "", {}},
  };
  for (const auto& c : cases) {
    const auto in = protocol::RawJson::fromValue(protocol::parseJson(c.params));
    const auto out = sanitizeAgentContextParams(c.method, in, c.roots);
    EXPECT_EQ(out.text(), c.want.empty() ? in.text() : c.want) << c.method << " " << c.params;
  }
  // Text that is not JSON at all passes as it came.
  const auto text = protocol::RawJson::fromText("{oops");
  EXPECT_EQ(sanitizeAgentContextParams("turn/start", text, roots).isText(), true);
}

TEST_F(AgentContextTest, OutsideWorkingFolderIsRefused) {
  // The last path begins with the root's text but leads to base/a/bc/x, so the check has to work
  // on the normalised form.
  for (const auto& cwd : {sibling, base / "a", std::string("/etc"), root + "/../bc/x"}) {
    const auto params = protocol::RawJson::fromValue(boost::json::object{{"cwd", " " + cwd}});
    try {
      sanitizeAgentContextParams("turn/start", params, {root});
      ADD_FAILURE() << cwd << " was accepted";
    } catch (const protocol::CodedError& e) {
      EXPECT_EQ(e.code(), "path_not_allowed");
      EXPECT_EQ(e.message(), "Agent working directory is outside the host-approved workspaces.");
      // The error reports the folder trimmed but not normalised: the blank added above is gone,
      // while "/../" is still there.
      EXPECT_EQ(protocol::toJson(e.details()), R"({"path":)" + protocol::toJson(boost::json::string(cwd)) + "}");
    }
  }
}

TEST(CodexMethodTimeout, Table) {
  // The method name is trimmed but matched whole and by exact case. "Turn/Start" and
  // "thread/turns/list" therefore get the default of 45 seconds, as does an empty name.
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {"model/list", 30s},    {"thread/list", 30s},     {" codex/status\n", 30s},
      {"thread/read", 60s},   {"thread/start", 60s},    {"thread/resume", 60s},
      {"turn/start", 120s},   {"turn/steer", 120s},     {"turn/interrupt", 120s},
      {"thread/turns/list", 45s}, {"Turn/Start", 45s}, {"", 45s},
  };
  for (const auto& [method, want] : cases) EXPECT_EQ(server::codexMethodTimeout(method), want) << method;
}

}  // namespace
}  // namespace wendloft
