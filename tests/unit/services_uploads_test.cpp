// Attachment uploads: name cleaning, the limits of a start, chunks, finish and cancel, expiry,
// clean-up of abandoned folders, links planted in the uploads folder, and racing requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/strings.h"
#include "services/upload_names.h"
#include "services/uploads.h"
#include "test_support.h"

namespace wendloft::services {
namespace {

namespace fs = std::filesystem;
using protocol::AttachmentUploadCancelRequest;
using protocol::AttachmentUploadChunkRequest;
using protocol::AttachmentUploadFinishRequest;
using protocol::AttachmentUploadStartRequest;
using testing::TempDir;

// Drives AttachmentUploads through start, chunk, finish and cancel on a temporary home folder, and
// checks both the answers and what is left on disk. Each upload needs a start first, whose ID the
// later calls use; chunks must arrive at the offset reached so far, and finish or cancel ends the
// upload. The UploadsTest fixture owns the home folder and an injected clock, so expiry is tested
// by moving time rather than waiting. The name cleaning functions are tested on their own, and the
// last tests race several threads on one shared object.
std::string digestOf(std::string_view bytes) { return encoding::hex(encoding::sha256(bytes)); }

// Gives a fixed text when nothing was thrown, so a comparison with an expected message fails
// instead of passing unnoticed.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// lstat reports on a link itself, not its target. A path that cannot be examined yields 0, which
// matches none of the modes expected here.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AttachmentNames, FileNamesAreCleaned) {
  const std::string longStem(126, 'a');
  const std::string longExt = "." + std::string(24, 'e');
  // The limit is 120 bytes, taken from the stem so that a short extension survives: 126 + 4 bytes
  // become 116 + 4, and 120 + 20 become 100 + 20. An extension of 25 bytes is dropped whole,
  // leaving the 105 byte stem. A run of unsuitable bytes becomes a single underscore, so the two
  // bytes of the accented letter give one.
  const struct {
    std::string given, want;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"my photo (1).JPG", "my_photo_1_.JPG"},
      {"...", ""},
      {"  report.pdf  ", "report.pdf"},
      {"folder/", "folder"},
      {"/", ""},
      {"", ""},
      {std::string("a\0b.png", 7), "a_b.png"},
      {"\xff\xfe.png", "png"},
      {"caf\xc3\xa9.txt", "caf_.txt"},
      {"..\\..\\x.txt", "x.txt"},
      {longStem + ".png", std::string(116, 'a') + ".png"},       // 130 bytes
      {std::string(105, 'b') + longExt, std::string(105, 'b')},  // extension of 25 bytes
      {std::string(200, 'c'), std::string(120, 'c')},            // no extension at all
      {std::string(120, 'd') + "." + std::string(19, 'x'),
       std::string(100, 'd') + "." + std::string(19, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeAttachmentFilename(c.given), c.want) << strings::quote(c.given);
  }
}

TEST(AttachmentNames, ThreadFoldersAreCleaned) {
  // Unlike a file name, a thread ID is not cut to its last component: "a/b" becomes "a_b". The
  // result is one path component of at most 96 bytes, and when nothing usable is left it is
  // "thread", so an ID such as ".." cannot climb out of the uploads folder.
  const struct {
    std::string given, want;
  } cases[] = {
      {"thread-1", "thread-1"},
      {"   ", "thread"},
      {"..", "thread"},
      {"../x", "x"},
      {"a/b", "a_b"},
      {std::string(200, 't'), std::string(96, 't')},
      {std::string("\0", 1), "thread"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeAttachmentSegment(c.given), c.want) << strings::quote(c.given);
  }
}

TEST(AttachmentNames, UploadIdsAreTimeThenRandomHex) {
  // The time has 19 digits, so the dash ends at 20 and 16 hex digits follow. Both calls pass the
  // same time, which leaves the random part alone to tell the IDs apart.
  const std::string a = makeUploadId(1714555800123456789);
  const std::string b = makeUploadId(1714555800123456789);
  EXPECT_EQ(a.substr(0, 20), "1714555800123456789-");
  EXPECT_EQ(a.size(), 20u + 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 20), std::string::npos);
  EXPECT_NE(a, b);
}

