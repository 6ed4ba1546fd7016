// Process inspection: the table of processes, the facts of listed processes,
// the identity of one and the number of descriptors it has open. Answers
// that vary in size are byte buffers that the logic gives back with
// fundamel_processes_release.
#pragma once

#include "linux/process.h"
#include "refusal.h"

#include <cstddef>
#include <cstdint>

namespace fundamel::process {

// A buffer handed to the logic, exactly as long as its content.
struct Answer {
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
};

// The entries (pid, parent, group, birth seconds low and high, birth
// microseconds, zombie; seven little-endian uint32 each) of the selected
// processes after their count.
Status table(linux_layer::Selection selection, const std::int32_t* pids, std::size_t count, const char* terminal,
             Answer* answer, std::int32_t* entries, linux_layer::Proc proc = {});

// For each pid asked: the pid and a status, then with status 0 the identity
// and the arguments, executable and working directory, each with a status
// of its own; all gathered between two reads of the record, so that the
// facts of a pid that ended or was reused are never given.
Answer facts(const std::int32_t* pids, std::size_t count, linux_layer::Proc proc = {});

// Parent, group, birth seconds and microseconds, zombie; 0, or a positive
// error number with nothing written (ESRCH for a process that is gone).
std::int32_t identity(std::int32_t pid, std::uint64_t out[5], linux_layer::Proc proc = {});

// The number of descriptors the process has open.
Status descriptors(std::int32_t pid, std::int32_t* count, linux_layer::Proc proc = {});

// Gives back an answer of table or facts.
void release(std::uint8_t* bytes);

}  // namespace fundamel::process
