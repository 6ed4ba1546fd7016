#include "log_filter.h"

#include <cstdio>
#include <mutex>

namespace {
// Whether this thread's current message passes; a continuation keeps it.
thread_local bool printing = false;
std::mutex told;
}  // namespace

void log_warnings(enum ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_CONT) printing = level >= GGML_LOG_LEVEL_WARN;
  if (!printing || text == nullptr) return;
  std::lock_guard<std::mutex> hold(told);
  std::fputs(text, stderr);
  std::fflush(stderr);
}
