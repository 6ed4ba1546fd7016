// The example logic: shows an execution outliving the logic that launched it.
//
//   custorel STATE_DIR /abs/example_logic WORK_DIR
//
// The first logic launches a counter on a terminal, reads a few ticks through
// the terminal handle, and aborts. The holder keeps the counter and starts the
// logic again; the second logic finds the counter in its held frame, reads on
// from the same terminal, and vacates. It leaves "ok" in WORK_DIR/result when
// every step held, and a line saying what failed otherwise.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"

namespace {

constexpr int wait_ms = 10000;
const char* const key = "counter";

std::string work_dir;

void say(const std::string& line) {
  std::printf("demo: %s\n", line.c_str());
  std::fflush(stdout);
}

void put(const std::string& name, const std::string& text) {
  std::ofstream(work_dir + "/" + name, std::ios::trunc) << text << "\n";
}

std::string get(const std::string& name) {
  std::string text;
  std::getline(std::ifstream(work_dir + "/" + name), text);
  return text;
}

// Reads complete "tick N" lines from the terminal until COUNT were seen. A
// line cut short by an earlier reader reads as something else and is skipped.
std::optional<std::vector<long>> ticks(int terminal, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<long> seen;
  std::string line;
  while (seen.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{terminal, POLLIN, 0};
    int ready = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char data[256];
    ssize_t n = ::read(terminal, data, sizeof data);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    for (ssize_t i = 0; i < n && seen.size() < count; ++i) {
      if (data[i] == '\r') continue;
      if (data[i] != '\n') {
        line += data[i];
        continue;
      }
      char* end = nullptr;
      if (line.rfind("tick ", 0) == 0) {
        long value = std::strtol(line.c_str() + 5, &end, 10);
        if (end != line.c_str() + 5 && *end == '\0') seen.push_back(value);
      }
      line.clear();
    }
  }
  return seen;
}

std::string listed(const std::vector<long>& values) {
  std::string out;
  for (long v : values) out += (out.empty() ? "tick " : ", tick ") + std::to_string(v);
  return out;
}

// Ends the demonstration: the holder ends whatever it still holds and exits 0.
int vacate(channel::Channel& holder, std::uint32_t id) {
  std::string why;
  if (!holder.send(channel::bare(channel::vacate_op, id))) {
    say("the holder did not take the vacate request");
    return 1;
  }
  while (std::optional<channel::Frame> frame = holder.receive(wait_ms, &why)) {
    for (int fd : frame->fds) ::close(fd);
    if (frame->id() == id) return frame->kind() == channel::done_kind ? 0 : 1;
  }
  say("no answer to the vacate request: " + why);
  return 1;
}

// Leaves the reason for the demonstration script and vacates.
int failed(channel::Channel& holder, const std::string& why) {
  say("failed: " + why);
  put("result", "failed: " + why);
  vacate(holder, 99);
  return 1;
}

int first(channel::Channel& holder) {
  say("first logic (pid " + std::to_string(::getpid()) + ") asks the holder to launch a counter on a terminal");
  const std::vector<std::string> argv = {"/bin/sh", "-c", "n=0; while :; do n=$((n+1)); echo tick $n; sleep 0.2; done"};
  if (!holder.send(channel::launch_terminal(1, key, argv, {"PATH=/usr/bin:/bin"}, 24, 80)))
    return failed(holder, "the holder did not take the launch request");
  std::string why;
  std::optional<channel::Frame> reply;
  while ((reply = holder.receive(wait_ms, &why)) && reply->id() != 1)
    for (int fd : reply->fds) ::close(fd);
  if (!reply) return failed(holder, "no answer to the launch: " + why);
  if (std::optional<channel::Refusal> no = channel::refusal(reply->body))
    return failed(holder, "the holder refused the launch: " + no->message);
  std::optional<channel::Record> launched = channel::record(reply->body);
  if (reply->kind() != channel::launched_kind || !launched || reply->fds.size() != 1)
    return failed(holder, "the launch was answered with something else than a terminal handle");
  say("launched \"" + launched->key + "\": pid " + std::to_string(launched->pid) + " on " + launched->terminal);

  std::optional<std::vector<long>> seen = ticks(reply->fds[0], 3);
  if (!seen) return failed(holder, "the counter wrote nothing readable to its terminal");
  say("read through the terminal handle: " + listed(*seen));
  put("first", std::to_string(launched->pid) + " " + launched->terminal + " " + std::to_string(seen->back()));

  say("first logic crashes now; the counter stays with the holder");
  // A crash without a core file left behind.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  std::abort();
}

int second(channel::Channel& holder, const channel::Record& counter, int terminal) {
  long pid = 0, last = 0;
  char name[256] = {};
  if (std::sscanf(get("first").c_str(), "%ld %255s %ld", &pid, name, &last) != 3)
    return failed(holder, "the first logic left no account of its counter");
  say("second logic (pid " + std::to_string(::getpid()) + ") was handed \"" + counter.key + "\" in its held frame: pid " +
      std::to_string(counter.pid) + " on " + counter.terminal);
  if (counter.pid != static_cast<std::uint32_t>(pid) || counter.terminal != name)
    return failed(holder, "the held execution is not the one the first logic launched");
  if (!counter.exit.empty()) return failed(holder, "the counter ended while no logic ran (" + counter.exit + ")");

  std::optional<std::vector<long>> seen = ticks(terminal, 2);
  if (!seen) return failed(holder, "nothing more came through the held terminal handle");
  if (seen->front() <= last) return failed(holder, "the terminal gave ticks the first logic had already read");
  say("read through the same terminal again: " + listed(*seen) + " (the counter ran on after tick " +
      std::to_string(last) + ")");
  put("result", "ok");
  say("second logic vacates; the holder ends the counter and exits");
  return vacate(holder, 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: custorel STATE_DIR /abs/example_logic WORK_DIR\n");
    return 2;
  }
  work_dir = argv[1];
  channel::Channel holder(3);
  std::string why;
  std::optional<channel::Frame> greeting = holder.receive(wait_ms, &why);
  std::optional<channel::Hello> hello = greeting ? channel::hello(greeting->body) : std::nullopt;
  if (!hello) {
    std::fprintf(stderr, "example_logic: no hello from the holder: %s\n", greeting ? "unreadable frame" : why.c_str());
    return 2;
  }
  for (int fd : greeting->fds) ::close(fd);  // the writer claim: not the logic's to use

  std::optional<channel::Record> counter;
  int terminal = -1;
  for (std::uint32_t i = 0; i < hello->held; ++i) {
    std::optional<channel::Frame> held = holder.receive(wait_ms, &why);
    if (!held) return failed(holder, "a held frame did not come: " + why);
    std::optional<channel::Record> r = channel::record(held->body);
    if (r && r->key == key && held->fds.size() == 1 && terminal < 0) {
      counter = r;
      terminal = held->fds[0];
    } else {
      for (int fd : held->fds) ::close(fd);
    }
  }

  if (!get("result").empty()) {
    // A run after the demonstration ended (or failed) only lets go.
    return vacate(holder, 3);
  }
  if (get("first").empty()) {
    if (hello->held != 0) return failed(holder, "the holder held executions before the first logic ran");
    return first(holder);
  }
  if (!counter) return failed(holder, "the restarted logic was not handed the counter");
  return second(holder, *counter, terminal);
}
