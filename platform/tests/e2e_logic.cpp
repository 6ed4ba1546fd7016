// A logic written against libfundamel alone, as the host's logic uses it:
//   e2e_logic LIBRARY REPORT
// On its channel (descriptor 3) it waits for hello and launches two
// executions: one with pipes that echoes a line, one with a terminal that
// waits for a line and then prints its window size. It receives each launched
// frame's handles with fundamel_fd_receive, arms them in a reactor and reads
// them with fundamel_fd_read to their end; the terminal's foreground leader is
// read, the terminal resized and the line typed through the library. REPORT
// gets "pipes=<bytes>", "foreground=<leader|why>" and "terminal=<bytes>" lines
// (or "failed=<why>"); then the logic asks to vacate and exits.
#include "../fundamel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// The library's functions, found by name at run time. Their types come from the header's
// declarations, so the calls below are checked against it by the compiler.
struct Library {
  decltype(&fundamel_fd_receive) receive;
  decltype(&fundamel_fd_read) read;
  decltype(&fundamel_fd_write) write;
  decltype(&fundamel_reactor_open) open;
  decltype(&fundamel_reactor_arm) arm;
  decltype(&fundamel_reactor_take) take;
  decltype(&fundamel_reactor_close) close;
  decltype(&fundamel_reactor_dispose) dispose;
  decltype(&fundamel_fd_foreground) foreground;
  decltype(&fundamel_fd_resize) resize;
  decltype(&fundamel_error) error;
};

// F follows from the slot, so the cast takes the header's type. The name must spell the same
// function, as the compiler cannot compare the two.
template <class F>
void bind(void* handle, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(::dlsym(handle, name));
}

// Counts the calls of on_ready. The main loop sleeps on this number and not on a flag, so a call
// that comes just before it sleeps is not lost.
std::atomic<std::uint64_t> wakes{0};
void on_ready() {
  wakes.fetch_add(1);
  wakes.notify_all();
}

constexpr int CHANNEL = 3;
constexpr std::uint64_t CHANNEL_TOKEN = 0;

// Lowest byte first: 258 goes out as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
void put_bytes(std::string& out, const std::string& bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
}

// A launch of `sh -c SCRIPT`: with pipes (standard input from the null
// device), or with a terminal of 24 rows and 80 columns.
std::string launch_frame(std::uint32_t id, const std::string& key, const std::string& script, bool terminal) {
  std::string body;
  body.push_back(1);  // launch
  put_u32(body, id);
  put_bytes(body, key);
  put_bytes(body, "/bin/sh");
  // The count of arguments that follow; the first of them is the name the shell sees as its own.
  put_u32(body, 3);
  put_bytes(body, "sh");
  put_bytes(body, "-c");
  put_bytes(body, script);
  put_u32(body, 0);   // environment
  body.push_back(0);  // no working directory
  if (terminal) {
    body.push_back(1);
    // The length is given because the text contains zero bytes. Two bytes each, lowest first: 0x18
    // is 24 rows and 0x50 is 80 columns.
    body += std::string("\x18\x00\x50\x00", 4);
  } else {
    body.push_back(2);
    body.push_back(0);
  }
  body.push_back(0);  // normal pace
  // The frame starts with the size of the body, which is known only now and does not include these
  // four bytes.
  std::string frame;
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  return frame + body;
}

