// The exports as the host calls them: argument checks with their exact texts,
// the last error per thread, the wake pipe and the first records.
#include <fcntl.h>

#include <thread>

#include "host.h"

namespace {

using namespace host;

// Registered during static initialization, so its SetUp runs before the first test opens an
// engine. Googletest takes ownership of the pointer.
const auto* state_home = ::testing::AddGlobalTestEnvironment(new StateHome);

const std::string NOT_UTF8 = "a path handed to the vigilet is not UTF-8";
const std::string NO_HANDLE = "no vigilet was handed over";
const std::string BAD = "/tmp/\xC3\x28";  // a lead byte without its continuation

// The texts are checked before the handle: a bad path with a null handle must report the path.
// Cases that pass a real handle show that the path alone is enough to refuse the call.
TEST(Boundary, ArgumentChecksInOrder) {
  const Library& lib = Library::get();
  Engine engine;
  const std::string ok = "/tmp", none;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    std::string error;
  };
  const Case cases[] = {
      {"subscribe: bad root before the handle",
       [&] { return lib.subscribe(nullptr, 1, bytes(BAD), BAD.size(), 1, nullptr, 0); }, NOT_UTF8},
      {"subscribe: bad excludes", [&] { return lib.subscribe(engine.handle, 1, bytes(ok), ok.size(), 1, bytes(BAD), BAD.size()); },
       NOT_UTF8},
      {"subscribe: no handle", [&] { return lib.subscribe(nullptr, 1, bytes(ok), ok.size(), 1, nullptr, 0); }, NO_HANDLE},
      {"since: bad snapshot path before the handle",
       [&] { return lib.since(nullptr, 1, bytes(ok), ok.size(), nullptr, 0, bytes(BAD), BAD.size()); }, NOT_UTF8},
      {"since: bad root", [&] { return lib.since(engine.handle, 1, bytes(BAD), BAD.size(), nullptr, 0, bytes(ok), ok.size()); },
       NOT_UTF8},
      {"since: no handle", [&] { return lib.since(nullptr, 1, bytes(ok), ok.size(), nullptr, 0, bytes(ok), ok.size()); },
       NO_HANDLE},
      {"snapshot: bad excludes before the handle",
       [&] { return lib.snapshot(nullptr, 1, bytes(ok), ok.size(), bytes(BAD), BAD.size(), bytes(ok), ok.size()); }, NOT_UTF8},
      {"snapshot: no handle", [&] { return lib.snapshot(nullptr, 1, bytes(ok), ok.size(), nullptr, 0, bytes(ok), ok.size()); },
       NO_HANDLE},
      {"unsubscribe: no handle", [&] { return lib.unsubscribe(nullptr, 1); }, NO_HANDLE},
      {"wake: no handle", [&] { return lib.wake(nullptr); }, NO_HANDLE},
      {"take: no handle", [&] {
         uint8_t buffer[16];
         return lib.take(nullptr, buffer, sizeof buffer);
       }, NO_HANDLE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    // Read right after the call, since the next refused call on this thread replaces the text.
    EXPECT_EQ(std::string(lib.error()), c.error) << c.name;
  }
  // Nothing of the refused requests reached the engine.
  EXPECT_TRUE(engine.settle().empty());
}

TEST(Boundary, LastErrorIsPerThreadAndOutlivesSuccesses) {
  const Library& lib = Library::get();
  std::string fresh;
  // A thread that has made no failing call starts with an empty text.
  std::thread([&] { fresh = lib.error(); }).join();
  EXPECT_EQ(fresh, "");

  EXPECT_EQ(lib.unsubscribe(nullptr, 1), -1);
  Engine engine;
  EXPECT_GE(lib.wake(engine.handle), 0);
  // A missing root is no argument error: the call returns 0 and the failure arrives later as a
  // record. Neither this nor the successful wake call may clear the earlier error.
  EXPECT_EQ(engine.subscribe(1, "/nonexistent-root"), 0);
  EXPECT_EQ(std::string(lib.error()), NO_HANDLE);

  std::string other;
  std::thread([&] {
    lib.subscribe(nullptr, 1, bytes(BAD), BAD.size(), 1, nullptr, 0);
    // Copied inside the thread, because the text belongs to the thread that failed.
    other = lib.error();
  }).join();
  EXPECT_EQ(other, NOT_UTF8);
  EXPECT_EQ(std::string(lib.error()), NO_HANDLE);
}

TEST(Boundary, WakePipeIsStableAndCloseOnExec) {
  Engine one, two;
  EXPECT_EQ(one.lib.wake(one.handle), one.wake);
  EXPECT_NE(one.wake, two.wake);
  int fd_flags = fcntl(one.wake, F_GETFD);
  EXPECT_TRUE(fd_flags & FD_CLOEXEC);
  int status = fcntl(one.wake, F_GETFL);
  // With a blocking end, a read without a waiting byte would hang, which is why Engine::drain
  // polls first.
  EXPECT_FALSE(status & O_NONBLOCK) << "the host's end blocks";
}

TEST(Boundary, SubscribedRecordByteForByte) {
  TempDir dir;
  Engine engine;
  // Four different bytes in the id make a wrong byte order visible.
  ASSERT_EQ(engine.subscribe(0x0A0B0C0D, dir.path), 0);
  pollfd p{engine.wake, POLLIN, 0};
  std::vector<uint8_t> got;
  auto end = Clock::now() + DEADLINE;
  while (got.empty() && Clock::now() < end) {
    if (poll(&p, 1, 200) > 0) {
      char byte;
      ASSERT_EQ(read(engine.wake, &byte, 1), 1);
      EXPECT_EQ(byte, 1);
    }
    uint8_t buffer[64];
    int32_t n = engine.lib.take(engine.handle, buffer, sizeof buffer);
    got.assign(buffer, buffer + n);
  }
  // The id with its low byte first, kind 6 for subscribed, flag 0, then two zero lengths of four
  // bytes for the empty path and extra: 14 bytes in all.
  const std::vector<uint8_t> expected = {0x0D, 0x0C, 0x0B, 0x0A, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(got, expected);
}

TEST(Boundary, TakeOneByteShortGetsNothingUntilTheRecordFits) {
  Engine engine;
  const std::string root = "/nonexistent-vigilet-root";
  ASSERT_EQ(engine.subscribe(9, root), 0);
  const std::string message = root + " cannot be watched: No such file or directory (os error 2)";
  const size_t length = 14 + message.size();
  std::vector<uint8_t> buffer(length);
  pollfd p{engine.wake, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 20000), 0);
  // The first two takes return 0 without losing the record. With no capacity nothing is encoded;
  // one byte short, the record is encoded but its end lies beyond the capacity, so it waits for
  // the third take.
  EXPECT_EQ(engine.lib.take(engine.handle, buffer.data(), 0), 0);
  EXPECT_EQ(engine.lib.take(engine.handle, buffer.data(), length - 1), 0);
  ASSERT_EQ(engine.lib.take(engine.handle, buffer.data(), length), int32_t(length));
  auto rs = parse(buffer.data(), length);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0], (Record{9, WATCH_FAILED, 0, "", message}));
}

