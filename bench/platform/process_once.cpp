// One look at every process through libfundamel, printed one line each, as
// the peers print theirs:
//   fundamel_process_once table   pid, parent, group, birth
//   fundamel_process_once usage   the same, CPU time and resident memory
#include "../../platform/fundamel.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Builds the value low byte first, whatever the host's byte order or the pointer's alignment:
// bytes 1 2 0 0 give 513.
std::uint32_t u32_at(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

int table() {
  std::uint8_t* answer = nullptr;
  std::size_t length = 0;
  const std::int32_t count = fundamel_process_table(FUNDAMEL_PROCESSES_ALL, nullptr, 0, nullptr, &answer, &length);
  if (count < 0) {
    std::fprintf(stderr, "process table: %s\n", fundamel_error());
    return 1;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    // Entries of 28 bytes follow a 4-byte prefix, so entry 2 starts at byte 60.
    const std::uint8_t* entry = answer + 4 + 28 * static_cast<std::size_t>(i);
    // The low word comes first; the high one is widened before the shift, which 32 bits could not
    // hold.
    const std::uint64_t seconds = u32_at(entry + 12) | std::uint64_t{u32_at(entry + 16)} << 32;
    std::printf("%" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu64 ".%06" PRIu32 "\n", u32_at(entry), u32_at(entry + 4),
                u32_at(entry + 8), seconds, u32_at(entry + 20));
  }
  // Each entry points into the answer, so the release waits until the last line is printed.
  fundamel_processes_release(answer, length);
  return 0;
}

int usage() {
  std::vector<FundamelProcessUsage> records(1024);
  std::int32_t total = 0;
  // A total above the buffer's size repeats the call with 256 spare records, room for processes
  // started meanwhile: 1500 found with room for 1024 grows it to 1756. A negative total ends the
  // loop and is reported below.
  while ((total = execution_usage_all(records.data(), static_cast<std::int32_t>(records.size()))) >
         static_cast<std::int32_t>(records.size()))
    records.resize(static_cast<std::size_t>(total) + 256);
  if (total < 0) {
    std::fprintf(stderr, "usage: error %d\n", -total);
    return 1;
  }
  for (std::int32_t i = 0; i < total; ++i) {
    const FundamelProcessUsage& r = records[static_cast<std::size_t>(i)];
    std::printf("%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 ".%06" PRIu64 " %" PRIu64 " %" PRIu64 "\n", r.pid,
                r.parent, r.group, r.birth_seconds, r.birth_micros, r.cpu_micros, r.resident);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "table") == 0) return table();
  if (argc == 2 && std::strcmp(argv[1], "usage") == 0) return usage();
  std::fprintf(stderr, "usage: %s table|usage\n", argv[0]);
  return 2;
}
