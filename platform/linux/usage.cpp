/*
 * Turns the text of /proc files into figures for one process or for the machine. The readers load
 * a file whole, walk it with each_line and pick lines by their key, while kilobytes,
 * pressure_value and parse_count turn the text behind a key into a number. Results build up in
 * locals and reach the caller's pointer once the text has proved to have the expected shape.
 * read_machine_memory differs: it returns its struct with an error beside each figure.
 */
#include "usage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fundamel::linux_layer {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// Calls line(text) for every line of TEXT, without its line feed.
template <class Line>
void each_line(std::string_view text, Line line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    line(text.substr(0, end));
    // The last line may lack its line feed. It has been passed whole by then, and adding 1 to npos
    // would wrap to 0 and repeat it for ever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// "Key:   1234 kB" as bytes; false for any other shape.
bool kilobytes(std::string_view value, std::uint64_t* bytes) {
  value = trim(value);
  if (value.size() < 3 || value.substr(value.size() - 3) != " kB") return false;
  std::uint64_t number = 0;
  // The bound is checked before multiplying, as the product could wrap: 1234 gives 1263616 bytes,
  // while a number above 18014398509481983 is refused and *bytes stays untouched.
  if (!parse_count(trim(value.substr(0, value.size() - 3)), &number) || number > UINT64_MAX / 1024) return false;
  *bytes = number * 1024;
  return true;
}

// A machine-wide file below the root, whole.
int read_file(Proc proc, const char* name, std::string* text) {
  const std::string path = std::string(proc.root) + '/' + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::vector<char> buffer;
  std::size_t length = 0;
  if (int error = read_to_end(fd, &buffer, &length)) return error;
  text->assign(buffer.data(), length);
  return 0;
}

// The value of "name=12.34" among the blank-separated words of a line.
bool pressure_value(std::string_view line, std::string_view name, double* value) {
  while (!line.empty()) {
    const std::size_t end = line.find(' ');
    const std::string_view word = line.substr(0, end);
    // The equals sign must follow the name directly, so a search for avg10 does not stop at a word
    // such as avg100=1.00.
    if (word.size() > name.size() && word.substr(0, name.size()) == name && word[name.size()] == '=') {
      const std::string number(word.substr(name.size() + 1));
      char* rest = nullptr;
      errno = 0;
      *value = std::strtod(number.c_str(), &rest);
      // strtod reports a range error through errno, hence the reset before it. The other tests
      // refuse a word without digits, trailing characters, a negative value and NaN.
      return errno == 0 && rest != number.c_str() && *rest == '\0' && *value >= 0;
    }
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

long ticks_per_second() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks;
}

int read_process_memory(int dir_fd, ProcessMemory* memory) {
  thread_local std::vector<char> buffer;
  std::size_t length = 0;
  if (int error = read_whole(dir_fd, "status", &buffer, &length)) return error;
  ProcessMemory read;
  // The lambda cannot end the walk early, so a malformed line is noted here and judged after the
  // last one.
  bool shaped = true;
  each_line(std::string_view(buffer.data(), length), [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon), value = line.substr(colon + 1);
    std::uint64_t bytes = 0;
    if (key != "VmRSS" && key != "RssAnon" && key != "VmSwap") return;
    if (!kilobytes(value, &bytes)) {
      shaped = false;
      return;
    }
    // RssAnon and VmSwap both land in the footprint: 3000 kB and 500 kB give 3584000 bytes.
    if (key == "VmRSS")
      read.resident = bytes;
    else
      read.footprint += bytes;
  });
  if (!shaped) return EBADMSG;
  *memory = read;
  return 0;
}

int read_processor_ticks(Proc proc, ProcessorTicks* ticks) {
  std::string text;
  if (int error = read_file(proc, "stat", &text)) return error;
  ProcessorTicks read;
  bool summed = false, shaped = true;
  each_line(text, [&](std::string_view line) {
    if (line.substr(0, 3) != "cpu") return;
    const std::size_t blank = line.find(' ');
    const std::string_view name = line.substr(0, blank);
    // The summary line is named with exactly three characters; cpu0 or cpu12 is longer and adds a
    // processor instead of ticks.
    if (name.size() > 3) {
      ++read.processors;
      return;
    }
    // user nice system idle iowait ...
    std::uint64_t values[5] = {};
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
    // Two blanks can follow the name, so the rest is trimmed before a word is cut. The words 100 5
    // 20 800 10 give busy 125 and idle 810.
    for (std::uint64_t& value : values) {
      rest = trim(rest);
      const std::size_t end = rest.find(' ');
      if (!parse_count(rest.substr(0, end), &value)) shaped = false;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    read.busy = values[0] + values[1] + values[2];
    read.idle = values[3] + values[4];
    summed = true;
  });
  if (!summed || !shaped || read.processors == 0) return EBADMSG;
  *ticks = read;
  return 0;
}

MachineMemory read_machine_memory(Proc proc) {
  MachineMemory memory;
  std::string text;
  // When the file cannot be read, available_error stays 0 beside an available of 0, so total_error
  // has to be looked at first.
  if (int error = read_file(proc, "meminfo", &text)) {
    memory.total_error = error;
    return memory;
  }
  memory.total_error = EBADMSG;
  memory.available_error = EBADMSG;
  each_line(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    if (key == "MemTotal" && kilobytes(line.substr(colon + 1), &memory.total)) memory.total_error = 0;
    if (key == "MemAvailable" && kilobytes(line.substr(colon + 1), &memory.available)) memory.available_error = 0;
  });
  return memory;
}

int read_memory_pressure(Proc proc, std::uint32_t* raw) {
  std::string text;
  if (int error = read_file(proc, "pressure/memory", &text)) return error;
  double some = -1, full = -1;
  each_line(text, [&](std::string_view line) {
    if (line.substr(0, 5) == "some ") pressure_value(line.substr(5), "avg10", &some);
    if (line.substr(0, 5) == "full ") pressure_value(line.substr(5), "avg10", &full);
  });
  // Both lines are required. The critical test comes first: full 10.0 gives 4 whatever some is,
  // some 12.5 with full 3.0 gives 2, and 9.9 for both gives 1.
  if (some < 0 || full < 0) return EBADMSG;
  *raw = full >= PRESSURE_CRITICAL_FULL ? 4 : some >= PRESSURE_WARNING_SOME ? 2 : 1;
  return 0;
}

int each_gpu_client(int dir_fd, const std::function<void(const GpuClient&)>& visit) {
  std::vector<std::string> names;
  int error = each_entry(dir_fd, "fdinfo", [&](const char* name) {
    if (name[0] >= '0' && name[0] <= '9') names.emplace_back(name);
  });
  if (error != 0) return error;
  // Shorter names first, then by character, is numeric order for plain decimal names: 9 comes
  // before 10, which a bare string comparison would reverse.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<char> buffer;
  for (const std::string& name : names) {
    std::size_t length = 0;
    error = read_whole(dir_fd, ("fdinfo/" + name).c_str(), &buffer, &length);
    // A descriptor closed since the listing is passed over; the process
    // itself being gone shows on the next record read.
    if (error == ESRCH) continue;
    if (error != 0) return error;
    GpuClient client;
    bool named = false, bad_id = false;
    each_line(std::string_view(buffer.data(), length), [&](std::string_view line) {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;
      const std::string_view key = line.substr(0, colon), value = trim(line.substr(colon + 1));
      if (key == "drm-client-id") {
        named = true;
        bad_id = !parse_count(value, &client.id);
        return;
      }
      constexpr std::string_view ENGINE = "drm-engine-";
      // Capacity lines share the engine prefix but hold no nanoseconds, so they are left out
      // before the unit test can mark the client malformed.
      if (key.substr(0, ENGINE.size()) != ENGINE || key.substr(ENGINE.size(), 9) == "capacity-") return;
      std::uint64_t nanos = 0;
      if (value.size() < 3 || value.substr(value.size() - 3) != " ns" ||
          !parse_count(trim(value.substr(0, value.size() - 3)), &nanos)) {
        if (client.status == 0) client.status = EBADMSG;
      } else if (client.nanos > UINT64_MAX - nanos) {
        if (client.status == 0) client.status = EOVERFLOW;
      } else {
        client.nanos += nanos;
      }
    });
    if (!named) continue;
    // This ends the walk, though clients of lower descriptors may have been visited already.
    if (bad_id) return EBADMSG;
    // A partial sum must not pass for a total; the client is still visited, with its status.
    if (client.status != 0) client.nanos = 0;
    visit(client);
  }
  return 0;
}

}  // namespace fundamel::linux_layer
