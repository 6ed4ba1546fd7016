// Structural checks of model files before whisper.cpp reads them: its loaders
// trust the headers they read and abort (or worse) on some damaged or foreign
// files, so a file reaches them only when its layout is one they can load.
#pragma once

#include <string>

namespace engine {

enum class SileroFile {
  usable,         // the Silero v5 16 kHz layout with a 512-sample window
  other_window,   // that layout, but its header names another window
  unusable,       // anything else, including a file that cannot be read
};

SileroFile check_silero_file(const std::string& path);

// True when the file is laid out as a whisper ggml model: its header within
// the ranges whisper.cpp handles, then a list of tensors with valid types
// whose data lie exactly within the file.
bool check_whisper_file(const std::string& path);

}  // namespace engine
