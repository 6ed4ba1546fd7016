// Executions launched through the real custorel by a logic whose channel the
// test holds: the test logic passes its descriptor 3 over a Unix socket and
// waits for the order to end.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "handoff.h"
#include "common/birth.h"
#include "frames.h"
#include "scratch.h"
#include "wire.h"

extern char** environ;

namespace executions {

using frames::Frame;

// A file that cannot be opened reads as an empty string and raises no error; ended() takes that as
// a sign that the process is gone.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Carriage returns are dropped first because a terminal sends CR LF for a newline. "a\r\nb" gives
// "a" and "b", a last line needs no newline, and empty text gives no lines.
inline std::vector<std::string> lines(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

// Everything FD gives until end of stream (EIO on a terminal master), waiting
// at most 20 s.
inline std::string read_all(int fd) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A one-second timeout, or an interrupted poll, only goes round again, so the deadline is
    // looked at about once a second even when nothing arrives.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  // At the deadline the test is marked failed, yet what arrived is still returned for the caller's
  // own comparison.
  ADD_FAILURE() << "no end of stream";
  return out;
}

// Exactly COUNT bytes from FD, waiting at most 20 s.
inline std::string read_some(int fd, std::size_t count) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    // The cap leaves bytes past COUNT in the descriptor, where the next read will find them.
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, count - out.size()));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  // End of stream, a read error or the deadline leaves this short and records no failure, so
  // callers must compare the size or the text.
  return out;
}

// A record as launched and held frames carry it.
struct Entry {
  std::string key;
  std::uint32_t leader = 0, work = 0;
  std::string name, birth;
  std::uint8_t transport = 0, pace = 0, input = 0;
  // Empty when the frame announces no exit. An end by signal is stored as a negative number, as
  // Cursor::exit makes it.
  std::optional<std::int32_t> code;
  std::uint8_t handles = 0;
};

// Reads fields one after another, moving "at" past each. It holds only a reference, so the reply
// must outlive the cursor. A read at or past the end throws out_of_range, which ends the test
// instead of yielding a made-up value.
struct Cursor {
  const std::string& body;
  std::size_t at;
  std::uint8_t u8() { return static_cast<std::uint8_t>(body.at(at++)); }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    // Little-endian: the bytes 04 03 02 01 give 0x01020304.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
    return v;
  }
  std::string bytes() {
    std::uint32_t n = u32();
    // A length larger than what remains gives a shortened string, but "at" still moves by the full
    // length, so the next u8 throws.
    std::string s = body.substr(at, n);
    at += n;
    return s;
  }
  // Marker 1 is followed by a 32-bit code, marker 2 by the signal's name; for another marker
  // nothing more is read. SIGKILL and SIGTERM both have seven letters and so both give -7.
  std::optional<std::int32_t> exit() {
    std::uint8_t marker = u8();
    if (marker == 1) return static_cast<std::int32_t>(u32());
    if (marker == 2) return -static_cast<std::int32_t>(bytes().size());  // by a signal: only its presence matters here
    return std::nullopt;
  }
};

// Reading starts at 5, past the kind byte and the four-byte id. The statements follow the order of
// the fields on the wire, so moving one shifts everything read after it.
inline Entry entry_of(const wire::Reply& r) {
  Cursor c{r.body, 5};
  Entry e;
  e.key = c.bytes();
  e.leader = c.u32();
  e.work = c.u32();
  e.name = c.bytes();
  e.birth = c.bytes();
  e.transport = c.u8();
  e.pace = c.u8();
  e.input = c.u8();
  e.code = c.exit();
  // A usage marker of 1 is followed by three 64-bit numbers; these 24 bytes are skipped to reach
  // the handles.
  if (c.u8() == 1) c.at += 24;
  e.handles = c.u8();
  return e;
}

// The defaults describe a launch over pipes, with no extra environment and no working directory,
// so a test sets only what it is about.
struct Launch {
  std::string key;
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env = {};
  bool terminal = false;
  std::uint16_t rows = 24, columns = 80;
  std::uint8_t input = 0;
  std::uint8_t pace = 0;
  std::optional<std::string> cwd = std::nullopt;

