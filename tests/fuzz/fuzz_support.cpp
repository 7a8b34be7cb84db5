/*
 * Gives the fuzz targets a throwaway home, cuts their input into parts and stops them from
 * starting programs. The folder and the changed environment come into being on the first call of
 * privateFolder(), so a target that needs them must make that call before the tested code reads
 * those variables. The process functions at the end need no call: linking them in is enough, and
 * each prints its name and aborts.
 */
#include "fuzz_support.h"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace wendloft::fuzz {
namespace {

struct Folder {
  std::string path;
  Folder() {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char name[] = "/tmp/wendloft-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = name;
    for (const char* var : {"HOME", "TMPDIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                            "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "CODEX_HOME"}) {
      ::setenv(var, path.c_str(), 1);
    }
    ::setenv("PATH", "/nonexistent", 1);
  }
  ~Folder() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Being noreturn, it lets the replacements below declare a result without returning one.
[[noreturn]] void refuse(const char* what) {
  std::fprintf(stderr, "fuzz target tried to start a process (%s)\n", what);
  std::abort();
}

}  // namespace

const std::string& privateFolder() {
  static const Folder folder;
  return folder.path;
}

// The result has at least one part, even for empty input, so parts[0] is valid: "a,b," cut at
// commas gives "a", "b" and "". The parts are views into the input and must not outlive it.
std::vector<std::string_view> split(std::string_view input, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = input.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(input);
      return parts;
    }
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
}

}  // namespace wendloft::fuzz

// A target must never start a process: these take the C library's place in the fuzz binaries,
// so an input that reaches a spawn is reported as a crash with its stack instead of running a
// program.
extern "C" {
pid_t fork(void) { wendloft::fuzz::refuse("fork"); }
pid_t vfork(void) { wendloft::fuzz::refuse("vfork"); }
int posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                char* const[], char* const[]) {
  wendloft::fuzz::refuse("posix_spawn");
}
int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                 char* const[], char* const[]) {
  wendloft::fuzz::refuse("posix_spawnp");
}
int execve(const char*, char* const[], char* const[]) { wendloft::fuzz::refuse("execve"); }
int execvp(const char*, char* const[]) { wendloft::fuzz::refuse("execvp"); }
int execv(const char*, char* const[]) { wendloft::fuzz::refuse("execv"); }
}
