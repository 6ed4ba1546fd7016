// Any bytes read as a snapshot file give a journal position with its volume,
// or none, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vigilet::parse_snapshot(text);
  if (!parsed) return 0;
  const auto& [id, uuid] = *parsed;
  if (id == vigilet::layer::SINCE_NOW || uuid.empty() || uuid.find('\n') != std::string::npos) std::abort();
  if (text.substr(0, 9) != "fsevents\n" && text.substr(0, 10) != "fsevents\r\n") std::abort();
  return 0;
}
