/*
 * Tests of a readiness reactor, driven through its C functions on real pipes, sockets and
 * pseudo-terminals. Arming a descriptor with a token makes the reactor queue a (token, bits) pair
 * once it is ready and call back, and the test then fetches pairs with take. Delivery is
 * asynchronous, so the tests poll with eventually, and where nothing may arrive they arm a second,
 * ready descriptor as a sentinel and check what came up to its pair. The fixture opens a reactor
 * per test and ends it in the required order: take what is queued, close until it answers 0, then
 * dispose.
 */
#include "library.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using fundamel_test::eventually;

// The callback has no argument to carry a context, so its count lives at namespace scope. It is
// atomic because the test reads it while callbacks may be arriving on another thread.
std::atomic<int> calls{0};
void count_call() { calls.fetch_add(1); }

using Pair = std::pair<std::uint64_t, std::uint64_t>;

// Owns up to two descriptors and closes them on destruction; -1 marks an end that is empty or was
// handed elsewhere.
struct Fds {
  int ends[2] = {-1, -1};
  Fds() = default;
  // Swapping with the fresh -1 values leaves the source empty, so its destructor closes nothing. A
  // vector of Fds relies on this when it grows.
  Fds(Fds&& other) noexcept { std::swap(ends, other.ends); }
  Fds& operator=(Fds&&) = delete;
  ~Fds() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  void close(int i) {
    ::close(ends[i]);
    // Without this the destructor would close the number again, by then perhaps in use by another
    // descriptor.
    ends[i] = -1;
  }
};

Fds make_pipe() {
  Fds fds;
  EXPECT_EQ(::pipe2(fds.ends, O_CLOEXEC), 0);
  return fds;
}

Fds make_sockets() {
  Fds fds;
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.ends), 0);
  return fds;
}

// A pseudo-terminal: end 0 the master (what the holder passes as the terminal
// handle), end 1 the slave.
Fds make_terminal() {
  Fds fds;
  EXPECT_EQ(::openpty(&fds.ends[0], &fds.ends[1], nullptr, nullptr, nullptr), 0);
  // openpty has no close-on-exec option, so the flag is set on both ends afterwards.
  for (int fd : fds.ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fds;
}

class Reactor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before the open, so a count left by an earlier test does not leak into this one.
    calls.store(0);
    reactor = FUNDAMEL(fundamel_reactor_open)(count_call);
    ASSERT_NE(reactor, nullptr) << FUNDAMEL(fundamel_error)();
  }

  void TearDown() override {
    // Null after a failed open, or when the test disposed of the reactor itself and cleared the
    // pointer.
    if (reactor == nullptr) return;
    std::uint64_t words[64];
    // Close does not complete while a callback is still unanswered by a take, so each attempt
    // takes first. Pairs left over by the test are dropped here.
    ASSERT_TRUE(eventually([&] {
      FUNDAMEL(fundamel_reactor_take)(reactor, words, 64);
      return FUNDAMEL(fundamel_reactor_close)(reactor) == 0;
    }));
    EXPECT_EQ(FUNDAMEL(fundamel_reactor_dispose)(reactor), 0);
  }

  // Returns the library's status: 0 for success, negative for a refusal. With both flags false the
  // call still succeeds but arms nothing.
  int arm(int fd, std::uint64_t token, bool read, bool write) {
    return FUNDAMEL(fundamel_reactor_arm)(reactor, fd, token, read ? 1 : 0, write ? 1 : 0);
  }

  // Drains the queue without waiting; the result is empty when nothing has arrived yet.
  std::vector<Pair> take_all() {
    std::vector<Pair> pairs;
    std::uint64_t words[16];
    for (;;) {
      const int n = FUNDAMEL(fundamel_reactor_take)(reactor, words, 16);
      EXPECT_GE(n, 0) << FUNDAMEL(fundamel_error)();
      for (int i = 0; i < n; ++i) pairs.emplace_back(words[2 * i], words[2 * i + 1]);
      // Sixteen words hold 8 pairs, so a full batch of 8 may have left more behind and another
      // take follows. Fewer than 8, or a negative error, ends the loop.
      if (n < 8) return pairs;
    }
  }

  // Takes after each callback until a pair with TOKEN has come.
  std::vector<Pair> collect_until(std::uint64_t token) {
    std::vector<Pair> pairs;
    bool seen = false;
    eventually([&] {
      for (const Pair& pair : take_all()) {
        // Whole batches are kept, including pairs before and after the token, so that callers
        // comparing the result also notice unexpected ones.
        pairs.push_back(pair);
        seen = seen || pair.first == token;
      }
      return seen;
    });
    EXPECT_TRUE(seen) << "no pair for token " << token;
    return pairs;
  }

  FundamelReactor* reactor = nullptr;
};

