// The holder's own executable on Linux: where it is, whether a file is the
// image that is running, and flushing a pinned copy to stable storage.
//
// A file is the running image when its ELF GNU build-id note equals the one of
// the main program that the dynamic loader reports; the program must be
// linked with a build-id (-Wl,--build-id=sha1).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys.h"

namespace linux_image {

// Always names the running image, even once its file was replaced or removed.
inline constexpr const char* running_path = "/proc/self/exe";

// The path of the running executable: readlink of /proc/self/exe without a
// trailing " (deleted)"; the error is the system's text.
sys::Result<std::string> source();

// Nothing when BYTES are the executable of the running process, else "the
// running image has no readable UUID" or "the source is not the running image".
std::optional<std::string> verify(std::string_view bytes);

// fsync of the file, or "sync launch image: errno N".
std::optional<std::string> sync(int descriptor);

}  // namespace linux_image
