// A write that never raises SIGPIPE in the host. macOS lets the holder mark a
// passed descriptor so; the mark cannot travel over SCM_RIGHTS on Linux, so
// every write of the library suppresses it itself.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace fundamel::linux_layer {

// write(2) semantics: the count, or -1 with errno (EPIPE for a gone reader).
ssize_t quiet_write(int fd, const void* buffer, std::size_t length);

}  // namespace fundamel::linux_layer