  std::string frame(std::uint32_t id) const {
    Frame f(1, id);
    f.bytes(key).bytes(program).texts(argv).texts(env);
    if (cwd) {
      f.u8(1).bytes(*cwd);
    } else {
      f.u8(0);
    }
    // Transport 1 carries the size and transport 2 the stdin policy. Thus input has no effect on a
    // terminal launch, nor rows and columns on one over pipes.
    if (terminal) {
      f.u8(1).u16(rows).u16(columns);
    } else {
      f.u8(2).u8(input);
    }
    return f.u8(pace).finish();
  }
};

// A complete frame, length prefix included, for an operation whose only field is a key.
inline std::string keyed(std::uint8_t op, std::uint32_t id, const std::string& key) { return Frame(op, id).bytes(key).finish(); }

// "gone" has no colon, so it can never equal a birth written as seconds and microseconds.
inline std::string birth_of(pid_t pid) {
  common::Birth birth;
  if (common::birth_of(pid, &birth) != 0) return "gone";
  return std::to_string(birth.seconds) + ":" + std::to_string(birth.micros);
}

// Gone, or a zombie nobody reaps (the test's container may have no reaper).
inline bool ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The command name stands in parentheses and may itself hold spaces or a ")", so only the last
  // one ends it. In "12 (a) b) Z" the state letter is two characters after that.
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The condition is tried before the clock, so one that already holds returns at once. Running out
// of time gives false without a failure, which the caller has to assert.
inline bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs one holder process at a time and plays its logic. start() spawns the holder, attach() takes
// the channel from the logic that connects, then ask() and launch() exchange frames on it. Exited
// frames met on the way collect in exits for exit_of(). end_logic() or vacate() ends that logic,
// after which attach() can take the next one, and finish() collects the holder's status.
class Executions : public ::testing::Test {
 protected:
  // The socket listens before start() can run, so the logic's connection has something to reach.
  void SetUp() override {
    state = dir + "/state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir + "/logic.sock").c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
  }

  void TearDown() override {
    // The holder goes first, so that it cannot react to the deaths of its children below. After
    // finish() the number is -1 and nothing is signalled.
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    // The leader's number, negated, addresses its whole process group, so descendants that stayed
    // in the group die too. A group already gone makes kill fail, which is ignored.
    for (pid_t pid : launched) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    // Replies carry bare descriptor numbers without an owner, so they are closed here.
    for (int fd : kept) ::close(fd);
  }

