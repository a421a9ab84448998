// A machine that has rustup and cargo only, as a person finds it before korl installs the
// flashing tools: the fakes answer as rustup and cargo do there, and the release service on
// loopback serves the tools korl installs.
#pragma once

#include "desktop_e2e.hpp"
#include "support/release_server.hpp"

namespace korl_e2e {

// What cargo says of itself on a machine where rustup installed it.
inline constexpr const char* kCargoVersion = R"(
if [ "$1" = --version ]; then echo 'cargo 1.83.0 (5ffbef321 2024-10-29)'; fi
)";

// Readies the desktop's fakes and the release service; call it before the program starts.
inline void rustup_and_cargo_only(const Desktop& d, korl_test::ReleaseServer& server) {
  d.fakes().script("rustup", korl_test::rustup_state_script());
  d.fakes().script("cargo", kCargoVersion);
  korl_test::serve_tools(server, {{"espflash", "3.3.0"},
                                  {"cargo-espflash", "3.3.0"},
                                  {"esp-generate", "0.2.2"},
                                  {"espup", "0.13.0"}});
}

}  // namespace korl_e2e
