// The pipe that tells the host records are waiting. Both ends live as long as
// the engine, which is never destroyed.
#pragma once

#include <string>

namespace vigilet {

struct Wake {
  int read_end = -1;   // blocking; handed to the host
  int write_end = -1;  // non-blocking, so a full pipe never stalls a waker

  // Creates both ends close-on-exec; on failure returns the error number.
  static int create(Wake& out);
  void ring() const;
};

// "<description> (os error N)", English whatever the locale.
std::string system_error_text(int error);

}  // namespace vigilet
