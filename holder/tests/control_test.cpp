#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/ioctl.h>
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

TEST(Channel, ImpossibleLengthsEndTheChannelAfterOneRead) {
  struct Case { std::uint32_t n; const char* message; };
  for (Case k : {Case{0, "the logic sent a frame of 0 bytes"}, Case{4194305, "the logic sent a frame of 4194305 bytes"},
                 Case{0xffffffff, "the logic sent a frame of 4294967295 bytes"}}) {
    SCOPED_TRACE(k.message);
    Channel c;
    std::string prefix(4, '\0');
    std::memcpy(prefix.data(), &k.n, 4);
    c.write(prefix);
    // As much behind the length as the socket takes.
    std::string more(Control::read_size, '\xff');
    std::size_t behind = 0;
    for (ssize_t n; (n = ::send(c.logic.get(), more.data(), more.size(), MSG_DONTWAIT)) > 0;)
      behind += static_cast<std::size_t>(n);
    ASSERT_GT(behind, Control::read_size);
    EXPECT_EQ(c.fill(), Control::Filled::ready);
    EXPECT_LE(c.control.buffered(), Control::read_size);
    int waiting = 0;
    ASSERT_EQ(::ioctl(c.control.fd(), FIONREAD, &waiting), 0);
    EXPECT_GT(waiting, 0);
    std::vector<std::uint8_t> body;
    std::string error;
    EXPECT_EQ(c.control.frame(&body, &error), Control::Cut::failed);
    EXPECT_EQ(error, k.message);
  }
  Control control{sys::Fd()};
  std::string largest = frame(std::string(frames::max_body, 'a'));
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
  // Reading stops at the first complete frame; the close comes with the next fill.
  EXPECT_EQ(c.fill(), Control::Filled::ready);
  EXPECT_EQ(c.bodies(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(c.fill(), Control::Filled::closed);
  EXPECT_TRUE(c.bodies().empty());
}

// Bodies of SIZES, each filled with its index so that a lost, repeated or
// reordered frame shows.
std::vector<std::string> numbered(const std::vector<std::size_t>& sizes) {
  std::vector<std::string> bodies;
  for (std::size_t size : sizes) bodies.emplace_back(size, static_cast<char>('a' + bodies.size() % 26));
  return bodies;
}

// A logic that writes the frames of BODIES as fast as the socket takes them,
// spinning rather than sleeping while it is full, then closes; the holder's
// side fills on every readiness as the event loop does.
struct Flow {
  Channel c;
  std::vector<std::string> received;
  std::size_t most = 0;  // the most bytes the input held after a fill
  std::thread logic;

  explicit Flow(const std::vector<std::string>& bodies) {
    int room = 64 << 20;  // as much as the system lets the socket hold
    ::setsockopt(c.logic.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    logic = std::thread([this, &bodies] {
      for (const std::string& body : bodies) {
        std::string bytes = frame(body);
        for (std::size_t at = 0; at < bytes.size();) {
          ssize_t n = ::send(c.logic.get(), bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) {
            at += static_cast<std::size_t>(n);
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return;
          }
        }
      }
      ::shutdown(c.logic.get(), SHUT_WR);
    });
  }
  // A test that stopped reading early ends the writer with EPIPE.
  ~Flow() {
    ::shutdown(c.control.fd(), SHUT_RDWR);
    logic.join();
  }

  // One readiness; false once the logic closed its end or the channel failed.
  bool turn() {
    pollfd p{c.control.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) {
      ADD_FAILURE() << "the channel stayed unreadable";
      return false;
    }
    Control::Filled filled = c.fill();
    most = std::max(most, c.control.buffered());
    for (std::string& body : c.bodies()) received.push_back(std::move(body));
    EXPECT_NE(filled, Control::Filled::failed);
    return filled == Control::Filled::drained || filled == Control::Filled::ready;
  }
};

TEST(Channel, OneFillHoldsAtMostOneLargestFrameAndOneRead) {
  std::vector<std::string> bodies = numbered({frames::max_body, frames::max_body, frames::max_body});
  Flow flow(bodies);
  // All 12 MiB are written, or waiting to be, when the first fill begins.
  pollfd p{flow.c.control.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  flow.c.fill();
  EXPECT_LE(flow.c.control.buffered(), Control::most_buffered);
  while (flow.turn()) {
  }
  EXPECT_LE(flow.most, Control::most_buffered);
  EXPECT_EQ(flow.received, bodies);
}

TEST(Channel, FramesOfEverySizeArriveInOrderAcrossManyFills) {
  std::vector<std::size_t> sizes;
  for (int round = 0; round < 3; ++round)
    for (std::size_t size : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, Control::read_size - 4,
                             Control::read_size, Control::read_size + 1, std::size_t{200000},
                             std::size_t{frames::max_body}, std::size_t{7}, std::size_t{frames::max_body - 1}})
      sizes.push_back(size);
  for (int i = 0; i < 20000; ++i) sizes.push_back(1 + i % 40);
  std::vector<std::string> bodies = numbered(sizes);
  Flow flow(bodies);
  while (flow.turn()) {
  }
  EXPECT_LE(flow.most, Control::most_buffered);
  ASSERT_EQ(flow.received.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) ASSERT_EQ(flow.received[i], bodies[i]) << i;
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