// An uploads object on a temporary home folder with a clock the test moves.
class UploadsTest : public ::testing::Test {
 protected:
  // options() captures this, and its callbacks read home_ and now_; both are declared before
  // uploads_ and so are constructed by the time it is built.
  UploadsTest() : uploads_(options()) {}

  // Called again by tests that need a second object on the same home and clock. The callbacks
  // point into the fixture, so no such object may outlive it.
  UploadOptions options() {
    UploadOptions o;
    o.homeFolder = [this] { return home_.path(); };
    o.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_.load()));
    };
    return o;
  }

  void advance(std::chrono::nanoseconds d) { now_ += d.count(); }

  std::string start(const std::string& thread, std::int64_t bytes, const std::string& digest,
                    const std::string& name = "photo.png", const std::string& type = "image/png") {
    // The request takes its fields in the order thread, name, type, size, digest, which differs
    // from the parameter order of this helper.
    return uploads_.startAttachmentUpload({thread, name, type, bytes, digest}).uploadId;
  }
  // Declares the true size and digest of the content, so that a later finish can succeed.
  std::string start(const std::string& thread, std::string_view content) {
    return start(thread, static_cast<std::int64_t>(content.size()), digestOf(content));
  }
  std::int64_t chunk(const std::string& id, std::int64_t offset, std::string_view bytes) {
    // The offset counts decoded bytes, not base64 characters, and so does the total that comes
    // back.
    return uploads_.writeAttachmentUploadChunk({id, offset, encoding::base64(bytes)}).received;
  }
  std::string root() const { return home_.path() + "/.wendloft/uploads"; }

  TempDir home_;
  // Nanoseconds of the injected clock: now, give or take, so file times compare sensibly.
  std::atomic<std::int64_t> now_{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()};
  // Declared last, so it is destroyed first, while the folder and clock its callbacks use still
  // exist.
  AttachmentUploads uploads_;
};

