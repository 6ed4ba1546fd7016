/*
 * Sorts error numbers into the kinds of Refusal and words the message for those that become
 * Failed.
 */
#include "refusal.h"

#include <cerrno>
#include <cstring>

namespace fundamel {

Refusal Refusal::from_errno(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
      return {Kind::Again, {}};
    case EIO:
    case EPIPE:
      return {Kind::HungUp, {}};
    case EBADF:
      return {Kind::BadDescriptor, {}};
    default:
      return failed(system_message(error));
  }
}

std::string system_message(int error) {
  // strerrordesc_np gives null for a number it does not know; 9999 then reads "Unknown error (os
  // error 9999)".
  const char* text = ::strerrordesc_np(error);
  std::string message = text != nullptr ? text : "Unknown error";
  message += " (os error ";
  message += std::to_string(error);
  message += ')';
  return message;
}

std::string system_message(const char* context, int error) {
  std::string message = context;
  message += ": ";
  message += system_message(error);
  return message;
}

}  // namespace fundamel
