/*
 * Creates the pipe that wakes the host, writes to it without blocking, and words system errors.
 */
#include "wake.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace vigilet {

int Wake::create(Wake& out) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  int flags = fcntl(ends[1], F_GETFL);
  if (flags < 0 || fcntl(ends[1], F_SETFL, flags | O_NONBLOCK) < 0) {
    // Saved first, because close may overwrite errno. The caller's Wake is untouched on failure.
    int error = errno;
    close(ends[0]);
    close(ends[1]);
    return error;
  }
  out.read_end = ends[0];
  out.write_end = ends[1];
  return 0;
}

void Wake::ring() const {
  const char byte = 1;
  // A full pipe already wakes the host; the records wait in the buffer.
  [[maybe_unused]] ssize_t n = write(write_end, &byte, 1);
}

std::string system_error_text(int error) {
  // Null for an unknown number; 2 gives "No such file or directory (os error 2)".
  const char* text = strerrordesc_np(error);
  std::string out = text ? text : "Unknown error";
  out += " (os error " + std::to_string(error) + ")";
  return out;
}

}  // namespace vigilet
