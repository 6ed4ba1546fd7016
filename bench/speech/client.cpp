/*
 * Runs a child program over two pipes: length-prefixed frames go to its standard input and text
 * lines come back from its standard output. A caller builds bytes with frame, passes them to send,
 * then blocks in until or until_either for the answer. Those two discard the lines they pass over,
 * so replies must be awaited in the order they arrive.
 */
#include "client.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace bench {

std::string frame(const std::string& header, const std::string& payload) {
  std::string out;
  // Both lengths lead, four bytes each, high byte first: a 15-byte header without payload starts 0
  // 0 0 15 0 0 0 0.
  for (std::size_t v : {header.size(), payload.size()})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  return out + header + payload;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // The stream opens at its end, so tellg gives the size; a failed open gives -1, clamped to an
  // empty text.
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

Auderin::Auderin(const std::string& program, const std::string& silero, const std::string& threads, bool quiet) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
    }
    // Left open here, this write end would keep the child's own input from ever reaching its end.
    close(to_child[1]);
    close(from_child[0]);
    execl(program.c_str(), program.c_str(), "--silero", silero.c_str(), "--threads", threads.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = fdopen(from_child[0], "r");
}

Auderin::~Auderin() {
  // Closed before the wait, since a child still reading its input would otherwise never finish.
  if (in_ >= 0) close(in_);
  if (out_ != nullptr) std::fclose(out_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

bool Auderin::send(const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Auderin::until_either(const std::string& first, const std::string& second) {
  char line[1 << 16];
  while (std::fgets(line, sizeof line, out_) != nullptr) {
    std::string text = line;
    for (const std::string& type : {first, second})
      if (text.find("\"type\":\"" + type + "\"") != std::string::npos) return type;
    if (text.find("\"type\":\"error\"") != std::string::npos) {
      std::fprintf(stderr, "auderin: %s", line);
      return {};
    }
  }
  return {};
}

std::string Auderin::until(const std::string& type) { return until_either(type, type); }

bool Auderin::finish() {
  close(in_);
  in_ = -1;
  int status = 0;
  pid_t done = waitpid(pid_, &status, 0);
  // Keeps the destructor from waiting again for this child.
  pid_ = -1;
  return done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
