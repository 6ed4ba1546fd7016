// Feeds arbitrary bytes to the model file checks as a file. Every input must
// be judged without a fault, and a file that a check accepts must then load in
// whisper.cpp without one: keeping whisper.cpp's loaders away from files they
// cannot handle is what the checks are for.
#include <sys/mman.h>
#include <unistd.h>
#include <whisper.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "model_file.h"

namespace {

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = [] {
    whisper_log_set(quiet, nullptr);
    return memfd_create("model", MFD_CLOEXEC);
  }();
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  for (std::size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    engine::ModelFile silero(path);
    if (engine::check_silero_file(silero) == engine::SileroFile::usable) {
      whisper_vad_context_params params = whisper_vad_default_context_params();
      params.n_threads = 1;
      params.use_gpu = false;
      whisper_model_loader loader = silero.loader();
      if (whisper_vad_context* context = whisper_vad_init_with_params(&loader, params)) whisper_vad_free(context);
    }
    engine::ModelFile model(path);
    if (engine::check_whisper_file(model)) {
      whisper_model_loader loader = model.loader();
      if (whisper_context* context = whisper_init_with_params(&loader, whisper_context_default_params()))
        whisper_free(context);
    }
  } catch (...) {
    // The program takes a loader's exception as a failed load.
  }
  return 0;
}