TEST_F(Reactor, OneCallbackUntilTheNextTake) {
  Fds a = make_pipe(), b = make_pipe();
  ASSERT_EQ(::write(a.ends[1], "x", 1), 1);
  ASSERT_EQ(::write(b.ends[1], "x", 1), 1);
  ASSERT_EQ(arm(a.ends[0], 1, true, false), 0);
  ASSERT_TRUE(eventually([] { return calls.load() == 1; }));
  // Armed only after the first callback was counted, so this pair is sure to arrive while the
  // first is still untaken.
  ASSERT_EQ(arm(b.ends[0], 2, true, false), 0);
  // The second pair is queued silently: no callback comes while none was taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 1);
  std::vector<Pair> pairs = collect_until(2);
  // Pairs come out in the order they were queued, and nothing was lost for want of a second
  // callback.
  EXPECT_EQ(pairs, (std::vector<Pair>{{1, 1}, {2, 1}}));
}

TEST_F(Reactor, PairsLeftQueuedByASmallBufferComeWithTheNextTake) {
  Fds a = make_pipe(), b = make_pipe();
  ASSERT_EQ(::write(a.ends[1], "x", 1), 1);
  ASSERT_EQ(::write(b.ends[1], "x", 1), 1);
  ASSERT_EQ(arm(a.ends[0], 1, true, false), 0);
  ASSERT_EQ(arm(b.ends[0], 2, true, false), 0);
  std::vector<Pair> pairs;
  // Three words have room for one pair only; 77 is a marker that shows whether the spare word was
  // written.
  std::uint64_t words[3] = {0, 0, 77};
  ASSERT_TRUE(eventually([&] {
    const int n = FUNDAMEL(fundamel_reactor_take)(reactor, words, 3);
    EXPECT_LE(n, 1);
    EXPECT_EQ(words[2], 77u) << "the odd last word is left alone";
    if (n == 1) pairs.emplace_back(words[0], words[1]);
    return pairs.size() == 2;
  }));
  EXPECT_EQ(pairs, (std::vector<Pair>{{1, 1}, {2, 1}}));
  // Two words would fit one more pair, so 0 here means the queue is empty, not that the buffer is
  // too small.
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_take)(reactor, words, 2), 0);
}

struct HangUpCase {
  const char* name;
  Fds (*make)();
  void (*hang_up)(Fds&);  // acts on end 1; end 0 is armed
  bool read;
  // Expected sum of 1 for readable, 2 for writable and 4 for hang-up: 5 is readable with hang-up,
  // 6 writable with hang-up.
  std::uint64_t bits;
  // Armed earlier, a writable end could fire with plain 2 before the hang-up happened and use up
  // its one shot.
  bool arm_after = false;  // what is writable at once is armed after the hang-up
};

