// The limits that bound how many executions and terminals the logic can run.
#pragma once

#include "refusal.h"

#include <cstdint>

namespace fundamel::limits {

// Soft open-descriptor limit, soft per-user process limit, terminal maximum;
// an infinite soft limit reads as 2^64 - 1. Nothing is written on failure.
Status read(std::uint64_t out[3]);

}  // namespace fundamel::limits
