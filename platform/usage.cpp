#include "usage.h"

#include "linux/usage.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_set>
#include <vector>

namespace fundamel::usage {
namespace {

using linux_layer::ProcessRecord;

// The system's function that names the process responsible for another,
// looked up once; absent where the system has none.
using Responsible = pid_t (*)(pid_t);
Responsible responsible() {
  static const Responsible find =
      reinterpret_cast<Responsible>(::dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid"));
  return find;
}

std::uint64_t micros(std::uint64_t ticks, long per_second) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000u /
                                    static_cast<unsigned __int128>(per_second));
}

template <std::size_t Words>
std::int32_t hand_out(const std::vector<std::array<std::uint64_t, Words>>& measured, std::uint64_t* records,
                      std::size_t capacity) {
  const std::size_t copied = std::min(capacity, measured.size());
  for (std::size_t i = 0; i < copied; ++i) std::copy(measured[i].begin(), measured[i].end(), records + Words * i);
  return static_cast<std::int32_t>(std::min<std::size_t>(measured.size(), INT32_MAX));
}

}  // namespace

std::int32_t all(std::uint64_t* records, std::size_t capacity, linux_layer::Proc proc) {
  const long per_second = linux_layer::ticks_per_second();
  std::vector<std::array<std::uint64_t, PROCESS_WORDS>> measured;
  measured.reserve(1024);
  auto visit = [&](const ProcessRecord& record, int dir) {
    std::array<std::uint64_t, PROCESS_WORDS> words{};
    words[0] = static_cast<std::uint32_t>(record.pid);
    words[2] = static_cast<std::uint32_t>(record.parent);
    words[3] = static_cast<std::uint32_t>(record.group);
    words[4] = record.birth.seconds;
    words[5] = record.birth.micros;
    words[6] = record.zombie ? 1 : 0;
    const Responsible find = responsible();
    const pid_t held = find != nullptr ? find(record.pid) : 0;
    words[13] = static_cast<std::uint32_t>(held > 0 ? held : record.pid);
    // The memory is read through the directory that gave the record, so
    // both are of one process; a process gone since reads ESRCH.
    linux_layer::ProcessMemory memory;
    const int error = per_second > 0 ? linux_layer::read_process_memory(dir, &memory) : EIO;
    if (error != 0) {
      words[1] = static_cast<std::uint64_t>(error);
    } else {
      words[7] = micros(record.user + record.system, per_second);
      words[8] = micros(record.children_user + record.children_system, per_second);
      words[9] = memory.resident;
      words[10] = memory.footprint;
      words[11] = 1;
    }
    measured.push_back(words);
    return true;
  };
  if (linux_layer::select(linux_layer::Selection::All, nullptr, 0, nullptr, visit, proc)) return -EIO;
  return hand_out(measured, records, capacity);
}

std::int32_t gpu(std::uint64_t* records, std::size_t capacity, linux_layer::Proc proc) {
  std::vector<std::array<std::uint64_t, GPU_WORDS>> measured;
  std::unordered_set<std::uint64_t> met;
  bool seen = false;
  int failure = 0;
  auto visit = [&](const ProcessRecord& record, int dir) {
    const int error = linux_layer::each_gpu_client(dir, [&](const linux_layer::GpuClient& client) {
      seen = true;
      // A client open on several descriptors, or passed to another
      // process, is one client.
      if (!met.insert(client.id).second) return;
      measured.push_back({static_cast<std::uint32_t>(record.pid), record.birth.seconds, record.birth.micros, client.id,
                          client.nanos, static_cast<std::uint64_t>(client.status)});
    });
    // The descriptors of another user's process stay unseen, as those of a
    // process that ended meanwhile; a client id that is no number ends it all.
    if (error == EBADMSG) {
      failure = EBADMSG;
      return false;
    }
    return true;
  };
  if (linux_layer::select(linux_layer::Selection::All, nullptr, 0, nullptr, visit, proc)) return -EIO;
  if (failure != 0) return -failure;
  if (!seen) return -ENOTSUP;
  return hand_out(measured, records, capacity);
}

std::int32_t machine(std::uint64_t* record, linux_layer::Proc proc) {
  linux_layer::ProcessorTicks ticks;
  if (int error = linux_layer::read_processor_ticks(proc, &ticks)) return error;
  const linux_layer::MachineMemory memory = linux_layer::read_machine_memory(proc);
  if (memory.total_error != 0) return memory.total_error;
  std::uint32_t raw = 0;
  const int pressure_error = linux_layer::read_memory_pressure(proc, &raw);
  const long per_second = linux_layer::ticks_per_second();
  if (per_second <= 0) return EIO;
  std::uint64_t words[MACHINE_WORDS] = {};
  words[0] = micros(ticks.busy, per_second);
  words[1] = micros(ticks.busy + ticks.idle, per_second);
  words[2] = ticks.processors;
  words[3] = memory.total;
  // Without the available memory nothing is known of the used memory either.
  words[8] = static_cast<std::uint64_t>(memory.available_error);
  if (memory.available_error == 0) {
    words[5] = std::min(memory.total, memory.available);
    words[4] = words[3] - words[5];
  }
  words[9] = static_cast<std::uint64_t>(pressure_error);
  if (pressure_error == 0) {
    words[7] = raw;
    words[6] = raw == 1 ? 1 : raw == 2 ? 2 : 3;
  }
  words[10] = 1;
  words[11] = 1;
  std::copy(words, words + MACHINE_WORDS, record);
  return 0;
}

}  // namespace fundamel::usage
