#include "core/release/bundle.hpp"

namespace korl_core::bundle {

std::optional<std::filesystem::path> app_of(const std::filesystem::path& program) {
  std::filesystem::path macos = program.parent_path();
  std::filesystem::path contents = macos.parent_path();
  std::filesystem::path app = contents.parent_path();
  if (macos.empty() || contents.empty() || app.empty()) return std::nullopt;
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  if (app.extension() != ".app") return std::nullopt;
  return app;
}

}  // namespace korl_core::bundle
