// The failure of a library call, turned into one negative result at the C
// boundary (abi.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fundamel {

struct Refusal {
  enum class Kind : std::int32_t { Failed = -1, Again = -2, BadDescriptor = -3, Invalid = -5, HungUp = -7 };

  Kind kind;
  std::string message;  // recorded only for Failed and Invalid

  static Refusal failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static Refusal invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

  // EINTR and EAGAIN: Again; EIO and EPIPE: HungUp; EBADF: BadDescriptor; any
  // other number: Failed with the system error's message.
  static Refusal from_errno(int error);

  std::int32_t code() const { return static_cast<std::int32_t>(kind); }
};

// An empty optional is success.
using Status = std::optional<Refusal>;

// "<system text> (os error N)", English whatever the locale.
std::string system_message(int error);

// "<context>: <system text> (os error N)".
std::string system_message(const char* context, int error);

}  // namespace fundamel
