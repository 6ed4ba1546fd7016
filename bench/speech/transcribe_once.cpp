// One whole auderin run for the transcription benchmark: start it, load the
// model, transcribe one clip, quit.
//   auderin_transcribe_once AUDERIN SILERO MODEL CLIP.raw THREADS LANGUAGE
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string frame(const std::string& header, const std::string& payload = "") {
  std::string out;
  for (std::size_t v : {header.size(), payload.size()})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  return out + header + payload;
}

bool write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads lines until one of the given type; false when output ends first.
bool wait_for(FILE* out, const std::string& type) {
  char line[1 << 16];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (std::string(line).find("\"type\":\"" + type + "\"") != std::string::npos) return true;
    if (std::string(line).find("\"type\":\"error\"") != std::string::npos) {
      std::fprintf(stderr, "auderin: %s", line);
      return false;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: auderin_transcribe_once AUDERIN SILERO MODEL CLIP.raw THREADS LANGUAGE\n");
    return 2;
  }
  std::ifstream in(argv[4], std::ios::binary);
  std::string clip{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execl(argv[1], argv[1], "--silero", argv[2], "--threads", argv[5], static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  bool ok = wait_for(out, "ready") &&
            write_all(to_child[1], frame(std::string("{\"type\":\"load\",\"id\":\"l\",\"path\":\"") + argv[3] + "\"}")) &&
            wait_for(out, "loaded") &&
            write_all(to_child[1],
                      frame(std::string("{\"type\":\"transcribe\",\"id\":\"t\",\"language\":\"") + argv[6] + "\"}", clip)) &&
            wait_for(out, "result") && write_all(to_child[1], frame("{\"type\":\"quit\"}"));
  close(to_child[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
