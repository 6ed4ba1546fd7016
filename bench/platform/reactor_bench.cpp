// Reactor against a plain epoll loop and against an epoll worker, with 1,
// 100 and 10,000 armed descriptors:
// - WakeUp: one descriptor becomes readable while the rest stay idle; time
//   until the consumer is woken, has the pair and has armed it again. The
//   plain loop's consumer is a thread blocked in epoll_wait, as the reactor's
//   worker is.
// - Pairs: every armed descriptor is always readable; pairs delivered and
//   re-armed per second (items_per_second). The plain loop is one thread doing epoll_wait and
//   EPOLL_CTL_MOD, what the logic would write without the library.
// The worker roads (WakeUpWorker, PairsWorker) are the fair comparison: a
// thread blocked in epoll_wait queues the pairs under a lock and calls the
// same callback once until the next take, and the consumer takes and arms
// again, the same work the reactor does without the library around it.
// Pin the wake-up roads to one CPU (taskset -c N): a wake-up across CPUs of a
// virtual machine costs far more than either road.
#include "../../platform/fundamel.h"

#include <benchmark/benchmark.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<std::uint64_t> wakes{0};

void on_ready() {
  wakes.fetch_add(1);
  wakes.notify_all();
}

void wait_past(std::uint64_t seen) {
  for (std::uint64_t now = wakes.load(); now == seen; now = wakes.load()) wakes.wait(now);
}

struct EventFds {
  std::vector<int> fds;
  EventFds(std::size_t count, unsigned initial) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) {
        std::perror("eventfd");
        std::exit(1);
      }
      fds.push_back(fd);
    }
  }
  ~EventFds() {
    for (int fd : fds) ::close(fd);
  }
};

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  if (::write(fd, &one, sizeof one) != sizeof one) std::abort();
}

void drain_fd(int fd) {
  std::uint64_t value;
  if (::read(fd, &value, sizeof value) != sizeof value) std::abort();
}

struct OpenReactor {
  FundamelReactor* reactor = fundamel_reactor_open(on_ready);
  OpenReactor() {
    if (reactor == nullptr) std::abort();
  }
  ~OpenReactor() {
    std::uint64_t words[256];
    while (fundamel_reactor_close(reactor) != 0) {
      fundamel_reactor_take(reactor, words, 256);
      std::this_thread::yield();
    }
    fundamel_reactor_dispose(reactor);
  }
};

void WakeUpEpoll(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  EventFds fds(count, 0);
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  epoll_event event{};
  for (std::size_t i = 0; i < count; ++i) {
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds.fds[i], &event);
  }
  event.events = EPOLLIN;
  event.data.u64 = UINT64_MAX;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, stop, &event);
  std::atomic<std::uint64_t> last{0};
  std::thread consumer([&] {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == UINT64_MAX) return;
        last.store(events[i].data.u64);
        on_ready();
      }
    }
  });
  const int active = fds.fds[0];
  for (auto _ : state) {
    const std::uint64_t seen = wakes.load();
    signal_fd(active);
    wait_past(seen);
    benchmark::DoNotOptimize(last.load());
    drain_fd(active);
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = 0;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, active, &event);
  }
  signal_fd(stop);
  consumer.join();
  ::close(stop);
  ::close(epoll);
}

// The epoll worker of the fair roads: what the reactor does, written plainly
// for one reader of readable descriptors.
class Worker {
 public:
  Worker() {
    if (epoll_ < 0 || stop_ < 0) std::abort();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = STOP;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &event) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~Worker() {
    signal_fd(stop_);
    thread_.join();
    ::close(stop_);
    ::close(epoll_);
  }

  void add(int fd, std::uint64_t token) { control(EPOLL_CTL_ADD, fd, token); }
  void arm(int fd, std::uint64_t token) { control(EPOLL_CTL_MOD, fd, token); }

  // Up to PAIRS pairs into WORDS, oldest first; the callback comes again for
  // what is queued from now on.
  int take(std::uint64_t* words, std::size_t pairs) {
    notified_.store(false);
    std::lock_guard lock(mutex_);
    const std::size_t k = std::min(pairs, queue_.size());
    for (std::size_t i = 0; i < k; ++i) {
      words[2 * i] = queue_[i].token;
      words[2 * i + 1] = queue_[i].bits;
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(k));
    return static_cast<int>(k);
  }

