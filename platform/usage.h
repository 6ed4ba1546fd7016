// Usage: CPU time and memory of every process, GPU time of every GPU
// client, and the machine's CPU time, memory and memory pressure. These
// speak error numbers, not refusals, and record no text.
#pragma once

#include "linux/process.h"

#include <cstdint>

namespace fundamel::usage {

inline constexpr std::size_t PROCESS_WORDS = 14;
inline constexpr std::size_t GPU_WORDS = 6;
inline constexpr std::size_t MACHINE_WORDS = 12;

// Measures every process and copies the first min(capacity, total) records
// (PROCESS_WORDS words each) into RECORDS; the total, or a negative error
// number (-EIO when the process table cannot be read).
std::int32_t all(std::uint64_t* records, std::size_t capacity, linux_layer::Proc proc = {});

// Likewise for every GPU client (GPU_WORDS words each); -ENOTSUP when no
// process has one.
std::int32_t gpu(std::uint64_t* records, std::size_t capacity, linux_layer::Proc proc = {});

// Fills MACHINE_WORDS words; 0, or a positive error number with nothing
// written.
std::int32_t machine(std::uint64_t* record, linux_layer::Proc proc = {});

}  // namespace fundamel::usage
