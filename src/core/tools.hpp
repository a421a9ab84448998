// The tools korl manages in its home folder's bin folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace korl_core::tools {

enum class Tool { Espflash, CargoEspflash, EspGenerate, Espup };

// The tool's program name: "espflash", "cargo-espflash", "esp-generate", "espup".
std::string_view name(Tool tool);
// Where korl keeps the tool's program: the home folder's bin folder joined with its name. The
// file need not exist.
std::filesystem::path path(Tool tool);

}  // namespace korl_core::tools
