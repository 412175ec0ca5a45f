// The JSON reader on any bytes. Whatever it accepts must survive a trip through the writer:
// the written text reads back, and writing that again gives the same text.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vemo/json/reader.hpp"
#include "vemo/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = vemo::json::parse(vemo::fuzz::as_text(data, size));
  if (!value) {
    (void)value.error().text();
    return 0;
  }
  const std::string written = vemo::json::write(*value);
  auto again = vemo::json::parse(written);
  if (!again) vemo::fuzz::report_fault("written JSON does not read back (" + again.error().text() + "): " + written);
  if (vemo::json::write(*again) != written) vemo::fuzz::report_fault("writing what was read back changes it: " + written);
  return 0;
}
