// The doctor's decisions: what a program's version answer means, which permission bits are a
// problem, what the session bus said, which relay URLs reach which host and port, and when the
// report is ready and how it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "doctor/network.h"
#include "doctor/report.h"
#include "doctor/secret_service.h"
#include "doctor/state.h"
#include "doctor/tools.h"

namespace wendloft::doctor {
namespace {

using std::chrono::milliseconds;

// Hands the doctor's decision functions ready-made answers, such as a version reply, a mode, a bus
// reply or a URL, and compares the verdicts with fixed tables. The statuses in play are ok, failed
// and unknown; unknown is kept for questions that got no usable answer. The report tests at the
// end build their checks with one small helper and follow them through blockers, exitStatus and
// formatText, which have to agree on whether the run is ready. The tests share no state, so a row
// can be added to a table without touching the others.
TEST(DoctorTools, VersionAnswerBecomesCheck) {
  const Tool tool{"codex", {}, {"--version"}, "tool", {}, false, "install codex"};
  struct Case {
    const char* what;
    std::optional<std::string> path;
    std::optional<VersionAnswer> answer;
    std::string status;
    std::string version;
    // A fragment to look for in the summary, not the whole text, so wording around it may change
    // without breaking the row.
    std::string summaryHas;
  };
  // An exit status other than 0 means failed and the summary quotes stderr, while a timeout means
  // unknown even though that row also carries status 137. In the stdout row the blank first line
  // is skipped and the spaces are trimmed, so "\n codex 1.2.3 \nmore\n" becomes "codex 1.2.3".
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, "failed", "", "not found on PATH"},
      {"no version question", "/bin/codex", std::nullopt, "ok", "", "/bin/codex"},
      {"version on stdout", "/bin/codex",
       VersionAnswer{true, false, 0, "\n codex 1.2.3 \nmore\n", ""}, "ok", "codex 1.2.3",
       "codex 1.2.3 (/bin/codex)"},
      {"version on stderr only", "/bin/codex", VersionAnswer{true, false, 0, "", "codex 9\n"}, "ok",
       "codex 9", "codex 9"},
      {"exit status", "/bin/codex", VersionAnswer{true, false, 3, "", "error: broken\n"}, "failed",
       "", "failed (status 3): error: broken"},
      {"no answer in time", "/bin/codex", VersionAnswer{true, true, 137, "", ""}, "unknown", "",
       "no answer within 700 ms"},
      {"cannot start", "/bin/codex", VersionAnswer{false, false, 0, "", "Permission denied"},
       "failed", "", "cannot be started: Permission denied"},
  };
  for (const Case& c : cases) {
    // The 700 ms is only a number for the message here: the timeout itself is already recorded in
    // the answer, and the summary has to name the limit that was passed in.
    const auto check = toolCheck(tool, c.path, c.answer, milliseconds(700));
    EXPECT_EQ(check.status, c.status) << c.what;
    EXPECT_EQ(check.version, c.version) << c.what;
    EXPECT_NE(check.summary.find(c.summaryHas), std::string::npos)
        << c.what << ": " << check.summary;
    EXPECT_EQ(check.path, c.path.value_or("")) << c.what;
    // The hint is carried over whatever the status is, including ok; whether it is worth printing
    // is left to the caller.
    EXPECT_EQ(check.hint, "install codex") << c.what;
  }
}

TEST(DoctorTools, FirstLineIsTrimmedAndCutOnACharacter) {
  EXPECT_EQ(firstLine(""), "");
  EXPECT_EQ(firstLine("\n\r\n  v1 \r\nv2"), "v1");
  // After 159 one-byte letters the two bytes of é are numbers 160 and 161, so a cut after byte 160
  // would leave half a character. The expected text drops é whole and puts the ellipsis in its
  // place.
  const std::string accented = std::string(159, 'a') + "é tail";  // é straddles the cut
  EXPECT_EQ(firstLine(accented), std::string(159, 'a') + "…");
}

