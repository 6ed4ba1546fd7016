// Outside bytes through the line cutter and the command decoder; whatever
// decodes must also survive the reply encoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol.h"
#include "reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tactilo::LineCutter cutter;
  cutter.feed(std::string_view(reinterpret_cast<const char*>(data), size), [](std::string_view line) {
    if (auto command = tactilo::decodeCommand(line)) {
      tactilo::encodeMessage(tactilo::ErrorData{"unknown command: " + command->type});
      tactilo::encodeMessage(tactilo::PasteResultData{command->id.value_or(""), false, command->text});
    }
  });
  // The decoder alone, without the cutter's UTF-8 check in front.
  tactilo::decodeCommand(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
