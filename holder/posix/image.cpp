#include "posix/image.h"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/lossy.h"
#include "linux/image.h"

namespace {

sys::Error error_of(int error) {
  error = sys::usable(error);
  return sys::Error{error, sys::error_text(error)};
}

sys::Result<std::string> read_file(const std::string& path) {
  sys::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return error_of(errno);
  return sys::read_all(file.get());
}

// SHA-256 fed in pieces; nettle takes the processor's SHA extensions where
// there are some.
class Sha256 {
 public:
  Sha256() { ::sha256_init(&context_); }

  void add(const char* data, std::size_t size) {
    ::sha256_update(&context_, size, reinterpret_cast<const std::uint8_t*>(data));
  }

  // The 64 lowercase hexadecimal digits of the hash of everything added.
  std::string hex() {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    ::sha256_digest(&context_, sizeof digest, digest);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest) {
      text += digits[byte >> 4];
      text += digits[byte & 0xF];
    }
    return text;
  }

 private:
  sha256_ctx context_;
};

std::string hex_sha256(const std::string& bytes) {
  Sha256 hash;
  hash.add(bytes.data(), bytes.size());
  return hash.hex();
}

constexpr const char* folder_name = "launch-images";

// mkdir -p with mode 0700; an existing directory is accepted here and judged
// by `trusted` afterwards.
int make_folders(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) < 0 && errno != EEXIST) return sys::error_number();
  }
  struct stat info;
  if (::stat(path.c_str(), &info) < 0) return sys::error_number();
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// Nothing when DESCRIPTOR is the holder user's own and only that user may
// write it; else why not.
std::optional<std::string> trusted(int descriptor, const std::string& what) {
  struct stat info;
  if (::fstat(descriptor, &info) < 0) return image::failure(sys::error_number());
  if (info.st_uid != ::geteuid()) return what + " is not owned by the holder's user";
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return what + " is writable by group or others";
  return std::nullopt;
}

// Removes every entry but KEEP on which no holder holds a lease. The first
// failure ends the cleaning and is its text; an entry that cannot be an image
// and cannot be removed ends nothing, but is named when nothing else failed.
std::optional<std::string> clean(int folder, const std::string& folder_path, const std::string& keep) {
  int listing = ::dup(folder);
  if (listing < 0) return image::failure(sys::error_number());
  DIR* directory = ::fdopendir(listing);
  if (directory == nullptr) {
    int error = sys::error_number();
    ::close(listing);
    return image::failure(error);
  }
  std::optional<std::string> problem, stray;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) problem = image::failure(errno);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == keep) continue;
    // Only the holder user's regular files are images and carry leases; any
    // other entry is removed without being opened.
    struct stat facts;
    if (::fstatat(folder, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) < 0) {
      problem = image::failure(sys::error_number());
      break;
    }
    if (!S_ISREG(facts.st_mode) || facts.st_uid != ::geteuid()) {
      if (::unlinkat(folder, name.c_str(), S_ISDIR(facts.st_mode) ? AT_REMOVEDIR : 0) < 0 && !stray)
        stray = image::failure(sys::error_number());
      continue;
    }
    // Non-blocking, so that a FIFO put in place meanwhile cannot hold the start up.
    sys::Fd file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
      problem = image::failure(sys::error_number());
      break;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) < 0) {
      if (errno == EWOULDBLOCK) continue;  // another holder leases it
      problem = sys::errno_message("image lease " + folder_path + "/" + name, errno);
      break;
    }
    if (::unlinkat(folder, name.c_str(), 0) < 0) {
      problem = image::failure(sys::error_number());
      break;
    }
  }
  ::closedir(directory);
  return problem ? problem : stray;
}

struct Pinned {
  sys::Fd file;
  std::optional<std::string> problem;
};

