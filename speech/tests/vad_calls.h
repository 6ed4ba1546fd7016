// A fixed run of whisper.cpp's voice-activity calls over a clip, compiled
// both against the library auderin links and against whisper.cpp as fetched,
// so that a test can hold the two runs' probabilities side by side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

// The bits of every probability of the run, in order; empty when a context
// does not open or a call fails.
std::vector<std::uint32_t> vad_calls(const std::string& silero, const std::vector<float>& clip);

}  // namespace test
