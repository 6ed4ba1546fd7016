/*
 * Walks the bytes once, copying each well-formed UTF-8 sequence whole and putting a mark in place
 * of a byte that starts none.
 */
#include "lossy.h"

#include <cstddef>
#include <cstdint>

namespace common {

std::string lossy(std::string_view bytes) {
  std::string text;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t size = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool whole = size != 0 && i + size <= bytes.size();
    for (std::size_t k = 1; whole && k < size; ++k) whole = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (whole && size > 1) {
      std::uint32_t point = c & (0x7fu >> size);
      for (std::size_t k = 1; k < size; ++k) point = (point << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3fu);
      // The smallest value that needs each length: c0 af decodes to 0x2f, below 0x80, so it is
      // refused as overlong.
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      whole = point >= least[size] && point <= 0x10ffff && (point < 0xd800 || point > 0xdfff);
    }
    if (whole) {
      text.append(bytes.substr(i, size));
      i += size;
    } else {
      text += "\xef\xbf\xbd";
      // Steps a single byte, so a good character right behind a bad byte is kept.
      ++i;
    }
  }
  return text;
}

}  // namespace common