TEST_F(Reactor, HangUpBits) {
  const HangUpCase cases[] = {
      {"pipe writer gone", make_pipe, [](Fds& f) { f.close(1); }, true, 5},
      {"socket peer closed", make_sockets, [](Fds& f) { f.close(1); }, true, 5},
      {"socket peer shut its write side", make_sockets, [](Fds& f) { ::shutdown(f.ends[1], SHUT_WR); }, true, 5},
      {"socket peer closed, write side", make_sockets, [](Fds& f) { f.close(1); }, false, 6, true},
      {"pipe reader gone, write side", make_pipe,
       [](Fds& f) {
         ::close(f.ends[0]);
         // The writer is the end to be armed here, so it moves into slot 0, where the loop below
         // expects it. Slot 1 is emptied to keep a single owner.
         f.ends[0] = f.ends[1];
         f.ends[1] = -1;
       },
       false, 6, true},
      {"terminal slave closed", make_terminal, [](Fds& f) { f.close(1); }, true, 5},
      {"terminal slave closed, write side", make_terminal, [](Fds& f) { f.close(1); }, false, 6, true},
  };
  std::uint64_t token = 100;
  for (const HangUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fds fds = c.make();
    // A new token for each case, so a late pair from the case before would not pass for this
    // one's.
    ++token;
    if (!c.arm_after) {
      ASSERT_EQ(arm(fds.ends[0], token, c.read, !c.read), 0);
    }
    c.hang_up(fds);
    if (c.arm_after) {
      ASSERT_EQ(arm(fds.ends[0], token, c.read, !c.read), 0);
    }
    std::vector<Pair> pairs = collect_until(token);
    // Readiness and hang-up must arrive together as one pair, not as two.
    EXPECT_EQ(pairs, (std::vector<Pair>{{token, c.bits}}));
  }
}

TEST_F(Reactor, BothFiltersOnOneSocketKeepTheirOwnTokens) {
  Fds fds = make_sockets();
  ASSERT_EQ(::write(fds.ends[1], "x", 1), 1);
  ASSERT_EQ(arm(fds.ends[0], 11, true, false), 0);
  ASSERT_EQ(arm(fds.ends[0], 22, false, true), 0);
  std::vector<Pair> pairs;
  ASSERT_TRUE(eventually([&] {
    for (const Pair& pair : take_all()) pairs.push_back(pair);
    return pairs.size() >= 2;
  }));
  // The two interests may fire in either order, so they are compared as a set. The size check
  // after it catches a duplicate that the set would hide.
  std::set<Pair> got(pairs.begin(), pairs.end());
  EXPECT_EQ(got, (std::set<Pair>{{11, 1}, {22, 2}}));
  EXPECT_EQ(pairs.size(), 2u);

  // One call arming both interests gives both the same token.
  ASSERT_EQ(arm(fds.ends[0], 33, true, true), 0);
  pairs.clear();
  ASSERT_TRUE(eventually([&] {
    for (const Pair& pair : take_all()) pairs.push_back(pair);
    return pairs.size() >= 2;
  }));
  got = std::set<Pair>(pairs.begin(), pairs.end());
  // The byte is still unread, so both interests fire again. They stay two pairs, 1 and 2, and are
  // not merged into one pair with bits 3.
  EXPECT_EQ(got, (std::set<Pair>{{33, 1}, {33, 2}}));
}

