/*
 * Encodes outgoing frames, builds the default socket path, and inspects a socket path on disk,
 * giving the reason when it has to be refused.
 */
#include "codex/ipc_frame.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/strings.h"
#include "platform/system.h"

namespace wendloft::codex {

std::string encodeIpcFrame(std::string_view body) {
  if (body.size() > kMaxIpcFrame) throw std::length_error("desktop IPC frame too large");
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  // Lowest byte first, independent of the machine's byte order: a body of 300 bytes starts with 2c
  // 01 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  frame.append(body);
  return frame;
}

std::optional<std::string> ipcSocketRefusal(const std::string& path) {
  const uid_t me = ::geteuid();
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat st {};
  // lstat does not follow a symbolic link in the last path component, so a link in place of the
  // folder or the socket fails the type checks.
  if (::lstat(folder.c_str(), &st) != 0) return "its folder " + folder + " cannot be read";
  if (!S_ISDIR(st.st_mode)) return "its folder " + folder + " is not a folder";
  if (st.st_uid != me) return "its folder " + folder + " belongs to another user";
  if ((st.st_mode & S_IWOTH) != 0) return "its folder " + folder + " is writable by others";
  if (::lstat(path.c_str(), &st) != 0) return "it does not exist";
  if (!S_ISSOCK(st.st_mode)) return "it is not a socket";
  if (st.st_uid != me) return "it belongs to another user";
  return std::nullopt;
}

std::string defaultCodexIpcSocketPath() {
  // A TMPDIR of nothing but blanks counts as unset.
  std::string tmp(strings::trim(platform::env("TMPDIR")));
  if (tmp.empty()) tmp = "/tmp";
  return (std::filesystem::path(tmp) / "codex-ipc" /
          ("ipc-" + std::to_string(::getuid()) + ".sock"))
      .string();
}

}  // namespace wendloft::codex
