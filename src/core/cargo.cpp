#include "core/cargo.hpp"

namespace korl_core::cargo {

std::optional<std::filesystem::path> Project::release_binary() const {
  if (!target) return std::nullopt;
  auto path = dir / "target" / *target / "release" / name;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return path;
}

}  // namespace korl_core::cargo
