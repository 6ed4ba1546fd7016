/*
 * Enters the trampoline when started with --launch, otherwise prints its arguments one per line.
 */
#include <cstdio>
#include <string_view>

#include "posix/spawn.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--launch") return spawn::enter(argc, argv);
  for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
  return 0;
}
