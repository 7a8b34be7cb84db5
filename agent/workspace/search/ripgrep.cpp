// The ripgrep backend: runs `rg --json` in the search folder and translates its match events.
// The output is read as it arrives and `rg` is stopped once the limit is reached, so a query
// that matches everywhere costs no more than the lines it answers with.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/encoding.h"
#include "common/path.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/beneath.h"
#include "platform/process.h"
#include "protocol/errors.h"
#include "workspace/errors.h"
#include "workspace/inside_root.h"
#include "workspace/search/backends.h"

namespace wendloft::workspace {
namespace {

// An output line longer than this ends the reading.
constexpr std::size_t kMaxEventBytes = 1 << 20;
constexpr std::size_t kMaxErrorBytes = 64 * 1024;

// rg writes a path or line as "text" when it is UTF-8 and as Base64 "bytes" otherwise.
std::string textOf(const boost::json::value* v) {
  const auto* obj = v != nullptr ? v->if_object() : nullptr;
  if (obj == nullptr) return {};
  if (const auto* t = obj->if_contains("text"); t != nullptr && t->is_string()) {
    return std::string(t->get_string());
  }
  if (const auto* b = obj->if_contains("bytes"); b != nullptr && b->is_string()) {
    return encoding::base64Decode(std::string_view(b->get_string())).value_or("");
  }
  return {};
}

std::optional<std::int64_t> integerOf(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->if_int64()) return *i;
  if (const auto* u = v->if_uint64()) return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

// Collects what the child writes to standard error, up to a bound, without blocking.
void drainInto(platform::UniqueFd& fd, std::string& sink) {
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    fd.reset();
    return;
  }
  const std::size_t room = kMaxErrorBytes > sink.size() ? kMaxErrorBytes - sink.size() : 0;
  sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
}

// Built in place and never moved: a moved Process still believes it owns the child.
platform::Process startRipgrep(const platform::ProcessOptions& options) {
  try {
    return platform::Process::start(options);
  } catch (const std::exception& e) {
    throw errors::searchFailed(e.what());
  }
}

// The search folder, opened inside the root. A failure reads as the start of `rg` in that
// folder by its path used to: the same refusal, now without a path to be redirected meanwhile.
platform::UniqueFd openSearchFolder(const SearchParams& params) {
  try {
    const platform::UniqueFd rootFd = platform::openToExamine(AT_FDCWD, params.realRoot);
    return platform::openBeneath(rootFd.get(), params.folderInRoot, O_RDONLY | O_DIRECTORY);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::cross_device_link) throw errors::pathTraversalRejected();
    const int err = e.code().value();
    const std::system_error shown(err, std::generic_category(),
                                  (err == ENOTDIR ? "chdir " : "stat ") + params.folder);
    throw errors::searchFailed(shown.what());
  }
}

// rg walks the folder by path names, so a folder swapped for a link while it runs could show
// it files outside the root. It never follows links itself, so every true match sits at a path
// without links below the search folder and holds the line it previews: each file is opened
// that way, and a match whose line is not there (the file changed meanwhile, or the match came
// from elsewhere) is left out.
std::vector<protocol::SearchResult> confirmedMatches(int folderFd,
                                                     std::vector<protocol::SearchResult> results) {
  std::vector<protocol::SearchResult> kept;
  kept.reserve(results.size());
  std::size_t i = 0;
  while (i < results.size()) {
    // rg reports one file's matches together, in line order.
    std::size_t end = i;
    std::vector<int> numbers;
    while (end < results.size() && results[end].path == results[i].path) {
      if (numbers.empty() || numbers.back() < results[end].line)
        numbers.push_back(results[end].line);
      ++end;
    }
    std::vector<std::string> lines;
    try {
      const auto fd =
          platform::openBeneathNoLinks(folderFd, results[i].path, O_RDONLY | O_NONBLOCK);
      lines = linesOf(fd.get(), numbers);
    } catch (const std::system_error&) {
    }
    for (; i < end; ++i) {
      const auto at = std::find(numbers.begin(), numbers.end(), results[i].line) - numbers.begin();
      std::string_view line;
      if (static_cast<std::size_t>(at) < lines.size()) line = lines[at];
      while (line.ends_with('\r')) line.remove_suffix(1);
      if (static_cast<std::size_t>(at) < lines.size() && line == results[i].preview) {
        kept.push_back(std::move(results[i]));
      }
    }
  }
  return kept;
}

}  // namespace

