// Feeds arbitrary bytes through the frame reader and the checks: every input
// must end in frames, a clean end, or a ProtocolError, never anything else.
#include <cstddef>
#include <cstdint>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  engine::MemoryInput input(data, size);
  try {
    while (auto frame = engine::read_frame(input)) {
      try {
        (void)engine::check_frame(std::move(*frame));
      } catch (const engine::ProtocolError&) {
      }
    }
  } catch (const engine::ProtocolError&) {
  }
  return 0;
}
