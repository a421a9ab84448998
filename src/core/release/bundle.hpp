// The application bundle that ships korl-desktop and korl together. For now only recognising a
// program inside one, which the command line needs so as never to replace a copy that updates
// with the application.
#pragma once

#include <filesystem>
#include <optional>

namespace korl_core::bundle {

// The bundle folder holding `program`: its folder is named "MacOS", inside "Contents", inside a
// folder with the extension ".app". Judged on the path alone; nothing otherwise.
std::optional<std::filesystem::path> app_of(const std::filesystem::path& program);

}  // namespace korl_core::bundle
