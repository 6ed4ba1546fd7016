// Structural checks of model files before whisper.cpp reads them: its loaders
// trust the headers they read and abort (or worse) on some damaged or foreign
// files, so a file reaches them only when its layout is one they can load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct whisper_model_loader;

namespace engine {

// A model file, opened once for its check and its load, so that whisper.cpp
// reads the very file that was checked. Only a regular file (symbolic links
// followed) is opened, and without blocking: a FIFO or a device swapped in
// between the look and the open is refused, never waited on.
class ModelFile {
 public:
  // A path that is missing, cannot be looked at or is anything but a
  // regular file has no regular file; one that cannot be opened to read is
  // unreadable.
  enum class Open { opened, no_regular_file, unreadable };

  explicit ModelFile(const std::string& path);
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  Open outcome() const { return outcome_; }
  std::uint64_t size() const { return size_; }
  // Bytes at `offset`; fewer than asked only at the end of the file or on a
  // read error.
  std::size_t read_at(std::uint64_t offset, void* into, std::size_t size) const;

  // A whisper.cpp loader that reads the file from its start; valid while this
  // object lives.
  whisper_model_loader loader();

 private:
  std::size_t read_through(std::uint64_t offset, void* into, std::size_t size) const;

  int fd_ = -1;
  Open outcome_ = Open::no_regular_file;
  std::uint64_t size_ = 0;
  // The stretch of the file read last: the checks and whisper.cpp read the
  // headers and the vocabulary a few bytes at a time, one system call a
  // stretch instead of one a field.
  mutable std::vector<char> window_;
  mutable std::uint64_t window_at_ = 0;
  std::uint64_t load_at_ = 0;
  bool load_ended_ = false;
};

enum class SileroFile {
  usable,         // the Silero v5 16 kHz layout with a 512-sample window
  other_window,   // that layout, but its header names another window
  unusable,       // anything else, including a file that cannot be read
};

SileroFile check_silero_file(const ModelFile& file);

// True when the file is laid out as a whisper ggml model: its header within
// the ranges whisper.cpp handles, then the tensors that header implies, each
// of the type and shape whisper.cpp gives it, whose data lie exactly within
// the file.
bool check_whisper_file(const ModelFile& file);

}  // namespace engine
