// Bytes from outside (paths, arguments) as text for a message, compiled into
// every deliverable that needs it (never a library of its own).
#pragma once

#include <string>
#include <string_view>

namespace common {

// BYTES with each byte that starts no well-formed UTF-8 sequence (overlong
// forms, surrogates and values past U+10FFFF included) replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace common
