// A build of custorel whose successor crashes where CUSTOREL_TEST_CRASH says,
// at its first logic start (before the hand-over is sealed) or right after its
// seal:
//   segv, abort, overflow (of the stack), fault (an uncaught exception): at the
//   logic start; unswappable: "bundle" is moved away first, then segv;
//   after-seal: segv once the seal is done; spawned: segv right after the
//   logic was spawned, before its start returns.
// Any other start of it behaves as custorel.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <vector>

#include "holder.h"
#include "posix/backend.h"
#include "posix/output.h"
#include "posix/spawn.h"

namespace {

// The page is mapped with no access at all, so the store below must raise SIGSEGV. A write through
// a null pointer would be undefined and could be optimised away; volatile keeps this store in the
// program.
void segv() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// Runs the stack out by real recursion: each call holds a 4096-byte frame, so a stack of 8 MiB
// ends after roughly 2000 calls. Adding frame[0] after the inner call returns keeps the recursion
// from becoming a loop that reuses one frame.
__attribute__((noinline)) int overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack ends first
  return overflow(depth + 1) + frame[0];
}

// Ends the process in the way that HOW names, or returns when HOW names a later moment. "spawned"
// and "after-seal" match nothing here, so the start goes on and their own checks in Crashing
// decide.
void crash(const std::string& how, const std::string& state_dir) {
  if (how == "segv") segv();
  if (how == "abort") std::abort();
  // The result is handed to std::exit so that the recursion counts as used and cannot be dropped;
  // the stack ends before any status is returned.
  if (how == "overflow") std::exit(overflow(0));
  if (how == "fault") throw std::runtime_error("the test fault");
  if (how == "unswappable") {
    // The move has to come before segv, which does not return.
    std::rename((state_dir + "/bundle").c_str(), (state_dir + "/bundle.elsewhere").c_str());
    segv();
  }
}

// Every operation goes to the real platform; the crash comes first.
class Crashing : public Platform {
 public:
  // Keeps a reference to REAL, which must therefore outlive this object, but its own copies of the
  // two strings.
  Crashing(Platform& real, std::string how, std::string state_dir)
      : real_(real), how_(std::move(how)), state_dir_(std::move(state_dir)) {}

  std::uint32_t own_pid() override { return real_.own_pid(); }
  std::optional<std::uint64_t> own_limit() override { return real_.own_limit(); }
  const std::vector<std::string>& capabilities() override { return real_.capabilities(); }
  sys::Handle claim() override { return real_.claim(); }
  std::uint64_t now_ms() override { return real_.now_ms(); }
  // Covers both sides of the spawn. The crash comes before the real call, when no logic process
  // exists yet; "spawned" crashes once the real call has filled PID and CHANNEL but before the
  // caller can act on them.
  std::optional<std::string> start_logic(const std::vector<std::string>& argv, pid_t* pid, sys::Fd* channel) override {
    crash(how_, state_dir_);
    std::optional<std::string> failure = real_.start_logic(argv, pid, channel);
    if (how_ == "spawned") segv();
    return failure;
  }
  void forget(int fd) override { real_.forget(fd); }
  Sent send(int fd, std::string_view bytes, const std::vector<sys::Handle>& handles) override {
    return real_.send(fd, bytes, handles);
  }
  int write_interest(int fd, bool on) override { return real_.write_interest(fd, on); }
  int arm(event::Timer timer, std::uint64_t ms) override { return real_.arm(timer, ms); }
  std::optional<std::string> wait(std::vector<std::uint64_t>* events) override { return real_.wait(events); }
  void drain_capture() override { real_.drain_capture(); }
  std::optional<Failure> act(pid_t pid, frames::Target target, std::uint8_t step) override {
    return real_.act(pid, target, step);
  }
  std::optional<Failure> signal(pid_t pid, frames::Target target, const std::string& name) override {
    return real_.signal(pid, target, name);
  }
  frames::Kept pace(std::uint32_t pid, const std::string& birth, std::uint8_t launch_pace, std::uint8_t wanted) override {
    return real_.pace(pid, birth, launch_pace, wanted);
  }
  Reaping reap(pid_t pid) override { return real_.reap(pid); }
  std::optional<Exit> probe(pid_t pid) override { return real_.probe(pid); }
  void close(std::vector<sys::Handle> handles) override { real_.close(std::move(handles)); }
  void kill(pid_t pid, int signal) override { real_.kill(pid, signal); }
  std::optional<std::string> keep_handle(std::uint64_t fd) override { return real_.keep_handle(fd); }
  // The real seal has to be complete first, so that the crash falls after the hand-over and not
  // inside it.
  void seal() override {
    real_.seal();
    if (how_ == "after-seal") segv();
  }
  std::optional<Failure> launch(const frames::Launch& request, Record* record, int* channel, pid_t* killed) override {
    return real_.launch(request, record, channel, killed);
  }
  Settling settle(int channel) override { return real_.settle(channel); }
  void message(const std::string& line) override { real_.message(line); }
  std::variant<bool, Failure> differs(const std::string& part) override { return real_.differs(part); }
  std::variant<std::monostate, Prepared, Failure> entry() override { return real_.entry(); }
  std::optional<Failure> rotate() override { return real_.rotate(); }
  std::optional<Failure> restore(bool* exchanged) override { return real_.restore(exchanged); }
  bool accepted(pid_t verifier) override { return real_.accepted(verifier); }
  std::variant<pid_t, Failure> prepare(const std::string& part, const std::string& table,
                                      const std::vector<sys::Handle>& handles) override {
    return real_.prepare(part, table, handles);
  }
  std::string replace(const std::string& part, const std::string& table,
                      const std::vector<sys::Handle>& handles) override {
    return real_.replace(part, table, handles);
  }
  std::string retreat(const std::vector<std::uint64_t>& descriptors, const std::string& reason) override {
    return real_.retreat(descriptors, reason);
  }

 private:
  Platform& real_;
  std::string how_;
  std::string state_dir_;
};

}  // namespace

// Picks one of three ways: the --launch form, a successor wrapped in Crashing, or a plain run with
// an empty wrap.
int main(int argc, char** argv) {
  // Looked at before the crash variable is read, so this form runs the same whether or not the
  // variable is set.
  if (argc > 1 && std::string_view(argv[1]) == "--launch") return spawn::enter(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  holder::Wrap wrap;
  const char* how = std::getenv("CUSTOREL_TEST_CRASH");
  // Both conditions must hold. The count also guards args[5], the last of the six words, which is
  // taken as the state directory; a holder started by hand with the variable set gets no wrap.
  if (how != nullptr && args.size() == 6 && args[0] == "--successor") {
    // The state directory is copied into the closure, while HOW still points into the environment
    // until Crashing copies it into a string.
    wrap = [how, state_dir = args[5]](posix::Posix& real) -> std::unique_ptr<Platform> {
      return std::make_unique<Crashing>(real, how, state_dir);
    };
  }
  // An int is the exit status to pass on; a string is a failure, printed with the program's prefix
  // and turned into status 1.
  std::variant<int, std::string> result = holder::run(args, wrap);
  if (const int* status = std::get_if<int>(&result)) return *status;
  output::message("custorel: " + std::get<std::string>(result));
  return 1;
}
