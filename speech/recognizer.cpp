/*
 * Transcribes clips on one worker thread, which loads, uses and replaces the whisper model while
 * it runs. Commands go from submit through the inbox to run, whose handlers answer with lines to
 * the writer. The id sets, the current id and the abort flag let cancel reach a clip that is
 * queued or running; they change under one mutex. transcribe claims its id with admit, screens the
 * clip with the voice detector, runs whisper, and gives the id back with settle before it reports.
 * stop joins the worker before it frees the model and the detector context.
 */
#include "recognizer.h"

#include <algorithm>
#include <thread>

#include <whisper.h>

#include "detector.h"
#include "model_file.h"
#include "threads.h"

namespace engine {
namespace {

// A quarter of a second of audio: short enough to stop soon after the first
// speech, long enough that the calls cost little beside their windows.
constexpr std::size_t speech_check_piece = 8 * detector_window;

// whisper.cpp polls this during whisper_full and gives up the run once it returns true. The flag
// is atomic because cancel and stop set it from other threads.
bool abort_requested(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); }

Json id_only(const std::string& id) { return Json{{"id", id}}; }

}  // namespace

Recognizer::Recognizer(Writer& writer, std::string silero_path, std::optional<int> threads)
    : writer_(writer),
      silero_path_(std::move(silero_path)),
      threads_(threads ? *threads : default_threads(performance_cores(), std::thread::hardware_concurrency())) {}

// Joining is required here: destroying a std::thread that is still joinable terminates the
// process.
Recognizer::~Recognizer() { stop(); }

void Recognizer::start() { worker_ = std::thread([this] { run(); }); }

void Recognizer::submit(RecognizerCommand command) {
  // The id is recorded before the push. The other way round, the worker could admit the clip first
  // and leave a stale pending id behind. Load and unload are not recorded, so cancel cannot touch
  // them.
  if (command.kind == RecognizerCommand::transcribe) {
    std::lock_guard<std::mutex> hold(ids_);
    pending_ids_.insert(command.id);
  }
  inbox_.push(std::move(command));
}

// A running clip is aborted at once, while a queued one is only marked for admit to refuse. An id
// that is neither is ignored, so a late cancel cannot hit a later clip that reuses the id.
void Recognizer::cancel(const std::string& id) {
  std::lock_guard<std::mutex> hold(ids_);
  if (!current_id_.empty() && id == current_id_) {
    abort_ = true;
  } else if (pending_ids_.count(id) != 0) {
    cancelled_ids_.insert(id);
  }
}

void Recognizer::stop() {
  {
    // Under the lock, admit either sees stopping_ and refuses, or has already cleared abort_, so
    // that the true set here stays.
    std::lock_guard<std::mutex> hold(ids_);
    stopping_ = true;
    abort_ = true;
  }
  inbox_.close();
  // The worker uses model_ and vad_ without a lock, so both may be freed only after it has ended.
  if (worker_.joinable()) worker_.join();
  free_model();
  if (vad_ != nullptr) {
    whisper_vad_free(vad_);
    vad_ = nullptr;
  }
}

// Commands run strictly one after another, so a load or unload cannot free the model under a
// running transcription.
void Recognizer::run() {
  while (auto command = inbox_.take()) {
    switch (command->kind) {
      case RecognizerCommand::load:
        load(*command);
        break;
      case RecognizerCommand::unload:
        unload(*command);
        break;
      case RecognizerCommand::transcribe:
        transcribe(*command);
        break;
      default:
        break;
    }
  }
}

bool Recognizer::admit(const std::string& id) {
  std::lock_guard<std::mutex> hold(ids_);
  pending_ids_.erase(id);
  if (cancelled_ids_.erase(id) != 0 || stopping_) return false;
  current_id_ = id;
  // Clears what an earlier cancel left set. It shares the lock with the change of current_id_, so
  // a cancel for this clip cannot fall between the two and be lost.
  abort_ = false;
  return true;
}

void Recognizer::settle() {
  std::lock_guard<std::mutex> hold(ids_);
  current_id_.clear();
}

void Recognizer::free_model() {
  if (model_ != nullptr) {
    whisper_free(model_);
    model_ = nullptr;
  }
}

// A path that is refused leaves the present model in place; a failure after that point leaves none
// loaded.
void Recognizer::load(RecognizerCommand& command) {
  std::optional<ModelFile> file;
  if (!command.path.empty() && command.path[0] == '/') file.emplace(command.path);
  if (!file || file->outcome() == ModelFile::Open::no_regular_file) {
    writer_.error(id_only(command.id), "model-missing", "The model path is not an absolute regular file.");
    return;
  }
  // The old model goes first, so that two are not held in memory together.
  free_model();
  if (check_whisper_file(*file)) {
    try {
      whisper_context_params params = whisper_context_default_params();
      params.use_gpu = true;
      params.flash_attn = true;
      params.gpu_device = 0;
      whisper_model_loader loader = file->loader();
      model_ = whisper_init_with_params(&loader, params);
    } catch (...) {
      model_ = nullptr;
    }
  }
  if (model_ == nullptr) {
    writer_.error(id_only(command.id), "model-load-failed", "whisper.cpp could not load the model.");
    return;
  }
  writer_.send({{"type", "loaded"}, {"id", command.id}});
}

