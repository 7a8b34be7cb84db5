// Notes of the temporary files that saves have named and not yet renamed over their targets, so
// that the next start can remove what an agent killed in that window left behind. Each save in
// progress has one note file in the journal's folder, locked (flock) by its agent for as long as
// the save runs: a note nobody holds belongs to an agent that is gone, whatever its pid became.
// record() is safe from any thread; removeStrays() runs once at start-up and may run while other
// agents save into the same folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace wendloft::platform {

class TempFileJournal {
 public:
  // `folder` is created (owner-only) on the first record.
  explicit TempFileJournal(std::string folder);

  // Removes its note when destroyed: the save's temporary file has been renamed or removed.
  class Entry {
   public:
    Entry() = default;
    Entry(UniqueFd note, std::string path) : note_(std::move(note)), path_(std::move(path)) {}
    Entry(Entry&&) = default;
    Entry& operator=(Entry&&) = delete;
    ~Entry();

   private:
    UniqueFd note_;
    std::string path_;
  };

  // Notes `tempName` in the open folder `dirFd` before the file gets that name. Never throws: a
  // journal that cannot be written costs only the clean-up after a crash, so the save goes on
  // (the failure is logged once).
  Entry record(int dirFd, const std::string& tempName);

  // Removes the temporary files noted by agents that are gone, then their notes. Only a regular
  // file with a temporary file's name is removed. Returns how many were removed.
  std::size_t removeStrays();

  // ".<name>.tmp-" and 16 lowercase hexadecimal digits: the names saves give their files.
  static bool isTemporaryName(std::string_view name);

 private:
  const std::string folder_;
  std::atomic<bool> folderMade_{false};
};

}  // namespace wendloft::platform
