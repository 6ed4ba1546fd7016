// The one posix_spawn set-up that every spawn of the holder uses.
//
// Every Spawner carries an empty signal mask and the full default-signal set;
// they take effect when the flags include POSIX_SPAWN_SETSIGMASK and
// POSIX_SPAWN_SETSIGDEF. `cloexec_default` stands in for a close-on-exec
// default: the spawn closes every descriptor above 2 that no file action
// fixes, so the child starts with exactly the descriptors it was given, even
// when the holder itself inherited one without close-on-exec.
#pragma once

#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "sys.h"

class Spawner {
 public:
  // Not a posix_spawn flag: asks for the closing described above.
  static constexpr int cloexec_default = 1 << 16;

  // posix_spawnattr_init, posix_spawn_file_actions_init, the flags, the empty
  // mask and the full default set, in that order; a failure names the call.
  static sys::Result<Spawner> create(int flags);

  Spawner(Spawner&&) noexcept;
  Spawner& operator=(Spawner&&) noexcept;
  ~Spawner();

  // One file action each; a failure's text is the call's name, a colon, a blank
  // and the error text, and carries the error number.
  std::optional<sys::Error> chdir(const char* path);
  // The child keeps descriptor FD as it is (close-on-exec cleared in the child).
  std::optional<sys::Error> inherit(int fd);
  std::optional<sys::Error> duplicate(int fd, int target);
  // Opens PATH with FLAGS (mode 0) on TARGET in the child.
  std::optional<sys::Error> open(int target, const char* path, int flags);

  // Spawns PATH with ARGV (PATH alone when ARGV is empty) and exactly the
  // environment ENV. Gives the pid, or the failure "posix_spawn: ...".
  sys::Result<pid_t> spawn(const char* path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env);

 private:
  struct State;
  explicit Spawner(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