TEST_F(UploadsTest, StartRefusesBadDeclarations) {
  const std::string digest(64, 'a');
  // The extreme sizes guard against arithmetic that would wrap before the limit is compared. The
  // digests of 63 and 65 characters sit on either side of the required 64.
  const struct {
    AttachmentUploadStartRequest request;
    std::string error;
  } cases[] = {
      {{"", "a.png", "image/png", 10, digest}, "threadId is required"},
      {{" \t ", "a.png", "image/png", 10, digest}, "threadId is required"},
      {{"t", "a.png", "image/png", 0, digest}, "attachment is empty"},
      {{"t", "a.png", "image/png", -5, digest}, "attachment is empty"},
      {{"t", "a.png", "image/png", INT64_MIN, digest}, "attachment is empty"},
      {{"t", "a.png", "image/png", kMaxAttachmentBytes + 1, digest},
       "attachment exceeds 10485760 byte limit"},
      {{"t", "a.png", "image/png", INT64_MAX, digest}, "attachment exceeds 10485760 byte limit"},
      {{"t", "a.png", "image/png", 10, std::string(63, 'a')}, "sha256 is required"},
      {{"t", "a.png", "image/png", 10, std::string(65, 'a')}, "sha256 is required"},
      {{"t", "a.png", "image/png", 10, ""}, "sha256 is required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { uploads_.startAttachmentUpload(c.request); }), c.error)
        << c.request.byteCount;
  }
  // Refused starts leave nothing on disk.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(UploadsTest, LargestFileIsAcceptedAndDigestIsCaseBlind) {
  const std::string upper(64, 'A');
  // Exactly the maximum is allowed, and the digest is trimmed before its length is checked.
  EXPECT_NO_THROW(start("t", kMaxAttachmentBytes, "  " + upper + " "));
}

TEST_F(UploadsTest, UnknownHomeFolderIsAnError) {
  UploadOptions o = options();
  o.homeFolder = [] { return std::string(); };
  AttachmentUploads noHome(o);
  EXPECT_EQ(errorOf([&] {
              noHome.startAttachmentUpload({"t", "a", "", 1, std::string(64, 'a')});
            }),
            "home folder is unknown");
}

TEST_F(UploadsTest, ThreadTotalCountsUploadsInProgress) {
  const std::string digest(64, '0');
  std::vector<std::string> ids;
  // Three times 10485760 is 31457280, exactly the limit, so a single further byte must be refused.
  // No chunk has been sent: the declared sizes count.
  for (int i = 0; i < 3; ++i) ids.push_back(start("t1", kMaxAttachmentBytes, digest));
  const std::string refused = "thread attachment total exceeds 31457280 byte limit";
  EXPECT_EQ(errorOf([&] { start("t1", 1, digest); }), refused);
  EXPECT_EQ(errorOf([&] { start(" t1 ", 1, digest); }), refused);  // the same thread once trimmed
  EXPECT_NO_THROW(start("t2", kMaxAttachmentBytes, digest));
  // Cancelling gives 10485760 bytes back to the thread, which makes room for the one byte below.
  uploads_.cancelAttachmentUpload({ids[0]});
  EXPECT_NO_THROW(start("t1", 1, digest));
}

TEST_F(UploadsTest, AssemblesTheFileByteExactWithItsLayoutAndModes) {
  std::string content;
  // Steps of 7 run through all 256 byte values, NUL included, so any treatment of the content as
  // text would show.
  for (int i = 0; i < 3000; ++i) content += static_cast<char>(i * 7);
  const std::string digest = digestOf(content);
  const auto started =
      uploads_.startAttachmentUpload({" thread/one ", "my photo (1).PNG", " Image/PNG ",
                                      static_cast<std::int64_t>(content.size()), digest});
  EXPECT_EQ(started.chunkSize, 524288);
  const std::string id = started.uploadId;
  const std::string dir = root() + "/thread_one/" + id;
  // Until the finish, the bytes gather under a .part name; the final name appears only with the
  // complete file.
  EXPECT_EQ(testing::readFile(dir + "/my_photo_1_.PNG.part"), "");
  EXPECT_EQ(chunk(id, 0, content.substr(0, 1000)), 1000);
  EXPECT_EQ(chunk(id, 1000, content.substr(1000)), 3000);

  const auto done = uploads_.finishAttachmentUpload({" " + id + " "});
  EXPECT_EQ(done.uploadId, id);
  EXPECT_EQ(done.path, dir + "/my_photo_1_.PNG");
  EXPECT_EQ(done.filename, "my_photo_1_.PNG");
  // The type is trimmed but keeps its letter case, while the image check below ignores case.
  EXPECT_EQ(done.contentType, "Image/PNG");
  EXPECT_EQ(done.byteCount, 3000);
  EXPECT_EQ(done.sha256, digest);
  EXPECT_TRUE(done.isImage);
  EXPECT_EQ(testing::readFile(done.path), content);
  EXPECT_FALSE(fs::exists(dir + "/my_photo_1_.PNG.part"));
  for (const auto& folder : {home_.path() + "/.wendloft", root(), root() + "/thread_one", dir}) {
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  }
  EXPECT_EQ(modeOf(done.path), 0600u);
  // The table has forgotten it.
  EXPECT_EQ(errorOf([&] { uploads_.finishAttachmentUpload({id}); }), "upload not found");
}

TEST_F(UploadsTest, EmptyNameBecomesAttachmentAndTextIsNoImage) {
  const std::string id = start("t", 2, digestOf("hi"), "...", "text/plain");
  chunk(id, 0, "hi");
  const auto done = uploads_.finishAttachmentUpload({id});
  // The cleaned name is empty and is reported that way; only the file on disk gets the substitute
  // name.
  EXPECT_EQ(done.filename, "");
  EXPECT_EQ(fs::path(done.path).filename(), "attachment");
  EXPECT_FALSE(done.isImage);
}

TEST_F(UploadsTest, RefusedChunksChangeNothing) {
  const std::string content(200, 'x');
  const std::string id = start("t", content);
  ASSERT_EQ(chunk(id, 0, content.substr(0, 100)), 100);
  // With 100 of 200 bytes received, only offset 100 is right: repeats, gaps and negative offsets
  // are all refused. In the last case 100 + 101 is one byte over the declared size.
  const struct {
    AttachmentUploadChunkRequest request;
    std::string error;
  } cases[] = {
      {{"nope", 100, encoding::base64("x")}, "upload not found"},
      {{id, 0, encoding::base64("x")}, "unexpected upload offset 0, expected 100"},
      {{id, 150, encoding::base64("x")}, "unexpected upload offset 150, expected 100"},
      {{id, -1, encoding::base64("x")}, "unexpected upload offset -1, expected 100"},
      {{id, 100, "not base64!"}, "invalid upload chunk"},
      {{id, 100, "QUJD$"}, "invalid upload chunk"},
      {{id, 100, encoding::base64(std::string(101, 'x'))}, "upload exceeds declared byte count"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { uploads_.writeAttachmentUploadChunk(c.request); }), c.error)
        << c.request.data;
  }
  // The count is still 100 after all the refusals, so the remaining chunk fits and the finished
  // file equals the content.
  EXPECT_EQ(uploads_.writeAttachmentUploadChunk({id, 100, ""}).received, 100);  // empty: nothing
  EXPECT_EQ(chunk(id, 100, content.substr(100)), 200);
  EXPECT_EQ(testing::readFile(uploads_.finishAttachmentUpload({id}).path), content);
}

