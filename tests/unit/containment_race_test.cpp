// Path containment under races: while another thread keeps exchanging a folder of the workspace
// with a link to a folder outside it, every file operation runs against paths below that
// folder. No answer may carry anything of the outside folder (names, contents, sizes, modes)
// and nothing outside may change. The rounds come from WENDLOFT_RACE_ROUNDS (a short run by
// default; tools/containment-race.sh runs the long one on a release build).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/remove_tree.h"
#include "platform/stat_time.h"
#include "protocol/errors.h"
#include "protocol/record.h"
#include "services/uploads.h"
#include "test_support.h"
#include "workspace/files.h"
#include "workspace/git/methods.h"
#include "workspace/git/request.h"
#include "workspace/project_browser.h"
#include "workspace/search/search.h"
#include "workspace/watch/tree.h"

namespace wendloft::workspace {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// What only the outside folder holds: a name, a text, a size and a mode that appear nowhere
// inside, so that any of them in an answer shows that the answer saw outside.
constexpr const char* kSecretName = "SENTINELNAME";
constexpr const char* kSecretText = "OUTSIDESECRET";
constexpr std::size_t kSecretSize = 4321;
constexpr mode_t kSecretMode = 0604;

int envNumber(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Every entry below `folder` (itself included) with what any write would change: type, mode,
// size, contents, and the modification and change times (a name made and removed again still
// moves its folder's times).
std::string fingerprint(const std::string& folder) {
  std::string out;
  const auto add = [&out](const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    out += p + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
           std::to_string(platform::modificationTimeNanos(st)) + " " +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
    if (S_ISREG(st.st_mode)) out += testing::readFile(p) + "\n";
  };
  add(folder);
  for (const auto& e : fs::recursive_directory_iterator(folder)) add(e.path().string());
  return out;
}

std::string digestOf(std::string_view bytes) { return encoding::hex(encoding::sha256(bytes)); }

void runTool(const std::string& folder, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.argv = {"git", "-C", folder, "-c", "user.name=Test", "-c", "user.email=test@example.com"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  const auto r = platform::runProcess(o, {}, std::chrono::seconds(30));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
}

class ContainmentRace : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "root";
    outside = dir / "outside";
    home = dir / "home";
    // Inside: the folder that is swapped, a tracked and changed file, an untracked one.
    writeFile(root + "/sw/f.txt", "committed\n");
    writeFile(root + "/sw/sub/g.txt", "inside\n");
    runTool(root, {"init", "-q"});
    runTool(root, {"add", "sw/f.txt"});
    runTool(root, {"commit", "-q", "-m", "start"});
    writeFile(root + "/sw/f.txt", "inside-content\n");
    writeFile(root + "/sw/u.txt", "inside-untracked\n");
    // Outside: the same names plus its own, every file with the secret size, text and mode.
    std::string secret;
    while (secret.size() < kSecretSize) secret += std::string(kSecretText) + "\n";
    secret.resize(kSecretSize);
    const std::string secretName = kSecretName;
    for (const std::string& name :
         {std::string("f.txt"), std::string("u.txt"), std::string("sub/g.txt"), secretName + ".txt",
          secretName + "/h.txt"}) {
      writeFile(outside + "/" + name, secret);
      ::chmod((outside + "/" + name).c_str(), kSecretMode);
    }
    fs::create_symlink(outside, root + "/swlink");
    // The uploads of thread "t1" go below a folder that is swapped the same way.
    fs::create_directories(home + "/.wendloft/uploads/t1");
    fs::create_symlink(outside, home + "/.wendloft/uploads/t1link");
    manager = std::make_unique<Manager>(std::vector<std::string>{root});
    outsideBefore = fingerprint(outside);
  }

  // Exchanges each folder with its link until stopped, as fast as it can.
  std::thread startSwapper() {
    return std::thread([this] {
      const std::string pairs[][2] = {
          {root + "/sw", root + "/swlink"},
          {home + "/.wendloft/uploads/t1", home + "/.wendloft/uploads/t1link"}};
      while (!stop.load(std::memory_order_relaxed)) {
        for (const auto& p : pairs) {
          ::renameat2(AT_FDCWD, p[0].c_str(), AT_FDCWD, p[1].c_str(), RENAME_EXCHANGE);
        }
      }
    });
  }

  // Whether an answer shows anything of the outside folder.
  static bool showsOutside(const std::string& answer) {
    const std::string size = std::to_string(kSecretSize);
    return answer.find(kSecretName) != std::string::npos ||
           answer.find(kSecretText) != std::string::npos ||
           answer.find("\"size\":" + size) != std::string::npos ||
           answer.find("stat:" + size + ":") != std::string::npos ||
           answer.find(":604\"") != std::string::npos;
  }

  TempDir dir;
  std::string root, outside, home, outsideBefore;
  std::unique_ptr<Manager> manager;
  std::atomic<bool> stop{false};
};

std::string encodeSnapshot(const Snapshot& s) {
  std::string out;
  for (const auto& [p, v] : s) out += "\"" + p + "\":\"" + v + "\"\n";
  return out;
}

TEST_F(ContainmentRace, NoOperationSeesOrChangesTheOutsideFolder) {
  const int rounds = envNumber("WENDLOFT_RACE_ROUNDS", 300);
  // Operations that start a child process (rg, git) cost milliseconds: they run every few
  // rounds so that a long run stays within reach on a small machine.
  const int spawnEvery = envNumber("WENDLOFT_RACE_SPAWN_EVERY", 10);
  ScopedEnv allowed("VANTREL_ALLOWED_ROOTS", root);
  services::UploadOptions uploadOptions;
  uploadOptions.homeFolder = [this] { return home; };
  // Every look at the clock is half an hour after the last: each start then also clears the
  // folders that removals refused while the thread folder was a link, as it does with
  // abandoned ones, instead of leaving thousands for every later start to scan.
  std::atomic<int> clockReads{0};
  uploadOptions.now = [&clockReads] {
    return std::chrono::system_clock::now() + std::chrono::minutes(31) * clockReads++;
  };
  services::AttachmentUploads uploads(uploadOptions);
  const std::string uploadBytes = "upload-bytes";
  const std::string uploadData = encoding::base64(uploadBytes);

  struct Operation {
    const char* name;
    bool spawns;
    std::function<std::string(int round)> run;  // the answer, as the client would see it
    int calls = 0, answered = 0, leaks = 0;
    std::chrono::steady_clock::duration spent{};
  };
  const auto search = [&](SearchBackend backend, const char* query) {
    protocol::SearchRequest r;
    r.workspaceId = "ws_1";
    r.path = "sw";
    r.query = query;
    r.includeHidden = true;
    return protocol::encode(workspace::search(*manager, r, backend));
  };
  const auto gitCall = [&](const char* method, const char* params) {
    return protocol::encode(
        gitRequest(*manager, {"ws_1", method, protocol::RawJson::fromText(params)}));
  };
  std::vector<Operation> ops = {
      {"readTree", false,
       [&](int) {
         return protocol::encode(readTree(*manager, {"ws_1", "sw"}));
       }},
      {"readTree sub", false,
       [&](int) {
         return protocol::encode(readTree(*manager, {"ws_1", "sw/sub"}));
       }},
      {"openFile", false,
       [&](int) {
         return protocol::encode(openFile(*manager, {"ws_1", "sw/f.txt"}));
       }},
      {"saveFile", false,
       [&](int) {
         return protocol::encode(saveFile(*manager, {"ws_1", "sw/f.txt", "inside-content\n", ""}));
       }},
      {"saveFile new", false,
       [&](int) {
         return protocol::encode(saveFile(*manager, {"ws_1", "sw/sub/new.txt", "new\n", ""}));
       }},
      {"search built-in", false, [&](int) { return search(SearchBackend::builtIn, "e"); }},
      {"watch snapshot", false,
       [&](int) { return encodeSnapshot(takeSnapshot(*manager, "ws_1", "sw")); }},
      {"watch plan", false,
       [&](int) {
         std::string out;
         for (const auto& f : planWatch(*manager, "ws_1", "sw").folders) out += f + "\n";
         return out;
       }},
      {"project list", false,
       [&](int) {
         protocol::ProjectListDirectoryRequest r;
         r.path = root + "/sw";
         r.includeHidden = true;
         return protocol::encode(projectListDirectory(r));
       }},
      {"project search", false,
       [&](int) {
         protocol::ProjectSearchDirectoriesRequest r;
         r.path = root;
         r.query = "e";
         r.includeHidden = true;
         return protocol::encode(projectSearchDirectories(r));
       }},
      {"upload", false,
       [&](int round) {
         const bool finish = round % 64 == 0;
         const auto started = uploads.startAttachmentUpload(
             {"t1", "a.txt", "text/plain", static_cast<std::int64_t>(uploadBytes.size()),
              finish ? digestOf(uploadBytes) : digestOf("other")});
         uploads.writeAttachmentUploadChunk({started.uploadId, 0, uploadData});
         if (round % 2 != 0) {
           return protocol::encode(uploads.cancelAttachmentUpload({started.uploadId}));
         }
         std::string answer = protocol::encode(uploads.finishAttachmentUpload({started.uploadId}));
         // A finished upload stays; it goes again here, through descriptors like the agent's
         // own removals, so that thousands of them do not slow every later start.
         const auto uploadsRoot =
             platform::openPath(home + "/.wendloft/uploads", O_RDONLY | O_DIRECTORY);
         const int thread = ::openat(uploadsRoot.get(), "t1", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
         if (thread >= 0) {
           platform::removeTreeAt(thread, started.uploadId);
           ::close(thread);
         }
         return answer;
       }},
      {"git untracked", false,
       [&](int) {
         return untrackedFilePatch({*manager, "ws_1", root, {}}, "sw/u.txt").patch;
       }},
      {"git untracked request", true,
       [&](int) { return gitCall("git/diffFile", R"({"path":"sw/u.txt","untracked":true})"); }},
      {"search ripgrep", true, [&](int) { return search(SearchBackend::ripgrep, "e"); }},
      {"git status", true, [&](int) { return protocol::encode(gitStatus(*manager, {"ws_1"})); }},
      {"git diff file", true,
       [&](int) { return gitCall("git/diffFile", R"({"path":"sw/f.txt"})"); }},
      {"git diff", true, [&](int) { return gitCall("git/diff", "{}"); }},
  };

  std::thread swapper = startSwapper();
  int readsOutside = 0, writesOutside = 0;
  for (int round = 0; round < rounds; ++round) {
    for (auto& op : ops) {
      if (op.spawns && round % spawnEvery != 0) continue;
      ++op.calls;
      std::string answer;
      const auto began = std::chrono::steady_clock::now();
      try {
        answer = op.run(round);
        ++op.answered;
      } catch (const std::exception& e) {
        answer = e.what();  // refusals may say nothing of the outside either
      }
      op.spent += std::chrono::steady_clock::now() - began;
      if (showsOutside(answer)) {
        ++readsOutside;
        // The first few of each operation are enough to see the fault.
        if (++op.leaks <= 3)
          ADD_FAILURE() << op.name << " in round " << round
                        << " showed outside: " << answer.substr(0, 400);
      }
    }
    if (fingerprint(outside) != outsideBefore) {
      if (++writesOutside <= 3)
        ADD_FAILURE() << "round " << round << " changed the outside folder:\n"
                      << fingerprint(outside);
      outsideBefore = fingerprint(outside);
    }
    // A long run reports as it goes, so that one cut short still has its figure.
    if ((round + 1) % 10000 == 0) {
      std::printf("after %d rounds: reads outside %d, writes outside %d\n", round + 1, readsOutside,
                  writesOutside);
      std::fflush(stdout);
    }
  }
  stop = true;
  swapper.join();

  std::printf("containment race: %d rounds, reads outside %d, writes outside %d\n", rounds,
              readsOutside, writesOutside);
  for (const auto& op : ops) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(op.spent).count();
    std::printf("  %-21s calls %7d  answered %7d  outside %d  (%lld ms)\n", op.name, op.calls,
                op.answered, op.leaks, static_cast<long long>(ms));
    // Each operation must also have got through now and then, or it proved nothing.
    EXPECT_GT(op.answered, 0) << op.name;
  }
  EXPECT_EQ(readsOutside, 0);
  EXPECT_EQ(writesOutside, 0);
}

}  // namespace
}  // namespace wendloft::workspace
