#include "core/toolchain/tools.hpp"

#include "core/sys/paths.hpp"

namespace korl_core::tools {

std::string_view name(Tool tool) {
  switch (tool) {
    case Tool::Espflash:
      return "espflash";
    case Tool::CargoEspflash:
      return "cargo-espflash";
    case Tool::EspGenerate:
      return "esp-generate";
    case Tool::Espup:
      return "espup";
  }
  return "espflash";
}

std::filesystem::path path(Tool tool) {
  return paths::bin_dir() / name(tool);
}

Result<void> ensure(std::span<const Tool> tools) {
  for (Tool tool : tools) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path(tool), ec)) {
      return fail(Error{error::ToolMissing{std::string(name(tool))}});
    }
  }
  return {};
}

}  // namespace korl_core::tools