// Walks through a frame body that it only refers to, so the body must outlive it. The default
// start of 5 skips the kind byte and the four-byte id. Once ok is false it stays so, and a caller
// may read several fields and check it once at the end.
struct Reader {
  const std::string& body;
  std::size_t at = 5;
  bool ok = true;
  std::uint64_t number(int size) {
    if (at + size > body.size()) {
      ok = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= std::uint64_t(static_cast<unsigned char>(body[at + i])) << (8 * i);
    at += size;
    return value;
  }
  // A length that runs past the end gives an empty string, just as a real length of 0 does; only
  // ok tells them apart.
  std::string bytes() {
    const auto size = static_cast<std::size_t>(number(4));
    if (!ok || at + size > body.size()) {
      ok = false;
      return {};
    }
    std::string value = body.substr(at, size);
    at += size;
    return value;
  }
};

struct Launched {
  std::uint64_t leader = 0;
  // Stays -1 when the frame is too short, which main refuses together with a count of 0.
  int handles = -1;  // descriptors that travel with the frame
};

// Fields must be read in the order of the frame, even those that are not used, because each read
// moves the position for the next.
Launched read_launched(const std::string& body) {
  Reader reader{body};
  Launched launched;
  reader.bytes();  // key
  launched.leader = reader.number(4);
  reader.number(4);  // work
  reader.bytes();    // terminal name
  reader.bytes();    // birth
  const auto transport = reader.number(1);
  reader.number(1);  // pace
  reader.number(1);  // input state
  // Decides what follows: a four-byte number after 1, a string after 2, otherwise nothing. Missing
  // one would shift the fields behind it.
  const auto exit = reader.number(1);
  if (exit == 1) reader.number(4);
  if (exit == 2) reader.bytes();
  if (reader.number(1) == 1) reader.number(24);
  const auto handles = reader.number(1);
  // For transport 1 the byte is the count itself; otherwise it has one bit for each handle, so 6,
  // binary 110, means two.
  if (reader.ok)
    launched.handles = transport == 1 ? static_cast<int>(handles) : __builtin_popcount(static_cast<unsigned>(handles));
  return launched;
}

// Writes the report and hands the status back, so main can end with one statement. The status is
// returned even if the report cannot be opened.
int finish(const char* report, const std::string& text, int status) {
  FILE* file = std::fopen(report, "w");
  if (file != nullptr) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* report = argv[2];
  void* handle = ::dlopen(argv[1], RTLD_NOW);
  if (handle == nullptr) return finish(report, std::string("failed=") + ::dlerror(), 1);
  Library f{};
  bind(handle, "fundamel_fd_receive", &f.receive);
  bind(handle, "fundamel_fd_read", &f.read);
  bind(handle, "fundamel_fd_write", &f.write);
  bind(handle, "fundamel_reactor_open", &f.open);
  bind(handle, "fundamel_reactor_arm", &f.arm);
  bind(handle, "fundamel_reactor_take", &f.take);
  bind(handle, "fundamel_reactor_close", &f.close);
  bind(handle, "fundamel_reactor_dispose", &f.dispose);
  bind(handle, "fundamel_fd_foreground", &f.foreground);
  bind(handle, "fundamel_fd_resize", &f.resize);
  bind(handle, "fundamel_error", &f.error);

  FundamelReactor* reactor = f.open(on_ready);
  if (reactor == nullptr || f.arm(reactor, CHANNEL, CHANNEL_TOKEN, 1, 0) != 0)
    return finish(report, std::string("failed=reactor: ") + f.error(), 1);

  // Request ids and tokens: 1 the pipes execution, 2 the terminal one.
  struct Execution {
    int fd = -1;
    std::string output;
    bool done = false;
  } executions[3];
  std::string input, foreground = "not read", failure;
  std::deque<int> passed;
  auto rearm = [&](int fd, std::uint64_t token) {
    if (failure.empty() && f.arm(reactor, fd, token, 1, 0) != 0) failure = std::string("arm: ") + f.error();
  };
  auto send = [&](const std::string& frame) {
    if (f.write(CHANNEL, frame.data(), static_cast<std::uint32_t>(frame.size())) != static_cast<int>(frame.size()))
      failure = "a frame could not be written";
  };
  // Takes what the channel holds and gives each complete frame's kind, id and
  // body to ON_FRAME; sets *CLOSED when the holder closed the channel.
  auto from_channel = [&](const auto& on_frame, bool* closed = nullptr) {
    for (;;) {
      char buffer[65536];
      std::int32_t fds[8];
      FundamelReceiveOutcome outcome{};
      const int got = f.receive(CHANNEL, buffer, sizeof buffer, fds, 8, &outcome);
      if (got == FUNDAMEL_AGAIN) break;
      if (got <= 0) {
        if (closed != nullptr) *closed = true;
        if (failure.empty()) failure = got == 0 ? "the holder closed the channel" : std::string("receive: ") + f.error();
        break;
      }
      if (outcome.truncated) failure = "handles were truncated";
      input.append(buffer, static_cast<std::size_t>(got));
      passed.insert(passed.end(), fds, fds + outcome.descriptors);
    }
    while (failure.empty() && input.size() >= 4) {
      Reader prefix{input, 0};
      const auto size = static_cast<std::size_t>(prefix.number(4));
      if (input.size() < 4 + size) break;
      const std::string body = input.substr(4, size);
      input.erase(0, 4 + size);
      Reader header{body, 1};
      on_frame(static_cast<unsigned char>(body[0]), header.number(4), body);
    }
  };
  while (!(executions[1].done && executions[2].done) && failure.empty()) {
    const std::uint64_t seen = wakes.load();
    std::uint64_t words[16];
    const int n = f.take(reactor, words, 16);
    if (n < 0) {
      failure = std::string("take: ") + f.error();
      break;
    }
    for (int i = 0; i < n && failure.empty(); ++i) {
      const std::uint64_t token = words[2 * i];
      if (token != CHANNEL_TOKEN) {
        Execution& execution = executions[token];
        char buffer[16384];
        const int got = f.read(execution.fd, buffer, sizeof buffer);
        if (got > 0) execution.output.append(buffer, static_cast<std::size_t>(got));
        if (got == 0)
          execution.done = true;
        else if (got < 0 && got != FUNDAMEL_AGAIN)
          failure = std::string("read: ") + f.error();
        else
          rearm(execution.fd, token);
        continue;
      }
      from_channel([&](unsigned char kind, std::uint64_t id, const std::string& body) {
        if (kind == 128) {  // hello: the writer claim travels with it
          if (!passed.empty()) passed.pop_front();
          send(launch_frame(1, "pipes", "echo hello from the execution", false));
          send(launch_frame(2, "terminal", "read line; stty size", true));
        } else if (kind == 130 && (id == 1 || id == 2)) {
          const Launched launched = read_launched(body);
          if (launched.handles < 1 || passed.size() < static_cast<std::size_t>(launched.handles)) {
            failure = "the launched frame came without its handles";
            return;
          }
          Execution& execution = executions[id];
          execution.fd = passed.front();  // standard output, or the terminal handle
          for (int k = 0; k < launched.handles; ++k) passed.pop_front();
          if (id == 2) {
            FundamelForegroundRecord record{};
            if (f.foreground(execution.fd, &record) != 0)
              foreground = f.error();
            else
              foreground = record.group == launched.leader ? "leader" : "another group";
            if (f.resize(execution.fd, 33, 77) != 0 || f.write(execution.fd, "\n", 1) != 1)
              failure = std::string("terminal: ") + f.error();
          }
          rearm(execution.fd, id);
        } else if (kind == 133) {
          Reader reader{body};
          reader.number(1);
          failure = "refused: " + reader.bytes();
        }
      });
      rearm(CHANNEL, CHANNEL_TOKEN);
    }
    if (n == 0) wakes.wait(seen);
  }

  std::string vacate;
  put_u32(vacate, 5);
  vacate.push_back(6);
  put_u32(vacate, 2);
  f.write(CHANNEL, vacate.data(), static_cast<std::uint32_t>(vacate.size()));
  // The holder acts on the vacate when it sees this logic exit, and only once
  // it read the request: its answer says so. A logic that left before could
  // have its request dropped with the channel.
  bool answered = false, closed = false;
  const std::string outcome = failure;
  failure.clear();
  while (!answered && !closed) {
    const std::uint64_t seen = wakes.load();
    if (f.arm(reactor, CHANNEL, CHANNEL_TOKEN, 1, 0) != 0) break;
    std::uint64_t words[16];
    const int n = f.take(reactor, words, 16);
    if (n < 0) break;
    if (n > 0)
      from_channel([&](unsigned char kind, std::uint64_t id, const std::string&) { answered = answered || (kind == 131 && id == 2); },
                   &closed);
    failure.clear();
    if (n == 0) wakes.wait(seen);
  }
  failure = outcome;
  std::uint64_t words[16];
  while (f.close(reactor) != 0) f.take(reactor, words, 16);
  f.dispose(reactor);
  if (!failure.empty()) return finish(report, "failed=" + failure, 1);
  return finish(report,
                "pipes=" + executions[1].output + "foreground=" + foreground + "\nterminal=" + executions[2].output, 0);
}
