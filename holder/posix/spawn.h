// Launching an execution: the holder spawns its own launch image as a
// trampoline with the execution's terminal or pipes on descriptors 0 to 2 and
// a startup socket on descriptor 4, sends the launch environment over that
// socket, and learns from it whether the program was executed.
//
// The startup socket carries, holder to trampoline, a u64 little-endian byte
// count N and then N bytes: every environment entry followed by one zero byte;
// then the holder shuts its side down. Back comes nothing (the exec closed the
// trampoline's end) or a four-byte little-endian error number of the step that
// failed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace spawn {

// The trampoline's end of the startup socket.
inline constexpr int startup_descriptor = 4;

// The launch environment as it travels on the startup socket.
std::string encode_environment(const std::vector<std::string>& entries);

// The trampoline: `custorel --launch pty|pipes LIMIT PROGRAM ARGS...`, with
// ARGC and ARGV as main received them. Reads the environment from descriptor
// 4, sets up the process and executes PROGRAM; returns (with 1) only when a
// step failed, after writing that step's error number to descriptor 4.
int enter(int argc, char* const argv[]);

}  // namespace spawn
