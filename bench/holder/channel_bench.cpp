// How fast the holder turns channel bytes into requests: cutting frames out of
// one large read, reading and cutting them from a socket, and decoding a
// launch request with a realistic environment.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include "control.h"
#include "frames.h"

namespace {

std::string launch_frame() {
  std::vector<std::string> env;
  for (int i = 0; i < 60; ++i) env.push_back("VARIABLE_" + std::to_string(i) + "=/some/value/of/moderate/length");
  return frames::Frame(1, 7)
      .bytes("execution-key-0001")
      .bytes("/usr/bin/env")
      .texts({"env", "-i", "program", "--flag", "argument"})
      .texts(env)
      .u8(1)
      .bytes("/home/user/project")
      .u8(1)
      .u16(40)
      .u16(120)
      .u8(0)
      .finish();
}

void DecodeLaunch(benchmark::State& state) {
  std::string frame = launch_frame();
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(frame.data()) + 4, frame.size() - 4);
  std::string error;
  for (auto _ : state) benchmark::DoNotOptimize(frames::decode(body, &error));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(DecodeLaunch);

// One 64 KiB read of small requests, cut and compacted as the loop does.
void CutFrames(benchmark::State& state) {
  std::string read;
  std::string check = frames::Frame(9, 1).bytes("key").finish();
  while (read.size() + check.size() <= Control::read_size) read += check;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
  Control control{sys::Fd()};
  std::vector<std::uint8_t> body;
  std::string error;
  for (auto _ : state) {
    control.take(bytes);
    while (control.frame(&body, &error) == Control::Cut::frame) benchmark::DoNotOptimize(body.data());
    control.compact();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read.size()));
}
BENCHMARK(CutFrames);

// The same requests through a real socket, with ARG reads of them waiting:
// each readiness (a poll here, the event queue in the holder) is one fill,
// then cutting and compaction, until the socket is empty.
void FillFromSocket(benchmark::State& state) {
  std::string read;
  std::string check = frames::Frame(9, 1).bytes("key").finish();
  while (read.size() + check.size() <= Control::read_size) read += check;
  std::string waiting;
  for (std::int64_t i = 0; i < state.range(0); ++i) waiting += read;
  sys::Fd holder, logic;
  if (sys::socket_pair(&holder, &logic) != 0 || sys::set_nonblocking(holder.get()) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  int room = 4 << 20;
  ::setsockopt(logic.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  Control control{std::move(holder)};
  std::vector<std::uint8_t> buffer(Control::read_size);
  std::vector<std::uint8_t> body;
  std::string error;
  for (auto _ : state) {
    if (::send(logic.get(), waiting.data(), waiting.size(), MSG_DONTWAIT) != static_cast<ssize_t>(waiting.size())) {
      state.SkipWithError("the socket took less than was waiting");
      return;
    }
    pollfd p{control.fd(), POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      control.fill(buffer, &error);
      while (control.frame(&body, &error) == Control::Cut::frame) benchmark::DoNotOptimize(body.data());
      control.compact();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * waiting.size()));
}
BENCHMARK(FillFromSocket)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
