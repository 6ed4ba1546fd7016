// The hand-over of a holder to another build against a cold start.
//
//   holder_handover_bench [ROUNDS]
//
// Hand-over: a holder with 0, 100 or 1,000 held executions (sleeps on pipes)
// prepares a bundle whose holder is another build, then is timed from the
// activate request to the hello of the logic that the successor starts (the
// old logic exits once activate is answered). Cold start: a holder on a fresh
// state directory with nothing held, timed from its spawn to its logic's
// hello. Both roads pin their image into a launch-images folder that lacks it,
// and both end when this program has read the hello from a logic that passed
// it its channel. Rounds interleave the roads; medians of ROUNDS (default 3)
// and their ratios to the cold start are printed. Run it pinned to one CPU
// (taskset -c N) so that wake-ups across CPUs do not blur the figures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "holder/tests/handoff.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto prepare_op = static_cast<channel::Op>(13);
constexpr auto activate_op = static_cast<channel::Op>(14);

std::string self_path() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// The logic: hands its channel to the bench over the Unix socket PATH and
// exits with the byte it is sent back.
int logic(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return 20;
  if (!handoff::send_descriptor(fd, 3)) return 21;
  ::close(3);
  unsigned char order = 1;
  while (::read(fd, &order, 1) < 0 && errno == EINTR) {
  }
  return order;
}

void fail(const std::string& why) {
  std::fprintf(stderr, "holder_handover_bench: %s\n", why.c_str());
  std::exit(1);
}

// One holder on a state directory of its own, and the channel of its logic.
class Session {
 public:
  Session(const std::string& listener_path, int listener, const std::string& root)
      : listener_path_(listener_path), listener_(listener), root_(root), state_(root + "/state") {
    fs::create_directories(state_);
    ::chmod(root_.c_str(), 0700);
    ::chmod(state_.c_str(), 0700);
    put("bundle", CUSTOREL);
  }

