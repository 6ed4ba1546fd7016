// What every export shares: the per-thread texts, and the guard that keeps
// internal faults (C++ exceptions included) inside the library.
#pragma once

#include "refusal.h"

#include <cstdint>
#include <string_view>

namespace fundamel::abi {

inline constexpr const char* PANIC = "panic contained at the fundamel ABI";

// Replaces the calling thread's last-error text; NUL bytes become '?'.
void record(std::string_view message) noexcept;

// The result code of a refusal, recording its text when the code carries one.
std::int32_t refuse(const Refusal& refusal) noexcept;

// The code of a status: 0, or refuse().
inline std::int32_t result(const Status& status) noexcept { return status ? refuse(*status) : 0; }

// Runs an export's body; an escaping fault records PANIC and gives FALLBACK.
template <class Body, class Result = decltype(std::declval<Body&>()())>
Result guard(Body&& body, Result fallback) noexcept {
  try {
    return body();
  } catch (...) {
    record(PANIC);
    return fallback;
  }
}

// The calling thread's last-error text, never NULL.
const char* error_text() noexcept;

// The thread's home-directory answer; replaced only by a successful lookup.
const char* keep_home(std::string home);

}  // namespace fundamel::abi
