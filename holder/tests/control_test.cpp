/*
 * Drives Control, the framed channel between holder and logic, over a real socket pair or with
 * bytes handed straight to take. Inbound, the fixture writes on the logic end, fill reads into the
 * control, and bodies cuts out the complete frames before it compacts. Outbound, queue stores
 * frames with their descriptors and flush sends them through a FakePlatform, which records each
 * change of write interest for the tests to compare. Failures come back as message text, and the
 * tests compare that text exactly.
 */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "control.h"
#include "fake_platform.h"
#include "wire.h"

namespace {

struct Channel {
  sys::Fd logic;
  // Starts without a descriptor; the constructor moves the real one in once the socket pair
  // exists.
  Control control{sys::Fd()};
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(Control::read_size);

  Channel() {
    sys::Fd holder;
    EXPECT_EQ(sys::socket_pair(&holder, &logic), 0);
    // Several tests work both ends from one thread, so a holder end that waited for bytes or for
    // room would hang them.
    EXPECT_EQ(sys::set_nonblocking(holder.get()), 0);
    control = Control(std::move(holder));
  }

  // A failed ASSERT leaves only this helper, so the calling test still runs on after it.
  void write(const std::string& bytes) { ASSERT_EQ(::send(logic.get(), bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }

  Control::Filled fill() {
    std::string error;
    return control.fill(buffer, &error);
  }

  // Every complete body, then compaction.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    std::vector<std::uint8_t> body;
    // The loop stops at anything but a frame, so a failed cut shows here only as a shorter list.
    std::string error;
    while (control.frame(&body, &error) == Control::Cut::frame) out.emplace_back(body.begin(), body.end());
    // The bodies were copied into strings first, so moving the remaining bytes cannot disturb
    // them.
    control.compact();
    return out;
  }
};

// Puts the body's length before it as four bytes in host order, not counting the prefix itself:
// "hello" becomes 5 and then 5 bytes, 9 in all.
std::string frame(const std::string& body) {
  std::string bytes(4, '\0');
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::memcpy(bytes.data(), &n, 4);
  return bytes + body;
}

TEST(Channel, FramesSplitOverReadsComeOnlyWhenComplete) {
  Channel c;
  std::string bytes = frame("hello") + frame("second") + frame("x");
  // The first frame is 4 + 5 = 9 bytes. Bytes 0 to 7 go singly, which splits the length as well as
  // the body and leaves one byte out; the ninth completes it.
  for (std::size_t i = 0; i < 8; ++i) {
    c.write(bytes.substr(i, 1));
    EXPECT_EQ(c.fill(), Control::Filled::drained);
    EXPECT_TRUE(c.bodies().empty()) << i;
  }
  c.write(bytes.substr(8, 1));
  c.fill();
  EXPECT_EQ(c.bodies(), std::vector<std::string>{"hello"});
  // The other two frames arrive together, so one round of cutting must yield both, in order.
  c.write(bytes.substr(9));
  c.fill();
  EXPECT_EQ(c.bodies(), (std::vector<std::string>{"second", "x"}));
}

TEST(Channel, ImpossibleLengthsEndTheChannel) {
  struct Case { std::uint32_t n; const char* message; };
  // 4194305 is 4 MiB plus one. Only the prefix is handed over, so the length must be refused
  // before any body byte arrives.
  for (Case k : {Case{0, "the logic sent a frame of 0 bytes"}, Case{4194305, "the logic sent a frame of 4194305 bytes"}}) {
    Control control{sys::Fd()};
    std::uint8_t prefix[4];
    std::memcpy(prefix, &k.n, 4);
    control.take(prefix);
    std::vector<std::uint8_t> body;
    std::string error;
    EXPECT_EQ(control.frame(&body, &error), Control::Cut::failed);
    EXPECT_EQ(error, k.message);
  }
  Control control{sys::Fd()};
  std::string largest = frame(std::string(frames::max_body, 'a'));
  // One byte short of the largest body: the control must wait for the rest, not refuse the length.
  control.take({reinterpret_cast<const std::uint8_t*>(largest.data()), largest.size() - 1});
  std::vector<std::uint8_t> body;
  std::string error;
  EXPECT_EQ(control.frame(&body, &error), Control::Cut::none);
  control.take({reinterpret_cast<const std::uint8_t*>(largest.data()) + largest.size() - 1, 1});
  EXPECT_EQ(control.frame(&body, &error), Control::Cut::frame);
  EXPECT_EQ(body.size(), frames::max_body);
}

TEST(Channel, RequestsBeforeACloseAreAllRead) {
  Channel c;
  c.write(frame("one") + frame("two"));
  ::shutdown(c.logic.get(), SHUT_WR);
  // The end of the stream lies behind both frames, so this one fill has to take in their bytes and
  // still report the close.
  EXPECT_EQ(c.fill(), Control::Filled::closed);
  EXPECT_EQ(c.bodies(), (std::vector<std::string>{"one", "two"}));
}

TEST(Channel, ACutShortSendPassesItsDescriptorsOnce) {
  Channel c;
  FakePlatform platform;
  // A small send buffer makes sure that the frame of 1 MiB cannot leave in one piece.
  int size = 4096;
  ::setsockopt(c.control.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sys::Fd r, w;
  ASSERT_EQ(sys::pipe(&r, &w), 0);
  // The number is noted before the descriptor moves into the handle, so that fcntl can later tell
  // whether it was closed.
  int pipe_fd = w.get();
  sys::Handle handle = sys::share(std::move(w));
  std::string big = frame(std::string(1 << 20, 'z'));
  std::string small = frame("after");
  c.control.queue(big, {handle});
  c.control.queue(small, {});
  std::weak_ptr<sys::Fd> watch = handle;
  // From here only the queue keeps the write end alive, so an expired watch means that the queue
  // dropped it.
  handle.reset();
  EXPECT_FALSE(c.control.flush(platform));
  // The socket filled up: the first chunk went with the descriptor, whose
  // reference the queue has let go of.
  EXPECT_TRUE(c.control.write_interest());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(::fcntl(pipe_fd, F_GETFD), -1);
  EXPECT_EQ(platform.interest.size(), 1u);

  // The logic reads on while the holder flushes on each writable turn.
  std::vector<wire::Reply> replies(2);
  // Reading needs its own thread, because the large frame passes through the socket in pieces and
  // both sides must take turns.
  std::thread logic([&] {
    wire::Reader reader(c.logic.get());
    for (wire::Reply& reply : replies) EXPECT_TRUE(reader.next(&reply));
  });
  while (c.control.queued() > 0) {
    pollfd p{c.control.fd(), POLLOUT, 0};
    ::poll(&p, 1, 1000);
    EXPECT_FALSE(c.control.flush(platform));
  }
  // The thread writes into replies, so they may be looked at only after the join.
  logic.join();
  EXPECT_EQ(replies[0].body, big.substr(4));
  EXPECT_EQ(replies[1].body, "after");
  ASSERT_EQ(replies[0].fds.size(), 1u);
  EXPECT_EQ(replies[1].fds.size(), 0u);
  ::close(replies[0].fds[0]);
  // On once, off once.
  ASSERT_EQ(platform.interest.size(), 2u);
  EXPECT_TRUE(platform.interest[0].second);
  EXPECT_FALSE(platform.interest[1].second);
  EXPECT_FALSE(c.control.write_interest());
}

TEST(Channel, DescriptorsBelongToTheFrameTheyCameWith) {
  // One read can take a frame without descriptors together with the first
  // bytes of the next frame and that frame's descriptors.
  Channel c;
  FakePlatform platform;
  sys::Fd r, w;
  ASSERT_EQ(sys::pipe(&r, &w), 0);
  c.control.queue(frame("plain"), {});
  c.control.queue(frame("with one"), {sys::share(std::move(w))});
  c.control.queue(frame("plain again"), {});
  EXPECT_FALSE(c.control.flush(platform));
  wire::Reader reader(c.logic.get());
  std::vector<std::size_t> passed;
  for (const char* body : {"plain", "with one", "plain again"}) {
    wire::Reply reply;
    ASSERT_TRUE(reader.next(&reply, 5000));
    EXPECT_EQ(reply.body, body);
    passed.push_back(reply.fds.size());
    // Received descriptors are new ones in this process and belong to the test, which must close
    // them.
    for (int fd : reply.fds) ::close(fd);
  }
  EXPECT_EQ(passed, (std::vector<std::size_t>{0, 1, 0}));
}

TEST(Channel, AVanishedPeerIsAWriteErrorNotASignal) {
  Channel c;
  FakePlatform platform;
  // With the logic end gone, the send fails with EPIPE. The message must carry that errno and the
  // frame stays queued.
  c.logic.reset();
  c.control.queue(frame("x"), {});
  auto error = c.control.flush(platform);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "the channel to the logic refused a write: errno " + std::to_string(EPIPE));
  EXPECT_EQ(c.control.queued(), 1u);
}

#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZER 1
#endif
#endif

#if ADDRESS_SANITIZER
// AddressSanitizer puts its own allocator in place of malloc, so the figures of mallinfo2 would
// not cover its blocks.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes that the program holds from the allocator.
std::size_t in_use() {
#if ADDRESS_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 facts = ::mallinfo2();
  // Large blocks are mapped apart from the arenas and counted in hblkhd, so both figures are
  // needed.
  return facts.uordblks + facts.hblkhd;
#endif
}

// Replies pile up while the logic does not read; once it has read them all,
// the queue keeps nothing of its peak.
TEST(Channel, ADrainedQueueKeepsNoMemoryOfItsPeak) {
  Channel c;
  FakePlatform platform;
  // With its prefix this is 47 bytes, more than a std::string keeps inline, so each queued copy
  // takes heap memory: 200000 copies make 9.4 MB.
  std::string reply = frame("a reply that is stored apart from its entry");
  constexpr std::size_t count = 200000;
  // Allocated ahead of the first measurement, so that the read buffer does not count as growth.
  std::vector<char> chunk(1 << 16);
  std::size_t before = in_use();
  for (std::size_t i = 0; i < count; ++i) c.control.queue(reply, {});
  EXPECT_FALSE(c.control.flush(platform));
  EXPECT_TRUE(c.control.write_interest());
  EXPECT_GT(in_use(), before + count * reply.size());

  std::size_t received = 0;
  auto read_on = [&] {
    // MSG_DONTWAIT ends the loop with -1 once the socket is empty, instead of blocking the only
    // thread.
    for (ssize_t n; (n = ::recv(c.logic.get(), chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;)
      received += static_cast<std::size_t>(n);
  };
  while (c.control.queued() > 0) {
    read_on();
    ASSERT_FALSE(c.control.flush(platform));
  }
  // An empty queue means that the bytes were sent, not received; the last ones may still be in the
  // socket.
  read_on();
  EXPECT_EQ(received, count * reply.size());
  EXPECT_FALSE(c.control.write_interest());
  // Allows 16 KiB for small leftovers, next to a peak of over 9.4 MB.
  EXPECT_LT(in_use(), before + 16384);
}

TEST(Channel, FailingInterestChangeIsAChannelError) {
  Channel c;
  FakePlatform platform;
  platform.interest_error = EBADF;
  int size = 4096;
  ::setsockopt(c.control.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // The frame does not fit the socket, so flush has to ask for write interest, and that request is
  // what fails here.
  c.control.queue(frame(std::string(1 << 20, 'q')), {});
  auto error = c.control.flush(platform);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "write interest of the channel could not be changed: errno 9");
}

}  // namespace
