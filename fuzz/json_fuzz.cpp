// Feeds arbitrary text to the strict JSON reader every record goes through, and to the lenient
// one that reads peers' messages. What they accept must stay within the nesting cap and write back
// to text that reads again as the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace {

using korl_core::json::Json;

size_t depth(const Json& j) {
  size_t deepest = 0;
  if (j.is_structured()) {
    for (const Json& child : j) deepest = std::max(deepest, depth(child));
    return deepest + 1;
  }
  return 0;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s: %s\n", what, detail.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The lenient reader of peers' messages keeps the same cap, and reads what the strict one
  // accepts as the same value.
  auto lenient = korl_core::json::parse_lenient(text);
  if (lenient && depth(*lenient) > korl_core::json::kMaxDepth) fail("accepted beyond the cap", "");
  auto parsed = korl_core::json::parse_strict(text);
  if (!parsed) return 0;
  if (!lenient || korl_core::json::compact(*lenient) != korl_core::json::compact(*parsed)) {
    fail("the lenient reader disagrees", korl_core::json::compact(*parsed));
  }
  if (depth(*parsed) > korl_core::json::kMaxDepth) fail("accepted beyond the cap", "");
  // A number beyond a double's range reads as infinity and writes as null, so the comparison is
  // between written texts: the second reading must change nothing.
  std::string once = korl_core::json::compact(*parsed);
  auto again = korl_core::json::parse_strict(once);
  if (!again) fail("written JSON does not read back", once);
  if (korl_core::json::compact(*again) != once) fail("JSON changes on reading", once);
  return 0;
}
