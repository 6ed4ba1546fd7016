/*
 * Collects spawn attributes and an ordered list of file actions, then starts children with them.
 * The child performs the actions in the order they were added. Those that set up a descriptor also
 * record its number, from which the first spawn works out what to close when closing was asked
 * for. Add every action before that spawn, since later ones would run after the closing.
 */
#include "linux/spawner.h"

#include <algorithm>
#include <csignal>
#include <spawn.h>

// Held through a pointer, so the C library's two objects stay at one address when the Spawner is
// moved.
struct Spawner::State {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  // Set only after the matching init succeeded, so that the destructor destroys just what exists
  // when create gives up halfway.
  bool attributes_made = false;
  bool actions_made = false;
  bool close_rest = false;
  // Starting at 2 keeps the standard descriptors out of the closing: with nothing fixed, it begins
  // at 3.
  int highest_fixed = 2;
  std::vector<int> fixed;  // targets of descriptor actions

  void fix(int target) {
    fixed.push_back(target);
    if (target > highest_fixed) highest_fixed = target;
  }

  ~State() {
    if (actions_made) posix_spawn_file_actions_destroy(&actions);
    if (attributes_made) posix_spawnattr_destroy(&attributes);
  }
};

namespace {

// The posix_spawn family returns its error number instead of setting errno, so the result itself
// is passed in.
std::optional<sys::Error> failed(const char* call, int error) {
  if (error == 0) return std::nullopt;
  error = sys::usable(error);
  return sys::Error{error, sys::context_error(call, error)};
}

}  // namespace

Spawner::Spawner(std::unique_ptr<State> state) : state_(std::move(state)) {}
Spawner::Spawner(Spawner&&) noexcept = default;
Spawner& Spawner::operator=(Spawner&&) noexcept = default;
// Defaulted here and not in the header, because unique_ptr can destroy State only where the type
// is complete.
Spawner::~Spawner() = default;

sys::Result<Spawner> Spawner::create(int flags) {
  auto state = std::make_unique<State>();
  if (auto error = failed("posix_spawnattr_init", posix_spawnattr_init(&state->attributes))) return *error;
  state->attributes_made = true;
  if (auto error = failed("posix_spawn_file_actions_init", posix_spawn_file_actions_init(&state->actions)))
    return *error;
  state->actions_made = true;
  state->close_rest = (flags & cloexec_default) != 0;
  // The private bit is 1 << 16, too large for a short, and means nothing to posix_spawn. It is
  // noted in close_rest and then stripped before the narrowing.
  short spawn_flags = static_cast<short>(flags & ~cloexec_default);
  if (auto error = failed("posix_spawnattr_setflags", posix_spawnattr_setflags(&state->attributes, spawn_flags)))
    return *error;
  sigset_t set;
  sigemptyset(&set);
  if (auto error = failed("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&state->attributes, &set)))
    return *error;
  sigfillset(&set);
  if (auto error = failed("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&state->attributes, &set)))
    return *error;
  return Spawner(std::move(state));
}

std::optional<sys::Error> Spawner::chdir(const char* path) {
  // A relative path in a later open action, and a relative program path, resolve against this
  // directory.
  return failed("posix_spawn_file_actions_addchdir_np", posix_spawn_file_actions_addchdir_np(&state_->actions, path));
}

std::optional<sys::Error> Spawner::inherit(int fd) {
  // glibc clears close-on-exec for a dup2 of a descriptor onto itself.
  auto error = failed("posix_spawn_file_actions_addinherit_np", posix_spawn_file_actions_adddup2(&state_->actions, fd, fd));
  if (!error) state_->fix(fd);
  return error;
}

std::optional<sys::Error> Spawner::duplicate(int fd, int target) {
  auto error = failed("posix_spawn_file_actions_adddup2", posix_spawn_file_actions_adddup2(&state_->actions, fd, target));
  // Only the target is recorded. After duplicate(7, 1) the child has descriptor 1, while 7 itself
  // is closed if closing was asked for and nothing else fixed it.
  if (!error) state_->fix(target);
  return error;
}

std::optional<sys::Error> Spawner::open(int target, const char* path, int flags) {
  auto error =
      failed("posix_spawn_file_actions_addopen", posix_spawn_file_actions_addopen(&state_->actions, target, path, flags, 0));
  if (!error) state_->fix(target);
  return error;
}

sys::Result<pid_t> Spawner::spawn(const char* path, const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env) {
  // The closing comes last so that it follows every descriptor action. A
  // descriptor below the highest fixed one that no action fixed is closed one
  // by one: one that the holder inherited without close-on-exec would reach
  // the child otherwise. Closing one that is not open is no failure.
  if (state_->close_rest) {
    // With 3 and 6 fixed, this loop closes 4 and 5, and the call after it closes everything from 7
    // up.
    for (int fd = 3; fd < state_->highest_fixed; ++fd) {
      if (std::find(state_->fixed.begin(), state_->fixed.end(), fd) != state_->fixed.end()) continue;
      if (auto error = failed("posix_spawn_file_actions_addclose", posix_spawn_file_actions_addclose(&state_->actions, fd)))
        return *error;
    }
    if (auto error = failed("posix_spawn_file_actions_addclosefrom_np",
                            posix_spawn_file_actions_addclosefrom_np(&state_->actions, state_->highest_fixed + 1)))
      return *error;
    // The actions stay in the list after a spawn, so a second spawn must not append the closing
    // again.
    state_->close_rest = false;
  }
  std::vector<std::string> only_path;
  // Gives the child an argv[0] even when the caller passed no arguments.
  if (argv.empty()) only_path.emplace_back(path);
  std::vector<char*> args = sys::c_strings(argv.empty() ? only_path : argv);
  std::vector<char*> environment = sys::c_strings(env);
  pid_t pid = -1;
  // Neither the actions nor the attributes are used up, so one Spawner can start several children.
  // The pid counts only when the result is 0.
  int result = posix_spawn(&pid, path, &state_->actions, &state_->attributes, args.data(), environment.data());
  if (auto error = failed("posix_spawn", result)) return *error;
  return pid;
}
