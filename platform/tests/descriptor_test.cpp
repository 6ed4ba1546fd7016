/*
 * Runs the library's descriptor calls on real sockets and pipes: receiving passed descriptors,
 * making a pair, reading, writing and closing. The receive tests send a short frame together with
 * open pipe ends and then look at what arrived and what is still open. The rule they hold is that
 * descriptors arrive all together or not at all, while the bytes are delivered either way. Helper
 * objects own the descriptors they open and close them at the end of their scope, and the test
 * that lowers the descriptor limit does so in a forked child.
 */
#include "library.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  // The listing also shows the descriptor of the directory stream itself. It has to be taken out
  // while the stream is still open, or two calls could differ by it.
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Owns both ends. A test that closes one early sets it to -1, so that the destructor does not
// close a number that has been given out again since.
struct Sockets {
  int ends[2] = {-1, -1};
  explicit Sockets(int flags = 0) { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, ends), 0); }
  ~Sockets() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
};

// Sends BYTES with FDS in one rights message, as the holder sends a frame.
void send_with(int socket, const std::string& bytes, const std::vector<int>& fds) {
  iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  // CMSG_SPACE counts the header and the padding after the data, CMSG_LEN below leaves that
  // padding out. With three descriptors and a 16-byte header, that is room for 32 bytes and a
  // length of 28.
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* head = CMSG_FIRSTHDR(&message);
    head->cmsg_level = SOL_SOCKET;
    head->cmsg_type = SCM_RIGHTS;
    head->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(head), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Three pipes, with read ends at the even places and write ends at the odd ones. Only the read
// ends are sent; the receiver gets new descriptors for the same files, so the ones here stay open
// and are closed by the destructor.
struct Handles {
  std::vector<int> fds;
  Handles() {
    for (int i = 0; i < 3; ++i) {
      int ends[2];
      EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      fds.push_back(ends[0]);
      fds.push_back(ends[1]);
    }
  }
  ~Handles() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> sent() const { return {fds[0], fds[2], fds[4]}; }
};

// A passed descriptor usually gets another number, so the files are compared by device and inode.
bool same_file(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

struct ReceiveCase {
  const char* name;
  std::int32_t capacity;
  std::uint32_t descriptors;
  std::uint32_t truncated;
};

TEST(Receive, AllOrNoneByCapacity) {
  // Three descriptors are sent in each row. With room for 2 the answer is none and truncated, not
  // the first two. For 0x3FFFFFFF = 1073741823 descriptors of 4 bytes the data alone takes
  // 4294967292 bytes, and a control header on top of that passes 2^32.
  const ReceiveCase cases[] = {
      {"room for 3", 3, 3, 0},
      {"room for 2", 2, 0, 1},
      {"room for 1", 1, 0, 1},
      {"room for more", 64, 3, 0},
      // The control buffer grows with the capacity: a product that wraps in
      // 32 bits must not shrink it, nor must a huge one be allocated.
      {"capacity whose 32-bit product wraps", 0x3FFFFFFF, 3, 0},
      {"largest capacity", INT32_MAX, 3, 0},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Handles handles;
    Sockets sockets;
    // Taken once the helpers have opened theirs, so any difference at the end of the round comes
    // from the receive.
    const std::set<int> before = open_descriptors();
    send_with(sockets.ends[0], "frame", handles.sent());
    char buffer[64];
    // Room for what arrives; a huge capacity only promises more.
    std::vector<std::int32_t> fds(8, -1);
    // Values that no row expects, so both fields must have been written.
    FundamelReceiveOutcome outcome{99, 99};
    ASSERT_EQ(FUNDAMEL(fundamel_fd_receive)(sockets.ends[1], buffer, sizeof buffer, fds.data(), c.capacity, &outcome),
              5)
        << FUNDAMEL(fundamel_error)();
    EXPECT_EQ(std::string(buffer, 5), "frame");
    EXPECT_EQ(outcome.descriptors, c.descriptors);
    EXPECT_EQ(outcome.truncated, c.truncated);
    // The descriptors must also come in the order they were sent, and each must be closed here for
    // the final comparison to hold.
    for (std::uint32_t i = 0; i < outcome.descriptors; ++i) {
      EXPECT_TRUE(close_on_exec(fds[i])) << i;
      EXPECT_TRUE(same_file(fds[i], handles.sent()[i])) << i;
      ::close(fds[i]);
    }
    EXPECT_EQ(open_descriptors(), before) << "nothing leaked";
  }
}

TEST(Receive, RightsAfterAnotherControlMessageArrive) {
  Handles handles;
  Sockets sockets;
  const int on = 1;
  // With this option the kernel puts a credentials message ahead of the rights. The receive must
  // have room for both and walk past the first to find the descriptors.
  ASSERT_EQ(::setsockopt(sockets.ends[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  send_with(sockets.ends[0], "held", handles.sent());
  char buffer[16];
  std::int32_t fds[4];
  FundamelReceiveOutcome outcome{};
  ASSERT_EQ(FUNDAMEL(fundamel_fd_receive)(sockets.ends[1], buffer, sizeof buffer, fds, 4, &outcome), 4);
  EXPECT_EQ(outcome.descriptors, 3u);
  EXPECT_EQ(outcome.truncated, 0u);
  for (std::uint32_t i = 0; i < outcome.descriptors; ++i) ::close(fds[i]);
}

TEST(Receive, EmptySocketPeerClosedAndPlainBytes) {
  Sockets sockets;
  char buffer[16];
  std::int32_t fds[3];
  FundamelReceiveOutcome outcome{7, 7};
  // The socket is a blocking one, so -2 also shows that the receive does not wait when nothing has
  // arrived.
  EXPECT_EQ(FUNDAMEL(fundamel_fd_receive)(sockets.ends[1], buffer, sizeof buffer, fds, 3, &outcome), -2);
  EXPECT_EQ(outcome.descriptors, 7u) << "unwritten on failure";
  ASSERT_EQ(::write(sockets.ends[0], "abc", 3), 3);
  EXPECT_EQ(FUNDAMEL(fundamel_fd_receive)(sockets.ends[1], buffer, sizeof buffer, fds, 3, &outcome), 3);
  EXPECT_EQ(outcome.descriptors, 0u);
  EXPECT_EQ(outcome.truncated, 0u);
  ::close(sockets.ends[0]);
  sockets.ends[0] = -1;
  EXPECT_EQ(FUNDAMEL(fundamel_fd_receive)(sockets.ends[1], buffer, sizeof buffer, fds, 3, &outcome), 0);
}

// The kernel installs received descriptors one by one while slots are free and
// marks the rest cut: those it installed must be closed again.
TEST(Receive, TooFewFreeSlotsTruncateButDeliverTheBytes) {
  auto* receive = FUNDAMEL(fundamel_fd_receive);  // loaded while descriptors are left
  for (int free_slots : {0, 1, 2}) {
    SCOPED_TRACE(free_slots);
    Handles handles;
    Sockets sockets;
    send_with(sockets.ends[0], "frame", handles.sent());
    // The child lowers its hard limit as well, which an ordinary process cannot raise again, so
    // this must not happen in the test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Fill every slot under a limit a few above the highest open descriptor
      // (the table may have no hole below it), then free the last few again.
      const std::set<int> fds = open_descriptors();
      // If the highest open descriptor is 9, the limit is 13, which leaves at least 10, 11 and 12
      // to fill: enough for the largest case of two free slots.
      const auto ceiling = static_cast<rlim_t>(*fds.rbegin() + 1 + 3);
      rlimit limit{ceiling, ceiling};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
      std::vector<int> filled;
      // dup takes the lowest free number and fails once the table is full, so the last entries are
      // the highest numbers and the ones freed again.
      for (int fd; (fd = ::dup(sockets.ends[0])) >= 0;) filled.push_back(fd);
      if (static_cast<int>(filled.size()) < free_slots) ::_exit(13);
      for (int i = 0; i < free_slots; ++i) ::close(filled[filled.size() - 1 - i]);
      char buffer[16];
      std::int32_t received[3];
      FundamelReceiveOutcome outcome{};
      const int n = receive(sockets.ends[1], buffer, sizeof buffer, received, 3, &outcome);
      if (n != 5) ::_exit(11);
      if (outcome.descriptors != 0 || outcome.truncated != 1) ::_exit(12);
      // The numbers freed above are the only ones the kernel could have given to received
      // descriptors. Each must be closed again; the exit status 20 + i names the slot that is not.
      for (int i = 0; i < free_slots; ++i)
        if (::fcntl(filled[filled.size() - 1 - i], F_GETFD) != -1 || errno != EBADF) ::_exit(20 + i);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(Pair, ConnectedBlockingAndCloseOnExec) {
  std::int32_t ends[2] = {-1, -1};
  ASSERT_EQ(FUNDAMEL(fundamel_fd_pair)(ends), 0);
  for (int fd : ends) {
    EXPECT_TRUE(close_on_exec(fd));
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(FUNDAMEL(fundamel_fd_write)(ends[0], "ping", 4), 4);
  char buffer[16];
  EXPECT_EQ(FUNDAMEL(fundamel_fd_read)(ends[1], buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(FUNDAMEL(fundamel_fd_close)(ends[0]), 0);
  EXPECT_EQ(FUNDAMEL(fundamel_fd_read)(ends[1], buffer, sizeof buffer), 0) << "end of stream";
  EXPECT_EQ(FUNDAMEL(fundamel_fd_close)(ends[1]), 0);
  EXPECT_EQ(FUNDAMEL(fundamel_fd_close)(ends[1]), -3);
}

TEST(ReadWrite, FullLengthIsAcceptedAndAShortWriteReturnsThePart) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  // The kernel rounds the size up to whole pages and returns what it chose, so the checks use that
  // number. At 4096, a write of 16384 bytes returns 4096 and the next finds the pipe full.
  const int size = ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);
  std::vector<char> bytes(16384, 'a');
  const int written = FUNDAMEL(fundamel_fd_write)(ends[1], bytes.data(), 16384);
  EXPECT_EQ(written, size);
  EXPECT_EQ(FUNDAMEL(fundamel_fd_write)(ends[1], bytes.data(), 16384), -2);
  EXPECT_EQ(FUNDAMEL(fundamel_fd_read)(ends[0], bytes.data(), 16384), size);
  EXPECT_EQ(FUNDAMEL(fundamel_fd_read)(ends[0], bytes.data(), 16384), -2);
  ::close(ends[0]);
  ::close(ends[1]);
}

// A blocked signal that has been raised shows up here until it is taken, so this also finds a
// SIGPIPE that the library had only held back.
bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(Write, GoneReaderIsHungUpWithoutSigpipe) {
  // SIGPIPE keeps its default disposition: raising it would end the test.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ::close(pipe_ends[0]);
  Sockets sockets;
  ::close(sockets.ends[1]);
  sockets.ends[1] = -1;
  sigset_t mask_before, mask_after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
  // Both kinds are needed: a send on a socket can be told not to raise the signal, while a write
  // to a pipe has no such flag.
  for (int fd : {pipe_ends[1], sockets.ends[0]}) {
    EXPECT_EQ(FUNDAMEL(fundamel_fd_write)(fd, "x", 1), -7);
    EXPECT_FALSE(sigpipe_pending());
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
  EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE)) << "the mask is restored";

  // A SIGPIPE that was pending before the write stays pending.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Blocked first, so that the signal raised next stays pending; with the default disposition it
  // would end the process.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &old), 0);
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
  EXPECT_EQ(FUNDAMEL(fundamel_fd_write)(pipe_ends[1], "x", 1), -7);
  EXPECT_TRUE(sigpipe_pending());
  const timespec zero{};
  // Takes the pending signal without waiting. This must come before the old mask returns, or the
  // signal would be delivered then.
  EXPECT_EQ(::sigtimedwait(&pipe_only, nullptr, &zero), SIGPIPE);
  EXPECT_FALSE(sigpipe_pending());
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ::close(pipe_ends[1]);
}

}  // namespace
