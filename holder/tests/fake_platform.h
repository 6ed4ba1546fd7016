// A platform whose clock, timers, children and logic starts the test drives by
// hand. Channels are real socket pairs, so frames travel through the kernel.
#pragma once

#include <csignal>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "posix/backend.h"

class FakePlatform : public Platform {
 public:
  std::uint64_t clock = 1000000;
  // Logics, launched children and prepared processes all draw from this counter, so their pids
  // never collide within a test.
  pid_t next_pid = 5000;
  std::optional<std::string> start_failure;
  // A nonzero arm_error makes arm() return it and record nothing. write_interest() differs: it
  // records the call first and then returns interest_error.
  int arm_error = 0;
  int interest_error = 0;
  std::vector<std::string> caps = {"named-signals"};
  std::optional<std::uint64_t> limit = 10240;

  // What the holder did.
  std::vector<std::pair<event::Timer, std::uint64_t>> armed;
  std::vector<std::pair<int, bool>> interest;
  std::vector<std::pair<pid_t, int>> kills;
  std::vector<std::string> lines;
  std::vector<pid_t> started;
  int start_calls = 0;  // successful or not
  std::vector<std::vector<std::string>> started_argv;
  // Held open so that the holder's end does not see end of stream. A test ends a logic's
  // connection by resetting its entry here.
  std::vector<sys::Fd> logic_ends;  // the logic's end of every channel, in start order
  std::vector<int> forgotten;

  // What the children do: queued reap answers per pid (not yet when empty).
  std::map<pid_t, std::deque<Reaping>> reaps;
  // Answers for probe() alone. exit_child() does not fill it, and probe() does not use an answer
  // up.
  std::map<pid_t, Exit> exits;

  // Queues one exit, which the next reap() of that pid hands out. A reap() after that finds the
  // queue empty and answers "not yet" again.
  void exit_child(pid_t pid, Exit exit) {
    Reaping r;
    r.state = Reaping::reaped;
    r.exit = exit;
    reaps[pid].push_back(r);
  }

  std::uint32_t own_pid() override { return 77; }
  std::optional<std::uint64_t> own_limit() override { return limit; }
  const std::vector<std::string>& capabilities() override { return caps; }
  sys::Handle claim() override {
    // Made on the first call from a duplicate of descriptor 0 and then shared, so later calls give
    // the same handle.
    if (!claim_) claim_ = sys::share(sys::Fd(::dup(0)));
    return claim_;
  }
  std::uint64_t now_ms() override { return clock; }

  std::optional<std::string> start_logic(const std::vector<std::string>& argv, pid_t* pid, sys::Fd* channel) override {
    ++start_calls;
    if (start_failure) return start_failure;
    sys::Fd logic;
    sys::socket_pair(channel, &logic);
    sys::set_nonblocking(channel->get());
    logic_ends.push_back(std::move(logic));
    *pid = next_pid++;
    started.push_back(*pid);
    started_argv.push_back(argv);
    return std::nullopt;
  }
  void forget(int fd) override { forgotten.push_back(fd); }
  Sent send(int fd, std::string_view bytes, const std::vector<sys::Handle>& handles) override {
    return posix::send(fd, bytes, handles);
  }
  int write_interest(int fd, bool on) override {
    interest.emplace_back(fd, on);
    return interest_error;
  }
  int arm(event::Timer timer, std::uint64_t ms) override {
    if (arm_error) return arm_error;
    armed.emplace_back(timer, ms);
    return 0;
  }
  std::optional<std::string> wait(std::vector<std::uint64_t>*) override { return "no waiting here"; }
  void drain_capture() override {}