TEST_F(UploadsTest, ChunkLargerThanTheChunkSizeIsRefused) {
  const std::string id = start("t", kMaxAttachmentBytes, std::string(64, 'a'));
  // The limit applies to the decoded bytes. The full-size chunk accepted at offset 0 afterwards
  // shows that the refusal neither advanced nor ended the upload.
  EXPECT_EQ(errorOf([&] { chunk(id, 0, std::string(kUploadChunkBytes + 1, 'z')); }),
            "upload chunk is too large");
  EXPECT_EQ(chunk(id, 0, std::string(kUploadChunkBytes, 'z')), kUploadChunkBytes);
}

TEST_F(UploadsTest, IncompleteFinishForgetsTheUploadAndLeavesItsFolder) {
  const std::string id = start("t", std::string(10, 'q'));
  chunk(id, 0, "qqqq");
  // A finish that comes too early is final: the upload leaves the table and cannot be resumed, but
  // its partial file stays until removeAbandonedFolders takes it.
  EXPECT_EQ(errorOf([&] { uploads_.finishAttachmentUpload({id}); }),
            "upload incomplete: received 4 of 10 bytes");
  EXPECT_EQ(errorOf([&] { chunk(id, 4, "qqqqqq"); }), "upload not found");
  EXPECT_TRUE(fs::exists(root() + "/t/" + id + "/photo.png.part"));
}

TEST_F(UploadsTest, ChecksumMismatchRemovesTheFolder) {
  // "abd" has the declared length, so the count passes and only the digest can reveal the
  // difference.
  const std::string id = start("t", 3, digestOf("abc"));
  chunk(id, 0, "abd");
  EXPECT_EQ(errorOf([&] { uploads_.finishAttachmentUpload({id}); }), "upload checksum mismatch");
  EXPECT_FALSE(fs::exists(root() + "/t/" + id));
}

TEST_F(UploadsTest, CancelRemovesTheFolderAndAlwaysAnswersTrue) {
  // Cancelling an unknown ID is no error, so a client may repeat a cancel without harm.
  EXPECT_TRUE(uploads_.cancelAttachmentUpload({"unknown"}).cancelled);
  const std::string id = start("t", std::string(10, 'q'));
  chunk(id, 0, "qq");
  EXPECT_TRUE(uploads_.cancelAttachmentUpload({" " + id}).cancelled);
  EXPECT_FALSE(fs::exists(root() + "/t/" + id));
  EXPECT_EQ(errorOf([&] { chunk(id, 2, "q"); }), "upload not found");
}

