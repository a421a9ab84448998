// The tools korl manages in its home folder's bin folder.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/base/error.hpp"

namespace korl_core::tools {

enum class Tool { Espflash, CargoEspflash, EspGenerate, Espup };

// The tool's program name: "espflash", "cargo-espflash", "esp-generate", "espup".
std::string_view name(Tool tool);
// Where korl keeps the tool's program: the home folder's bin folder joined with its name. The
// file need not exist.
std::filesystem::path path(Tool tool);

// Refuses to go on without the tools, checked in the given order: the first whose program is not
// a regular file (a folder or a dangling link counts as missing) gives ToolMissing with its name.
// Nothing is installed here; installing is setup's job, which the sentence points to.
Result<void> ensure(std::span<const Tool> tools);

}  // namespace korl_core::tools