  std::optional<Failure> act(pid_t pid, frames::Target target, std::uint8_t step) override {
    // The step is the index, from 0 for SIGHUP to 3 for SIGKILL, so it must lie in that range; the
    // decoder refuses step 4.
    static const int signals[] = {SIGHUP, SIGINT, SIGTERM, SIGKILL};
    // Work is written as a negative pid, the way kill(2) addresses a process group: step 2 on the
    // work of 5000 is recorded as -5000 with SIGTERM.
    kills.emplace_back(target == frames::Target::work ? -pid : pid, signals[step]);
    return std::nullopt;
  }
  std::optional<Failure> signal(pid_t pid, frames::Target target, const std::string&) override {
    // The name is not translated; the 0 stands in its place and shows that the call came through
    // signal().
    kills.emplace_back(target == frames::Target::work ? -pid : pid, 0);
    return std::nullopt;
  }
  frames::Kept pace(std::uint32_t, const std::string&, std::uint8_t, std::uint8_t) override { return {}; }
  Reaping reap(pid_t pid) override {
    auto& queue = reaps[pid];
    if (queue.empty()) return Reaping{};
    Reaping r = queue.front();
    queue.pop_front();
    return r;
  }
  std::optional<Exit> probe(pid_t pid) override {
    auto found = exits.find(pid);
    if (found == exits.end()) return std::nullopt;
    return found->second;
  }
  void close(std::vector<sys::Handle>) override {}
  // Shares its list with act() and signal(), so the order of calls across the three can be
  // checked.
  void kill(pid_t pid, int signal) override { kills.emplace_back(pid, signal); }
  std::optional<std::string> keep_handle(std::uint64_t) override { return std::nullopt; }
  int seals = 0;
  void seal() override { ++seals; }
  // Launches: a failure (with the pid of a killed child, or -1), else a child
  // with the next pid whose settles answer from the queue (not yet when empty).
  std::optional<Failure> launch_failure;
  pid_t launch_killed = -1;
  // Plain numbers, not open descriptors; they only select a queue in settles. For the first launch
  // a test fills settles[500], for the second settles[501].
  int next_channel = 500;
  std::map<int, std::deque<Settling>> settles;
  std::vector<frames::Launch> launches;
  std::optional<Failure> launch(const frames::Launch& request, Record* record, int* channel, pid_t* killed) override {
    // Recorded before the failure is looked at, so refused launches are listed too. After a
    // failure only killed is set, and record and channel stay as they were.
    launches.push_back(request);
    if (launch_failure) {
      *killed = launch_killed;
      return launch_failure;
    }
    record->child = next_pid++;
    // The child is its own leader and work, and its birth is a constant, so tests can predict the
    // record from the pid alone.
    record->leader = static_cast<std::uint32_t>(record->child);
    record->work = record->leader;
    record->birth = "1:2";
    *channel = next_channel++;
    return std::nullopt;
  }
  Settling settle(int channel) override {
    auto& queue = settles[channel];
    if (queue.empty()) return Settling{};
    Settling s = queue.front();
    queue.pop_front();
    return s;
  }
  void message(const std::string& line) override { lines.push_back(line); }

  // Bundles: what each operation answers, and every call in order ("differs
  // PART", "entry", "rotate", "restore", "prepare PART", "replace PART",
  // "retreat REASON").
  std::vector<std::string> calls;
  std::map<std::string, std::variant<bool, Failure>> differing;  // by part; the same image when absent
  std::variant<std::monostate, Prepared, Failure> next_entry;
  std::deque<std::optional<Failure>> rotations, restorations;  // in turn; success once empty
  // A failing restore exchanged bundle.prior and bundle before its rename failed.
  bool restore_half_done = false;
  // Verifiers that exit without writing their acceptance; every verifier asked about.
  std::set<pid_t> unaccepting;
  std::vector<pid_t> asked;
  std::optional<Failure> prepare_failure;
  // This list and the next grow together: the same index in both belongs to the same prepare or
  // replace.
  std::vector<std::string> tables;  // the table bytes of every prepare and replace
  std::vector<std::size_t> carried;  // the number of descriptors each of them carried
  // The return type of replace and retreat has no room for success, so both give a text saying why
  // the process is still here.
  std::string replace_failure = "the image cannot be replaced here";
  std::string retreat_failure = "no prior holder here";
  std::vector<std::vector<std::uint64_t>> retreats;

  std::variant<bool, Failure> differs(const std::string& part) override {
    calls.push_back("differs " + part);
    auto found = differing.find(part);
    return found == differing.end() ? std::variant<bool, Failure>(false) : found->second;
  }
  std::variant<std::monostate, Prepared, Failure> entry() override {
    calls.push_back("entry");
    return next_entry;
  }
  std::optional<Failure> rotate() override {
    calls.push_back("rotate");
    return answer(rotations);
  }
  std::optional<Failure> restore(bool* exchanged) override {
    calls.push_back("restore");
    std::optional<Failure> failure = answer(restorations);
    *exchanged = !failure || restore_half_done;
    return failure;
  }
  bool accepted(pid_t verifier) override {
    asked.push_back(verifier);
    return unaccepting.count(verifier) == 0;
  }
  std::variant<pid_t, Failure> prepare(const std::string& part, const std::string& table,
                                      const std::vector<sys::Handle>& handles) override {
    calls.push_back("prepare " + part);
    tables.push_back(table);
    carried.push_back(handles.size());
    if (prepare_failure) return *prepare_failure;
    return next_pid++;
  }
  std::string replace(const std::string& part, const std::string& table,
                      const std::vector<sys::Handle>& handles) override {
    calls.push_back("replace " + part);
    tables.push_back(table);
    carried.push_back(handles.size());
    return replace_failure;
  }
  std::string retreat(const std::vector<std::uint64_t>& descriptors, const std::string& reason) override {
    calls.push_back("retreat " + reason);
    retreats.push_back(descriptors);
    return reason + "; " + retreat_failure;
  }

 private:
  // Takes the next queued outcome. An empty optional in the queue is a success, so a queue of
  // nullopt and then a Failure lets the first call pass and fails the second.
  static std::optional<Failure> answer(std::deque<std::optional<Failure>>& queue) {
    if (queue.empty()) return std::nullopt;
    std::optional<Failure> next = queue.front();
    queue.pop_front();
    return next;
  }

  sys::Handle claim_;
};
