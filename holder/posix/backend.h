// The real platform: the holder's operations on Linux.
#pragma once

#include <string_view>
#include <vector>

#include "platform.h"

namespace posix {

// One write on the channel, passing HANDLES as one SCM_RIGHTS message with the
// first bytes; never raises SIGPIPE.
Sent send(int fd, std::string_view bytes, const std::vector<sys::Handle>& handles);

}  // namespace posix
