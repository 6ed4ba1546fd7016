// The two decoders of what another holder or the host leaves for the holder:
// the first byte chooses between a carried table and the text of a
// holder.entry. Either gives a result or a message, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frames.h"
#include "handover.h"
#include "posix/succession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    auto decoded = handover::decode({data + 1, size - 1});
    if (auto* message = std::get_if<std::string>(&decoded)) {
      if (message->empty()) std::abort();
    } else if (std::get<handover::Carried>(decoded).logic_argv.empty()) {
      std::abort();
    }
    return 0;
  }
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!frames::is_utf8(text)) return 0;  // entry() reads only UTF-8 text
  auto parsed = succession::parse_entry("/state", "/state/bundle.next/holder.entry", text);
  if (auto* failure = std::get_if<Failure>(&parsed)) {
    if (failure->message.empty() || failure->kind != FailureKind::invalid) std::abort();
  } else {
    const Prepared& prepared = std::get<Prepared>(parsed);
    if (prepared.part.empty() || prepared.argv.empty()) std::abort();
  }
  return 0;
}