// Runs the list both with and without a tunnel, because ngrok becomes required only when a tunnel
// is asked for, while git is required in both.
TEST(DoctorTools, ToolsCoverEveryServerOnceAndRequireGitAndTunnelNgrok) {
  for (const bool tunnel : {false, true}) {
    const auto tools = toolsToCheck(tunnel);
    std::vector<std::string> programs;
    for (const auto& tool : tools) {
      // Counts the program among those seen before it is added to them, so a count of 0 means that
      // no earlier entry has the same name.
      EXPECT_EQ(std::count(programs.begin(), programs.end(), tool.program), 0) << tool.program;
      programs.push_back(tool.program);
      const bool required = tool.program == "git" || (tunnel && tool.program == "ngrok");
      EXPECT_EQ(tool.required, required) << tool.program;
      EXPECT_FALSE(tool.hint.empty()) << tool.program;
    }
    const auto ts = std::find_if(tools.begin(), tools.end(), [](const Tool& s) {
      return s.program == "typescript-language-server";
    });
    // Has to be fatal: the next line dereferences the iterator, which would be the end of the list
    // if the server were not found.
    ASSERT_NE(ts, tools.end());
    // One program serves two languages, so it appears as one entry with both names, in this order,
    // and not as two entries.
    EXPECT_EQ(ts->languages, (std::vector<std::string>{"typescript", "javascript"}));
  }
}

TEST(DoctorState, PermissionProblems) {
  struct Case {
    mode_t mode;
    bool ours;
    std::string problem;
  };
  // The modes include the file type bits, as stat gives them (040000 for a folder, 0100000 for a
  // plain file), and those must neither count as a problem nor show in the text. One group or
  // other bit is enough: 0640 has only group read, 0602 only other write. A mode of 0700 still
  // fails when the owner is someone else.
  const Case cases[] = {
      {040700, true, ""},
      {0100600, true, ""},
      {0100400, true, ""},
      {040755, true, "mode 0755 lets other users in"},
      {0100640, true, "mode 0640 lets other users in"},
      {0100602, true, "mode 0602 lets other users in"},
      {040700, false, "it belongs to another user"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permissionProblem(c.mode, c.ours), c.problem) << modeText(c.mode);
  }
}

TEST(DoctorSecretService, BusAnswers) {
  const std::string tool = "/usr/bin/dbus-send";
  const BusAnswer noBus{false, "", "Failed to open connection to \"session\" message bus"};
  const BusAnswer owned{true, "method return\n   boolean true\n", ""};
  const BusAnswer unowned{true, "method return\n   boolean false\n", ""};
  // The name appears with its quotes, as dbus-send prints it. The next answer holds a longer name
  // that starts the same way, so a plain search for the prefix would wrongly take it for the
  // service.
  const BusAnswer startable{true, "array [\n string \"org.freedesktop.secrets\"\n]\n", ""};
  const BusAnswer otherNames{true, "array [\n string \"org.freedesktop.secrets.extra\"\n]\n", ""};
  struct Case {
    const char* what;
    std::optional<std::string> dbusSend;
    BusAnswer owner;
    std::optional<BusAnswer> activatable;
    std::string status;
  };
  // The owner answer is looked at first, and the list of startable names matters only when nobody
  // owns the name. Without dbus-send, or without a bus to ask, nothing was learnt about the
  // service, so the status is unknown and not failed.
  const Case cases[] = {
      {"no dbus-send", std::nullopt, {}, std::nullopt, "unknown"},
      {"no session bus", tool, noBus, std::nullopt, "unknown"},
      {"running", tool, owned, std::nullopt, "ok"},
      {"started on demand", tool, unowned, startable, "ok"},
      {"only a longer name", tool, unowned, otherNames, "failed"},
      {"absent", tool, unowned, BusAnswer{true, "array [\n]\n", ""}, "failed"},
  };
  for (const Case& c : cases) {
    const auto check = secretServiceFromAnswers(c.dbusSend, c.owner, c.activatable);
    EXPECT_EQ(check.status, c.status) << c.what;
    // The check stays optional in each outcome, so a missing secret service cannot block
    // readiness.
    EXPECT_FALSE(check.required) << c.what;
  }
}

