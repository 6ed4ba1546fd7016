// Descriptors and terminal handles as the logic reaches them: the logic
// channel, the handles passed with its frames, socket pairs, terminals and
// the liveness of an execution's work.
#pragma once

#include "linux/process.h"
#include "refusal.h"

#include <cstddef>
#include <cstdint>

namespace fundamel::channel {

// Disarms FD in every open reactor, then closes it without retrying.
Status close(int fd);

// A close-on-exec AF_UNIX stream socket pair.
Status pair(int out[2]);

// One read; EIO and EPIPE read as end of stream (0).
Status read(int fd, void* buffer, std::size_t length, std::int32_t* count);

// One write that never raises SIGPIPE.
Status write(int fd, const void* buffer, std::size_t length, std::int32_t* count);

struct Received {
  std::int32_t bytes = 0;
  std::uint32_t descriptors = 0;
  bool truncated = false;
};

// Receives once without blocking; descriptors all or none, close-on-exec.
Status receive(int socket, void* buffer, std::size_t length, int* descriptors, std::size_t capacity,
               Received* received);

// The size of the control buffer for a descriptor capacity: the 2048 bytes of
// room plus one header that the holder's messages are sized for, growing with
// the capacity but never beyond what one message can carry.
std::size_t control_size(std::size_t capacity);

Status terminal(int fd, std::int32_t pid, std::uint64_t out[13]);
Status foreground(int fd, std::uint64_t out[3]);
Status resize(int fd, std::uint32_t rows, std::uint32_t columns);

enum class GroupState : std::int32_t { Empty = 0, Live = 1, Unknown = 2 };
Status group(std::int32_t group, std::int32_t leader, bool skip_leader, GroupState* state,
             linux_layer::Proc proc = {});

}  // namespace fundamel::channel
