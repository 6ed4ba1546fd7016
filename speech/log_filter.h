// The filter through which whisper.cpp's and ggml's log messages reach
// standard error: warnings and errors pass, with their continuations.
#pragma once

#include <ggml.h>

void log_warnings(enum ggml_log_level level, const char* text, void* user_data);
