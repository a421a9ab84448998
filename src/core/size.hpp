// The firmware's footprint after a build, as the `size` event carries it.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace korl_core::json {
class Writer;
}

namespace korl_core::size {

struct Size {
  uint64_t flash = 0;                     // bytes of the image written to flash
  uint64_t ram = 0;                       // bytes of RAM the firmware's sections occupy
  std::optional<uint64_t> app_partition;  // the partition it must fit, when known

  bool operator==(const Size&) const = default;
};

// Writes `flash`, `ram`, `app_partition` (null when absent) into an open object.
void write_keys(json::Writer& w, const Size& s);
// `flash` and `ram` required; `app_partition` may be missing or null; other keys ignored.
Result<Size> read_size(const nlohmann::ordered_json& j);

}  // namespace korl_core::size
