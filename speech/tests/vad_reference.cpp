// Prints the probabilities of the fixed run of voice-activity calls, one
// hexadecimal word a line, as whisper.cpp computes them unpatched.
//   auderin_vad_reference SILERO CLIP.raw
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <whisper.h>

#include "protocol.h"
#include "vad_calls.h"

namespace {

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: auderin_vad_reference SILERO CLIP.raw\n");
    return 2;
  }
  whisper_log_set(quiet, nullptr);
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<std::uint8_t> pcm{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::uint32_t> bits = test::vad_calls(argv[1], engine::samples_of(pcm));
  for (std::uint32_t word : bits) std::printf("%08x\n", word);
  return bits.empty() ? 1 : 0;
}
