/*
 * Collects three kernel limits into one array, stopping at the first that cannot be read and
 * returning its refusal.
 */
#include "limits.h"

#include "linux/system.h"

#include <cerrno>
#include <sys/resource.h>

namespace fundamel::limits {
namespace {

Status soft_limit(int resource, const char* name, std::uint64_t* value) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return Refusal::failed(system_message(name, errno));
  *value = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
  return std::nullopt;
}

}  // namespace

Status read(std::uint64_t out[3]) {
  // The values gather here first, so a failure on the third leaves the caller's array as it was,
  // not half filled.
  std::uint64_t words[3] = {};
  if (auto refusal = soft_limit(RLIMIT_NOFILE, "RLIMIT_NOFILE", &words[0])) return refusal;
  if (auto refusal = soft_limit(RLIMIT_NPROC, "RLIMIT_NPROC", &words[1])) return refusal;
  if (auto refusal = linux_layer::terminal_maximum(&words[2])) return refusal;
  for (int i = 0; i < 3; ++i) out[i] = words[i];
  return std::nullopt;
}

}  // namespace fundamel::limits