  ~Session() {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    for (pid_t pid : executions_) ::kill(pid, SIGKILL);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Spawns the standing bundle's holder; gives when it was spawned.
  Clock::time_point start() {
    std::vector<std::string> args = {state_ + "/bundle/bin/custorel", state_, self_path(), "--logic", listener_path_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    Clock::time_point at = Clock::now();
    if (::posix_spawn(&holder_, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail("spawn custorel");
    posix_spawn_file_actions_destroy(&actions);
    return at;
  }

  // Takes the next logic's channel and reads its hello; gives when the hello
  // was read. The held frames that follow are read and let go of.
  Clock::time_point attach(std::uint32_t held) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) fail("no logic connected");
    order_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    fd_ = handoff::receive_descriptor(order_);
    if (fd_ < 0) fail("no channel");
    channel_ = std::make_unique<channel::Channel>(fd_);
    std::optional<channel::Frame> hello = next();
    Clock::time_point at = Clock::now();
    std::optional<channel::Hello> greeting = channel::hello(hello->body);
    if (!greeting || greeting->held != held) fail("a hello without the held executions");
    for (std::uint32_t i = 0; i < held; ++i) next();
    ask(channel::bare(channel::ready_op, ++id_));
    return at;
  }

  // Launches COUNT sleeps on pipes.
  void launch(int count) {
    for (int i = 0; i < count; ++i) {
      std::string key = std::to_string(i);
      channel::Request request(channel::launch_op, ++id_);
      request.bytes(key).bytes("/bin/sleep").texts({"sleep", "100000"}).texts({});
      std::optional<channel::Frame> reply = ask(request.u8(0).u8(2).u8(0).u8(0).finish());
      std::optional<channel::Record> record = channel::record(reply->body);
      if (reply->kind() != channel::launched_kind || !record) fail("a launch was refused");
      executions_.push_back(static_cast<pid_t>(record->pid));
    }
    held_ = static_cast<std::uint32_t>(count);
  }

  // Prepares the other build as the next bundle, activates it and lets the
  // logic go; gives the time from the activate request to the successor
  // logic's hello.
  double hand_over() {
    if (fs::exists(state_ + "/bundle.prior")) {
      fs::rename(state_ + "/bundle.prior", state_ + "/bundle.next");
    } else {
      put("bundle.next", VARIANT);
    }
    channel::Request prepare(prepare_op, ++id_);
    std::optional<channel::Frame> prepared =
        ask(prepare.bytes("bin/custorel").texts({self_path(), "--logic", listener_path_}).finish());
    if (prepared->kind() != channel::done_kind) fail("the next bundle was not prepared: " + refusal(*prepared));
    Clock::time_point from = Clock::now();
    std::optional<channel::Frame> activated = ask(channel::bare(activate_op, ++id_));
    if (activated->kind() != channel::done_kind) fail("the next bundle was not activated");
    let_go(0);
    return std::chrono::duration<double, std::milli>(attach(held_) - from).count();
  }

  // Vacates and waits for the holder to end.
  void finish() {
    ask(channel::bare(channel::vacate_op, ++id_));
    let_go(0);
    int status = 0;
    ::waitpid(holder_, &status, 0);
    holder_ = -1;
    executions_.clear();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a holder did not end after its vacate");
  }

 private:
  void put(const std::string& name, const std::string& binary) {
    fs::create_directories(state_ + "/" + name + "/bin");
    ::chmod((state_ + "/" + name).c_str(), 0700);
    fs::copy_file(binary, state_ + "/" + name + "/bin/custorel", fs::copy_options::overwrite_existing);
    ::chmod((state_ + "/" + name + "/bin/custorel").c_str(), 0755);
  }

  static std::string refusal(const channel::Frame& frame) {
    std::optional<channel::Refusal> no = channel::refusal(frame.body);
    return no ? no->message : "no refusal";
  }

  std::optional<channel::Frame> next() {
    std::string why;
    std::optional<channel::Frame> frame = channel_->receive(60000, &why);
    if (!frame) fail("no frame: " + why);
    for (int fd : frame->fds) ::close(fd);
    return frame;
  }

  std::optional<channel::Frame> ask(const std::string& request) {
    std::uint32_t asked = id_;
    if (!channel_->send(request)) fail("the holder took no request");
    std::optional<channel::Frame> reply;
    while ((reply = next())->id() != asked) {
    }
    return reply;
  }

  // The logic exits with STATUS.
  void let_go(unsigned char status) {
    if (::write(order_, &status, 1) != 1) fail("the logic took no order");
    ::close(order_);
    channel_.reset();
    ::close(fd_);
  }

  std::string listener_path_;
  int listener_;
  std::string root_, state_;
  pid_t holder_ = -1;
  int order_ = -1, fd_ = -1;
  std::unique_ptr<channel::Channel> channel_;
  std::uint32_t id_ = 0, held_ = 0;
  std::vector<pid_t> executions_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--logic") == 0) return logic(argv[2]);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: holder_handover_bench [ROUNDS]\n");
    return 2;
  }
  // Each held frame passes its descriptors to this process.
  rlimit limits;
  ::getrlimit(RLIMIT_NOFILE, &limits);
  limits.rlim_cur = limits.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limits);

  char dir[] = "/tmp/holder-handover-bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) fail("mkdtemp");
  std::string listener_path = std::string(dir) + "/logic.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, listener_path.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(listener, 8) < 0)
    fail("listen");

  const std::vector<int> counts = {0, 100, 1000};
  std::map<int, std::unique_ptr<Session>> held;
  for (int count : counts) {
    auto session = std::make_unique<Session>(listener_path, listener, std::string(dir) + "/held-" + std::to_string(count));
    session->start();
    session->attach(0);
    session->launch(count);
    held[count] = std::move(session);
  }
  std::vector<double> cold;
  std::map<int, std::vector<double>> over;
  for (int round = 0; round < rounds; ++round) {
    {
      Session session(listener_path, listener, std::string(dir) + "/cold-" + std::to_string(round));
      Clock::time_point spawned = session.start();
      cold.push_back(std::chrono::duration<double, std::milli>(session.attach(0) - spawned).count());
      session.finish();
    }
    for (int count : counts) over[count].push_back(held[count]->hand_over());
  }
  for (auto& [count, session] : held) session->finish();
  held.clear();
  ::close(listener);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  double base = median(cold);
  std::printf("%d rounds, medians in ms, ratio to the cold start\n", rounds);
  std::printf("%-28s %10.2f %8s\n", "cold start, nothing held", base, "1.00");
  for (int count : counts) {
    double m = median(over[count]);
    std::printf("%-28s %10.2f %8.2f\n", ("hand-over, " + std::to_string(count) + " held").c_str(), m, m / base);
  }
  return 0;
}
