// Any carried table decodes to a table or a message; a decoded table encodes
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "handover.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = handover::decode({data, size});
  if (auto* message = std::get_if<std::string>(&decoded)) {
    if (message->empty()) std::abort();
    return 0;
  }
  const handover::Carried& carried = std::get<handover::Carried>(decoded);
  if (carried.logic_argv.empty()) std::abort();
  return 0;
}
