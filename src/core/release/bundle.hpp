// The application's install folder, which holds the windowed application `korl-desktop` and the
// command-line program `korl` side by side, and the command-line link `korl` in the home folder's
// bin folder that leads to the folder's `korl`. The command line needs them so as never to replace
// or remove a copy that comes and goes with the application.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace korl_core::bundle {

// The application folder holding `program`: the program's own folder when an executable regular
// file `korl-desktop` sits beside it. Nothing otherwise.
std::optional<std::filesystem::path> app_of(const std::filesystem::path& program);

// The application folder of the running program, links resolved.
std::optional<std::filesystem::path> running_app();

// The command-line program of an application folder.
std::filesystem::path bundled_cli(const std::filesystem::path& app);
// home/bin/korl.
std::filesystem::path cli_link();
// Whether the link resolves to the application's own `korl` (through any number of links).
bool linked_cli(const std::filesystem::path& app);
// Creates or replaces the link with one rename; NotBundled when the folder has no `korl`,
// InstallFailed naming the link. An existing link stays when this fails.
Result<std::filesystem::path> link_cli(const std::filesystem::path& app);

// Both programs are there as executable files (the archive they came in was checked by digest and
// signature already). BundleInvalid naming the folder otherwise.
Result<void> verify(const std::filesystem::path& app);
// BundleInvalid: the fallback text, with the tool's trimmed output in parentheses when it printed
// any.
Error invalid(const std::filesystem::path& path, std::string_view output, std::string_view fallback);

// Unpacks a downloaded .tar.gz, whose top folder `korl` holds both programs, beside the installed
// folder and swaps it in by renames: the installed folder is the one from before on any failure,
// and no staging folder is left.
Result<void> install(const std::filesystem::path& archive, const std::filesystem::path& installed);

// The arguments of /bin/sh that wait for `pid` to end and start the folder's korl-desktop with the
// variables: "-c", the script, "sh", the pid, the folder, then "NAME=value" for each pair. The
// values reach the script as its arguments, never as part of its text.
std::vector<std::string> relaunch_args(pid_t pid, const std::filesystem::path& app,
                                       const std::vector<std::pair<std::string, std::string>>& env);
// Starts that restarter detached for this process, handing on KORL_HOME, KORL_BASE_URL and
// KORL_TOOLS_URL when set and not empty. Never fails; the caller then quits.
void relaunch(const std::filesystem::path& app);

}  // namespace korl_core::bundle
