// Bytes as lower-case hexadecimal, so that binary data travels in lines.
#pragma once

#include <string>

namespace tactilo::testing {

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace tactilo::testing
