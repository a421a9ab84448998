// A machine as the agent clients see it, laid out inside a temporary folder so that nothing of
// the real one is seen: home, configuration folder, korl's bin folder, two application folders
// and two search folders ("first", "second"), none of them created.
#pragma once

#include "core/agent/clients.hpp"
#include "support/temp_home.hpp"

namespace korl_test {

korl_core::clients::Machine machine_in(const TempDir& dir);

}  // namespace korl_test
