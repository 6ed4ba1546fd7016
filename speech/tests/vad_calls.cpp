/*
 * Drives two contexts of one model through a mix of call shapes and gathers the raw bits of the
 * probabilities after each call. One lambda makes the calls and keeps a shared success flag: after
 * the first failure the later calls do nothing and the result comes back empty. The order of calls
 * matters, because those without a reset continue from the state left in their context.
 */
#include "vad_calls.h"

#include <whisper.h>

#include <algorithm>
#include <cstring>

namespace test {

std::vector<std::uint32_t> vad_calls(const std::string& silero, const std::vector<float>& clip) {
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = 1;
  params.use_gpu = false;
  whisper_vad_context* a = whisper_vad_init_from_file_with_params(silero.c_str(), params);
  whisper_vad_context* b = whisper_vad_init_from_file_with_params(silero.c_str(), params);
  std::vector<std::uint32_t> bits;
  bool ok = a != nullptr && b != nullptr;
  auto call = [&](whisper_vad_context* context, std::size_t from, std::size_t count, bool reset) {
    if (!ok) return;
    // Clamping lets a call ask for the whole clip from sample 512 and get just the rest.
    from = std::min(from, clip.size());
    count = std::min(count, clip.size() - from);
    int n = static_cast<int>(count);
    ok = reset ? whisper_vad_detect_speech(context, clip.data() + from, n)
               : whisper_vad_detect_speech_no_reset(context, clip.data() + from, n);
    for (int i = 0; ok && i < whisper_vad_n_probs(context); ++i) {
      std::uint32_t word = 0;
      std::memcpy(&word, whisper_vad_probs(context) + i, sizeof word);
      bits.push_back(word);
    }
  };
  if (ok) {
    whisper_vad_reset_state(a);
    whisper_vad_reset_state(b);
  }
  // Windows one by one, runs of several, a tail completed with zeros, two
  // contexts taking turns, resets between and inside the calls.
  for (std::size_t at = 0; at < 8 * 512; at += 512) call(a, at, 512, false);
  call(b, 0, 3 * 512, false);
  call(a, 8 * 512, 16 * 512, false);
  call(b, 3 * 512, 333, false);
  call(a, 24 * 512, 700, false);
  whisper_vad_reset_state(a);
  call(a, 0, 4 * 512, false);
  call(b, 0, clip.size(), true);
  call(a, 512, clip.size(), true);
  call(a, 0, 5 * 512, false);
  if (a != nullptr) whisper_vad_free(a);
  if (b != nullptr) whisper_vad_free(b);
  if (!ok) bits.clear();
  return bits;
}

}  // namespace test