// Finds the copy named HEX with the running image's content, or writes it
// through a pending- file; gives it opened read-only and leased.
Pinned pin(int folder, const std::string& folder_path, const std::string& hex, const std::string& bytes) {
  std::string target = folder_path + "/" + hex;
  auto problem = [](std::string text) { return Pinned{sys::Fd(), std::move(text)}; };
  sys::Fd file(::openat(folder, hex.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  bool reuse = false;
  if (file) {
    if (auto untrusted = trusted(file.get(), target)) return problem(*untrusted);
    auto existing = sys::read_all(file.get());
    if (!existing.ok()) return problem(existing.error().text);
    reuse = existing.value() == bytes;
  } else if (errno != ENOENT) {
    return problem(image::failure(sys::error_number()));
  }

  if (!reuse) {
    std::string pending = "pending-" + std::to_string(::getpid());
    sys::Fd copy(::openat(folder, pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (!copy) return problem(image::failure(sys::error_number()));
    if (int error = sys::write_all(copy.get(), bytes.data(), bytes.size())) return problem(image::failure(error));
    if (::fchmod(copy.get(), 0700) < 0) return problem(image::failure(sys::error_number()));
    if (auto error = linux_image::sync(copy.get())) return problem(*error);
    // Leased before it carries its final name, so that no other holder's
    // cleaning can take it away between the rename and the lease below.
    if (::flock(copy.get(), LOCK_SH | LOCK_NB) < 0)
      return problem(sys::errno_message("image lease " + target, errno));
    if (::renameat(folder, pending.c_str(), folder, hex.c_str()) < 0)
      return problem(image::failure(sys::error_number()));
    if (auto error = linux_image::sync(folder)) return problem(*error);
    file.reset(::openat(folder, hex.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return problem(image::failure(sys::error_number()));
  }
  if (::flock(file.get(), LOCK_SH | LOCK_NB) < 0)
    return problem(sys::errno_message("image lease " + target, errno));
  return Pinned{std::move(file), std::nullopt};
}

}  // namespace

namespace image {

std::string failure(int error) { return sys::error_text(error); }

std::variant<std::string, Failure> digest_of(const std::string& path) {
  std::string context = "read " + common::lossy(path);
  sys::Result<sys::Fd> file = sys::open_regular(path);
  if (!file.ok()) {
    const sys::Error& error = file.error();
    if (error.number == 0) return Failure{context + ": " + error.text, FailureKind::invalid};
    return sys::failure(error.number, context);
  }
  // In pieces, whatever its size.
  Sha256 hash;
  auto add = [&](std::string_view piece) { hash.add(piece.data(), piece.size()); };
  if (int error = sys::read_pieces(file.value().get(), add)) return sys::failure(error, context);
  return "sha256:" + hash.hex();
}

}  // namespace image

sys::Result<Image> Image::open(const std::string& state_dir, const Diagnose& diagnose) {
  auto found = linux_image::source();
  if (!found.ok()) return found.error();
  const std::string& source = found.value();

  auto fallback = [&](const std::string& text) {
    diagnose("launch image could not be pinned (" + text + "); using " + source);
    Image image;
    image.path = linux_image::running_path;
    image.name = source;
    return image;
  };

  auto bytes = read_file(source);
  if (!bytes.ok()) return fallback(bytes.error().text);
  if (auto error = linux_image::verify(bytes.value())) return fallback(*error);
  std::string hex = hex_sha256(bytes.value());

  std::string folder_path = state_dir + "/" + folder_name;
  if (int error = make_folders(folder_path)) return fallback(image::failure(error));
  sys::Fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fallback(image::failure(sys::error_number()));
  if (auto untrusted = trusted(folder.get(), folder_path)) return fallback(*untrusted);

  if (auto problem = clean(folder.get(), folder_path, hex))
    diagnose("unused launch images could not be cleaned: " + *problem);

  Pinned pinned = pin(folder.get(), folder_path, hex, bytes.value());
  if (pinned.problem) return fallback(*pinned.problem);
  Image image;
  image.id = "sha256:" + hex;
  // Absolute, since a launch changes to the execution's working directory
  // before the image is executed.
  image.path = folder_path + "/" + hex;
  if (image.path.front() != '/') {
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr) return fallback(image::failure(sys::error_number()));
    image.path = std::string(here) + "/" + image.path;
  }
  image.name = image.path;
  image.lease = std::move(pinned.file);
  return image;
}
