// The client diagnostics log: the redactions, the cuts and their marker, the cleaning of an
// event, the file's lines, modes and rotation, and batches written from several threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "services/diagnostic_redaction.h"
#include "services/diagnostics.h"
#include "test_support.h"

namespace wendloft::services {
namespace {

namespace fs = std::filesystem;
using protocol::ClientDiagnosticEvent;
using protocol::ClientDiagnosticsRequest;
using testing::TempDir;

// A bearer token ends at white space and a key=value secret at white space or "&", so the text
// around them survives. The scheme is rewritten as "Bearer", but a key keeps its own case. In the
// quoted form the quotes around the value and the one closing the key are lost, so the result need
// not be JSON any more.
TEST(DiagnosticRedaction, SecretsAreReplaced) {
  const struct {
    std::string given, want;
  } cases[] = {
      {"Authorization: Bearer abc.DEF_123-~+/=", "Authorization: Bearer [redacted]"},
      {"authorization: bearer\tabc def", "authorization: Bearer [redacted] def"},
      {"GET wss://relay/ws?token=s3cr3t&room=7 done",
       "GET wss://relay/ws?token=[redacted]&room=7 done"},
      {"x?hostToken=a%20b&RELAYTOKEN=zz", "x?hostToken=[redacted]&RELAYTOKEN=[redacted]"},
      {"pairingNonce=n1 next", "pairingNonce=[redacted] next"},
      {"authorization=Basic", "authorization=[redacted]"},
      {R"({"relayToken": "abc123", "other": "x"})", R"({"relayToken: [redacted], "other": "x"})"},
      {"token:'v'", "token: [redacted]"},
      {"HostToken\t:\t\"v\" tail", "HostToken: [redacted] tail"},
      {"token=", "token="},                    // nothing to redact
      {"token: unquoted", "token: unquoted"},  // the value must be quoted
      {"plain text", "plain text"},
  };
  // The limit is far above the length of each text, so only the redaction is at work here.
  for (const auto& c : cases) EXPECT_EQ(sanitizeDiagnosticString(c.given, 4000), c.want) << c.given;
}

TEST(DiagnosticRedaction, TextsAreCutWithTheMarkerWithoutSplittingACharacter) {
  const std::string marker(kTruncatedMarker);
  // Limits are in bytes and the marker comes on top of them. With a limit of 3, "ab" followed by
  // the two bytes of é is cut after 2. Some literals are written in two pieces because a hex
  // escape would otherwise swallow the "cd" after it.
  const struct {
    std::string given;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {std::string(5000, 'm'), 4000, std::string(4000, 'm') + marker},
      {std::string(4000, 'm'), 4000, std::string(4000, 'm')},
      {"ab\xc3\xa9", 3, "ab" + marker},  // é would be split: cut before it
      {"ab\xe2\x82\xac"
       "cd",
       4, "ab" + marker},  // € likewise
      {"ab\xf0\x9f\x98\x80"
       "cd",
       6, "ab\xf0\x9f\x98\x80" + marker},
      {"\xff\xff\xff\xff", 2, "\xff\xff" + marker},  // invalid bytes are kept as they are
      // A redaction that makes the text longer happens before the cut.
      {"bearer x", 10,
       "Bearer [r"
       "e" +
           marker},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sanitizeDiagnosticString(c.given, c.limit), c.want) << c.given;
}

TEST(DiagnosticRedaction, EventFieldsAndContextAreCleaned) {
  ClientDiagnosticEvent event;
  event.id = std::string(130, 'i');
  event.timestamp = std::string(90, 't');
  event.level = std::string(40, 'l');
  event.category = std::string(90, 'c');
  event.name = std::string(130, 'n');
  event.message = "token=abc";
  // With the two entries below, this makes 10,002, so the number of entries has to be capped.
  // Which of them are kept is not checked.
  for (int i = 0; i < 10000; ++i) event.context["key" + std::to_string(i)] = "v";
  event.context[std::string(100, 'k') + "1"] = "first";
  event.context[std::string(100, 'k') + "2"] = "Bearer secret";

  const auto clean = sanitizeClientDiagnosticEvent(event);
  const std::string marker(kTruncatedMarker);
  // Each field has its own limit: 120 for id and name, 80 for timestamp and category, 32 for
  // level. The inputs are longer than that, so all five end in the marker.
  EXPECT_EQ(clean.id, std::string(120, 'i') + marker);
  EXPECT_EQ(clean.timestamp, std::string(80, 't') + marker);
  EXPECT_EQ(clean.level, std::string(32, 'l') + marker);
  EXPECT_EQ(clean.category, std::string(80, 'c') + marker);
  EXPECT_EQ(clean.name, std::string(120, 'n') + marker);
  EXPECT_EQ(clean.message, "token=[redacted]");
  EXPECT_EQ(clean.context.size(), kMaxContextEntries);

  // The two keys differ only in character 101. Cut to 80 they become equal, so two entries turn
  // into one; which value remains is left open.
  ClientDiagnosticEvent colliding;
  colliding.context[std::string(100, 'k') + "1"] = "one";
  colliding.context[std::string(100, 'k') + "2"] = std::string(600, 'v');
  const auto merged = sanitizeClientDiagnosticEvent(colliding).context;
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged.begin()->first, std::string(80, 'k') + marker);
}

