// The permission preflight with real probes: every status, the de-duplication and absolute
// paths, paths holding NUL bytes, and no probe file left behind or existing file touched.
// Refusals need a process without the superuser's overrides, so those checks run in a child
// that gives up root first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <string>

#include "protocol/record.h"
#include "services/preflight.h"
#include "test_support.h"

namespace wendloft::services {
namespace {

namespace fs = std::filesystem;
using protocol::PermissionPreflightItem;
using testing::TempDir;

// Checks whole answers from permissionPreflightItem and permissionPreflight for folders made in a
// temporary home, and likelyFullDiskAccessPath as a pure text test. Expected answers start in
// item, and blocked turns one into a refusal. optionsFor replaces the real home and current
// folder, so relative paths and hints depend on the test alone. Refusal cases pass through
// itemAsUnprivileged, which under root brings the child's answer back as JSON over a pipe.
constexpr char kReady[] = "Folder is ready for remote Codex work.";

// The callbacks capture copies of both strings, so they stay valid after the temporaries passed in
// are gone.
PreflightOptions optionsFor(const std::string& home, const std::string& cwd = "/") {
  PreflightOptions o;
  o.homeFolder = [home] { return home; };
  o.currentFolder = [cwd] { return cwd; };
  return o;
}

// The permission source and the two Mac hints keep their defaults here; blocked is what sets them.
PermissionPreflightItem item(const std::string& path, bool exists, bool isDir, bool read,
                             bool write, const std::string& status, const std::string& message) {
  PermissionPreflightItem i;
  i.path = path;
  i.exists = exists;
  i.isDirectory = isDir;
  i.canRead = read;
  i.canWrite = write;
  i.status = status;
  i.message = message;
  return i;
}

// Overwrites whatever status the item came with, which is why callers pass an empty one.
PermissionPreflightItem blocked(PermissionPreflightItem i, bool fullDiskAccess) {
  i.status = "blocked";
  i.permissionSource = "nativeMacPermissionRequired";
  i.requiresMacPreflight = true;
  i.needsFullDiskAccess = fullDiskAccess;
  return i;
}

// The item for `path` as a process without root's overrides sees it (this one, unless it runs
// as root; then a child that has become "nobody").
PermissionPreflightItem itemAsUnprivileged(const std::string& path,
                                           const PreflightOptions& options) {
  if (::geteuid() != 0) return permissionPreflightItem(path, options);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Starts as a failure, so a refused change of identity or a short write reaches the parent as
    // a nonzero exit.
    int status = 1;
    // The group must change first: once setuid has given up root, the process may no longer be
    // allowed to switch groups.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const std::string json = protocol::encode(permissionPreflightItem(path, options));
      status =
          ::write(fds[1], json.data(), json.size()) == static_cast<ssize_t>(json.size()) ? 0 : 1;
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string json;
  char buf[4096];
  // Reads until end of file, which comes only because the parent closed its own copy of the write
  // end above and the child's copy closes when it exits. Reading before waitpid also keeps a child
  // with a long answer from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    json.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  PermissionPreflightItem out;
  // The exit status is tested first, so parse, which throws on malformed text, runs only on the
  // output of a child that reported a complete write.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !protocol::decode(boost::json::parse(json), out)) {
    ADD_FAILURE() << "the unprivileged check failed";
  }
  return out;
}

TEST(Preflight, StatusOfEachKindOfPath) {
  TempDir home;
  home.write("file.txt", "x");
  fs::create_directories(home / "ready");
  const auto o = optionsFor(home.path(), home.path());
  // The explicit length 12 carries the NUL and the eleven characters after it into the string; a
  // plain literal would stop at the NUL. The path below file.txt fails because its parent is no
  // folder, yet it still counts as missing.
  const struct {
    std::string path;
    PermissionPreflightItem want;
  } cases[] = {
    {home / "ready", item(home / "ready", true, true, true, true, "ready", kReady)},
    {home / "file.txt",
     item(home / "file.txt", true, false, false, false, "notDirectory", "Path is not a folder.")},
    {home / "nothing",
     item(home / "nothing", false, false, false, false, "missing", "Folder does not exist.")},
    {home / "file.txt/below", item(home / "file.txt/below", false, false, false, false, "missing",
                                   "Folder does not exist.")},
    // Cut at its NUL, this path would name the ready folder.
    {home / "ready" + std::string("\0/../nothing", 12),
     item(home / "ready" + std::string("\0/../nothing", 12), false, false, false, false, "missing",
          "Folder does not exist.")},
#if defined(__linux__)
    // Listing works and creating fails, but not for lack of permission.
    {"/proc",
     item("/proc", true, true, true, false, "readOnly", "Folder is readable but not writable.")},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(permissionPreflightItem(c.path, o), c.want) << c.path;
  // The ready folder was probed for writing in the loop above, so it has to be empty again by now.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "ready"), fs::directory_iterator()), 0)
      << "a probe file was left behind";
}

TEST(Preflight, PathsAreTrimmedMadeAbsoluteAndCheckedOnce) {
  TempDir home;
  fs::create_directories(home / "a/b");
  const auto o = optionsFor(home.path(), home / "a");
  // With home/a as current folder, "b", " ./b/" and both absolute spellings all become home/a/b,
  // the two blank entries vanish, and "../a" becomes home/a. Seven inputs give two items, in order
  // of first appearance.
  const auto answer =
      permissionPreflight({"b", home / "a/b", home / "a/b ", " ./b/", "", "   ", "../a"}, o);
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(answer.items.size(), 2u);
  EXPECT_EQ(answer.items[0].path, home / "a/b");
  EXPECT_EQ(answer.items[0].status, "ready");
  EXPECT_EQ(answer.items[1].path, home / "a");
  EXPECT_TRUE(permissionPreflight({}, o).items.empty());
}

TEST(Preflight, RefusalsAreBlockedWithTheirHints) {
  TempDir home;
  for (const char* dir : {"Documents/locked", "Documents/nowrite", "DesktopArchive/nowrite",
                          "work/nowrite", "Downloads/hidden/inner"}) {
    fs::create_directories(home / dir);
  }
  ::chmod(home.path().c_str(), 0755);  // let "nobody" reach the folders below
  // Set explicitly because the umask may have narrowed the modes of the parents that
  // create_directories made.
  for (const char* dir : {"Documents", "DesktopArchive", "work", "Downloads"})
    ::chmod((home / dir).c_str(), 0755);
  // The same bits for the owner and for others: the check runs as one or the other.
  ::chmod((home / "Documents/locked").c_str(), 0303);  // may create files, may not list
  ::chmod((home / "Documents/nowrite").c_str(), 0505);
  ::chmod((home / "DesktopArchive/nowrite").c_str(), 0505);
  ::chmod((home / "work/nowrite").c_str(), 0505);
  ::chmod((home / "Downloads/hidden").c_str(), 0);  // what is below cannot even be examined
  const auto o = optionsFor(home.path());
  const std::string denyRead =
      "macOS denied read access. Grant this folder in Wendloft Host before leaving the Mac.";
  const std::string denyWrite =
      "macOS denied write access. Grant this folder in Wendloft Host before leaving the Mac.";
  const std::string denied =
      "macOS denied access. Open Wendloft Host on the Mac and grant this folder before working "
      "remotely.";
  // The inner folder exists, but its parent hides it, so it reports exists as false and is still
  // blocked rather than missing. DesktopArchive gets the full disk access hint because it begins
  // with the text "Desktop"; work does not.
  const struct {
    std::string path;
    PermissionPreflightItem want;
  } cases[] = {
      {home / "Documents/locked",
       blocked(item(home / "Documents/locked", true, true, false, true, "", denyRead), true)},
      {home / "Documents/nowrite",
       blocked(item(home / "Documents/nowrite", true, true, true, false, "", denyWrite), true)},
      {home / "DesktopArchive/nowrite",
       blocked(item(home / "DesktopArchive/nowrite", true, true, true, false, "", denyWrite),
               true)},
      {home / "work/nowrite",
       blocked(item(home / "work/nowrite", true, true, true, false, "", denyWrite), false)},
      {home / "Downloads/hidden/inner",
       blocked(item(home / "Downloads/hidden/inner", false, false, false, false, "", denied),
               true)},
  };
  for (const auto& c : cases) EXPECT_EQ(itemAsUnprivileged(c.path, o), c.want) << c.path;
  // Rights come back before the temporary home goes away: an ordinary owner cannot delete inner
  // while Downloads/hidden has mode 0.
  for (const char* dir :
       {"Documents/locked", "Documents/nowrite", "work/nowrite", "Downloads/hidden"}) {
    ::chmod((home / dir).c_str(), 0700);
  }
}

TEST(Preflight, FullDiskAccessFoldersAreAPlainTextPrefix) {
  // A trailing slash on the home makes no difference. An empty home matches nothing; otherwise
  // "/Desktop" would pass as a folder of the user.
  const struct {
    std::string path, home;
    bool want;
  } cases[] = {
      {"/Users/me/Desktop", "/Users/me", true},
      {"/Users/me/Documents/project", "/Users/me", true},
      {"/Users/me/Downloads", "/Users/me/", true},
      {"/Users/me/DesktopArchive", "/Users/me", true},
      {"/Users/me/Music", "/Users/me", false},
      {"/Users/other/Desktop", "/Users/me", false},
      {"/Desktop", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(likelyFullDiskAccessPath(c.path, c.home), c.want) << c.path;
}

}  // namespace
}  // namespace wendloft::services
