// Arbitrary bytes, delivered in arbitrary pieces, are cut into frames within
// the bounds or end the channel; nothing is read twice or lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size.
  std::size_t piece = data[0] % 16 + 1;
  ++data;
  --size;
  Control control{sys::Fd()};
  std::size_t consumed = 0;
  std::vector<std::uint8_t> body;
  std::string error;
  for (std::size_t at = 0; at < size; at += piece) {
    control.take({data + at, std::min(piece, size - at)});
    while (true) {
      // A fill stops reading on cuttable: a cut that then gave nothing would
      // leave a readable channel that nobody reads.
      bool cuttable = control.cuttable();
      Control::Cut cut = control.frame(&body, &error);
      if (cuttable != (cut != Control::Cut::none)) std::abort();
      if (cut == Control::Cut::failed) return 0;
      if (cut == Control::Cut::none) break;
      if (body.empty() || body.size() > frames::max_body) std::abort();
      if (consumed + 4 + body.size() > size) std::abort();
      if (std::memcmp(body.data(), data + consumed + 4, body.size()) != 0) std::abort();
      consumed += 4 + body.size();
    }
    control.compact();
  }
  return 0;
}
