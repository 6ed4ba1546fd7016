// Interrupting what runs in the foreground of a terminal handle.
#pragma once

#include "refusal.h"

#include <cstdint>

namespace fundamel::terminal {

// Unless FORCE, writes CHARACTER; when the terminal does not take it (or with
// FORCE) sends SIGINT to the foreground group. OUT: queued output bytes,
// signalled, !flag.
Status interrupt(int fd, unsigned char character, bool flag, bool force, std::uint64_t out[3]);

}  // namespace fundamel::terminal
