// Facts of the running system that have no POSIX form.
#pragma once

#include "../refusal.h"

#include <cstdint>

namespace fundamel::linux_layer {

// The most pseudo-terminals the kernel hands out (/proc/sys/kernel/pty/max).
Status terminal_maximum(std::uint64_t* value);

// Takes the calling thread out of SCHED_BATCH or SCHED_IDLE into SCHED_OTHER,
// the nearest Linux has to an interactive class for an unprivileged thread;
// any other policy is left as it is.
Status thread_interactive();

// CLOCK_MONOTONIC_RAW in wrapping nanoseconds; 0 when the clock fails.
std::uint64_t uptime_nanos() noexcept;

}  // namespace fundamel::linux_layer
