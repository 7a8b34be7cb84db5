// The diff methods: the whole work-tree patch, one file's patch (staged, unstaged, renamed or
// not yet tracked), and the binary test applied to patches.
#include <fcntl.h>

#include "common/strings.h"
#include "platform/files.h"
#include "workspace/errors.h"
#include "workspace/file_rules.h"
#include "workspace/git/methods.h"
#include "workspace/git/worktree.h"
#include "workspace/inside_root.h"

namespace wendloft::workspace {

// Reads request parameters and answers with patches. A missing or non-string parameter reads as
// empty, and requiredPathParam turns that into an error before cleaning the path. gitDiffFile then
// takes one of two ways: an untracked file has its patch written by hand in untrackedFilePatch,
// and any other goes through Git's diff and the patchIsBinary test. gitDiff covers the whole work
// tree and lists untracked names beside the patch, without their contents.
std::string stringParam(const GitParams& params, std::string_view key) {
  const auto* v = params.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(strings::trim(std::string_view(v->get_string())));
}

// Only a JSON true counts: the string "true" and the number 1 read as false, so a confirmation
// cannot be given by a loosely typed value.
bool boolParam(const GitParams& params, std::string_view key) {
  const auto* v = params.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::string requiredPathParam(const GitParams& params) {
  const std::string p = stringParam(params, "path");
  if (p.empty()) throw errors::gitPathRequired();
  return cleanWorkspaceRelPath(p);
}

// The "Binary files " notice counts only at the start of a line. Content lines in a patch begin
// with '+', '-' or a space, so a text file that quotes the notice does not match it.
bool patchIsBinary(std::string_view patch) {
  return patch.find("GIT binary patch") != std::string_view::npos ||
         patch.find("\nBinary files ") != std::string_view::npos ||
         patch.starts_with("Binary files ");
}

UntrackedPatch untrackedFilePatch(const GitContext& ctx, std::string_view given) {
  const std::string rel = cleanWorkspaceRelPath(given);
  // Read through the workspace's containment check: a link must not show a file outside it.
  const Resolved resolved = ctx.manager.resolve(ctx.workspaceId, rel);
  ctx.manager.afterCheck();
  std::string content;
  try {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer; the check on the
    // descriptor then refuses what is not a regular file.
    const platform::UniqueFd fd = openInRoot(resolved, relativeInRoot(resolved), O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) throw errors::notFile();
    content = platform::readAll(fd.get());
  } catch (const std::system_error& e) {
    throw errors::mapIOError(e);
  }
  UntrackedPatch out;
  if (hasNulByte(content)) {
    out.binary = true;
    return out;
  }
  std::string& patch = out.patch;
  patch = "diff --git a/" + rel + " b/" + rel + "\nnew file mode 100644\n--- /dev/null\n+++ b/" +
          rel + "\n";
  std::size_t at = 0;
  // Each line gets a '+' and a line feed, even a last line that had none: "a\nb" gives "+a" and
  // "+b". A closing feed adds no extra line, and an empty file leaves just the headers.
  while (at < content.size()) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    patch += '+';
    patch.append(content, at, end - at);
    patch += '\n';
    at = end + 1;
  }
  return out;
}

boost::json::object gitDiff(const GitContext& ctx) {
  ensureGitRepo(ctx);
  std::string patch = workTreeDiff(ctx, {"diff", "--no-ext-diff", "--"});
  boost::json::array untracked;
  // One name per line (names may hold spaces), unquoted where Git quoted them.
  const GitRun files = runGit(ctx, {"ls-files", "--others", "--exclude-standard"});
  // When the listing fails, the patch is still returned, with an empty untracked list.
  if (files.ok) {
    const platform::UniqueFd rootFd = openWorkTree(ctx);
    for (auto line : nonEmptyLines(files.out)) {
      std::string name = unquoteGitPath(line);
      if (inWorkTree(rootFd.get(), name)) untracked.emplace_back(std::move(name));
    }
  }
  return {{"patch", std::move(patch)}, {"untracked", std::move(untracked)}};
}

boost::json::object gitDiffFile(const GitContext& ctx, const GitParams& params) {
  const std::string path = requiredPathParam(params);
  const bool staged = boolParam(params, "staged");
  const bool untracked = boolParam(params, "untracked");
  ensureGitRepo(ctx);
  // Git's diff leaves out files it does not track, so this case is answered before any diff
  // arguments are built.
  if (untracked) {
    UntrackedPatch u = untrackedFilePatch(ctx, path);
    return {{"path", path},
            {"patch", std::move(u.patch)},
            {"staged", staged},
            {"untracked", true},
            {"isBinary", u.binary}};
  }
  std::vector<std::string> args{kLiteralPaths, "diff", "--no-ext-diff", "-M"};
  if (staged) args.emplace_back("--cached");
  std::string renamedFrom;
  const std::string original = stringParam(params, "originalPath");
  if (!original.empty()) {
    const std::string cleanedOriginal = cleanWorkspaceRelPath(original);
    // The two paths are compared in cleaned form, and an original equal to the path is not treated
    // as a rename.
    if (cleanedOriginal != path) renamedFrom = cleanedOriginal;
  }
  args.emplace_back("--");
  // Rename detection sees only the paths listed here. With "new.txt" alone Git would show an added
  // file; with "old.txt" beside it, -M can pair the two.
  if (!renamedFrom.empty()) args.push_back(renamedFrom);
  args.push_back(path);
  // Against the work tree, the lines Git shows must be the file's own; against the index they
  // come from Git's objects.
  std::string patch = staged ? gitOutput(ctx, args) : workTreeDiff(ctx, args);
  const bool binary = patchIsBinary(patch);
  // A binary file is reported by the flag alone, with an empty patch, just as in the untracked
  // case.
  if (binary) patch.clear();
  boost::json::object out{{"path", path},
                          {"patch", std::move(patch)},
                          {"staged", staged},
                          {"untracked", false},
                          {"isBinary", binary}};
  if (!renamedFrom.empty()) out["renamedFrom"] = renamedFrom;
  return out;
}

}  // namespace wendloft::workspace
