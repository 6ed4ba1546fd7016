// The main thread's loop: posted tasks in order, delayed tasks, and
// descriptors that became readable.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <vector>

#include "clipboard.h"

namespace tactilo {

class MainLoop : public Scheduler {
 public:
  MainLoop();
  // Any thread; tasks run first in, first out.
  void post(std::function<void()> task);
  // Main thread.
  void after(double seconds, std::function<void()> task) override;
  // `fd` is asked anew before each wait, so a source may come and go (-1).
  // `onReadable` runs on every turn, told whether the last wait found the
  // descriptor readable, since a source may hold input read already.
  void watch(std::function<int()> fd, std::function<void(bool readable)> onReadable);
  // Called before each wait, e.g. to flush a connection's output.
  void beforeWait(std::function<void()> hook) { beforeWait_.push_back(std::move(hook)); }
  [[noreturn]] void run();

 private:
  using Clock = std::chrono::steady_clock;
  struct Source {
    std::function<int()> fd;
    std::function<void(bool)> onReadable;
    int polled = -1;  // the descriptor of the last wait
    bool readable = true;
  };
  void runPosted();
  void runDue();

  int wake_;
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  std::vector<Source> sources_;
  std::vector<pollfd> fds_;
  std::vector<std::function<void()>> beforeWait_;
};

}  // namespace tactilo
