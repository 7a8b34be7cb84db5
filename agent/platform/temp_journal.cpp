#include "platform/temp_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "common/log.h"
#include "common/path.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/random.h"

namespace wendloft::platform {

namespace {

// A note still under its leading-dot name was being made when its agent went away; one that old
// cannot be a save that is about to finish making it.
constexpr std::time_t kUnfinishedNoteAge = 60;
constexpr std::size_t kNoteLimit = 8192;

void logFailureOnce(const std::system_error& e) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    log::line("cannot note saves in progress (" + std::string(e.what()) +
              "); temporary files left by a crash will not be removed at the next start");
  }
}

bool isLowerHex(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the temporary file a note names, when it still is one. Returns whether it did.
bool removeNotedFile(const std::string& noted) {
  if (noted.empty() || noted.front() != '/') return false;
  const std::string name = path::baseName(noted);
  if (!TempFileJournal::isTemporaryName(name)) return false;
  const int dir = ::open(path::dirName(noted).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const UniqueFd dirFd(dir);
  struct stat st {};
  if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::unlinkat(dirFd.get(), name.c_str(), 0) == 0;
}

}  // namespace

TempFileJournal::TempFileJournal(std::string folder) : folder_(std::move(folder)) {}

TempFileJournal::Entry::~Entry() {
  if (!note_.valid()) return;
  // Unlinked before the lock goes with the descriptor, so no sweeper ever sees it unlocked.
  ::unlink(path_.c_str());
}

TempFileJournal::Entry TempFileJournal::record(int dirFd, const std::string& tempName) {
  try {
    if (!folderMade_.load()) {
      makeFolders(folder_, 0700);
      folderMade_ = true;
    }
    const std::string name = std::to_string(::getpid()) + "-" + randomHex(8);
    const std::string unfinished = path::join(folder_, "." + name);
    const std::string finished = path::join(folder_, name);
    UniqueFd note = openPath(unfinished, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // Locked and written under a name removeStrays passes over, then renamed: a sweeper never
    // sees an unlocked or empty note of a live save.
    try {
      if (::flock(note.get(), LOCK_EX) != 0) throwErrno(errno, "lock", unfinished);
      writeFully(note.get(), path::join(pathOfFd(dirFd), tempName), unfinished);
      if (::rename(unfinished.c_str(), finished.c_str()) != 0) {
        throwErrno(errno, "rename", unfinished);
      }
    } catch (...) {
      ::unlink(unfinished.c_str());
      throw;
    }
    return Entry(std::move(note), finished);
  } catch (const std::system_error& e) {
    logFailureOnce(e);
  } catch (const std::exception& e) {
    logFailureOnce(std::system_error(EIO, std::generic_category(), e.what()));
  }
  return Entry();
}

std::size_t TempFileJournal::removeStrays() {
  DIR* dir = ::opendir(folder_.c_str());
  if (!dir) return 0;
  std::size_t removed = 0;
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string notePath = path::join(folder_, name);
    const int raw = ::open(notePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) continue;
    const UniqueFd note(raw);
    struct stat st {};
    if (::fstat(note.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held: its save is running in a live agent.
    if (::flock(note.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (name.front() == '.') {
      if (now - st.st_mtime >= kUnfinishedNoteAge) ::unlink(notePath.c_str());
      continue;
    }
    std::string noted(kNoteLimit, '\0');
    const std::size_t got = readSome(note.get(), noted.data(), noted.size());
    noted.resize(got);
    if (removeNotedFile(noted)) ++removed;
    ::unlink(notePath.c_str());
  }
  ::closedir(dir);
  return removed;
}

bool TempFileJournal::isTemporaryName(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kDigits = 16;
  if (name.size() < 1 + 1 + kMarker.size() + kDigits || name.front() != '.') return false;
  const std::string_view digits = name.substr(name.size() - kDigits);
  const std::string_view before = name.substr(0, name.size() - kDigits);
  return before.ends_with(kMarker) && isLowerHex(digits);
}

}  // namespace wendloft::platform
