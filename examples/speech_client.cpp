// An example client of auderin: takes a sound file, has sox make it 16 kHz
// mono 16-bit PCM, starts auderin, streams the audio to it as a host would,
// then has the whole clip transcribed, and prints what came back as lines a
// person can read. It speaks the protocol with its own small frame code.
//   example_speech_client AUDERIN SILERO_MODEL WHISPER_MODEL SOUND_FILE [LANGUAGE]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

constexpr int rate = 16000;
constexpr std::size_t frame_samples = rate / 10;  // a host streams 100 ms at a time
constexpr std::size_t max_payload = 64 << 20;     // auderin's limit on one frame

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, or -1
  int out = -1;  // its standard output
};

// Starts a program without a shell, its standard output on a pipe and, when
// `input` is set, its standard input on another.
Child spawn(const std::vector<std::string>& args, bool input) {
  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (input && pipe2(in, O_CLOEXEC) != 0))
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  int failed = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (input) close(in[0]);
  if (failed != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(failed));
  child.out = out[0];
  child.in = in[1];
  return child;
}

bool succeeded(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("auderin stopped reading");
    done += static_cast<std::size_t>(n);
  }
}

// The sound file as raw PCM, converted by sox.
std::string pcm_of(const std::string& sound_file) {
  // A name that begins with a dash must not read as an option.
  const std::string input = sound_file.rfind('-', 0) == 0 ? "./" + sound_file : sound_file;
  Child sox = spawn({"sox", input, "-t", "raw", "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e",
                     "signed-integer", "-L", "-"},
                    false);
  std::string pcm;
  char chunk[65536];
  for (ssize_t n; (n = read(sox.out, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    pcm.append(chunk, static_cast<std::size_t>(n));
  }
  close(sox.out);
  if (!succeeded(sox.pid)) throw std::runtime_error("sox could not convert " + sound_file);
  pcm.resize(pcm.size() / 2 * 2);
  return pcm;
}

// A frame: the header's and the payload's lengths as big-endian 32-bit
// numbers, the JSON header, the payload.
std::string frame(const Json& header, const std::string& payload = "") {
  std::string text = header.dump();
  std::string out;
  for (std::size_t n : {text.size(), payload.size()})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + text + payload;
}

// auderin's replies, one JSON object a line.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}

  Json next() {
    for (;;) {
      std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        Json line = Json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (line.is_discarded()) throw std::runtime_error("auderin wrote a line that is not JSON");
        if (line.value("type", "") == "error")
          throw std::runtime_error("auderin: " + line.value("code", "") + ": " + line.value("message", ""));
        return line;
      }
      char chunk[65536];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("auderin ended its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next line of the given type; lines of other types are returned to
  // `other` (which may be null to skip them).
  Json until(const std::string& type, std::vector<Json>* other = nullptr) {
    for (;;) {
      Json line = next();
      if (line["type"] == type) return line;
      if (other != nullptr) other->push_back(std::move(line));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

// Runs of windows at or above one half, as the host would turn them into
// speech: start, end and the highest probability of each.
void print_voice_activity(const std::vector<double>& probs, std::size_t window) {
  const double length = static_cast<double>(window) / rate;
  std::printf("voice activity: %zu windows of %zu samples (%.0f ms)\n", probs.size(), window, length * 1000);
  std::size_t speaking = 0;
  for (std::size_t i = 0; i < probs.size();) {
    if (probs[i] < 0.5) {
      ++i;
      continue;
    }
    std::size_t first = i;
    double peak = 0;
    for (; i < probs.size() && probs[i] >= 0.5; ++i) peak = std::max(peak, probs[i]);
    speaking += i - first;
    std::printf("  speech %9s to %9s  (%zu windows, peak %.2f)\n", seconds(first * length).c_str(),
                seconds(i * length).c_str(), i - first, peak);
  }
  if (speaking == 0) std::printf("  no speech\n");
}

int run(const std::string& auderin, const std::string& silero, const std::string& model, const std::string& sound,
        const std::optional<std::string>& language) {
  const std::string pcm = pcm_of(sound);
  if (pcm.empty()) throw std::runtime_error(sound + " holds no audio");
  if (pcm.size() > max_payload) throw std::runtime_error(sound + " is too long for one transcription");
  std::printf("%s: %s of 16 kHz mono audio\n", sound.c_str(), seconds(pcm.size() / 2.0 / rate).c_str());

  Child child = spawn({auderin, "--silero", silero}, true);
  Lines lines(child.out);
  Json ready = lines.until("ready");
  const std::size_t window = ready["window"].get<std::size_t>();

  // Voice activity: open a stream, feed it frames, end it; every complete
  // window comes back as one probability in a "vad.probs" line.
  write_all(child.in, frame({{"type", "vad.open"}, {"id", "open"}, {"stream", "clip"}}));
  lines.until("vad.opened");
  for (std::size_t at = 0; at < pcm.size(); at += 2 * frame_samples)
    write_all(child.in, frame({{"type", "vad.audio"}, {"stream", "clip"}}, pcm.substr(at, 2 * frame_samples)));
  write_all(child.in, frame({{"type", "vad.end"}, {"id", "end"}, {"stream", "clip"}}));
  std::vector<Json> replies;
  lines.until("vad.ended", &replies);
  std::vector<double> probs;
  for (const Json& line : replies)
    if (line["type"] == "vad.probs")
      for (const Json& p : line["probs"]) probs.push_back(p.is_number() ? p.get<double>() : 0.0);
  print_voice_activity(probs, window);

  // Transcription: load a whisper model (by its absolute path), send the
  // whole clip in one frame.
  write_all(child.in, frame({{"type", "load"}, {"id", "load"}, {"path", std::filesystem::absolute(model).string()}}));
  lines.until("loaded");
  Json transcribe = {{"type", "transcribe"}, {"id", "clip"}};
  if (language) transcribe["language"] = *language;
  write_all(child.in, frame(transcribe, pcm));
  Json result = lines.until("result");
  std::printf("transcript (language %s):\n", result["language"].is_null() ? "none"
                                                                          : result["language"].get<std::string>().c_str());
  for (const Json& segment : result["segments"])
    std::printf("  %9s to %9s  %s\n", seconds(segment["from"].get<double>() / 1000).c_str(),
                seconds(segment["to"].get<double>() / 1000).c_str(), segment["text"].get<std::string>().c_str());
  if (result["segments"].empty()) std::printf("  (no speech)\n");

  write_all(child.in, frame({{"type", "quit"}}));
  close(child.in);
  close(child.out);
  return succeeded(child.pid) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: example_speech_client AUDERIN SILERO_MODEL WHISPER_MODEL SOUND_FILE [LANGUAGE]\n");
    return 2;
  }
  // A failed write says that auderin has gone, instead of ending this client.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argv[1], argv[2], argv[3], argv[4], argc == 6 ? std::optional<std::string>(argv[5]) : std::nullopt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "example_speech_client: %s\n", e.what());
    return 1;
  }
}
