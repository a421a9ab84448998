// The update-check cache, `update-check` in the home folder: the command line's memory of its last
// update check, in the release service's key and value lines. The environment checks read the
// tool versions it remembers; the update check and its notice live in the release folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace korl_core::update {

// home/update-check: "checked_at=", "latest=", optionally "notes_url=" and "tool.<name>=" lines.
std::filesystem::path cache_path();

// Tool name to version from the cache's "tool.<name>=<version>" lines (a later line wins). Empty
// when KORL_NO_UPDATE_CHECK is set (to anything, even empty) or the cache cannot be read.
std::map<std::string, std::string> cached_tool_versions();

}  // namespace korl_core::update
