/*
 * Reads a file descriptor on its own thread and hands on each complete line as trimmed UTF-8. The
 * read loop passes raw chunks to the cutter, which joins them with what earlier reads left, splits
 * at 0x0A, checks each line and trims it. Validation and trimming share one decoder, which works
 * on whole sequences.
 */
#include "reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace tactilo {
namespace {

// Length of the UTF-8 sequence starting at `i` and its code point; 0 when
// the bytes there are no valid sequence.
size_t decodeAt(std::string_view s, size_t i, uint32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t length;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
    // The smallest code point that needs this length; a lower result is an overlong form. C0 AF,
    // for example, decodes to 0x2F, below the two-byte minimum of 0x80, and is refused at the end.
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which would otherwise read past the end of a cut-off sequence such as
  // E2 82.
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool isBlank(uint32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  switch (cp) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool isStrictUtf8(std::string_view bytes) {
  uint32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = decodeAt(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trimLine(std::string_view text) {
  uint32_t cp;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = decodeAt(text, begin, cp);
    if (n == 0 || !isBlank(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t n = decodeAt(text, start, cp);
    // The step back may stop at `begin` or at a stray byte; the sequence counts only if it ends
    // exactly at `end`.
    if (n == 0 || start + n != end || !isBlank(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void LineCutter::feed(std::string_view bytes, const std::function<void(std::string_view)>& onLine) {
  // What waited from earlier reads holds no 0x0A: a long line is searched
  // once, not again with every read that extends it.
  size_t searched = buffer_.size();
  buffer_.append(bytes);
  size_t from = 0;
  for (;;) {
    size_t newline = buffer_.find('\n', std::max(from, searched));
    if (newline == std::string::npos) break;
    std::string_view line(buffer_.data() + from, newline - from);
    from = newline + 1;
    // Checked per line, not per read, so a sequence split across two reads is whole by now.
    if (!isStrictUtf8(line)) continue;
    // The view points into buffer_, so the callback must copy what it wants to keep: the erase
    // below invalidates it.
    onLine(trimLine(line));
  }
  buffer_.erase(0, from);
}

StdinLineReader::StdinLineReader(int fd, std::function<void(std::string_view)> onLine,
                                 std::function<void()> onEnd)
    : handle_(fd), onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {}

void StdinLineReader::start() {
  // The detached thread keeps using `this`, so the reader must outlive it; both callbacks run on
  // that thread.
  std::thread([this] { readLoop(); }).detach();
}

void StdinLineReader::readLoop() {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(handle_, chunk, sizeof chunk);
    // An interrupted read is no end of input, so it is retried before the test that ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    cutter_.feed(std::string_view(chunk, static_cast<size_t>(n)), onLine_);
  }
  onEnd_();
}

}  // namespace tactilo