TEST_F(UploadsTest, ExpiredUploadsAreDroppedWhenAnotherStarts) {
  const std::string old = start("t", kMaxAttachmentBytes, std::string(64, 'a'));
  // At 29 minutes the second start leaves the first upload alone. Two minutes later it is 31
  // minutes old and the other only 2, so the next start drops just the first, even though that
  // start belongs to a different thread.
  advance(std::chrono::minutes(29));
  const std::string recent = start("t", kMaxAttachmentBytes, std::string(64, 'a'));
  advance(std::chrono::minutes(2));
  // This accepted chunk does not renew the upload either: the start below still drops it.
  EXPECT_EQ(chunk(old, 0, "x"), 1);  // nothing expires between starts
  start("u", 1, std::string(64, 'a'));
  EXPECT_EQ(errorOf([&] { chunk(old, 1, "x"); }), "upload not found");
  EXPECT_FALSE(fs::exists(root() + "/t/" + old));
  EXPECT_EQ(chunk(recent, 0, "x"), 1);
}

TEST_F(UploadsTest, AbandonedFoldersAreRemovedOnceExpired) {
  // A refused finish leaves a partial file; a finished upload leaves its file.
  const std::string refused = start("t", std::string(10, 'q'));
  chunk(refused, 0, "q");
  EXPECT_THROW(uploads_.finishAttachmentUpload({refused}), std::runtime_error);
  const std::string finished = start("t", "ok");
  chunk(finished, 0, "ok");
  uploads_.finishAttachmentUpload({finished});
  // Stays open to the end of the test: the table protects it in the sweep below, and losing that
  // table exposes it.
  const std::string inProgress = start("t", "xy");
  home_.write(".wendloft/uploads/t/stranger/notes.part", "keep: not only a partial file");
  home_.write(".wendloft/uploads/t/stranger/other.txt", "keep");
  fs::create_directories(root() + "/t/empty");

  uploads_.removeAbandonedFolders();  // nothing is old enough yet
  EXPECT_TRUE(fs::exists(root() + "/t/" + refused));
  EXPECT_TRUE(fs::exists(root() + "/t/empty"));

  // Only the injected clock moves; the files keep their real times, which is why that clock has to
  // begin near the real one.
  advance(std::chrono::minutes(31));
  uploads_.removeAbandonedFolders();
  EXPECT_FALSE(fs::exists(root() + "/t/" + refused));
  EXPECT_FALSE(fs::exists(root() + "/t/empty"));
  // A finished file is kept whatever its age, since only folders that are empty or hold nothing
  // but a partial file are removed. That also spares the stranger folder, because of its second
  // file.
  EXPECT_TRUE(fs::exists(root() + "/t/" + finished + "/photo.png"));
  EXPECT_TRUE(fs::exists(root() + "/t/" + inProgress));  // still in the table
  EXPECT_TRUE(fs::exists(root() + "/t/stranger/other.txt"));

  // A new agent knows no uploads: the stale partial of the one in progress goes at its start.
  AttachmentUploads restarted(options());
  restarted.removeAbandonedFolders();
  EXPECT_FALSE(fs::exists(root() + "/t/" + inProgress));
  EXPECT_TRUE(fs::exists(root() + "/t/" + finished + "/photo.png"));
}

