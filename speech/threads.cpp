/*
 * Counts distinct physical cores from sysfs text files and chooses a thread count. An entry that
 * cannot be read or parsed voids the whole count, so no partial number comes out, and
 * default_threads then works from the hardware thread count.
 */
#include "threads.h"

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace engine {
namespace {

std::optional<long> read_number(const std::string& path) {
  std::ifstream in(path);
  long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> performance_cores(const std::string& sysfs) {
  std::ifstream list(sysfs + "/devices/cpu_core/cpus");
  std::string text;
  if (!std::getline(list, text)) return std::nullopt;
  std::set<std::pair<long, long>> cores;
  std::stringstream ranges(text);
  std::string range;
  while (std::getline(ranges, range, ',')) {
    long first = 0, last = 0;
    char dash = 0;
    std::stringstream one(range);
    if (!(one >> first)) return std::nullopt;
    last = first;
    if (one >> dash) {
      if (dash != '-' || !(one >> last) || last < first) return std::nullopt;
    }
    for (long cpu = first; cpu <= last; ++cpu) {
      std::string topology = sysfs + "/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
      auto package = read_number(topology + "physical_package_id");
      auto core = read_number(topology + "core_id");
      if (!package || !core) return std::nullopt;
      // Hardware threads of one core share this pair, so the set holds it once: four CPUs on two
      // cores count as 2.
      cores.emplace(*package, *core);
    }
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<int>(cores.size());
}

int default_threads(std::optional<int> performance, unsigned hardware) {
  if (performance && *performance > 0) return *performance;
  // A hardware count of 0 or 1 gives 1; 2 gives 2, 7 gives 7 and 8 gives 4.
  if (hardware < 3) return hardware > 1 ? static_cast<int>(hardware) : 1;
  return static_cast<int>(hardware % 2 == 1 ? hardware : hardware / 2);
}

}  // namespace engine
