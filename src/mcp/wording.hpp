// The sentences of errors as an agent reads them. The core words its errors for a person at a
// terminal, naming flags and commands (--dir, `korl new`); an agent can only call tools, so the
// errors that name a step say it with the tools and their arguments. Values from the request are
// cut as every answer cuts them.
#pragma once

#include <string>

#include "core/base/error.hpp"

namespace korl_mcp {

// The error's sentence for an agent.
std::string agent_sentence(const korl_core::Error& error);

}  // namespace korl_mcp
