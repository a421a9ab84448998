// Feeds arbitrary lines to the agent log's entry reader. An entry that reads must write back to a
// log line that reads as the same entry, so `korl log` shows what the server recorded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/agent/audit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto entry = korl_core::audit::read_entry(line);
  if (!entry) return 0;
  std::string written = korl_core::audit::log_line(*entry);
  if (written.empty() || written.back() != '\n' || written.find('\n') != written.size() - 1) {
    fprintf(stderr, "log line is not one line: %s\n", written.c_str());
    abort();
  }
  auto again = korl_core::audit::read_entry(written);
  if (!again || !(*again == *entry)) {
    fprintf(stderr, "entry changes on reading: %s\n", written.c_str());
    abort();
  }
  return 0;
}