TEST_F(Reactor, AnInterestThatDidNotFireStaysArmedWithItsToken) {
  // A fresh socket is writable but not readable: the write interest fires
  // alone, and the read interest must still come once data arrives.
  Fds fds = make_sockets();
  ASSERT_EQ(arm(fds.ends[0], 11, true, false), 0);
  ASSERT_EQ(arm(fds.ends[0], 22, false, true), 0);
  EXPECT_EQ(collect_until(22), (std::vector<Pair>{{22, 2}}));
  // The read interest was armed before the write one fired, and is not armed again here: token 11
  // has to survive that delivery.
  ASSERT_EQ(::write(fds.ends[1], "x", 1), 1);
  EXPECT_EQ(collect_until(11), (std::vector<Pair>{{11, 1}}));

  // And the other way round: readable, with a full send buffer.
  ASSERT_EQ(::fcntl(fds.ends[0], F_SETFL, O_NONBLOCK), 0);
  const std::vector<char> block(65536, 'y');
  // Non-blocking mode makes the write fail once the buffer is full, which ends the loop; a
  // blocking write would hang here.
  while (::write(fds.ends[0], block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(arm(fds.ends[0], 33, false, true), 0);
  ASSERT_EQ(arm(fds.ends[0], 44, true, false), 0);
  // The byte written by the peer earlier was never read, so the read interest fires while the
  // write interest waits for room.
  EXPECT_EQ(collect_until(44), (std::vector<Pair>{{44, 1}}));
  std::vector<char> sink(65536);
  // Each try reads one block from the peer, until recv finds nothing left. That frees the send
  // buffer, so token 33 can fire without being armed again.
  ASSERT_TRUE(eventually([&] { return ::recv(fds.ends[1], sink.data(), sink.size(), MSG_DONTWAIT) <= 0; }));
  EXPECT_EQ(collect_until(33), (std::vector<Pair>{{33, 2}}));
}

TEST_F(Reactor, ANumberReusedAfterAPlainCloseCanBeArmedAgain) {
  // The last descriptor of the old socket goes with close(), so the kernel
  // drops its registration; a new socket put at the same number is armed
  // anew, and the read interest armed for the old one does not come back.
  Fds old_sockets = make_sockets();
  const int number = old_sockets.ends[0];
  ASSERT_EQ(arm(number, 1, true, false), 0);
  old_sockets.close(0);
  old_sockets.close(1);
  Fds new_sockets = make_sockets();
  // The kernel hands out the lowest free number, so the new socket often lands on the old one
  // already. Otherwise dup3 puts it there.
  if (new_sockets.ends[0] != number) {
    ASSERT_EQ(::dup3(new_sockets.ends[0], number, O_CLOEXEC), number);
    new_sockets.close(0);
  }
  // The number is now owned by the test body; leaving it here would have the destructor close it a
  // second time.
  new_sockets.ends[0] = -1;  // closed by hand below
  ASSERT_EQ(arm(number, 2, false, true), 0);
  std::vector<Pair> pairs = collect_until(2);
  ASSERT_EQ(::write(new_sockets.ends[1], "x", 1), 1);
  // The sentinel, readable after the socket, comes after anything the socket gives.
  Fds sentinel = make_pipe();
  ASSERT_EQ(::write(sentinel.ends[1], "x", 1), 1);
  ASSERT_EQ(arm(sentinel.ends[0], 9, true, false), 0);
  for (const Pair& pair : collect_until(9)) pairs.push_back(pair);
  ASSERT_EQ(arm(number, 3, true, false), 0);
  for (const Pair& pair : collect_until(3)) pairs.push_back(pair);
  // A leftover read interest would show as a pair with token 1 once the byte was written, ahead of
  // the sentinel's 9. Token 3 then shows that reading can be armed anew on this number.
  EXPECT_EQ(pairs, (std::vector<Pair>{{2, 2}, {9, 1}, {3, 1}}));
  ::close(number);
}

TEST_F(Reactor, ReArmingReplacesTheTokenAndEachArmingFiresOnce) {
  Fds fds = make_pipe();
  ASSERT_EQ(arm(fds.ends[0], 1, true, false), 0);
  // Same descriptor and same interest, so token 2 takes the place of token 1, which must not be
  // delivered.
  ASSERT_EQ(arm(fds.ends[0], 2, true, false), 0);
  ASSERT_EQ(::write(fds.ends[1], "x", 1), 1);
  Fds sentinel = make_pipe();
  ASSERT_EQ(::write(sentinel.ends[1], "x", 1), 1);
  ASSERT_EQ(arm(sentinel.ends[0], 9, true, false), 0);
  std::vector<Pair> pairs = collect_until(9);
  // The sentinel's pair may come first. Waiting for 2 is right only if it is not already among the
  // pairs taken, since it will not come twice.
  if (std::none_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.first == 2; }))
    for (const Pair& pair : collect_until(2)) pairs.push_back(pair);
  // A multiset ignores the order of the two but still counts a repeated pair.
  std::multiset<Pair> got(pairs.begin(), pairs.end());
  EXPECT_EQ(got, (std::multiset<Pair>{{2, 1}, {9, 1}}));

  // Still readable, but one-shot: nothing more until armed again.
  ASSERT_EQ(arm(sentinel.ends[0], 10, true, false), 0);
  // The first pipe still holds its byte, so an interest that had stayed armed could add a pair
  // here.
  EXPECT_EQ(collect_until(10), (std::vector<Pair>{{10, 1}}));
  ASSERT_EQ(arm(fds.ends[0], 3, true, false), 0);
  EXPECT_EQ(collect_until(3), (std::vector<Pair>{{3, 1}}));
}

