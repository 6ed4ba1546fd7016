// custorel STATE_DIR /abs/logic args...: holds the state directory's writer
// claim, runs the logic with its channel on descriptor 3 and keeps it running.
// custorel --launch ...: the trampoline of one launch (posix/spawn.h).
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frames.h"
#include "holder.h"
#include "posix/backend.h"
#include "posix/output.h"
#include "posix/spawn.h"

namespace {

int fail(const std::string& message) {
  output::message("custorel: " + message);
  return 1;
}

int run(const std::vector<std::string>& args) {
  if (std::optional<std::string> failure = output::install()) return fail(*failure);
  if (args.empty()) return fail("expected the state directory and the logic program with its arguments");
  if (args[0] == "--successor" || args[0] == "--returned" || args[0] == "--verify")
    return fail("the " + args[0] + " start is not served by this holder yet");
  const std::string& state_directory = args[0];
  std::vector<std::string> logic(args.begin() + 1, args.end());
  for (const std::string& argument : logic)
    if (!frames::is_utf8(argument)) return fail(posix::lossy(argument) + " is not UTF-8");
  if (logic.empty() || logic[0].empty() || logic[0][0] != '/')
    return fail("the logic program must be named by an absolute path");

  std::unique_ptr<posix::Posix> platform;
  bool held = false;
  if (std::optional<std::string> failure = posix::Posix::open(state_directory, &platform, &held)) return fail(*failure);
  if (held) {
    output::message("custorel: another process holds the writer claim of " + posix::lossy(state_directory));
    return 2;
  }
  Holder holder(*platform, std::move(logic));
  std::variant<int, std::string> result = holder.run();
  if (const int* status = std::get_if<int>(&result)) return *status;
  return fail(std::get<std::string>(result));
}

}  // namespace

int main(int argc, char** argv) {
  // The trampoline of a launch: nothing of the holder's start-up runs in it.
  if (argc > 1 && std::string_view(argv[1]) == "--launch") return spawn::enter(argc, argv);
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
