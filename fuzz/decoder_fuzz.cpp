// Fuzzes the serial decoder's text path: any byte stream, cut anywhere, must decode to the same
// events as when it arrives in one piece, and every event must survive its JSON form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/firmware/decode.hpp"
#include "core/model/event.hpp"

namespace {

using korl_core::decode::Decoder;
using korl_core::decode::Events;

Events decode(std::string_view stream, uint8_t cut) {
  Events out;
  Decoder d(std::nullopt, false, std::nullopt, out);
  // The first byte picks the chunk sizes, so the fuzzer explores the cuts too.
  size_t at = 0, step = 0;
  while (at < stream.size()) {
    size_t n = cut == 0 ? stream.size() : 1 + (cut * 7 + step++ * 13) % (cut + 1u);
    n = std::min(n, stream.size() - at);
    d.feed(stream.substr(at, n), out);
    at += n;
  }
  d.tick(out);
  return out;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s: %s\n", what, detail.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Events whole = decode(stream, 0);
  Events cut = decode(stream, data[0]);
  if (whole.size() != cut.size()) fail("event count depends on the cut", std::to_string(size));
  for (size_t i = 0; i < whole.size(); ++i) {
    std::string a = korl_core::event::to_json(whole[i]);
    if (a != korl_core::event::to_json(cut[i])) fail("event depends on the cut", a);
    korl_core::event::Stamped s{i, whole[i]};
    auto back = korl_core::event::read_stamped(korl_core::event::to_json(s));
    if (!back) fail("event JSON does not read back", a);
    if (korl_core::event::to_json(*back) != korl_core::event::to_json(s)) {
      fail("event JSON changes on reading", a);
    }
  }
  return 0;
}