TEST_F(Reactor, ArmingNoInterestDeliversNothing) {
  Fds fds = make_pipe();
  ASSERT_EQ(::write(fds.ends[1], "x", 1), 1);
  ASSERT_EQ(arm(fds.ends[0], 1, false, false), 0);
  Fds sentinel = make_pipe();
  ASSERT_EQ(::write(sentinel.ends[1], "x", 1), 1);
  ASSERT_EQ(arm(sentinel.ends[0], 2, true, false), 0);
  // The first pipe was readable before the sentinel was armed, so a pair with token 1 would be
  // expected by now.
  EXPECT_EQ(collect_until(2), (std::vector<Pair>{{2, 1}}));
}

TEST_F(Reactor, DescriptorClosedByTheLibraryWhileArmedFiresNothing) {
  Fds fds = make_pipe();
  // Another descriptor of the same pipe stays open, as the holder keeps its copy.
  const int copy = ::fcntl(fds.ends[0], F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(copy, 0);
  ASSERT_EQ(arm(fds.ends[0], 1, true, false), 0);
  // An epoll registration belongs to the open file description, which the copy keeps alive, so a
  // plain close would leave it in place and the write below would fire it. The library's close has
  // to remove it first.
  ASSERT_EQ(FUNDAMEL(fundamel_fd_close)(fds.ends[0]), 0);
  fds.ends[0] = -1;
  ASSERT_EQ(::write(fds.ends[1], "x", 1), 1);
  Fds sentinel = make_pipe();
  ASSERT_EQ(::write(sentinel.ends[1], "x", 1), 1);
  ASSERT_EQ(arm(sentinel.ends[0], 2, true, false), 0);
  std::vector<Pair> pairs = collect_until(2);
  // A second round with the sentinel gives a late pair with token 1 another chance to show.
  ASSERT_EQ(arm(sentinel.ends[0], 3, true, false), 0);
  for (const Pair& pair : collect_until(3)) pairs.push_back(pair);
  EXPECT_EQ(pairs, (std::vector<Pair>{{2, 1}, {3, 1}}));
  ::close(copy);
}

TEST_F(Reactor, ArmingAClosedDescriptorIsBadDescriptorWithoutText) {
  FundamelSystemLimits* none = nullptr;
  // Plants a known error text. The refused arm below must leave it untouched, which shows that -3
  // comes without a message of its own.
  ASSERT_EQ(FUNDAMEL(fundamel_limits)(none), -5);
  Fds fds = make_pipe();
  const int closed = fds.ends[0];
  fds.close(0);
  EXPECT_EQ(arm(closed, 1, true, false), -3);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "null limits buffer");
}

TEST_F(Reactor, ARegularFileCannotBeArmed) {
  // epoll refuses what is always ready; kqueue would have reported it at once.
  char path[] = "/tmp/fundamel-reactor-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // EPERM from epoll has no status of its own here: it comes back as the general -1, with the
  // system's text as the detail.
  EXPECT_EQ(arm(fd, 1, true, false), -1);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "Operation not permitted (os error 1)");
  ::close(fd);
}

