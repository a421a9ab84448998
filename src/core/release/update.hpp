// Updates: the check against the release service (which also rewrites the command line's
// update-check cache), the signed download of a release, the notice after a command when the cache
// knows of a newer release, the daily refresh of that cache by a detached `korl update --check
// --quiet`, and the replacement of the running program. A copy of korl that belongs to something
// else (the application folder, cargo's bin folder, the system's package manager) is left to its
// owner: it is never replaced, shows no notice and starts no refresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/toolchain/fetch.hpp"
#include "core/toolchain/update_cache.hpp"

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
// A check that failed this recently is not tried again.
inline constexpr std::uint64_t kRetrySeconds = 3'600;

// The version of this build.
std::string_view running_version();

// Asks the release service for the latest release of the command line (product "cli") or the
// windowed application ("desktop") for this machine. For the command line it then fetches the
// tools manifest and rewrites the cache (a failed manifest only leaves the tool lines out); a
// failed request or an answer that does not read keeps what the cache knew and adds the time of
// the failure ("failed_at=").
Result<UpdateCheck> check(bool desktop);
// The record built from a release answer, or the answer's Manifest error.
Result<UpdateCheck> checked(bool desktop, std::string_view current, std::string_view answer);

// A fresh private download folder (mode 0700, unpredictable name) for an update of the product
// in the user's runtime folder, else TMPDIR, else the korl home; removed when the object goes.
Result<fetch::WorkFolder> workdir(bool desktop);

// Downloads the checked release into `folder` with its signature, checks the digest and the
// signature by the release key for the version `latest`: the artifact's path. A refused
// signature removes the artifact. UnsupportedPlatform without an artifact, SignatureMissing
// without a signature address (before anything is fetched).
Result<std::filesystem::path> download(const UpdateCheck& release,
                                       const std::filesystem::path& folder);

// The running program's path with links resolved (as the platform reports it when resolving
// fails); Io when the platform cannot tell.
Result<std::filesystem::path> own_path();

// Success for a copy korl may replace; ManagedByApp naming the application folder for one beside
// korl-desktop, ManagedByCargo naming the program for one in cargo's bin folder, and for one under
// /usr (but not /usr/local), which the system's package manager owns, CommandFailed saying so.
Result<void> install_location(const std::filesystem::path& program);

// The notice when the cache names a release newer than this one, whatever the cache's age.
// Nothing when KORL_NO_UPDATE_CHECK is set (to anything, even empty), for a copy another owner
// updates, or without a readable cache. Never fails, never touches the network.
std::optional<UpdateCheck> notice();

// Whether the cache (its text, absent when unreadable) is due a refresh at `now` (seconds since
// the Unix epoch; absent when the clock reads before it): when it has no readable checked_at, or
// one kFreshSeconds old or older, unless a check failed less than kRetrySeconds ago. A time in the
// future counts as just now.
bool refresh_due(std::optional<std::string_view> cache, std::optional<std::uint64_t> now);

// Starts this program detached as `update --check --quiet` to rewrite the cache when it is due,
// for a copy korl may replace and unless KORL_NO_UPDATE_CHECK is set. Never fails, never waits.
void refresh_in_background();

// Replaces the running program with the checked release: refuses a copy others update before
// anything is fetched, then downloads (digest and signature checked), unpacks `korl` from the
// archive and renames it over the program. The replaced path; the download folder is gone after.
Result<std::filesystem::path> self_update(const UpdateCheck& release);

}  // namespace korl_core::update