std::vector<std::string> ripgrepArguments(const SearchParams& p) {
  std::vector<std::string> args{"--json", "--line-number", "--column", "--color", "never"};
  if (!p.matchCase) args.emplace_back("--ignore-case");
  if (p.wholeWord) args.emplace_back("--word-regexp");
  if (!p.regex) args.emplace_back("--fixed-strings");
  if (p.includeHidden) args.emplace_back("--hidden");
  for (const auto& g : p.includeGlobs) {
    const auto glob = strings::trim(g);
    if (glob.empty()) continue;
    args.emplace_back("--glob");
    args.emplace_back(glob);
  }
  for (const auto& g : p.excludeGlobs) {
    const auto glob = strings::trim(g);
    if (glob.empty()) continue;
    args.emplace_back("--glob");
    std::string negated(1, '!');
    negated.append(glob);
    args.push_back(std::move(negated));
  }
  // --regexp takes the next argument as the pattern whatever it looks like, and "--" ends the
  // options before the folder, so a query such as "--files" is searched for, never obeyed.
  args.emplace_back("--regexp");
  args.push_back(p.query);
  args.emplace_back("--");
  args.emplace_back(".");
  return args;
}

bool ripgrepMatch(std::string_view line, const std::string& folder, protocol::SearchResult& out) {
  boost::system::error_code ec;
  const boost::json::value event = boost::json::parse(line, ec);
  if (ec || !event.is_object()) return false;
  const auto& obj = event.get_object();
  const auto* type = obj.if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "match") return false;
  const auto* dataValue = obj.if_contains("data");
  if (dataValue == nullptr || !dataValue->is_object()) return false;
  const auto& data = dataValue->get_object();

  std::string eventPath = textOf(data.if_contains("path"));
  if (path::isAbsolute(eventPath)) {
    eventPath = path::relative(folder, eventPath).value_or(path::clean(eventPath));
  } else {
    eventPath = path::clean(eventPath);  // also drops the leading "./"
  }
  out = {};
  out.path = std::move(eventPath);
  out.line = static_cast<int>(integerOf(data.if_contains("line_number")).value_or(0));
  out.column = 1;
  if (const auto* subs = data.if_contains("submatches"); subs != nullptr && subs->is_array()) {
    bool first = true;
    for (const auto& s : subs->get_array()) {
      if (!s.is_object()) continue;
      const auto start = integerOf(s.get_object().if_contains("start")).value_or(0);
      const auto end = integerOf(s.get_object().if_contains("end")).value_or(0);
      if (first) out.column = static_cast<int>(start) + 1;
      first = false;
      if (end >= start)
        out.matches.push_back({static_cast<int>(start), static_cast<int>(end - start)});
    }
  }
  std::string preview = textOf(data.if_contains("lines"));
  // A CRLF line loses its whole line ending, as with the built-in backend.
  while (!preview.empty() && (preview.back() == '\n' || preview.back() == '\r')) preview.pop_back();
  out.preview = std::move(preview);
  return true;
}

std::vector<protocol::SearchResult> ripgrep(const std::string& program,
                                            const SearchParams& params) {
  platform::ProcessOptions options;
  options.argv.push_back(program);
  for (auto& a : ripgrepArguments(params)) options.argv.push_back(std::move(a));
  const platform::UniqueFd folder = openSearchFolder(params);
  // Started in exactly the folder opened inside the root, not wherever its path leads by then.
  options.workingFolder = platform::pathThroughFd(folder.get());
  platform::Process child = startRipgrep(options);

  std::vector<protocol::SearchResult> results;
  std::string pending;  // output not yet ended by a line feed
  std::string errors;
  bool stopped = false;  // the limit or an overlong line ended the reading
  char buf[65536];
  const auto takeLines = [&] {
    std::size_t start = 0;
    while (!stopped) {
      const std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      const std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      if (line.size() > kMaxEventBytes) {
        stopped = true;
        break;
      }
      protocol::SearchResult r;
      if (ripgrepMatch(line, params.folder, r)) results.push_back(std::move(r));
      if (results.size() >= params.limit) stopped = true;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxEventBytes) stopped = true;
  };

  auto& out = child.stdoutFd();
  auto& err = child.stderrFd();
  while (!stopped && (out.valid() || err.valid())) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out.valid()) fds[count++] = {out.get(), POLLIN, 0};
    if (err.valid()) fds[count++] = {err.get(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw errors::searchFailed("poll: " + std::string(std::strerror(errno)));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (err.valid() && fds[i].fd == err.get()) {
        drainInto(err, errors);
        continue;
      }
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.reset();
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      takeLines();
    }
  }
  if (stopped) {
    child.kill();  // what it would still print is not wanted
    child.wait();
    return confirmedMatches(folder.get(), std::move(results));
  }
  const int status = child.wait();
  if (status == 0) return confirmedMatches(folder.get(), std::move(results));
  if (status == 1) return {};
  const auto text = strings::trim(errors);
  throw errors::searchFailed(text.empty() ? "rg exited with status " + std::to_string(status)
                                          : std::string(text));
}

}  // namespace wendloft::workspace
