/*
 * Maps each managed tool to its program name and to that name inside korl's bin folder, without
 * looking at the disk.
 */
#include "core/tools.hpp"

#include "core/paths.hpp"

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

std::filesystem::path path(Tool tool) { return paths::bin_dir() / name(tool); }

}  // namespace korl_core::tools