TEST_F(Reactor, CloseAnswersOneUntilATakeFollowedTheLastCallback) {
  Fds fds = make_pipe();
  ASSERT_EQ(::write(fds.ends[1], "x", 1), 1);
  ASSERT_EQ(arm(fds.ends[0], 1, true, false), 0);
  // The pair must be queued and its callback made before close is tried, or close might have
  // nothing to wait for.
  ASSERT_TRUE(eventually([] { return calls.load() == 1; }));
  // Close does not block. It answers 1 however often it is asked, until a take has followed the
  // callback.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(FUNDAMEL(fundamel_reactor_close)(reactor), 1);
  // The first close already retires the reactor, so arming is refused even though closing has not
  // completed.
  EXPECT_EQ(arm(fds.ends[0], 2, true, false), -1);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "the reactor is retired");
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_dispose)(reactor), -5);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "dispose requires a closed reactor");
  // The queued pair can still be taken; then close completes.
  EXPECT_EQ(take_all(), (std::vector<Pair>{{1, 1}}));
  // The take only permits the close to complete; it may still need several calls before it answers
  // 0.
  ASSERT_TRUE(eventually([&] { return FUNDAMEL(fundamel_reactor_close)(reactor) == 0; }));
  // Once closed, further calls keep answering 0 until dispose.
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_close)(reactor), 0);
  EXPECT_EQ(arm(fds.ends[0], 3, true, false), -1);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "the reactor is retired");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_dispose)(reactor), 0);
  // The handle is gone after dispose; null keeps TearDown from using it again.
  reactor = nullptr;
}

TEST_F(Reactor, DisposeBeforeCloseIsRefusedAndTheReactorKeepsWorking) {
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_dispose)(reactor), -5);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "dispose requires a closed reactor");
  Fds fds = make_pipe();
  ASSERT_EQ(::write(fds.ends[1], "x", 1), 1);
  ASSERT_EQ(arm(fds.ends[0], 5, true, false), 0);
  EXPECT_EQ(collect_until(5), (std::vector<Pair>{{5, 1}}));
}

TEST_F(Reactor, CloseStraightAfterOpenNeedsNoTake) {
  // No callback was made, so no take is owed and close can complete without one.
  ASSERT_TRUE(eventually([&] { return FUNDAMEL(fundamel_reactor_close)(reactor) == 0; }));
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_close)(reactor), 0);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_dispose)(reactor), 0);
  reactor = nullptr;
}

TEST_F(Reactor, ArmsAndTakesFromManyThreadsDeliverEveryPairOnce) {
  constexpr int THREADS = 4, ROUNDS = 200;
  std::vector<Fds> pipes;
  for (int i = 0; i < THREADS; ++i) pipes.push_back(make_pipe());
  std::mutex seen_mutex;
  std::map<std::uint64_t, int> seen;
  std::atomic<bool> done{false};
  std::thread taker([&] {
    std::uint64_t words[8];
    while (!done.load()) {
      const int n = FUNDAMEL(fundamel_reactor_take)(reactor, words, 8);
      std::lock_guard lock(seen_mutex);
      // Eight words hold 4 pairs, with the tokens at the even positions. Counting them, rather
      // than just noting them, is what exposes a double delivery.
      for (int i = 0; i < n; ++i) ++seen[words[2 * i]];
    }
  });
  std::vector<std::thread> armers;
  for (int t = 0; t < THREADS; ++t) {
    armers.emplace_back([&, t] {
      const int fd = pipes[t].ends[0];
      ASSERT_EQ(::write(pipes[t].ends[1], "x", 1), 1);
      // The byte is never read, so the pipe stays readable and each arming can fire at once.
      for (int r = 0; r < ROUNDS; ++r) {
        // Unique across threads because ROUNDS is below 1000: thread 3 in round 199 uses 3199.
        const std::uint64_t token = static_cast<std::uint64_t>(t) * 1000 + r;
        ASSERT_EQ(arm(fd, token, true, false), 0);
        // Arming again before this token was delivered would replace it, and it would then be
        // missing from the count.
        ASSERT_TRUE(eventually([&] {
          std::lock_guard lock(seen_mutex);
          return seen.count(token) == 1;
        }));
      }
    });
  }
  for (auto& armer : armers) armer.join();
  // Each armer waited for its last token, so the taker has nothing left to fetch once they are
  // joined.
  done.store(true);
  taker.join();
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * ROUNDS));
  for (const auto& [token, count] : seen) EXPECT_EQ(count, 1) << token;
}

