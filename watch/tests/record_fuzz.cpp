// Any bytes read from the journal store decode to one whole record, which
// encodes back to the same bytes, or to none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "linux/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = vigilet::layer::decode_record(bytes);
  if (record && vigilet::layer::encode_record(*record) != bytes) std::abort();
  return 0;
}
