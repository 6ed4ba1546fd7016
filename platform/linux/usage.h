// What /proc says of the machine's and the processes' use of processors,
// memory and GPUs. Every reader answers 0 or an error number: ESRCH once a
// process is gone, EBADMSG for a file without the expected shape.
#pragma once

#include "process.h"

#include <cstdint>
#include <functional>

namespace fundamel::linux_layer {

// Clock ticks per second (sysconf(_SC_CLK_TCK)), read once; 0 or less when
// the system cannot say.
long ticks_per_second();

// Memory of one process from /proc/PID/status: resident is VmRSS, the
// footprint RssAnon plus VmSwap. A process without memory of its own (a
// kernel thread, a zombie) lists none of them and has 0 of each; a missing
// VmSwap is 0 swapped.
struct ProcessMemory {
  std::uint64_t resident = 0;   // bytes
  std::uint64_t footprint = 0;  // bytes
};
int read_process_memory(int dir_fd, ProcessMemory* memory);

// The "cpu" line of /proc/stat summed: busy is user, nice and system; idle
// is idle and iowait; processors counts the "cpuN" lines.
struct ProcessorTicks {
  std::uint64_t busy = 0;
  std::uint64_t idle = 0;
  std::uint64_t processors = 0;
};
int read_processor_ticks(Proc proc, ProcessorTicks* ticks);

// MemTotal and MemAvailable of /proc/meminfo, in bytes. total_error is
// that of the file or of MemTotal; available_error that of MemAvailable
// (EBADMSG when the kernel does not list it).
struct MachineMemory {
  int total_error = 0;
  std::uint64_t total = 0;
  int available_error = 0;
  std::uint64_t available = 0;
};
MachineMemory read_machine_memory(Proc proc);

// Memory pressure from /proc/pressure/memory as the raw levels 1 (normal),
// 2 (warning) and 4 (critical): critical when the share of time in which
// every task waited for memory over the last 10 seconds ("full avg10") is
// at or above 10 %, warning when that of some task ("some avg10") is, else
// normal.
inline constexpr double PRESSURE_CRITICAL_FULL = 10.0;
inline constexpr double PRESSURE_WARNING_SOME = 10.0;
int read_memory_pressure(Proc proc, std::uint32_t* raw);

// One DRM client of a process, from a /proc/PID/fdinfo/N file that names a
// drm-client-id: its id and the sum of its drm-engine-* nanoseconds
// (status EBADMSG for an engine line that is no count of nanoseconds,
// EOVERFLOW for a sum past 64 bits; nanos is 0 then).
struct GpuClient {
  std::uint64_t id = 0;
  std::uint64_t nanos = 0;
  int status = 0;
};

// Calls visit for every DRM client among the descriptors of the process,
// in descriptor order (a client open on several descriptors comes once for
// each). Descriptors closed meanwhile are passed over. Returns 0, ESRCH
// once the process is gone, EBADMSG for a client id that is no number, or
// the error of listing the descriptors.
int each_gpu_client(int dir_fd, const std::function<void(const GpuClient&)>& visit);

}  // namespace fundamel::linux_layer
