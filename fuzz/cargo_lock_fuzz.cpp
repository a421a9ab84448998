// Feeds arbitrary text to the Cargo.lock reader. It keeps only the tracked crates, in order, and
// reads a lock written with CR LF line ends exactly as the same lock with LF ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "core/project/deps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view lock(reinterpret_cast<const char*>(data), size);
  auto deps = korl_core::deps::parse(lock);
  for (size_t i = 1; i < deps.size(); ++i) {
    if (std::tie(deps[i].name, deps[i].version, deps[i].source) <
        std::tie(deps[i - 1].name, deps[i - 1].version, deps[i - 1].source)) {
      fprintf(stderr, "dependencies out of order\n");
      abort();
    }
  }
  if (lock.find('\r') != std::string_view::npos) return 0;
  std::string crlf;
  for (char c : lock) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (!(korl_core::deps::parse(crlf) == deps)) {
    fprintf(stderr, "CR LF line ends change the dependencies\n");
    abort();
  }
  return 0;
}
