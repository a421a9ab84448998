/*
 * Turns a probe, and the lease inside it, into JSON objects whose keys are written out in the
 * order they are assigned here.
 */
#include "core/hub/probe.hpp"

#include <nlohmann/json.hpp>

namespace korl_core::lease {

void to_json(nlohmann::ordered_json& j, const Lease& lease) {
  j = nlohmann::ordered_json::object();
  j["board"] = lease.board.text();
  j["holder"] = lease.holder;
}

}  // namespace korl_core::lease

namespace korl_core::espflash {

void to_json(nlohmann::ordered_json& j, const Probe& probe) {
  j = nlohmann::ordered_json::object();
  j["port"] = probe.port;
  // Naming ordered_json in one branch gives the conditional its type, so nullptr converts to a
  // JSON null.
  j["board"] = probe.board ? nlohmann::ordered_json(*probe.board) : nullptr;
  j["error"] = probe.error ? nlohmann::ordered_json(*probe.error) : nullptr;
  j["lease"] = probe.lease ? nlohmann::ordered_json(*probe.lease) : nullptr;
}

}  // namespace korl_core::espflash