TEST(DiagnosticTime, Rfc3339WithTrimmedFraction) {
  using namespace std::chrono;
  // Converts to the clock's own tick, so the rows below with single nanoseconds need a system
  // clock that counts nanoseconds.
  const auto at = [](std::int64_t ns) {
    return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns)));
  };
  // Kept in 64 bits: about 1.7e18, below the limit of about 9.2e18. Trailing zeros of the fraction
  // are dropped, so 123'000'000 ns gives ".123", and a whole second has no point at all.
  const std::int64_t base = 1714555800LL * 1'000'000'000;  // 2024-05-01T09:30:00Z
  const struct {
    std::int64_t ns;
    std::string want;
  } cases[] = {
      {base, "2024-05-01T09:30:00Z"},
      {base + 123'000'000, "2024-05-01T09:30:00.123Z"},
      {base + 100, "2024-05-01T09:30:00.0000001Z"},
      {base + 999'999'999, "2024-05-01T09:30:00.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339Nano(at(c.ns)), c.want);
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsOptions options() {
    DiagnosticsOptions o;
    // Handed over as a function that reads home_ through this, so the fixture must stay in place
    // while log_ is in use.
    o.homeFolder = [this] { return home_.path(); };
    return o;
  }
  std::string file() const { return home_.path() + "/.wendloft/ipad-diagnostics.jsonl"; }
  // Parses every line on its own, so a torn or merged line makes the parser throw and fails the
  // test.
  std::vector<boost::json::object> lines(const std::string& path) const {
    std::vector<boost::json::object> out;
    std::istringstream in(testing::readFile(path));
    for (std::string line; std::getline(in, line);)
      out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  // Event ids are the batch id and a running number, such as "b1-0", which lets the tests check
  // both the order and where an event came from. The message is made of characters that the log
  // writes as escapes.
  static ClientDiagnosticsRequest batch(const std::string& id, int count) {
    ClientDiagnosticsRequest r;
    r.batchId = id;
    for (int i = 0; i < count; ++i) {
      ClientDiagnosticEvent e;
      e.id = id + "-" + std::to_string(i);
      e.level = "info";
      e.message = "<&>";
      r.events.push_back(e);
    }
    return r;
  }

  // Must stay above log_: members are built in this order and destroyed in reverse, so the folder
  // is there for the whole life of the log.
  TempDir home_;
  ClientDiagnostics log_{"host-1", options()};
};

TEST_F(DiagnosticsTest, WritesTheFirst200EventsOfABatch) {
  const auto answer = log_.writeClientDiagnostics(batch("b1", 250));
  EXPECT_EQ(answer.accepted, 200);
  EXPECT_EQ(answer.path, file());
  const auto written = lines(file());
  ASSERT_EQ(written.size(), 200u);
  std::set<std::string> receivedAt;
  for (const auto& line : written) {
    receivedAt.insert(std::string(line.at("receivedAt").as_string()));
    EXPECT_EQ(line.at("hostId"), "host-1");
    EXPECT_EQ(line.at("batchId"), "b1");
  }
  // All 200 lines carry one and the same time, so it is taken once per batch and not once per
  // event.
  EXPECT_EQ(receivedAt.size(), 1u);
  EXPECT_EQ(written[199].at("event").at("id"), "b1-199");
  // Field order and the escapes of everything the agent writes.
  const std::string first =
      testing::readFile(file()).substr(0, testing::readFile(file()).find('\n'));
  // Checked on the raw text because parsing would undo the escapes. Empty fields are still
  // written, as "", while the empty context is left out: the event closes right after its message.
  EXPECT_NE(
      first.find(
          R"("batchId":"b1","event":{"id":"b1-0","timestamp":"","level":"info","category":"","name":"","message":"\u003c\u0026\u003e"})"),
      std::string::npos)
      << first;
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the file and its
  // folder are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_.path() + "/.wendloft").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DiagnosticsTest, EmptyBatchAnswersThePathAndWritesNothing) {
  const auto answer = log_.writeClientDiagnostics(batch("b", 0));
  EXPECT_EQ(answer.accepted, 0);
  EXPECT_EQ(answer.path, file());
  // Even the folder is not created, so an empty batch leaves no trace on disk.
  EXPECT_FALSE(fs::exists(home_.path() + "/.wendloft"));
}

TEST_F(DiagnosticsTest, BatchIdIsCutButNotRedacted) {
  auto request = batch("token=abc" + std::string(200, 'x'), 1);
  log_.writeClientDiagnostics(request);
  // The id has 9 + 200 = 209 characters and is cut to 120 before the marker is added. Had it been
  // redacted, it would read "token=[redacted]" instead.
  const std::string want =
      ("token=abc" + std::string(200, 'x')).substr(0, 120) + std::string(kTruncatedMarker);
  EXPECT_EQ(lines(file()).at(0).at("batchId"), want.c_str());
}

TEST_F(DiagnosticsTest, UnknownHomeFolderIsAnError) {
  DiagnosticsOptions o;
  o.homeFolder = [] { return std::string(); };
  // Building the log succeeds; the missing folder shows only when a path is needed, both when
  // writing and when just asking for it.
  ClientDiagnostics noHome("h", o);
  EXPECT_THROW(noHome.writeClientDiagnostics(batch("b", 1)), std::runtime_error);
  EXPECT_THROW(noHome.clientDiagnosticsPath(), std::runtime_error);
}

TEST_F(DiagnosticsTest, RotatesToOneOlderFileAt16MiB) {
  // Ten bytes short of the limit, so the file is not yet full but one more line would take it
  // over. The move happens before the write: the old file keeps its size and the new batch starts
  // a fresh one.
  const std::string old(kDiagnosticsRotateBytes - 10, 'o');
  testing::writeFile(file(), old);
  log_.writeClientDiagnostics(batch("new", 1));
  EXPECT_EQ(fs::file_size(file() + ".1"), old.size());
  ASSERT_EQ(lines(file()).size(), 1u);
  EXPECT_EQ(lines(file())[0].at("batchId"), "new");
  // Below the size nothing moves; a second rotation replaces the older file.
  log_.writeClientDiagnostics(batch("again", 1));
  EXPECT_EQ(lines(file()).size(), 2u);
  // Filled to exactly the limit, and with another letter, so the check on the older file can tell
  // these bytes from the first rotation's.
  testing::writeFile(file(), std::string(kDiagnosticsRotateBytes, 'p'));
  log_.writeClientDiagnostics(batch("third", 1));
  EXPECT_EQ(testing::readFile(file() + ".1"), std::string(kDiagnosticsRotateBytes, 'p'));
  EXPECT_EQ(lines(file()).size(), 1u);
}

TEST_F(DiagnosticsTest, ConcurrentBatchesStayContiguous) {
  constexpr int kThreads = 6;
  constexpr int kBatches = 10;
  constexpr int kEvents = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        log_.writeClientDiagnostics(
            batch("t" + std::to_string(t) + "b" + std::to_string(b), kEvents));
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto written = lines(file());
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kBatches * kEvents));
  // Steps through 6 * 10 * 40 = 2400 lines in blocks of 40. The batches may come in any order, but
  // each block must hold one batch with its events counting from 0 to 39; two writers mixing their
  // lines would break a block.
  for (std::size_t i = 0; i < written.size(); i += kEvents) {
    const auto& id = written[i].at("batchId");
    for (int k = 0; k < kEvents; ++k) {
      ASSERT_EQ(written[i + k].at("batchId"), id) << "line " << i + k;
      ASSERT_EQ(written[i + k].at("event").at("id"),
                (std::string(id.as_string()) + "-" + std::to_string(k)).c_str());
    }
  }
}

}  // namespace
}  // namespace wendloft::services
