// Feeds arbitrary lines to the hub's request reader. Whatever reads must write back to a line
// that reads as the same request, so the two sides of the socket can never disagree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/hub/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = korl_core::hub::wire::read_request(line);
  if (!request) return 0;
  auto written = korl_core::hub::wire::write_request(*request);
  if (!written) return 0;  // a path that is not UTF-8 text cannot cross the socket
  auto again = korl_core::hub::wire::read_request(*written);
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
