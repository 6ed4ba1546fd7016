// Any body decodes to a request or a message, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  auto request = frames::decode({data, size}, &error);
  if (!request && error.empty()) std::abort();
  if (request && !error.empty()) std::abort();
  return 0;
}
