/*
 * Converts the codec's counters and nonces to and from JSON and keeps them in a file. Loading and
 * saving catch standard exceptions and turn them into a zero state or a false result, so file
 * trouble does not reach the caller as one.
 */
#include "relay/codec_state.h"

#include <fcntl.h>

#include <exception>
#include <filesystem>

#include "platform/files.h"
#include "platform/folders.h"
#include "protocol/json_reader.h"

namespace wendloft::relay::secure {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

}  // namespace

std::string encodeState(const State& state) { return protocol::encode(state); }

State decodeState(std::string_view text) {
  State state;
  try {
    // A failed decode may have filled some fields, so the fallback below returns a fresh State
    // instead of this one.
    if (protocol::decode(protocol::parseJson(text), state)) return state;
  } catch (const std::exception&) {
    // Not JSON: start from zero, as for a missing file.
  }
  return State{};
}

State loadState(const std::string& path) {
  if (path.empty()) return State{};
  try {
    const platform::UniqueFd fd = platform::openPath(path, O_RDONLY);
    return decodeState(platform::readAll(fd.get()));
  } catch (const std::exception&) {
    return State{};
  }
}

bool saveState(const std::string& path, const State& state) {
  // Having no file counts as success, not as a failed save.
  if (path.empty()) return true;
  try {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare file name has an empty parent, and there is no folder to make.
    if (!folder.empty()) platform::makeFolders(folder, kFolderMode);
    platform::atomicWrite(path, encodeState(state), {.mode = kFileMode});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace wendloft::relay::secure
