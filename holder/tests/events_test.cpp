// The Linux event queue: descriptor interests, one-shot timers and child changes.
#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linux/events.h"
#include "linux/spawner.h"

namespace {

// The words of the next wake that reports anything.
std::vector<std::uint64_t> next(Queue& queue) {
  // A wait may return 0 and still add no word, so the loop waits again. A queue that never reports
  // hangs the test here instead of failing it.
  std::vector<std::uint64_t> words;
  while (words.empty()) EXPECT_EQ(queue.wait(&words), 0);
  return words;
}

bool has(const std::vector<std::uint64_t>& words, std::uint64_t word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(Events, InterestsFollowTheRegistrations) {
  Queue queue;
  ASSERT_EQ(Queue::create(&queue), 0);
  sys::Fd holder, logic;
  ASSERT_EQ(sys::socket_pair(&holder, &logic), 0);
  ASSERT_EQ(queue.watch_read(holder.get()), 0);
  ASSERT_EQ(queue.write(holder.get(), true), 0);
  // A fresh socket pair has room to send and nothing to read, so writable is the only word
  // expected although read interest is on too.
  EXPECT_EQ(next(queue), std::vector<std::uint64_t>{event::word(event::writable, holder.get())});
  // Write interest goes off first; the socket stays writable and would otherwise report that along
  // with the byte.
  ASSERT_EQ(queue.write(holder.get(), false), 0);
  ASSERT_EQ(::send(logic.get(), "x", 1, 0), 1);
  EXPECT_EQ(next(queue), std::vector<std::uint64_t>{event::word(event::readable, holder.get())});
  // Forgotten before it is closed, it never reports again, though another copy
  // of the socket stays open.
  sys::Fd copy(::dup(holder.get()));
  queue.forget(holder.get());
  holder.reset();
  // The byte sent above is still unread, so a socket left registered would be reported at once.
  // The 50 ms timer gives the wait an end when nothing else reports.
  ASSERT_EQ(queue.arm(event::departure, 50), 0);
  EXPECT_EQ(next(queue), std::vector<std::uint64_t>{event::word(event::timer, 0, event::departure)});
}

TEST(Events, ArmingAgainReplacesTheTimer) {
  Queue queue;
  ASSERT_EQ(Queue::create(&queue), 0);
  ASSERT_EQ(queue.arm(event::restart, 60000), 0);
  // If the first delay still stood, the next wait would block for 60000 ms instead of returning at
  // once.
  ASSERT_EQ(queue.arm(event::restart, 0), 0);
  EXPECT_EQ(next(queue), std::vector<std::uint64_t>{event::word(event::timer, 0, event::restart)});
  // Fired once: a later wait sees only the next timer.
  ASSERT_EQ(queue.arm(event::preparation, 20), 0);
  EXPECT_EQ(next(queue), std::vector<std::uint64_t>{event::word(event::timer, 0, event::preparation)});
}

TEST(Events, ArmingTakesNoDescriptor) {
  Queue queue;
  ASSERT_EQ(Queue::create(&queue), 0);
  rlimit normal;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &normal), 0);
  rlimit none = normal;
  // Only the soft limit drops. The hard limit stays as it was, so the process may raise the soft
  // one again below.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // Shows that the limit bites: a plain dup has to fail with EMFILE, or the successes below would
  // prove nothing.
  int dup_error = ::dup(0) < 0 ? errno : 0;
  std::vector<int> errors;
  for (event::Timer timer : {event::restart, event::preparation, event::departure})
    errors.push_back(queue.arm(timer, 0));
  // Waiting takes none either: the timers fire below the limit.
  std::vector<std::uint64_t> words;
  // The loop below is entered only if all three timers were armed; otherwise it would wait for a
  // third word that never comes. Results are collected and checked after the limit is restored,
  // since a failed assertion would leave the whole process at 0.
  int wait_error = 0;
  while (words.size() < 3 && errors == std::vector<int>(3, 0) && wait_error == 0) wait_error = queue.wait(&words);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &normal), 0);
  EXPECT_EQ(dup_error, EMFILE);
  EXPECT_EQ(errors, std::vector<int>(3, 0));
  EXPECT_EQ(wait_error, 0);
  // The three timers may report in any order, so the words are sorted, and the expected list has
  // to stand in ascending order.
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::uint64_t>{event::word(event::timer, 0, event::restart),
                                               event::word(event::timer, 0, event::preparation),
                                               event::word(event::timer, 0, event::departure)}));
}

TEST(Events, ChildChangesArriveAsOneWord) {
  Queue queue;
  ASSERT_EQ(Queue::create(&queue), 0);
  auto made = Spawner::create(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | Spawner::cloexec_default);
  ASSERT_TRUE(made.ok());
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    auto pid = made.value().spawn("/bin/true", {}, {});
    ASSERT_TRUE(pid.ok());
    children.push_back(pid.value());
  }
  std::vector<std::uint64_t> words = next(queue);
  EXPECT_TRUE(has(words, event::word(event::child)));
  // Each waitpid returns its child's pid only if the child is still unreaped, so this also shows
  // that the queue reports child changes without collecting them.
  for (pid_t pid : children) EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

}  // namespace
