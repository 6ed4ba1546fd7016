// custorel STATE_DIR /abs/logic args...: holds the state directory's writer
// claim, runs the logic with its channel on descriptor 3 and keeps it running.
// custorel --successor|--returned|--verify CLAIM TABLE LIMIT PART STATE_DIR:
// the starts of a hand-over between two holders (posix/succession.h).
// custorel --launch ...: the trampoline of one launch (posix/spawn.h).
#include <string>
#include <string_view>
#include <vector>

#include "holder.h"
#include "posix/output.h"
#include "posix/spawn.h"

int main(int argc, char** argv) {
  // The trampoline of a launch: nothing of the holder's start-up runs in it.
  if (argc > 1 && std::string_view(argv[1]) == "--launch") return spawn::enter(argc, argv);
  std::variant<int, std::string> result = holder::run(std::vector<std::string>(argv + 1, argv + argc));
  if (const int* status = std::get_if<int>(&result)) return *status;
  output::message("custorel: " + std::get<std::string>(result));
  return 1;
}
