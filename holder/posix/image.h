// The launch image: the holder launches every execution from a copy of its
// own executable pinned in STATE_DIR/launch-images under the hexadecimal
// SHA-256 of its content, so that its bundle may be replaced or removed while
// executions are still being launched.
//
// Every holder keeps a shared flock on the copy it uses (its lease); a copy on
// which an exclusive try-lock succeeds is in nobody's use and is removed at the
// next start. Copies are written as "pending-PID" and renamed into place.
//
// Whoever can write the folder or a pinned file chooses the code of every
// execution, so a folder or file that is not the holder user's own, or that
// group or others may write, is refused and the holder falls back to its own
// running image.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "frames.h"
#include "posix/spawn.h"
#include "sys.h"

namespace image {

// The error's text: "description (os error N)".
std::string failure(int error);

// "sha256:" and the 64 lowercase hexadecimal digits of the SHA-256 of the
// whole file at PATH, or "read PATH: ...": the system's error, or "not a
// regular file" (invalid) for anything else, which is never read.
std::variant<std::string, Failure> digest_of(const std::string& path);

}  // namespace image

struct Image {
  // "sha256:" and the hash of the running executable; none after a fallback.
  std::optional<std::string> id;
  // What launches execute, and the argv[0] they give it: the pinned copy
  // twice, or after a fallback the running image itself and its own path.
  std::string path;
  std::string name;
  // The pinned copy, read-only, under a shared flock; none after a fallback.
  sys::Fd lease;

  // Gets a message after "custorel: " for the diagnostic output.
  using Diagnose = std::function<void(const std::string& message)>;

  // Pins the running executable in STATE_DIR. Fails only when the running
  // executable's path cannot be found; every other problem is reported
  // through DIAGNOSE and gives the fallback.
  static sys::Result<Image> open(const std::string& state_dir, const Diagnose& diagnose);

  spawn::LaunchImage launch_image() const { return {path, name}; }
};
