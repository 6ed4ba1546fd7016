// The detector worker: named Silero voice-activity streams whose recurrent
// state is carried across frames, each with its own whisper.cpp context.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "inbox.h"
#include "writer.h"

struct whisper_vad_context;

namespace engine {

inline constexpr int detector_window = 512;

struct DetectorCommand {
  enum : std::int32_t { open = 0, audio = 1, reset = 2, end = 3, close = 4 };
  std::int32_t kind = open;
  std::string id;
  std::string stream;
  std::vector<std::uint8_t> bytes;
};

enum class ContextOpen { opened, unloadable, other_window };

// Opens a voice-activity context (one thread, no GPU) on a file that passed
// the structural check; whisper.cpp never sees a file that did not.
whisper_vad_context* open_vad_context(const std::string& path, ContextOpen* outcome = nullptr);

// One of whisper.cpp's detection calls on `count` samples; false also when it
// throws.
bool detect(bool (*run)(whisper_vad_context*, const float*, int), whisper_vad_context* context, const float* samples,
            std::size_t count);

class Detector {
 public:
  struct Stream {
    whisper_vad_context* context = nullptr;
    std::vector<float> samples;
    std::size_t head = 0;
    std::uint64_t position = 0;

    void append(const std::vector<std::uint8_t>& bytes);
    void take(std::size_t count);
    void clear();
    std::size_t pending() const { return samples.size() - head; }
  };

  // Analysed samples are dropped from the buffer once this many gathered.
  static constexpr std::size_t compact_at = 8192;

  Detector(Writer& writer, std::string silero_path);
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  bool probe(std::string& message);
  void start();
  void submit(DetectorCommand command);
  void stop();

  // The worker's step, public so that tests can drive a detector without its
  // thread.
  void handle(DetectorCommand& command);

 private:
  void run();
  bool infer(const std::string& name, Stream& stream, std::size_t count);

  Writer& writer_;
  std::string silero_path_;
  Inbox<DetectorCommand> inbox_;
  std::map<std::string, Stream> streams_;
  std::thread worker_;
};

}  // namespace engine