void Recognizer::unload(RecognizerCommand& command) {
  free_model();
  writer_.send({{"type", "unloaded"}, {"id", command.id}});
}

// Returns nothing when the detector fails. An abort ends the loop with false, as silence does, so
// the caller must look at abort_ before it trusts the answer.
std::optional<bool> Recognizer::speaks(const std::vector<float>& clip) {
  if (vad_ == nullptr) vad_ = open_vad_context(silero_path_);
  if (vad_ == nullptr) return std::nullopt;
  // One sequence over the whole clip, taken in pieces of whole windows with the
  // state carried on, so that the check ends at the first speech it meets and
  // at a cancel; the windows and their probabilities are those of one call.
  whisper_vad_reset_state(vad_);
  for (std::size_t at = 0; at < clip.size() && !abort_; at += speech_check_piece) {
    // The last piece may be shorter: with windows of 512 samples a piece is 4096, and a clip of
    // 10000 goes in as 4096, 4096 and 1808.
    std::size_t count = std::min(speech_check_piece, clip.size() - at);
    if (!detect(whisper_vad_detect_speech_no_reset, vad_, clip.data() + at, count)) return std::nullopt;
    const float* probs = whisper_vad_probs(vad_);
    int n = whisper_vad_n_probs(vad_);
    for (int i = 0; i < n; ++i) {
      if (probs[i] >= 0.5f) return true;
    }
  }
  return false;
}

// Once admit has accepted the id, each way out calls settle before it writes, so a cancel sent in
// reply to the answer finds nothing running.
void Recognizer::transcribe(RecognizerCommand& command) {
  const std::string& id = command.id;
  if (!admit(id)) {
    writer_.send({{"type", "cancelled"}, {"id", id}});
    return;
  }
  if (model_ == nullptr) {
    settle();
    writer_.error(id_only(id), "model-missing", "No Whisper model is loaded.");
    return;
  }
  if (command.language && whisper_lang_id(command.language->c_str()) < 0) {
    settle();
    writer_.error(id_only(id), "language-unsupported", "Whisper does not know language " + *command.language + ".");
    return;
  }
  std::optional<bool> speech = speaks(command.samples);
  if (abort_) {
    settle();
    writer_.send({{"type", "cancelled"}, {"id", id}});
    return;
  }
  if (!speech) {
    settle();
    writer_.error(id_only(id), "detector-failed", "Silero could not check the clip for speech.");
    return;
  }
  // A clip without speech never reaches whisper: it gets an empty segment list and the requested
  // language, or null if none was given.
  if (!*speech) {
    settle();
    Json line = {{"type", "result"}, {"id", id}};
    line["language"] = command.language ? Json(*command.language) : Json(nullptr);
    line["segments"] = Json::array();
    writer_.send(line);
    return;
  }

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.n_threads = threads_;
  params.translate = false;
  params.no_context = true;
  params.no_timestamps = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // "auto" has whisper detect the language and go on to transcribe; detect_language would stop
  // after the detection.
  params.language = command.language ? command.language->c_str() : "auto";
  params.detect_language = false;
  params.suppress_nst = true;
  params.temperature = 0.0f;
  // Without an increment whisper does not retry a poor decode at higher temperatures.
  params.temperature_inc = 0.0f;
  params.beam_search.beam_size = 5;
  params.abort_callback = abort_requested;
  params.abort_callback_user_data = &abort_;
  int status;
  try {
    status = whisper_full(model_, params, command.samples.data(), static_cast<int>(command.samples.size()));
  } catch (...) {
    status = -1;
  }
  // Read before settle, which fixes the outcome: a cancel arriving after this line no longer
  // changes the answer.
  bool aborted = abort_;
  settle();
  if (aborted) {
    writer_.send({{"type", "cancelled"}, {"id", id}});
    return;
  }
  if (status == -3 && !command.language) {
    writer_.error(id_only(id), "language-undetected", "Whisper could not detect the language.");
    return;
  }
  if (status != 0) {
    writer_.error(id_only(id), "inference-failed",
                  "whisper.cpp inference failed with status " + std::to_string(status) + ".");
    return;
  }
  int lang = whisper_full_lang_id(model_);
  if (lang < 0) {
    writer_.error(id_only(id), "language-undetected", "Whisper could not detect the language.");
    return;
  }
  Json segments = Json::array();
  int n = whisper_full_n_segments(model_);
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text(model_, i);
    // whisper counts in hundredths of a second and the answer in milliseconds, so 150 becomes
    // 1500.
    segments.push_back({{"from", static_cast<std::int64_t>(whisper_full_get_segment_t0(model_, i)) * 10},
                        {"to", static_cast<std::int64_t>(whisper_full_get_segment_t1(model_, i)) * 10},
                        {"text", text != nullptr ? text : ""}});
  }
  Json line = {{"type", "result"}, {"id", id}};
  line["language"] = whisper_lang_str(lang);
  line["segments"] = std::move(segments);
  writer_.send(line);
}

}  // namespace engine
