#include "core/hub/probe.hpp"

#include <nlohmann/json.hpp>

namespace korl_core::espflash {

void to_json(nlohmann::ordered_json& j, const Probe& probe) {
  j = nlohmann::ordered_json::object();
  j["port"] = probe.port;
  j["board"] = probe.board ? nlohmann::ordered_json(*probe.board) : nullptr;
  j["error"] = probe.error ? nlohmann::ordered_json(*probe.error) : nullptr;
  j["lease"] = probe.lease ? nlohmann::ordered_json(*probe.lease) : nullptr;
}

}  // namespace korl_core::espflash
