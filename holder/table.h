// The records of executions and the ordered table that holds them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "sys.h"

// The resources of a reaped leader, from wait4.
struct Usage {
  std::uint64_t user = 0;    // user CPU time, microseconds
  std::uint64_t system = 0;  // system CPU time, microseconds
  std::uint64_t max_rss = 0; // as the kernel reports it (KiB on Linux)
  friend bool operator==(const Usage&, const Usage&) = default;
};

// How a leader ended: its exit status, or the name of the signal that ended it.
struct Exit {
  bool by_signal = false;
  std::int32_t code = 0;
  std::string signal;

  static Exit with_code(std::int32_t code) { return Exit{false, code, {}}; }
  static Exit with_signal(std::string name) { return Exit{true, 0, std::move(name)}; }
  friend bool operator==(const Exit&, const Exit&) = default;
};

struct Terminal {
  std::vector<sys::Handle> handles;  // the terminal handle; emptied by close input
  std::optional<std::string> name;   // the slave's device path
};

struct Pipes {
  sys::Handle output;  // read end of the output pipe
  sys::Handle error;   // read end of the error pipe
  sys::Handle input;   // write end of the input pipe
  bool input_given = false;  // stays true after the input is closed
};

using Transport = std::variant<Terminal, Pipes>;

// The descriptors a transport keeps: pipes output, error, input (each when
// present); terminal handles.
std::vector<sys::Handle> transport_handles(const Transport& transport);

// One execution.
struct Record {
  std::string key;
  pid_t child = -1;
  std::uint32_t leader = 0;
  std::uint32_t work = 0;
  std::string birth;  // "seconds:microseconds" since boot
  std::uint8_t pace = 0;
  Transport transport;
  std::optional<Exit> exit;
  std::optional<Usage> usage;  // present once reaped; then exit is present too

  // The pid may have been reused once the leader was reaped, so it is never
  // signalled, stopped or probed again.
  bool reaped() const { return usage.has_value(); }

  // New references to the descriptors that travel with a held or launched
  // frame: those of its transport.
  std::vector<sys::Handle> handles() const { return transport_handles(transport); }
};

// Ordered by unsigned byte comparison, as std::string compares.
class Table {
 public:
  using Map = std::map<std::string, Record>;

  // Replaces (and drops) a record already under the key.
  void insert(Record record);
  Record* find(const std::string& key);
  bool contains(const std::string& key) const { return records_.count(key) != 0; }
  void erase(const std::string& key) { records_.erase(key); }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  Map& records() { return records_; }
  const Map& records() const { return records_; }

 private:
  Map records_;
};

// A prepared bundle: the holder executable's relative path inside the bundle
// (its part) and the logic's command line.
struct Prepared {
  std::string part;
  std::vector<std::string> argv;
  friend bool operator==(const Prepared&, const Prepared&) = default;
};
