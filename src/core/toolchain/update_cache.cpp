/*
 * Reads the tool versions remembered by the last update check from a file in the home folder; an
 * unreadable file counts as an empty one.
 */
#include "core/toolchain/update_cache.hpp"

#include <cstdlib>
#include <string_view>

#include "core/base/files.hpp"
#include "core/sys/paths.hpp"
#include "core/toolchain/manifest.hpp"

namespace korl_core::update {

std::filesystem::path cache_path() {
  return paths::home() / "update-check";
}

std::map<std::string, std::string> cached_tool_versions() {
  std::map<std::string, std::string> tools;
  if (std::getenv("KORL_NO_UPDATE_CHECK") != nullptr) return tools;
  auto cache = files::read_all(cache_path());
  if (!cache) return tools;
  manifest::each_pair(*cache, [&](std::string_view key, std::string_view value) {
    constexpr std::string_view kPrefix = "tool.";
    // `tool.espflash=3.3.0` is stored as espflash with 3.3.0; keys without the prefix, such as
    // `latest`, are passed over.
    if (key.starts_with(kPrefix)) {
      tools.insert_or_assign(std::string(key.substr(kPrefix.size())), std::string(value));
    }
    return true;
  });
  return tools;
}

}  // namespace korl_core::update
