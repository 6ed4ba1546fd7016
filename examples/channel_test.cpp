// The example's own frame code against the holder's: requests it writes are
// what the holder's decoder reads, replies the holder writes are what it reads,
// and descriptors reach the frame they travel with over a real socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "channel.h"
#include "frames.h"

namespace {

// The body without its four length bytes, as a view: FRAME must outlive the result and hold at
// least the prefix.
std::span<const std::uint8_t> body_of(const std::string& frame) {
  return {reinterpret_cast<const std::uint8_t*>(frame.data()) + 4, frame.size() - 4};
}

frames::Request decoded(const std::string& frame) {
  std::uint32_t size;
  std::memcpy(&size, frame.data(), 4);
  EXPECT_EQ(size, frame.size() - 4);
  std::string error;
  std::optional<frames::Request> request = frames::decode(body_of(frame), &error);
  // An EXPECT, because ASSERT returns without a value and cannot be used in a function that gives
  // one. The empty request returned on failure lets the caller's own checks report the rest.
  EXPECT_TRUE(request) << error;
  return request ? *request : frames::Request{};
}

// Pins the field order that both sides must share. A launch is compared field by field; for the
// short requests it is enough that the decoder picks the right alternative and finds the id.
TEST(ExampleRequests, TheHolderDecodesWhatTheExampleWrites) {
  frames::Request launch =
      decoded(channel::launch_terminal(7, "counter", {"/bin/sh", "-c", "echo hi"}, {"PATH=/bin", "TERM=dumb"}, 24, 80));
  ASSERT_TRUE(std::holds_alternative<frames::Launch>(launch));
  const frames::Launch& l = std::get<frames::Launch>(launch);
  EXPECT_EQ(l.key, "counter");
  EXPECT_EQ(l.program, "/bin/sh");
  EXPECT_EQ(l.argv, (std::vector<std::string>{"/bin/sh", "-c", "echo hi"}));
  EXPECT_EQ(l.env, (std::vector<std::string>{"PATH=/bin", "TERM=dumb"}));
  EXPECT_FALSE(l.cwd);
  EXPECT_TRUE(l.terminal);
  EXPECT_EQ(l.rows, 24);
  EXPECT_EQ(l.columns, 80);
  EXPECT_EQ(l.pace, 0);

  struct Case {
    std::string frame;
    std::size_t index;
  } cases[] = {
      {channel::keyed(channel::reap_op, 1, "k"), 3},
      {channel::keyed(channel::release_op, 1, "k"), 4},
      {channel::bare(channel::vacate_op, 1), 5},
      {channel::bare(channel::ready_op, 1), 6},
  };
  for (const Case& c : cases) {
    // The index is the position of the chosen alternative in the variant, so reordering the
    // alternatives of frames::Request breaks these numbers.
    EXPECT_EQ(decoded(c.frame).index(), c.index);
    EXPECT_EQ(frames::request_id(body_of(c.frame)), 1u);
  }
}

// A record on a terminal with HANDLES open handles. What they refer to does not matter, only their
// number reaches the frame's bytes, so /dev/null serves. The leader is what the example reads back
// as pid.
Record terminal_record(int handles) {
  Record r;
  r.key = "counter";
  r.leader = 4242;
  r.work = 4242;
  r.birth = "1700:250000";
  Terminal t;
  t.name = "/dev/pts/9";
  for (int i = 0; i < handles; ++i) t.handles.push_back(sys::share(sys::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
  r.transport = std::move(t);
  return r;
}

// The readers take a body without its length prefix, hence the substr(4) on every frame the
// holder's code writes.
TEST(ExampleReplies, TheExampleReadsWhatTheHolderWrites) {
  std::string hello = frames::hello(99, 2, std::nullopt, {"named-signals", "pace-raise"}, 7).substr(4);
  std::optional<channel::Hello> h = channel::hello(hello);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pid, 99u);
  EXPECT_EQ(h->held, 2u);
  EXPECT_EQ(h->capabilities, (std::vector<std::string>{"named-signals", "pace-raise"}));
  EXPECT_EQ(channel::descriptors_of(hello), 1);

  Record exited = terminal_record(0);
  exited.exit = Exit::with_signal("SIGKILL");
  // Usage being present is what the example reports as reaped; the numbers themselves are not
  // kept.
  exited.usage = Usage{1, 2, 3};
  struct Case {
    std::string body;
    channel::Exit exit;
    bool reaped;
    int descriptors;
  } cases[] = {
      {frames::held(terminal_record(1)).substr(4), "", false, 1},
      {frames::launched(5, exited).substr(4), "signal SIGKILL", true, 0},
  };
  for (const Case& c : cases) {
    std::optional<channel::Record> r = channel::record(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "counter");
    EXPECT_EQ(r->pid, 4242u);
    EXPECT_EQ(r->terminal, "/dev/pts/9");
    EXPECT_EQ(r->birth, "1700:250000");
    EXPECT_EQ(r->transport, 1);
    EXPECT_EQ(r->exit, c.exit);
    EXPECT_EQ(r->reaped, c.reaped);
    EXPECT_EQ(channel::descriptors_of(c.body), c.descriptors);
  }

  // Pipes: one descriptor per bit of the handles byte.
  Record piped;
  piped.key = "p";
  Pipes pipes;
  pipes.output = sys::share(sys::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  pipes.input = sys::share(sys::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  pipes.input_given = true;
  piped.transport = std::move(pipes);
  piped.exit = Exit::with_code(3);
  std::optional<channel::Record> p = channel::record(frames::launched(1, piped).substr(4));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->transport, 2);
  EXPECT_EQ(p->exit, "code 3");
  // Output and input are set and the third handle is not, so two bits are counted.
  EXPECT_EQ(p->descriptors(), 2);

  std::optional<channel::Refusal> no = channel::refusal(frames::refused(3, FailureKind::key_taken, "taken").substr(4));
  ASSERT_TRUE(no);
  EXPECT_EQ(no->kind, 1);
  EXPECT_EQ(no->message, "taken");

  auto gone = channel::exited(frames::exited("counter", Exit::with_code(0)).substr(4));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->first, "counter");
  EXPECT_EQ(gone->second, "code 0");

  // A cut body is no record.
  std::string cut = frames::held(terminal_record(1)).substr(4);
  // The list behind the record is now one byte short, so the reader cannot finish it and the whole
  // record is refused.
  cut.pop_back();
  EXPECT_FALSE(channel::record(cut));
  // Twelve bytes are the kind, the id, the key's length and three of the seven letters of
  // "counter", so the record fails at its first field.
  EXPECT_FALSE(channel::descriptors_of(cut.substr(0, 12)));
}

// Both ends of a socket pair, closed together at the end of a test. A test that closes the
// holder's end itself must set it to -1, or it would be closed twice.
struct Pair {
  int holder = -1;
  int logic = -1;
  Pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    holder = ends[0];
    logic = ends[1];
  }
  ~Pair() {
    if (holder >= 0) ::close(holder);
    ::close(logic);
  }
  // One write of BYTES with FDS attached, as the holder passes them.
  void pass(const std::string& bytes, const std::vector<int>& fds) {
    iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    if (!fds.empty()) {
      message.msg_control = control;
      // The total length counts the padding behind the data, while cmsg_len below leaves it out.
      message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* h = CMSG_FIRSTHDR(&message);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(::sendmsg(holder, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
};

// A passed descriptor arrives under a new number, so the files behind the two are compared by
// device and inode.
bool same_file(int a, int b) {
  struct stat x, y;
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Two different files stand for the two descriptors, so that a mix-up between frames would show.
TEST(ExampleChannel, DescriptorsReachTheirOwnFrame) {
  Pair pair;
  int claim = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int terminal = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  std::string hello = frames::hello(1, 1, std::nullopt, {}, std::nullopt);
  // The bytes only announce a handle; the descriptor that arrives is the one attached by pass
  // below.
  std::string held = frames::held(terminal_record(1));
  std::string done = frames::done(4);
  // The hello's tail and the held frame's first bytes in one write, the rest
  // byte by byte: each frame still gets exactly its own descriptors.
  pair.pass(hello.substr(0, 3), {claim});
  // When this write has been read, the terminal's descriptor is waiting although its frame is
  // still short. Cutting the hello must take the older one and leave this one for the held frame.
  pair.pass(hello.substr(3) + held.substr(0, 5), {terminal});
  for (std::size_t i = 5; i < held.size(); ++i) pair.pass(held.substr(i, 1), {});
  pair.pass(done, {});

  channel::Channel logic(pair.logic);
  std::string why;
  std::optional<channel::Frame> first = logic.receive(5000, &why);
  ASSERT_TRUE(first) << why;
  EXPECT_EQ(first->kind(), channel::hello_kind);
  ASSERT_EQ(first->fds.size(), 1u);
  EXPECT_TRUE(same_file(first->fds[0], claim));
  std::optional<channel::Frame> second = logic.receive(5000, &why);
  ASSERT_TRUE(second) << why;
  EXPECT_EQ(second->kind(), channel::held_kind);
  ASSERT_EQ(second->fds.size(), 1u);
  EXPECT_TRUE(same_file(second->fds[0], terminal));
  std::optional<channel::Frame> third = logic.receive(5000, &why);
  ASSERT_TRUE(third) << why;
  EXPECT_EQ(third->kind(), channel::done_kind);
  EXPECT_EQ(third->id(), 4u);
  EXPECT_TRUE(third->fds.empty());
  // Descriptors given out in a frame are the receiver's to close, and so are the two originals.
  for (int fd : {first->fds[0], second->fds[0], claim, terminal}) ::close(fd);

  // Nothing more: a time-out; then the holder's end closes.
  EXPECT_FALSE(logic.receive(50, &why));
  EXPECT_EQ(why, "the holder sent nothing within 50 ms");
  ::close(pair.holder);
  pair.holder = -1;
  EXPECT_FALSE(logic.receive(5000, &why));
  EXPECT_EQ(why, "the holder closed the channel");
}

// Each case gets a new pair and channel, since a channel that has met a broken frame cannot find
// the next frame's start.
TEST(ExampleChannel, BrokenFramesEndTheConversation) {
  struct Case {
    std::string bytes;
    std::string why;
  } cases[] = {
      {std::string(4, '\0'), "the holder sent a frame of 0 bytes"},
      {std::string("\x01\x00\x40\x00", 4), "the holder sent a frame of 4194305 bytes"},
      // A held frame announcing a terminal handle that never came.
      {frames::held(terminal_record(1)), "a frame came without its descriptors"},
  };
  for (const Case& c : cases) {
    Pair pair;
    pair.pass(c.bytes, {});
    channel::Channel logic(pair.logic);
    std::string why;
    EXPECT_FALSE(logic.receive(5000, &why));
    EXPECT_EQ(why, c.why);
  }
}

// The frame has 9 bytes, a prefix of 4, the kind and the id, so one read into 16 bytes takes all
// of it.
TEST(ExampleChannel, SendWritesWholeFrames) {
  Pair pair;
  channel::Channel logic(pair.logic);
  std::string frame = channel::bare(channel::vacate_op, 9);
  ASSERT_TRUE(logic.send(frame));
  char got[16];
  ASSERT_EQ(::read(pair.holder, got, sizeof got), static_cast<ssize_t>(frame.size()));
  EXPECT_EQ(std::string(got, frame.size()), frame);
  ::close(pair.holder);
  pair.holder = -1;
  // With the peer closed the write fails with EPIPE. MSG_NOSIGNAL in send keeps SIGPIPE from
  // ending the test first.
  EXPECT_FALSE(logic.send(frame));
}

}  // namespace