TEST(Boundary, RequestOutcomes) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The link points to a real directory and must still be refused, so a root is not followed
  // through a symbolic link.
  ASSERT_EQ(symlink(dir.path.c_str(), (dir / "link").c_str()), 0);
  // The explicit length keeps the NUL byte; without it the literal would end there and add
  // nothing.
  const std::string with_nul = dir.path + std::string("\0x", 2);
  struct Case {
    std::string root;
    std::string message;
  };
  const Case cases[] = {
      {"", " cannot be watched: No such file or directory (os error 2)"},
      {dir / "missing", dir / "missing" + " cannot be watched: No such file or directory (os error 2)"},
      {dir / "file", dir / "file" + " is not a directory"},
      {dir / "link", dir / "link" + " is not a directory"},
      {with_nul, with_nul + " cannot be watched: Invalid argument (os error 22)"},
  };
  Engine engine;
  // wait_kind searches from the first record on, so a reused id would find the failure of an
  // earlier case.
  uint32_t id = 100;
  for (const auto& c : cases) {
    ASSERT_EQ(engine.subscribe(id, c.root), 0);
    long at = engine.wait_kind(id, WATCH_FAILED);
    ASSERT_GE(at, 0) << c.root;
    EXPECT_EQ(engine.records[at].extra, c.message);
    ++id;
  }
  // An id that never had a watch is still answered.
  ASSERT_EQ(engine.lib.unsubscribe(engine.handle, 77), 0);
  EXPECT_GE(engine.wait_kind(77, WATCH_UNSUBSCRIBED), 0);
}

TEST(Boundary, ExcludesSplitAtNulBytes) {
  TempDir dir;
  make_dirs(dir / "a");
  make_dirs(dir / "b");
  make_dirs(dir / "c");
  Engine engine;
  // The five bytes hold a, an empty piece and b. The empty piece must be skipped: taken as the
  // root, it would exclude c/1 as well.
  engine.watch(1, dir.path, true, std::string("a\0\0b\0", 5));
  write_file(dir / "a/1", "x");
  write_file(dir / "b/1", "x");
  write_file(dir / "c/1", "x");
  ASSERT_GE(engine.wait_kind(1, WATCH_APPEARED), 0);
  // Gives late records from a and b time to arrive, as c/1 alone would already satisfy the wait
  // above.
  engine.settle();
  for (const auto& r : engine.records)
    if (r.kind == WATCH_APPEARED) {
      EXPECT_EQ(r.path, "c/1");
    }
}

}  // namespace
