// Updates of the command-line program: the notice after a command when the update-check cache
// knows of a newer release, and the daily refresh of that cache by a detached `korl update --check
// --quiet`. A copy of korl that belongs to something else (the application bundle, or cargo's bin
// folder) is left to its owner: it shows no notice and starts no refresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/release/fetch.hpp"

namespace korl_core::update {

// The outcome of an update check.
struct UpdateCheck {
  std::optional<fetch::Artifact> artifact;  // the release's download for this platform
  std::string current;                      // the running version
  std::string latest;
  std::optional<std::string> notes_url;
  bool desktop = false;  // the check was for the windowed application
  bool newer = false;
  bool operator==(const UpdateCheck&) const = default;
};

// A cache younger than this is not refreshed.
inline constexpr std::uint64_t kFreshSeconds = 86'400;

// The version of this build.
std::string_view running_version();
// home/update-check: "checked_at=", "latest=", optionally "notes_url=" and "tool.<name>=" lines.
std::filesystem::path cache_path();

// The running program's path with links resolved (as the platform reports it when resolving
// fails); Io when the platform cannot tell.
Result<std::filesystem::path> own_path();

// Success for a copy korl may replace; ManagedByApp naming the bundle for one inside the
// application bundle, ManagedByCargo naming the program for one in cargo's bin folder.
Result<void> install_location(const std::filesystem::path& program);

// The notice when the cache names a release newer than this one, whatever the cache's age.
// Nothing when KORL_NO_UPDATE_CHECK is set (to anything, even empty), for a copy another owner
// updates, or without a readable cache. Never fails, never touches the network.
std::optional<UpdateCheck> notice();

// Whether the cache (its text, absent when unreadable) is due a refresh at `now` (seconds since
// the Unix epoch; absent when the clock reads before it): when it has no readable checked_at, or
// one kFreshSeconds old or older. A checked_at in the future counts as just checked.
bool refresh_due(std::optional<std::string_view> cache, std::optional<std::uint64_t> now);

// Starts this program detached as `update --check --quiet` to rewrite the cache when it is due,
// for a copy korl may replace and unless KORL_NO_UPDATE_CHECK is set. Never fails, never waits.
void refresh_in_background();

}  // namespace korl_core::update
