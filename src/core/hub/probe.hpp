// What probing one listed port gave: the port, the board's own report or the failure that
// stopped the probe, and who holds the board in the hub.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/device/lease.hpp"
#include "core/hub/espflash.hpp"
#include "core/model/espflash.hpp"

namespace korl_core::lease {

// {"board", "holder"}.
void to_json(nlohmann::ordered_json& j, const Lease& lease);

}  // namespace korl_core::lease

namespace korl_core::espflash {

struct Probe {
  Port port;
  std::optional<BoardInfo> board;    // none when reading the board failed
  std::optional<std::string> error;  // the sentence of the failure that stopped the probe
  std::optional<lease::Lease> lease;
  bool operator==(const Probe&) const = default;
};
// {"port", "board", "error", "lease"}, each absent value null.
void to_json(nlohmann::ordered_json& j, const Probe& probe);

}  // namespace korl_core::espflash