 private:
  static constexpr std::uint64_t STOP = UINT64_MAX;
  struct Pair {
    std::uint64_t token;
    std::uint64_t bits;
  };

  void control(int operation, int fd, std::uint64_t token) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = token;
    if (::epoll_ctl(epoll_, operation, fd, &event) != 0) std::abort();
  }

  void loop() {
    epoll_event events[64];
    for (;;) {
      std::memset(events, 0, sizeof events);
      const int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();
      }
      std::size_t queued = 0;
      {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < n; ++i) {
          if (events[i].data.u64 == STOP) return;
          const std::uint64_t bits = (events[i].events & (EPOLLHUP | EPOLLRDHUP)) ? 5 : 1;
          queue_.push_back({events[i].data.u64, bits});
          ++queued;
        }
      }
      if (queued > 0 && !notified_.exchange(true)) on_ready();
    }
  }

  const int epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  const int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::mutex mutex_;
  std::deque<Pair> queue_;
  std::atomic<bool> notified_{false};
  std::thread thread_;
};

// The reactor behind the worker's calls, so that one body drives both.
class ReactorRoad {
 public:
  void add(int fd, std::uint64_t token) { arm(fd, token); }
  void arm(int fd, std::uint64_t token) { fundamel_reactor_arm(open_.reactor, fd, token, 1, 0); }
  int take(std::uint64_t* words, std::size_t pairs) {
    return fundamel_reactor_take(open_.reactor, words, static_cast<std::int32_t>(2 * pairs));
  }

 private:
  OpenReactor open_;
};

template <class Road>
void WakeUp(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  EventFds fds(count, 0);
  Road road;
  for (std::size_t i = 0; i < count; ++i) road.add(fds.fds[i], i);
  const int active = fds.fds[0];
  std::uint64_t words[2];
  for (auto _ : state) {
    const std::uint64_t seen = wakes.load();
    signal_fd(active);
    wait_past(seen);
    while (road.take(words, 1) != 1) wait_past(wakes.load());
    drain_fd(active);
    road.arm(active, 0);
  }
}

void WakeUpReactor(benchmark::State& state) { WakeUp<ReactorRoad>(state); }
void WakeUpWorker(benchmark::State& state) { WakeUp<Worker>(state); }

// One iteration is one fetch of up to 64 pairs (the batch the worker and the
// plain loop each fetch from the kernel), each armed again at once.
constexpr int BATCH = 64;

template <class Road>
void Pairs(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  EventFds fds(count, 1);
  Road road;
  for (std::size_t i = 0; i < count; ++i) road.add(fds.fds[i], i);
  std::uint64_t words[2 * BATCH];
  std::int64_t pairs = 0;
  for (auto _ : state) {
    // Read before the take: a callback after it is not missed.
    const std::uint64_t seen = wakes.load();
    const int n = road.take(words, BATCH);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t token = words[2 * i];
      road.arm(fds.fds[token], token);
    }
    pairs += n;
    if (n < BATCH) wait_past(seen);
  }
  state.SetItemsProcessed(pairs);
}

void PairsReactor(benchmark::State& state) { Pairs<ReactorRoad>(state); }
void PairsWorker(benchmark::State& state) { Pairs<Worker>(state); }

void PairsEpoll(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  EventFds fds(count, 1);
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  for (std::size_t i = 0; i < count; ++i) {
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds.fds[i], &event);
  }
  epoll_event events[BATCH];
  std::int64_t pairs = 0;
  for (auto _ : state) {
    const int n = ::epoll_wait(epoll, events, BATCH, -1);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t token = events[i].data.u64;
      event.events = EPOLLIN | EPOLLONESHOT;
      event.data.u64 = token;
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, fds.fds[token], &event);
    }
    pairs += n;
  }
  state.SetItemsProcessed(pairs);
  ::close(epoll);
}

BENCHMARK(WakeUpReactor)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(WakeUpWorker)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(WakeUpEpoll)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(PairsReactor)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(PairsWorker)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(PairsEpoll)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // 10,000 eventfds need more than the usual soft limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
