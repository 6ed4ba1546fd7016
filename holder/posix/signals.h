// The signal names of this platform (Linux, 1 to 31).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace signals {

// The name of signal NUMBER, or "signal N" outside 1 to 31.
std::string name(int number);

// The number of an exact, case-sensitive name such as "SIGTERM".
std::optional<int> number(std::string_view name);

}  // namespace signals