// The callback cannot tell which reactor called it, so the second reactor gets a counter of its
// own.
std::atomic<int> other_calls{0};
void count_other_call() { other_calls.fetch_add(1); }

TEST_F(Reactor, ReactorsAreIndependentAndCloseRemovesFromEach) {
  other_calls.store(0);
  FundamelReactor* other = FUNDAMEL(fundamel_reactor_open)(count_other_call);
  ASSERT_NE(other, nullptr);
  Fds fds = make_pipe();
  const int copy = ::fcntl(fds.ends[0], F_DUPFD_CLOEXEC, 0);
  ASSERT_EQ(arm(fds.ends[0], 1, true, false), 0);
  ASSERT_EQ(FUNDAMEL(fundamel_reactor_arm)(other, fds.ends[0], 2, 1, 0), 0);
  // One close must take the descriptor out of both reactors. The copy keeps the pipe's read end
  // open, so a registration left in either would fire on the write.
  ASSERT_EQ(FUNDAMEL(fundamel_fd_close)(fds.ends[0]), 0);
  fds.ends[0] = -1;
  ASSERT_EQ(::write(fds.ends[1], "x", 1), 1);
  // The copy, armed in the other reactor only, fires there alone.
  ASSERT_EQ(FUNDAMEL(fundamel_reactor_arm)(other, copy, 3, 1, 0), 0);
  ASSERT_TRUE(eventually([] { return other_calls.load() == 1; }));
  std::uint64_t words[8];
  // This take also answers the callback, which lets the close of this reactor complete below.
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_take)(other, words, 8), 1);
  EXPECT_EQ(words[0], 3u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(eventually([&] { return FUNDAMEL(fundamel_reactor_close)(other) == 0; }));
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_dispose)(other), 0);
  ::close(copy);
}

// The blocked-signal masks of this process's threads named NAME.
std::vector<std::string> masks_of_threads_named(const std::string& name) {
  std::vector<std::string> masks;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return masks;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    // A thread may exit between the listing and this read. The file then fails to open, comm stays
    // empty and the entry is skipped.
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream status(dir + "/status");
    // The search starts at 7, just past "SigBlk:", and skips the blanks, leaving only the
    // hexadecimal digits.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) masks.push_back(line.substr(line.find_first_not_of(" \t", 7)));
  }
  ::closedir(tasks);
  return masks;
}

TEST_F(Reactor, OneNamedWorkerThatTakesNoSignalOfTheHost) {
  std::vector<std::string> masks;
  // The worker may not have set its name yet when open returns, so the lookup is repeated until
  // exactly one thread matches.
  ASSERT_TRUE(eventually([&] {
    masks = masks_of_threads_named("execution-react");
    return masks.size() == 1;
  }));
  // Every signal that a thread may block (the C library keeps a few of its own).
  sigset_t all;
  sigfillset(&all);
  std::uint64_t expected = 0;
  // In the mask, signal n is bit n - 1: signal 1 is 0x1 and signal 10 is 0x200. SIGKILL and
  // SIGSTOP are left out because the kernel never lets them be blocked.
  for (int signal = 1; signal <= 64; ++signal)
    if (sigismember(&all, signal) == 1 && signal != SIGKILL && signal != SIGSTOP) expected |= 1ull << (signal - 1);
  EXPECT_EQ(std::stoull(masks[0], nullptr, 16), expected) << masks[0];
  ASSERT_TRUE(eventually([&] { return FUNDAMEL(fundamel_reactor_close)(reactor) == 0; }));
  EXPECT_TRUE(masks_of_threads_named("execution-react").empty()) << "the worker is joined";
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_dispose)(reactor), 0);
  reactor = nullptr;
}

// Needs no fixture: the open is refused, so there is no reactor to close or dispose of.
TEST(ReactorOpen, NullCallbackIsRefused) {
  EXPECT_EQ(FUNDAMEL(fundamel_reactor_open)(nullptr), nullptr);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "null readiness callback");
}

}  // namespace