  // PROGRAM STATE test_logic REPORT SCRIPT..., after PREFIX, with ENVIRONMENT
  // added to the test's own.
  void start(std::vector<std::string> scripts = {}, std::vector<std::string> prefix = {}) {
    if (scripts.empty()) scripts = {bridge()};
    std::vector<std::string> argv = prefix;
    for (const std::string& word : {program, state, std::string(TEST_LOGIC), dir + "/report"}) argv.push_back(word);
    argv.insert(argv.end(), scripts.begin(), scripts.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Appending keeps what an earlier start() in the same test wrote, and errors() returns it all.
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/error").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so this comes after the three opens and
    // closes everything above them.
    if (only_standard) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // These pointers lead into the strings of argv, and later of env, so neither vector may change
    // between here and the spawn.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    env.insert(env.end(), environment.begin(), environment.end());
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    // With a prefix, the first word is the prefix's own program, and the pid that finish() waits
    // for is that of the process running it.
    ASSERT_EQ(::posix_spawnp(&holder, a[0], &actions, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Takes the channel of the next logic and reads its hello and held frames.
  std::vector<wire::Reply> attach() {
    pollfd p{listener.get(), POLLIN, 0};
    // Throwing is used because a function that returns a value cannot use the ASSERT macros, and
    // nothing below works without a connection.
    if (::poll(&p, 1, 20000) != 1) throw std::runtime_error("no logic connected");
    order.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The bridge sends one byte with the descriptor; read it as a frame-less message.
    const int fd = handoff::receive_descriptor(order.get());
    EXPECT_GE(fd, 0) << "no channel came with the bridge's byte";
    channel.reset(fd);
    // A reader is tied to one descriptor, so each new channel gets its own.
    reader = std::make_unique<wire::Reader>(channel.get());
    std::vector<wire::Reply> greeting{next()};
    EXPECT_EQ(greeting[0].kind(), frames::hello_kind);
    // The count of held records follows the kind (1 byte), the id (4) and the pid (4), hence
    // offset 9. That many held frames come right after the hello.
    for (std::uint32_t i = 0; i < greeting[0].u32(9); ++i) greeting.push_back(next());
    return greeting;
  }

  // On a timeout the failure is recorded and a reply with an empty body comes back, which ask()
  // uses to stop.
  wire::Reply next() {
    wire::Reply r;
    EXPECT_TRUE(reader->next(&r, 20000)) << "no frame";
    kept.insert(kept.end(), r.fds.begin(), r.fds.end());
    return r;
  }

  // Sends FRAME and gives its reply; exited frames on the way are kept.
  wire::Reply ask(const std::string& frame) {
    EXPECT_TRUE(wire::write_all(channel.get(), frame));
    // The id is read from the body, so the four bytes of the length prefix are skipped; FRAME must
    // therefore be complete.
    std::uint32_t id = frames::request_id({reinterpret_cast<const std::uint8_t*>(frame.data()) + 4, frame.size() - 4});
    while (true) {
      wire::Reply r = next();
      // Without this a silent channel would be waited on again and again, 20 s each time.
      if (r.body.empty()) return r;
      if (r.kind() == frames::exited_kind) {
        exits.push_back(r);
        continue;
      }
      EXPECT_EQ(r.id(), id);
      return r;
    }
  }

  wire::Reply launch(const Launch& request) {
    wire::Reply r = ask(request.frame(++id));
    // The leader is noted for TearDown, which needs it to kill the group even when the test stops
    // early.
    if (r.kind() == frames::launched_kind) {
      Entry e = entry_of(r);
      launched.push_back(e.leader);
      if (e.code) known_exits[e.key] = *e.code;  // no exited frame follows
    }
    return r;
  }

  // The exit code that the launched frame or the exited frame of KEY announces.
  std::optional<std::int32_t> exit_of(const std::string& key) {
    if (known_exits.count(key) != 0) return known_exits[key];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Frames stay in the list once found, so asking again for the same key gives the same
      // answer.
      for (const wire::Reply& r : exits) {
        Cursor c{r.body, 5};
        // Reading the key leaves the cursor on the exit marker, so exit() must come straight after
        // it.
        if (c.bytes() == key) return c.exit();
      }
      wire::Reply r;
      // A quiet second is no failure here, unlike in next(); only the whole 20 s are.
      if (reader->next(&r, 1000)) {
        kept.insert(kept.end(), r.fds.begin(), r.fds.end());
        EXPECT_EQ(r.kind(), frames::exited_kind);
        exits.push_back(r);
      }
    }
    ADD_FAILURE() << "no exited frame for " << key;
    return std::nullopt;
  }

  // Ends the current logic: an exit code, or 128 + a signal. The channel
  // closes first, so nothing may be left for the holder to announce.
  void end_logic(unsigned char how) {
    EXPECT_EQ(::write(order.get(), &how, 1), 1);
    order.reset();
    // The reader works on the channel's descriptor, so it goes before the channel is closed.
    reader.reset();
    channel.reset();
  }

  // The request needs the open channel, so the done reply is awaited before the logic is told to
  // exit with 0.
  void vacate() {
    EXPECT_EQ(ask(Frame(6, ++id).finish()).kind(), frames::done_kind);
    end_logic(0);
  }

  int finish() {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polling with WNOHANG lets a holder that hangs fail the test instead of blocking it. In that
    // case holder keeps its pid and TearDown kills it.
    while (::waitpid(holder, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "custorel did not end in time";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pid is reaped and may be reused, so TearDown must not signal it.
    holder = -1;
    // An end by SIGKILL gives 128 + 9 = 137, as a shell would report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string errors() { return read_file(dir + "/error"); }

  // The test logic's script that hands its channel to the test.
  std::string bridge() const { return "bridge " + dir + "/logic.sock"; }

  // Members are initialised in the order declared, so scratch has to stand before dir, which takes
  // its path.
  Scratch scratch;
  std::string dir = scratch.path();
  std::string program = CUSTOREL;
  // Entries have the form NAME=value and count only if they are added before start().
  std::vector<std::string> environment;
  // The holder gets descriptors 0 to 2 and nothing else of the test's.
  bool only_standard = false;
  std::string state;
  sys::Fd listener, order, channel;
  std::unique_ptr<wire::Reader> reader;
  pid_t holder = -1;
  std::uint32_t id = 0;
  std::vector<wire::Reply> exits;
  std::map<std::string, std::int32_t> known_exits;
  std::vector<std::uint32_t> launched;
  std::vector<int> kept;
};

}  // namespace executions