TEST(DoctorNetwork, RelayEndpoints) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::string>> endpoint;
  };
  const Case cases[] = {
      {"wss://relay.example.com/v1", std::pair{"relay.example.com", "443"}},
      {"ws://127.0.0.1:9000/relay", std::pair{"127.0.0.1", "9000"}},
      {" WSS://[::1]:7443 ", std::pair{"::1", "7443"}},
      {"https://relay.example.com", std::pair{"relay.example.com", "443"}},
      {"http://relay.example.com", std::pair{"relay.example.com", "80"}},
      {"ftp://relay.example.com", std::nullopt},
      {"relay.example.com:443", std::nullopt},
      {"wss://", std::nullopt},
      {"wss://host:/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto endpoint = relayEndpoint(c.url);
    // Stops the test on a mismatch, so below this line either both sides hold an endpoint or
    // neither does, and c.endpoint can be dereferenced.
    ASSERT_EQ(endpoint.has_value(), c.endpoint.has_value()) << c.url;
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->host, c.endpoint->first) << c.url;
    EXPECT_EQ(endpoint->port, c.endpoint->second) << c.url;
  }
}

protocol::DoctorCheck check(std::string name, std::string_view status, bool required,
                            std::string hint = "") {
  protocol::DoctorCheck c;
  c.name = std::move(name);
  c.kind = "tool";
  c.status = std::string(status);
  c.required = required;
  // Reads c.name because the parameter has already been moved from. The summary follows from the
  // name, which lets the expected texts below be written out in full.
  c.summary = "summary of " + c.name;
  c.hint = std::move(hint);
  return c;
}

TEST(DoctorReport, ReadyOnlyWhenEveryRequiredCheckIsOk) {
  struct Case {
    const char* what;
    std::vector<protocol::DoctorCheck> checks;
    std::vector<std::string> blockers;
  };
  // Only required checks can block, and for them unknown counts the same as failed. Blockers keep
  // the order of the checks, so git comes before the listen address.
  const Case cases[] = {
      {"all ok", {check("git", kOk, true), check("rg", kOk, false)}, {}},
      {"optional failures",
       {check("git", kOk, true), check("codex", kFailed, false),
        check("secret service", kUnknown, false)},
       {}},
      {"required failure",
       {check("git", kFailed, true), check("listen address", kFailed, true)},
       {"git", "listen address"}},
      {"required unknown", {check("git", kUnknown, true)}, {"git"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blockers(c.checks), c.blockers) << c.what;
    protocol::DoctorReport report;
    report.mode = "network";
    report.checks = c.checks;
    // The exit status only tells ready from not ready: two blockers still give 1, not 2.
    EXPECT_EQ(exitStatus(report), c.blockers.empty() ? 0 : 1) << c.what;
    const std::string text = formatText(report);
    EXPECT_NE(text.find(c.blockers.empty() ? "Ready for network mode.\n"
                                           : "Not ready for network mode: "),
              std::string::npos)
        << c.what << "\n"
        << text;
  }
}

TEST(DoctorReport, CheckLines) {
  struct Case {
    protocol::DoctorCheck check;
    std::string text;
  };
  // The "(optional)" mark appears on checks that are not required and did not pass, and the hint
  // line is left out when there is no hint, as in the rg row.
  const Case cases[] = {
      {check("git", kOk, true), "✓ git: summary of git\n"},
      {check("git", kFailed, true, "install git"),
       "✗ git: summary of git\n    hint: install git\n"},
      {check("codex", kFailed, false, "install codex"),
       "✗ codex: summary of codex (optional)\n    hint: install codex\n"},
      {check("secret service", kUnknown, false, "ask"),
       "? secret service: summary of secret service (optional)\n    hint: ask\n"},
      {check("rg", kFailed, false), "✗ rg: summary of rg (optional)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatCheck(c.check), c.text);
}

}  // namespace
}  // namespace wendloft::doctor
