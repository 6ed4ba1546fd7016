// The default whisper thread count: the performance cores where the kernel
// lists them, else half the hardware threads (all of them when odd or few).
#pragma once

#include <optional>
#include <string>

namespace engine {

// Distinct (package, core) pairs of the CPUs in `sysfs`/devices/cpu_core/cpus
// (hybrid processors only); nothing where that list does not exist.
std::optional<int> performance_cores(const std::string& sysfs = "/sys");

int default_threads(std::optional<int> performance, unsigned hardware);

}  // namespace engine
