/*
 * Starts Git as a child process and reads the text it prints. Everything goes through runGit,
 * which reports failure in its result; gitOutput turns that into a thrown error, and
 * gitOutputObject wraps the trimmed text for the client. Callers that can live with a failure use
 * runGit directly. The readers at the end are pure functions over text.
 */
#include "workspace/git/runner.h"

#include "common/strings.h"
#include "platform/process.h"
#include "workspace/errors.h"

namespace wendloft::workspace {

GitRun runGit(const GitContext& ctx, const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  // An argument vector, not a shell line: spaces or quotes in an argument need no escaping. "-C"
  // makes Git work in the root without changing this process's own folder, which all threads
  // share.
  options.argv = {ctx.options.program, "-C", ctx.root};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Nobody can answer a credential prompt: fail at once instead of waiting for the time limit.
  options.environment.emplace("GIT_TERMINAL_PROMPT", std::string("0"));
  GitRun run;
  platform::RunResult result;
  try {
    result = platform::runProcess(options, {}, ctx.options.timeout);
  } catch (const std::exception& e) {
    run.error = e.what();
    return run;
  }
  run.out = std::move(result.out);
  // A run stopped by the time limit fails whatever its exit status says.
  run.ok = !result.timedOut && result.exitStatus == 0;
  if (run.ok) return run;
  run.error = std::string(strings::trim(result.err));
  // Git's own words win, even after a timeout; the texts below only fill in when standard error
  // was blank.
  if (!run.error.empty()) return run;
  if (result.timedOut) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(ctx.options.timeout).count();
    run.error =
        "git did not finish within " + std::to_string(seconds) + " seconds and was stopped.";
  } else {
    run.error = result.ended.text();
  }
  return run;
}

std::string gitOutput(const GitContext& ctx, const std::vector<std::string>& args) {
  GitRun run = runGit(ctx, args);
  if (!run.ok) throw mapGitError(run.error);
  return std::move(run.out);
}

boost::json::object gitOutputObject(const GitContext& ctx, const std::vector<std::string>& args) {
  const std::string out = gitOutput(ctx, args);
  return {{"output", strings::trim(out)}};
}

protocol::CodedError mapGitError(std::string_view text) { return errors::gitFailed(text); }

void ensureGitRepo(const GitContext& ctx) {
  const GitRun run = runGit(ctx, {"rev-parse", "--is-inside-work-tree"});
  // Inside the .git folder itself the command succeeds but prints "false", so the exit status
  // alone is not enough.
  if (!run.ok || strings::trim(run.out) != "true") {
    throw errors::notGitRepository();
  }
}

std::string unquoteGitPath(std::string_view p) {
  if (p.size() < 2 || p.front() != '"' || p.back() != '"') return std::string(p);
  p = p.substr(1, p.size() - 2);
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\\' || i + 1 == p.size()) {
      out.push_back(p[i]);
      continue;
    }
    const char c = p[++i];
    // Three octal digits make one byte: \303 is 3*64 + 0*8 + 3 = 195, or 0xC3, the first byte of a
    // two-byte UTF-8 letter. Bytes are pushed singly, so the letter is whole again after the next
    // escape.
    if (c >= '0' && c <= '7' && i + 2 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '7' &&
        p[i + 2] >= '0' && p[i + 2] <= '7') {
      out.push_back(
          static_cast<char>(((c - '0') << 6) | ((p[i + 1] - '0') << 3) | (p[i + 2] - '0')));
      i += 2;
      continue;
    }
    switch (c) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        out.push_back(c);
        break;  // \" and \\ stand for themselves
    }
  }
  return out;
}

long long leadingNumber(std::string_view s) {
  long long n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') break;
    // At the limit n is about 9.0e15, so one more digit gives at most about 9.0e16, well within
    // long long.
    if (n > (1LL << 53)) break;  // far beyond any count Git reports; stop before overflowing
    n = n * 10 + (c - '0');
  }
  return n;
}

std::vector<std::string_view> nonEmptyLines(std::string_view s) {
  std::vector<std::string_view> lines;
  for (auto line : strings::split(s, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace wendloft::workspace
