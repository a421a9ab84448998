// The sentences of errors as an agent reads them. The core words its errors for a person at a
// terminal, naming flags and commands (--dir, `korl new`); an agent can only call tools, so the
// errors that name a step say it with the tools and their arguments. Values from the request are
// cut as every answer cuts them.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace korl_mcp {

// The error's sentence for an agent.
std::string agent_sentence(const korl_core::Error& error);

// A warning of the monitor for an agent: the decoder's words on getting defmt frames decoded name
// a terminal's flag and command, said here with monitor_start's `dir` and the build tool. Any
// other warning as it is.
std::string agent_warning(std::string_view message);

}  // namespace korl_mcp
