// The recognizer worker: at most one whisper model, loaded and freed on
// request, and clip transcriptions one at a time, each cancellable while
// queued or running.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inbox.h"
#include "writer.h"

struct whisper_context;
struct whisper_vad_context;

namespace engine {

struct RecognizerCommand {
  enum : std::int32_t { load = 0, unload = 1, transcribe = 2 };
  std::int32_t kind = load;
  std::string id;
  std::string path;
  std::optional<std::string> language;
  std::vector<float> samples;
};

class Recognizer {
 public:
  Recognizer(Writer& writer, std::string silero_path, std::optional<int> threads);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  int threads() const { return threads_; }

  void start();
  void submit(RecognizerCommand command);
  void cancel(const std::string& id);
  void stop();

 private:
  void run();
  void load(RecognizerCommand& command);
  void unload(RecognizerCommand& command);
  void transcribe(RecognizerCommand& command);
  std::optional<bool> speaks(const std::vector<float>& clip);
  bool admit(const std::string& id);
  void settle();
  void free_model();

  Writer& writer_;
  std::string silero_path_;
  int threads_;
  whisper_vad_context* vad_ = nullptr;
  Inbox<RecognizerCommand> inbox_;
  std::thread worker_;
  whisper_context* model_ = nullptr;
  std::mutex ids_;
  std::set<std::string> pending_ids_;
  std::set<std::string> cancelled_ids_;
  std::string current_id_;
  std::atomic<bool> abort_{false};
  // Set by stop before the inbox closes, read by admit: a transcription the
  // worker took just before the stop must not start a whole whisper run.
  std::atomic<bool> stopping_{false};
};

}  // namespace engine