TEST_F(UploadsTest, LinksPlantedInTheUploadsFolderAreNotFollowed) {
  TempDir outside;
  outside.write("target", "original");
  const std::string id = start("t", std::string(4, 'z'));
  const std::string part = root() + "/t/" + id + "/photo.png.part";
  // The partial file is replaced between start and chunk, so the check has to happen when the
  // chunk opens it, not only at the start.
  fs::remove(part);
  fs::create_symlink(outside.file("target"), part);
  EXPECT_THROW(chunk(id, 0, "zzzz"), std::system_error);
  EXPECT_EQ(testing::readFile(outside.file("target")), "original");

  // A hard link to a file elsewhere is refused as well.
  const std::string id2 = start("t", std::string(4, 'z'));
  const std::string part2 = root() + "/t/" + id2 + "/photo.png.part";
  fs::remove(part2);
  // Refusing to follow symbolic links does not catch this one: a hard link is an ordinary name for
  // the same file.
  fs::create_hard_link(outside.file("target"), part2);
  EXPECT_THROW(chunk(id2, 0, "zzzz"), std::system_error);
  EXPECT_EQ(testing::readFile(outside.file("target")), "original");

  // A thread folder that is a link: the start fails and nothing is made outside.
  fs::create_symlink(outside.path(), root() + "/linked");
  EXPECT_THROW(start("linked", "x"), std::system_error);
  // The one entry is the target file written at the top.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

// The thread folder of an upload in progress becomes a link to a folder outside that holds a
// folder of the same upload ID: removing the upload (cancel, expiry) must not empty
// that outside folder by looking the upload up by its path again.
TEST_F(UploadsTest, RemovingAnUploadNeverFollowsAThreadFolderSwappedForALink) {
  const struct {
    const char* name;
    std::function<void(const std::string& id)> remove;
  } cases[] = {
      {"cancel", [&](const std::string& id) { uploads_.cancelAttachmentUpload({id}); }},
      {"expiry",
       [&](const std::string&) {
         // Expiry happens only inside a start, so an unrelated thread has to begin an upload after
         // the clock has moved.
         advance(std::chrono::minutes(31));
         start("other", "x");
       }},
  };
  for (const auto& c : cases) {
    TempDir outside;
    const std::string id = start("t", 2, digestOf("ok"));
    // The decoy carries the same upload ID, so a removal that resolved the path again would find
    // it through the link and delete it.
    outside.write(id + "/keep.txt", "outside");
    fs::rename(root() + "/t", root() + "/t-moved");
    fs::create_symlink(outside.path(), root() + "/t");
    c.remove(id);
    EXPECT_EQ(testing::readFile(outside.file(id + "/keep.txt")), "outside") << c.name;
    // Removes the link and not the folder it points to, then puts the real thread folder back for
    // the next case.
    fs::remove(root() + "/t");
    fs::rename(root() + "/t-moved", root() + "/t");
  }
}

TEST_F(UploadsTest, ConcurrentChunksAreAppendedOnce) {
  const std::string content(64 * 1024, 'r');
  const std::string id =
      start("t", 2 * static_cast<std::int64_t>(content.size()), std::string(64, 'a'));
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        chunk(id, 0, content);
        ++accepted;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  // The first chunk moves the expected offset to 65536, so the other seven, still at offset 0, are
  // refused. The file size below shows that none of them wrote anything.
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(fs::file_size(root() + "/t/" + id + "/photo.png.part"), content.size());
}

TEST_F(UploadsTest, ConcurrentStartsCannotPassTheThreadTotal) {
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        start("t", kMaxAttachmentBytes, std::string(64, 'a'));
        ++accepted;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  // Three uploads of the maximum size fill the thread total. Checking the total and reserving the
  // space must be one step, or two threads could both pass on the same remaining room.
  EXPECT_EQ(accepted, 3);
  // The five refused starts must leave no folders behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() + "/t"), fs::directory_iterator()), 3);
}

TEST_F(UploadsTest, ConcurrentFinishWaitsForAChunkBeingWritten) {
  // Chunks and a finish of one upload from several threads: whatever the order, the answer is
  // either a complete file or a refusal, never a file with a missing or doubled chunk.
  for (int round = 0; round < 20; ++round) {
    const std::string content(4096, static_cast<char>('a' + round % 26));
    const std::string id = start("r" + std::to_string(round), content);
    // If the finish wins the race, this chunk finds no upload and throws; an exception leaving the
    // thread would end the whole program.
    std::thread writer([&] {
      try {
        chunk(id, 0, content);
      } catch (const std::exception&) {
      }
    });
    std::string outcome;
    try {
      outcome = testing::readFile(uploads_.finishAttachmentUpload({id}).path);
    } catch (const std::exception& e) {
      // Catching here also makes sure join is reached, since destroying a thread that was not
      // joined terminates the program.
      outcome = e.what();
    }
    writer.join();
    // Finishing before the chunk reports 0 bytes, finishing after it gives the whole file. A
    // partial count or a checksum mismatch would mean the finish ran in the middle of the write.
    EXPECT_TRUE(outcome == content || outcome == "upload incomplete: received 0 of 4096 bytes")
        << outcome;
  }
}

}  // namespace
}  // namespace wendloft::services
