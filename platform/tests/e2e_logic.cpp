// A logic written against libfundamel alone, as the host's logic uses it:
//   e2e_logic LIBRARY REPORT
// On its channel (descriptor 3) it waits for hello, launches `sh -c 'echo ...'`
// with pipes, receives the launched frame's handles with fundamel_fd_receive,
// arms standard output in a reactor, reads it with fundamel_fd_read to its
// end, writes "output=<bytes>" (or "failed=<why>") to REPORT, asks to vacate
// and exits.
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

struct Library {
  decltype(&fundamel_fd_receive) receive;
  decltype(&fundamel_fd_read) read;
  decltype(&fundamel_fd_write) write;
  decltype(&fundamel_reactor_open) open;
  decltype(&fundamel_reactor_arm) arm;
  decltype(&fundamel_reactor_take) take;
  decltype(&fundamel_reactor_close) close;
  decltype(&fundamel_reactor_dispose) dispose;
  decltype(&fundamel_error) error;
};

template <class F>
void bind(void* handle, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(::dlsym(handle, name));
}

std::atomic<std::uint64_t> wakes{0};
void on_ready() {
  wakes.fetch_add(1);
  wakes.notify_all();
}

constexpr int CHANNEL = 3;
constexpr std::uint64_t CHANNEL_TOKEN = 1, OUTPUT_TOKEN = 2;

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
void put_bytes(std::string& out, const std::string& bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
}

std::string launch_frame() {
  std::string body;
  body.push_back(1);  // launch
  put_u32(body, 1);   // request id
  put_bytes(body, "e2e");
  put_bytes(body, "/bin/sh");
  put_u32(body, 3);
  put_bytes(body, "sh");
  put_bytes(body, "-c");
  put_bytes(body, "echo hello from the execution");
  put_u32(body, 0);   // environment
  body.push_back(0);  // no working directory
  body.push_back(2);  // pipes
  body.push_back(0);  // standard input from the null device
  body.push_back(0);  // normal pace
  std::string frame;
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  return frame + body;
}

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

// The number of handles that travel with a launched or held record.
int handles_of(const std::string& body) {
  Reader reader{body};
  reader.bytes();    // key
  reader.number(4);  // leader
  reader.number(4);  // work
  reader.bytes();    // terminal name
  reader.bytes();    // birth
  const auto transport = reader.number(1);
  reader.number(1);  // pace
  reader.number(1);  // input state
  const auto exit = reader.number(1);
  if (exit == 1) reader.number(4);
  if (exit == 2) reader.bytes();
  if (reader.number(1) == 1) reader.number(24);
  const auto handles = reader.number(1);
  if (!reader.ok) return -1;
  return transport == 1 ? static_cast<int>(handles) : __builtin_popcount(static_cast<unsigned>(handles));
}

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
  bind(handle, "fundamel_error", &f.error);

  FundamelReactor* reactor = f.open(on_ready);
  if (reactor == nullptr || f.arm(reactor, CHANNEL, CHANNEL_TOKEN, 1, 0) != 0)
    return finish(report, std::string("failed=reactor: ") + f.error(), 1);

  std::string input, output;
  std::deque<int> passed;
  int output_fd = -1;
  bool output_done = false;
  std::string failure;
  while (!output_done && failure.empty()) {
    const std::uint64_t seen = wakes.load();
    std::uint64_t words[16];
    const int n = f.take(reactor, words, 16);
    if (n < 0) {
      failure = std::string("take: ") + f.error();
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (words[2 * i] == CHANNEL_TOKEN) {
        for (;;) {
          char buffer[65536];
          std::int32_t fds[8];
          FundamelReceiveOutcome outcome{};
          const int got = f.receive(CHANNEL, buffer, sizeof buffer, fds, 8, &outcome);
          if (got == FUNDAMEL_AGAIN) break;
          if (got <= 0) {
            failure = got == 0 ? "the holder closed the channel" : std::string("receive: ") + f.error();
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
          const auto kind = static_cast<unsigned char>(body[0]);
          if (kind == 128) {  // hello: the writer claim travels with it
            if (!passed.empty()) passed.pop_front();
            const std::string frame = launch_frame();
            if (f.write(CHANNEL, frame.data(), static_cast<std::uint32_t>(frame.size())) !=
                static_cast<int>(frame.size()))
              failure = "the launch frame could not be written";
          } else if (kind == 130) {  // launched: standard output, standard error
            const int count = handles_of(body);
            if (count < 1 || passed.size() < static_cast<std::size_t>(count)) {
              failure = "the launched frame came without its handles";
              break;
            }
            output_fd = passed.front();
            for (int k = 0; k < count; ++k) passed.pop_front();
            if (f.arm(reactor, output_fd, OUTPUT_TOKEN, 1, 0) != 0) failure = std::string("arm: ") + f.error();
          } else if (kind == 133) {
            Reader reader{body};
            reader.number(1);
            failure = "refused: " + reader.bytes();
          }
        }
        if (failure.empty() && f.arm(reactor, CHANNEL, CHANNEL_TOKEN, 1, 0) != 0)
          failure = std::string("arm: ") + f.error();
      } else if (words[2 * i] == OUTPUT_TOKEN) {
        char buffer[16384];
        const int got = f.read(output_fd, buffer, sizeof buffer);
        if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
        if (got == 0)
          output_done = true;
        else if (got < 0 && got != FUNDAMEL_AGAIN)
          failure = std::string("read: ") + f.error();
        else if (f.arm(reactor, output_fd, OUTPUT_TOKEN, 1, 0) != 0)
          failure = std::string("arm: ") + f.error();
      }
    }
    if (n == 0) wakes.wait(seen);
  }

  std::string vacate;
  put_u32(vacate, 5);
  vacate.push_back(6);
  put_u32(vacate, 2);
  f.write(CHANNEL, vacate.data(), static_cast<std::uint32_t>(vacate.size()));
  std::uint64_t words[16];
  while (f.close(reactor) != 0) f.take(reactor, words, 16);
  f.dispose(reactor);
  return failure.empty() ? finish(report, "output=" + output, 0) : finish(report, "failed=" + failure, 1);
}
