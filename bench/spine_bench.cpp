// Benchmarks of the agent's file operations against plain code doing the same system calls:
// a listing of 10,000 files against a loop of list + stat + read of up to 8,000 bytes, and an
// open-then-save of a 1 MB text file against read + SHA-256 + atomic write. The runner
// (run_spine_bench.py) reports each agent figure as a ratio of its baseline from the same run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/allocator.h"
#include "server/server.h"
#include "workspace/files.h"
#include "workspace/manager.h"

namespace {

constexpr int kTreeFiles = 10'000;
constexpr std::size_t kSniffBytes = 8'000;
constexpr std::size_t kDocBytes = 1'000'000;

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    throw std::runtime_error("cannot write " + path);
  }
  std::fclose(f);
}

// The folders every benchmark works on, made once per run and removed at exit.
struct Fixture {
  std::string root;
  std::string tree;
  std::string doc;
  std::string docText;

  Fixture() {
    // The allocator as the agent sets it up at start-up, so that large buffers are reused as
    // they are in the agent instead of being mapped and faulted in again for every request.
    wendloft::platform::tuneAllocator();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wendloft-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    tree = root + "/tree";
    std::filesystem::create_directory(tree);
    static const char* kExtensions[] = {".txt", ".cpp", ".md", ".json", ".py", ".go", ".ts", ""};
    const std::string body = std::string(300, 'x') + "\n";
    for (int i = 0; i < kTreeFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s_%05d%s", i % 2 ? "File" : "file",
                    (i * 7919) % kTreeFiles, kExtensions[i % 8]);
      writeFile(tree + "/" + name, body);
    }
    std::filesystem::create_directory(root + "/edit");
    doc = root + "/edit/doc.txt";
    const std::string line = std::string(99, 'a') + "\n";  // 10,000 lines of 100 bytes
    while (docText.size() < kDocBytes) docText += line;
    writeFile(doc, docText);
    // Let the new files reach the disk now rather than during the first timed run.
    ::sync();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::unique_ptr<wendloft::workspace::Manager> makeManager() {
  return std::make_unique<wendloft::workspace::Manager>(std::vector<std::string>{fixture().root});
}

// --- listing ------------------------------------------------------------------------------

void BM_ReadTree_Agent(benchmark::State& state) {
  const auto manager = makeManager();
  const wendloft::protocol::ReadTreeRequest request{"ws_1", "tree"};
  for (auto _ : state) {
    auto response = wendloft::workspace::readTree(*manager, request);
    if (response.entries.size() != kTreeFiles) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ReadTree_Agent)->Unit(benchmark::kMillisecond)->UseRealTime();

struct PlainEntry {
  std::string name;
  off_t size;
  bool binary;
};

void BM_ReadTree_PlainLoop(benchmark::State& state) {
  const std::string folder = fixture().tree;
  char buf[kSniffBytes];
  for (auto _ : state) {
    std::vector<PlainEntry> entries;
    DIR* dir = ::opendir(folder.c_str());
    const int dirFd = ::dirfd(dir);
    while (const dirent* d = ::readdir(dir)) {
      if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0)))
        continue;
      struct stat st {};
      if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bool binary = false;
      if (S_ISREG(st.st_mode)) {
        const int fd = ::openat(dirFd, d->d_name, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          binary = n > 0 && std::memchr(buf, 0, static_cast<std::size_t>(n)) != nullptr;
          ::close(fd);
        }
      }
      entries.push_back({d->d_name, st.st_size, binary});
    }
    ::closedir(dir);
    if (entries.size() != kTreeFiles) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ReadTree_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a transport does with one message: parse it, answer it, encode the answer.
class BenchSession : public wendloft::server::ProtocolSession {
 public:
  void writeJSON(std::string_view) override {}
};
std::string answerLine(const wendloft::server::Server& server, const std::string& text) {
  static BenchSession session;
  auto message = wendloft::server::IncomingMessage::parse(text);
  return wendloft::server::encodeMessage(server.handleForSession(session, message).response);
}

// The same listing as a client sees it: request text in, response line out.
void BM_ReadTree_Dispatch(benchmark::State& state) {
  wendloft::server::Server server(makeManager(), "token");
  const std::string request =
      R"({"type":"request","requestId":"1","operation":"readTree","payload":{"workspaceId":"ws_1","path":"tree"}})";
  for (auto _ : state) {
    std::string line = answerLine(server, request);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ReadTree_Dispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- open then save -------------------------------------------------------------------------

void BM_OpenSave_Agent(benchmark::State& state) {
  const auto manager = makeManager();
  const wendloft::protocol::OpenFileRequest open{"ws_1", "edit/doc.txt"};
  for (auto _ : state) {
    auto opened = wendloft::workspace::openFile(*manager, open);
    auto saved = wendloft::workspace::saveFile(
        *manager, {"ws_1", "edit/doc.txt", std::move(opened.text), opened.version});
    if (saved.size != static_cast<std::int64_t>(kDocBytes)) state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_OpenSave_Agent)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

// Temporary file in the same folder, written, flushed, renamed over the target, folder flushed.
void plainAtomicWrite(const std::string& folder, const std::string& name,
                      const std::string& bytes) {
  const std::string tmp = folder + "/." + name + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), (folder + "/" + name).c_str());
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dirFd);
  ::close(dirFd);
}

void BM_OpenSave_Plain(benchmark::State& state) {
  const std::string folder = fixture().root + "/edit";
  for (auto _ : state) {
    std::string bytes = readWhole(fixture().doc);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    plainAtomicWrite(folder, "doc.txt", bytes);
    if (bytes.size() != kDocBytes) state.SkipWithError("wrong size");
  }
}
BENCHMARK(BM_OpenSave_Plain)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the version checks cannot do without, in plain code: the open's version (read and
// digest), the save's look at the file on disk against the version it was given (read again
// and digest), the new text's version (digest), then the same atomic write. The agent can come
// near this, not below it.
void BM_OpenSave_PlainWithVersionChecks(benchmark::State& state) {
  const std::string folder = fixture().root + "/edit";
  const auto digest = [](const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  };
  for (auto _ : state) {
    std::string bytes = readWhole(fixture().doc);
    digest(bytes);
    const std::string onDisk = readWhole(fixture().doc);
    digest(onDisk);
    digest(bytes);
    plainAtomicWrite(folder, "doc.txt", bytes);
    if (bytes.size() != kDocBytes) state.SkipWithError("wrong size");
  }
}
BENCHMARK(BM_OpenSave_PlainWithVersionChecks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same edit as a client sees it: both request texts in, both response lines out.
void BM_OpenSave_Dispatch(benchmark::State& state) {
  wendloft::server::Server server(makeManager(), "token");
  const std::string open =
      R"({"type":"request","requestId":"1","operation":"openFile","payload":{"workspaceId":"ws_1","path":"edit/doc.txt"}})";
  const std::string version =
      wendloft::workspace::openFile(server.manager(), {"ws_1", "edit/doc.txt"}).version;
  const std::string save =
      boost::json::serialize(boost::json::object{{"type", "request"},
                                                 {"requestId", "2"},
                                                 {"operation", "saveFile"},
                                                 {"payload",
                                                  {{"workspaceId", "ws_1"},
                                                   {"path", "edit/doc.txt"},
                                                   {"text", fixture().docText},
                                                   {"baseVersion", version}}}});
  for (auto _ : state) {
    std::string opened = answerLine(server, open);
    std::string saved = answerLine(server, save);
    if (saved.find(R"("ok":true)") == std::string::npos) state.SkipWithError(saved.c_str());
    benchmark::DoNotOptimize(opened);
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_OpenSave_Dispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
