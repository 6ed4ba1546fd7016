// The holder's policy on a fake platform: the logic's end of the channel is
// the test's, and the test says when children exit and timers fire.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

#include "fake_platform.h"
#include "holder.h"
#include "wire.h"

struct Fixture {
  FakePlatform platform;
  Holder holder{platform, {"/logic", "arg"}};

  Fixture() = default;
  explicit Fixture(Holder::Initial initial) : holder(platform, std::move(initial)) {}
  std::unique_ptr<wire::Reader> reader;
  std::size_t reader_for = 0;

  int logic() { return platform.logic_ends.back().get(); }

  wire::Reader& current() {
    // A new logic end means a new channel, so the reader is replaced when their number has
    // changed. Keeping the old one would read from the previous logic's channel.
    if (!reader || reader_for != platform.logic_ends.size()) {
      reader = std::make_unique<wire::Reader>(logic());
      reader_for = platform.logic_ends.size();
    }
    return *reader;
  }

  wire::Reply reply() {
    wire::Reply r;
    EXPECT_TRUE(current().next(&r, 5000)) << "no frame";
    // The descriptors are closed at once, so the numbers in the returned reply can be counted but
    // not used.
    for (int fd : r.fds) ::close(fd);
    return r;
  }

  // Hello and one held frame per record.
  void greeting() {
    EXPECT_EQ(reply().kind(), frames::hello_kind);
    for (std::size_t i = 0; i < holder.table().size(); ++i) EXPECT_EQ(reply().kind(), frames::held_kind);
  }

  void request(const std::string& frame) {
    // The frame is written before the holder is told the channel is readable, so it finds the data
    // there.
    ASSERT_TRUE(wire::write_all(logic(), frame));
    holder.handle(event::word(event::readable, holder.channel_fd()));
  }

  // Read events for as long as the level-triggered queue reports the channel
  // readable: a fill reads no further than the first frame it can cut.
  void readable() {
    for (pollfd p{holder.channel_fd(), POLLIN, 0}; p.fd >= 0 && ::poll(&p, 1, 0) == 1; p.fd = holder.channel_fd())
      holder.handle(event::word(event::readable, p.fd));
  }

  void logic_exits(Exit exit) {
    platform.exit_child(holder.logic_pid(), exit);
    holder.handle(event::word(event::child));
  }

  void fire(event::Timer timer) { holder.handle(event::word(event::timer, 0, timer)); }

  // Puts a record straight into the table without starting a process; the child leads both itself
  // and its work.
  void hold(const std::string& key, pid_t child, bool with_input = false) {
    Record record;
    record.key = key;
    record.child = child;
    record.leader = static_cast<std::uint32_t>(child);
    record.work = record.leader;
    record.birth = "1:2";
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Pipes pipes;
    pipes.output = sys::share(sys::Fd(fds[0]));
    // Error is a second descriptor on the pipe that output reads. With input, bytes written there
    // come back on these; without it the writing end is closed and they are at end of file.
    pipes.error = sys::share(sys::Fd(::fcntl(fds[0], F_DUPFD_CLOEXEC, 0)));
    if (with_input) {
      pipes.input = sys::share(sys::Fd(fds[1]));
    } else {
      ::close(fds[1]);
    }
    pipes.input_given = with_input;
    record.transport = std::move(pipes);
    holder.table().insert(std::move(record));
  }

  std::vector<std::uint64_t> restart_delays() const {
    std::vector<std::uint64_t> delays;
    for (auto [timer, ms] : platform.armed)
      if (timer == event::restart) delays.push_back(ms);
    return delays;
  }
};
