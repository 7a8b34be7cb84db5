/*
 * Small wrappers over system calls; the text lookups return their own copy, and an empty string
 * when the lookup fails.
 */
#include "platform/system.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

namespace wendloft::platform {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool envIsSet(const char* name) { return std::getenv(name) != nullptr; }

std::string homeFolder() {
  // A HOME that is set but empty is returned as it is, without asking the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A user without an entry also gives 0, with `found` left null, so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string currentFolder() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::int64_t nowUnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace wendloft::platform
