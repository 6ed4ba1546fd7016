/*
 * Computes speech probabilities for named audio streams with whisper's Silero support. Commands
 * enter an inbox through submit() and one worker thread handles them in turn, sending results and
 * errors through the writer. Each open stream owns a model context and buffers samples until whole
 * windows can be inferred. Only the worker touches the stream table until stop() has closed the
 * inbox and joined it; the remaining contexts are freed after that.
 */
#include "detector.h"

#include <whisper.h>

#include "model_file.h"

namespace engine {

// The caller owns the returned context and must free it. On failure the result is null, and the
// optional outcome tells a wrong window size from a file that cannot be loaded.
whisper_vad_context* open_vad_context(const std::string& path, ContextOpen* outcome) {
  ContextOpen result = ContextOpen::unloadable;
  whisper_vad_context* context = nullptr;
  ModelFile file(path);
  switch (check_silero_file(file)) {
    case SileroFile::other_window:
      result = ContextOpen::other_window;
      break;
    case SileroFile::unusable:
      break;
    case SileroFile::usable:
      try {
        whisper_vad_context_params params = whisper_vad_default_context_params();
        params.n_threads = 1;
        params.use_gpu = false;
        // Whisper reads through the file object that was just checked, not by opening the path
        // itself.
        whisper_model_loader loader = file.loader();
        context = whisper_vad_init_with_params(&loader, params);
      } catch (...) {
        // The result is still unloadable here, so an exception is reported like any other failed
        // load.
        context = nullptr;
      }
      if (context != nullptr) {
        // The recurrent state of a new context is uninitialised memory; a
        // stream must start from the same zero state that a reset gives.
        whisper_vad_reset_state(context);
        result = ContextOpen::opened;
      }
      break;
  }
  if (outcome != nullptr) *outcome = result;
  return context;
}

// Takes the whisper function as a parameter so that the resetting and the non-resetting variant
// share one guard. An exception becomes false and does not end the worker thread.
bool detect(bool (*run)(whisper_vad_context*, const float*, int), whisper_vad_context* context, const float* samples,
            std::size_t count) {
  try {
    return run(context, samples, static_cast<int>(count));
  } catch (...) {
    return false;
  }
}

void Detector::Stream::append(const std::vector<std::uint8_t>& bytes) { append_samples(bytes, samples); }

void Detector::Stream::take(std::size_t count) {
  head += count;
  position += count;
  // Used samples are skipped by moving head and erased only once enough have gathered, which
  // avoids shifting the rest of the buffer after every inference.
  if (head >= compact_at) {
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

void Detector::Stream::clear() {
  // Dropped samples still count, so later positions stay true to the audio received: at position
  // 1000 with 200 pending, the stream goes on from 1200.
  position += pending();
  samples.clear();
  head = 0;
}

Detector::Detector(Writer& writer, std::string silero_path) : writer_(writer), silero_path_(std::move(silero_path)) {}

// A thread still joinable when destroyed would terminate the program, so the destructor stops it
// first.
Detector::~Detector() { stop(); }

bool Detector::probe(std::string& message) {
  ContextOpen outcome;
  whisper_vad_context* context = open_vad_context(silero_path_, &outcome);
  if (outcome == ContextOpen::unloadable) {
    message = "Silero could not be loaded from " + silero_path_ + ".";
    return false;
  }
  bool ok = false;
  if (context != nullptr) {
    // One sample more than a window: the first run must give one probability, the second two,
    // which proves that a partial window gets its own. The end command relies on this for its
    // tail.
    std::vector<float> zeros(detector_window + 1, 0.0f);
    bool first = detect(whisper_vad_detect_speech, context, zeros.data(), detector_window) &&
                 whisper_vad_n_probs(context) == 1;
    bool second = detect(whisper_vad_detect_speech, context, zeros.data(), zeros.size()) &&
                  whisper_vad_n_probs(context) == 2;
    ok = first && second;
    whisper_vad_free(context);
  }
  if (!ok) message = "Silero does not compute one probability per " + std::to_string(detector_window) + " samples.";
  return ok;
}

void Detector::start() { worker_ = std::thread([this] { run(); }); }

void Detector::submit(DetectorCommand command) { inbox_.push(std::move(command)); }

void Detector::stop() {
  inbox_.close();
  // The join must precede the freeing below, since the worker may still be inferring on one of
  // these contexts.
  if (worker_.joinable()) worker_.join();
  for (auto& [name, stream] : streams_) whisper_vad_free(stream.context);
  streams_.clear();
}

void Detector::run() {
  while (auto command = inbox_.take()) handle(*command);
}

// On failure the stream is freed and erased, so after false the caller's reference is dangling and
// must not be used.
bool Detector::infer(const std::string& name, Stream& stream, std::size_t count) {
  // The no-reset variant carries the recurrent state from one call to the next, so a stream gives
  // continuous results however its audio is split.
  if (!detect(whisper_vad_detect_speech_no_reset, stream.context, stream.samples.data() + stream.head, count)) {
    whisper_vad_free(stream.context);
    streams_.erase(name);
    return false;
  }
  const float* probs = whisper_vad_probs(stream.context);
  int n = whisper_vad_n_probs(stream.context);
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(static_cast<double>(probs[i]));
  Json line = Json::object();
  line["type"] = "vad.probs";
  line["stream"] = name;
  // This is the position of the first sample inferred, so the line is built before take() moves it
  // on.
  line["at"] = stream.position;
  line["samples"] = static_cast<std::uint64_t>(count);
  line["probs"] = std::move(list);
  writer_.send(line);
  stream.take(count);
  return true;
}

void Detector::handle(DetectorCommand& command) {
  const std::string& name = command.stream;
  if (command.kind == DetectorCommand::open) {
    if (streams_.count(name) != 0) {
      writer_.error({{"id", command.id}, {"stream", name}}, "stream-exists", "The detector stream is already open.");
      return;
    }
    whisper_vad_context* context = open_vad_context(silero_path_);
    if (context == nullptr) {
      writer_.error({{"id", command.id}, {"stream", name}}, "detector-unavailable", "Silero could not be loaded.");
      return;
    }
    streams_[name].context = context;
    writer_.send({{"type", "vad.opened"}, {"id", command.id}, {"stream", name}});
    return;
  }

  auto found = streams_.find(name);
  if (found == streams_.end()) {
    // The id is included only when the command carries one.
    Json extra = command.id.empty() ? Json{{"stream", name}} : Json{{"id", command.id}, {"stream", name}};
    writer_.error(extra, "stream-unknown", "The detector stream is not open.");
    return;
  }
  Stream& stream = found->second;
  switch (command.kind) {
    case DetectorCommand::audio: {
      stream.append(command.bytes);
      // Integer division rounds down to whole windows. If the window were 512, 1300 pending
      // samples would give 1024 now and leave 276 for later audio.
      std::size_t n = stream.pending() / detector_window * detector_window;
      if (n >= detector_window && !infer(name, stream, n))
        writer_.error({{"stream", name}}, "detector-failed", "Silero inference failed.");
      break;
    }
    case DetectorCommand::reset:
      stream.clear();
      whisper_vad_reset_state(stream.context);
      break;
    case DetectorCommand::end: {
      // Audio commands leave less than one window, so this tail is inferred as a single partial
      // window.
      std::size_t tail = stream.pending();
      if (tail > 0 && !infer(name, stream, tail)) {
        writer_.error({{"id", command.id}, {"stream", name}}, "detector-failed", "Silero inference failed on the tail.");
        break;
      }
      // The stream stays open after its end: the model state starts afresh while the position runs
      // on.
      whisper_vad_reset_state(stream.context);
      writer_.send({{"type", "vad.ended"}, {"id", command.id}, {"stream", name}});
      break;
    }
    case DetectorCommand::close:
      // Closing sends no reply, and samples still pending are dropped without inference.
      whisper_vad_free(stream.context);
      streams_.erase(found);
      break;
    default:
      break;
  }
}

}  // namespace engine
