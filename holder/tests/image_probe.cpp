// A holder stand-in for the launch image tests: pins its own image in the
// state directory given as argv[1] and reports what it got, one fact a line.
//   hold            keep the lease until standard input ends
//   launch          launch /bin/echo through the image and print its output
//   replace FILE    first move FILE over the running executable's file
#include <cstdio>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "linux/image.h"
#include "posix/image.h"
#include "posix/spawn.h"

namespace {

std::string launch_through(const Image& image) {
  spawn::Program program;
  program.path = "/bin/echo";
  program.argv = {"echo", "launched"};
  program.cwd = "/";  // the image must not be found relative to the holder's own directory
  auto result = spawn::child(image.launch_image(), program, spawn::Input::null_device, 0, 1024);
  if (auto* failure = std::get_if<spawn::LaunchFailure>(&result)) return failure->error.text;
  spawn::Child& child = std::get<spawn::Child>(result);
  spawn::Settled settled;
  do {
    pollfd entry{child.status.socket.get(), POLLIN | POLLOUT, 0};
    ::poll(&entry, 1, 20000);
    settled = spawn::settle(child.status, [](int, bool) { return 0; });
  } while (settled.progress == spawn::Settled::not_yet);
  if (settled.progress == spawn::Settled::failed) return settled.error.text;
  std::string output;
  int fd = std::get<Pipes>(child.spawned.transport).output->get();
  char chunk[256];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, 20000);
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::waitpid(child.spawned.leader, nullptr, 0);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--launch") return spawn::enter(argc, argv);
  if (argc < 2) return 2;
  bool hold = false;
  bool launch = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "hold") hold = true;
    if (word == "launch") launch = true;
    if (word == "replace" && i + 1 < argc) {
      auto own = linux_image::source();
      if (!own.ok() || ::rename(argv[++i], own.value().c_str()) < 0) return 3;
    }
  }
  auto opened = Image::open(argv[1], [](const std::string& message) { std::printf("custorel: %s\n", message.c_str()); });
  if (!opened.ok()) {
    std::printf("failed %s\n", opened.error().text.c_str());
    return 1;
  }
  Image& image = opened.value();
  std::printf("id %s\npath %s\nname %s\nlease %s\n", image.id ? image.id->c_str() : "none", image.path.c_str(),
              image.name.c_str(), image.lease ? "yes" : "no");
  if (launch) std::printf("launch %s\n", launch_through(image).c_str());
  std::fflush(stdout);
  if (hold) {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
  }
  return 0;
}
