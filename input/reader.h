// Standard input cut into trimmed UTF-8 lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tactilo {

bool isStrictUtf8(std::string_view bytes);

// Removes Unicode white space and line breaks (Zs, Zl, Zp, U+0009 to U+000D,
// U+0085) at both ends of valid UTF-8.
std::string_view trimLine(std::string_view text);

// Cuts bytes into lines at 0x0A; a line that is not strict UTF-8 is dropped,
// the others are trimmed and handed on. Bytes after the last 0x0A wait.
class LineCutter {
 public:
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& onLine);

 private:
  std::string buffer_;
};

class StdinLineReader {
 public:
  StdinLineReader(int fd, std::function<void(std::string_view)> onLine, std::function<void()> onEnd);
  // Reads on a thread of its own until end of input or a read error, which
  // both end the input; the thread is never joined (the program exits).
  void start();

 private:
  void readLoop();

  int handle_;
  std::function<void(std::string_view)> onLine_;
  std::function<void()> onEnd_;
  LineCutter cutter_;
};

}  // namespace tactilo
