#include "linux/replace.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <linux/close_range.h>
#include <unistd.h>

#include "sys.h"

namespace linux_replace {

int exec(const char* path, char* const argv[], char* const env[], std::vector<int> kept) {
  kept.insert(kept.end(), {0, 1, 2});
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  // Close-on-exec rather than closed: a failed exec leaves the holder whole.
  unsigned int from = 0;
  for (int fd : kept) {
    if (fd < 0) continue;
    auto number = static_cast<unsigned int>(fd);
    if (number > from && ::close_range(from, number - 1, CLOSE_RANGE_CLOEXEC) < 0) return sys::error_number();
    from = number + 1;
  }
  if (::close_range(from, ~0U, CLOSE_RANGE_CLOEXEC) < 0) return sys::error_number();

  // Nothing is handled while the dispositions change; the exec keeps an
  // ignored signal ignored, so each goes back to its default.
  sigset_t all, was;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &was);
  struct sigaction dispositions[NSIG];
  bool saved[NSIG] = {};
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    saved[signal] = ::sigaction(signal, &fallback, &dispositions[signal]) == 0;
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(path, argv, env);
  int error = sys::error_number();

  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int signal = 1; signal < NSIG; ++signal)
    if (saved[signal]) ::sigaction(signal, &dispositions[signal], nullptr);
  ::sigprocmask(SIG_SETMASK, &was, nullptr);
  // A child that changed while the mask was empty went unseen; one more
  // SIGCHLD, pending where the holder reads it, makes it look again.
  if (sigismember(&was, SIGCHLD) == 1) ::raise(SIGCHLD);
  return error;
}

}  // namespace linux_replace
