// auderin: reads frames on standard input, hands each checked command to the
// detector or the recognizer worker, and answers with JSON lines.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>
#include <whisper.h>

#include "detector.h"
#include "log_filter.h"
#include "protocol.h"
#include "recognizer.h"
#include "writer.h"

namespace {

constexpr const char* usage = "usage: auderin --silero <path> [--threads <count>]";

struct Options {
  std::string silero;
  std::optional<int> threads;
};

// Accepts plain decimal digits only, so a sign, a space or an empty word gives nothing. The limit
// is tested after each digit, which keeps the 64-bit value far from overflow however long the word
// is: "2147483647" passes, "2147483648" stops at its last digit, and "0" fails the final test.
std::optional<int> parse_count(std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return static_cast<int>(value);
}

// Takes the words after the program name in pairs of option and value; a repeated option keeps its
// last value. The loop stops before an unpaired last word, so the odd count is refused afterwards:
// "--silero a --threads" is three words, and only the first pair is read.
std::optional<Options> parse_command_line(int argc, char** argv) {
  Options options;
  int words = argc - 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string_view value = argv[i + 1];
    if (name == "--silero") {
      if (value.empty()) return std::nullopt;
      options.silero = value;
    } else if (name == "--threads") {
      auto count = parse_count(value);
      if (!count) return std::nullopt;
      options.threads = count;
    } else {
      return std::nullopt;
    }
  }
  if (words % 2 != 0 || options.silero.empty()) return std::nullopt;
  return options;
}

// A host that ignores or blocks SIGPIPE passes that on; auderin must still end
// when the host has gone.
void restore_sigpipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Called before the workers start, because a new thread inherits the signal mask of the thread
  // that creates it.
  sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

// Moves the fields out of the message, so it must not be used afterwards. The braces fill the
// command structs by position, which ties them to the member order of those structs. A cancel is a
// direct call on the recognizer and not a submitted command.
void act(engine::Message&& m, engine::Detector& detector, engine::Recognizer& recognizer) {
  using engine::Kind;
  switch (m.kind) {
    case Kind::quit:
      break;
    case Kind::vad_open:
      detector.submit({engine::DetectorCommand::open, std::move(m.id), std::move(m.stream), {}});
      break;
    case Kind::vad_audio:
      detector.submit({engine::DetectorCommand::audio, {}, std::move(m.stream), std::move(m.bytes)});
      break;
    case Kind::vad_reset:
      detector.submit({engine::DetectorCommand::reset, {}, std::move(m.stream), {}});
      break;
    case Kind::vad_end:
      detector.submit({engine::DetectorCommand::end, std::move(m.id), std::move(m.stream), {}});
      break;
    case Kind::vad_close:
      detector.submit({engine::DetectorCommand::close, {}, std::move(m.stream), {}});
      break;
    case Kind::load:
      recognizer.submit({engine::RecognizerCommand::load, std::move(m.id), std::move(m.path), std::nullopt, {}});
      break;
    case Kind::unload:
      recognizer.submit({engine::RecognizerCommand::unload, std::move(m.id), {}, std::nullopt, {}});
      break;
    case Kind::transcribe:
      recognizer.submit({engine::RecognizerCommand::transcribe, std::move(m.id), {}, std::move(m.language),
                         std::move(m.samples)});
      break;
    case Kind::cancel:
      recognizer.cancel(m.id);
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  whisper_log_set(log_warnings, nullptr);
  restore_sigpipe();

  // Declared before the workers, which are handed a reference to it, so it is destroyed after
  // them.
  engine::Writer writer;
  std::optional<Options> options = parse_command_line(argc, argv);
  if (!options) {
    writer.error(engine::Json::object(), "invocation", usage);
    return 2;
  }

  engine::Detector detector(writer, options->silero);
  std::string failure;
  // Status 1 means that the engine could not start, 2 that its command line or its input was
  // wrong.
  if (!detector.probe(failure)) {
    writer.error(engine::Json::object(), "detector-unavailable", failure);
    return 1;
  }
  engine::Recognizer recognizer(writer, options->silero, options->threads);

  try {
    detector.start();
    recognizer.start();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "auderin: cannot start a worker thread: %s\n", e.what());
    return 1;
  }
  // Sent before the first frame is read, so it precedes the answer to any command.
  writer.send({{"type", "ready"}, {"pid", static_cast<std::uint64_t>(getpid())}, {"rate", 16000},
               {"window", engine::detector_window}});

  int status = 0;
  engine::FdInput input(0);
  // The end of input and a quit both leave with status 0. An exception ends the session, since the
  // loop has no way to find the start of the next frame.
  try {
    for (;;) {
      std::optional<engine::Frame> frame = engine::read_frame(input);
      if (!frame) break;
      engine::Message message = engine::check_frame(std::move(*frame));
      if (message.kind == engine::Kind::quit) break;
      act(std::move(message), detector, recognizer);
    }
  } catch (const std::exception& e) {
    writer.error(engine::Json::object(), "protocol-error", e.what());
    status = 2;
  }

  recognizer.stop();
  detector.stop();
  return status;
}
