#include "core/release/update.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/release/bundle.hpp"
#include "core/sys/exec.hpp"
#include "core/sys/paths.hpp"
#include "core/toolchain/manifest.hpp"
#include "core/toolchain/signature.hpp"

namespace korl_core::update {
namespace fs = std::filesystem;
namespace {

bool checks_turned_off() {
  return std::getenv("KORL_NO_UPDATE_CHECK") != nullptr;
}

// The path of the running executable exactly as the platform reports it.
Result<fs::path> reported_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::io(IoError::from(ec)));
  return path;
}

std::optional<std::string> read_cache() {
  auto text = files::read_all(cache_path());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A copy korl may replace, found without an error of any kind.
bool replaceable_copy() {
  auto program = own_path();
  return program && install_location(*program);
}

// /usr belongs to the system's package manager, which would find its files changed behind its
// back; /usr/local is where people put programs of their own.
bool owned_by_system(const fs::path& program) {
  auto under = [&](const fs::path& root) {
    auto [end, unused] = std::mismatch(root.begin(), root.end(), program.begin(), program.end());
    return end == root.end();
  };
  return under("/usr") && !under("/usr/local");
}

std::optional<std::uint64_t> now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// Writes the cache whole: the time, the latest version, its notes and the tools' versions.
void write_cache(const UpdateCheck& release, const std::optional<manifest::Tools>& tools) {
  std::string text =
      fmt::format("checked_at={}\nlatest={}\n", now_seconds().value_or(0), release.latest);
  if (release.notes_url) text += fmt::format("notes_url={}\n", *release.notes_url);
  if (tools) {
    for (const auto& [name, tool] : *tools) text += fmt::format("tool.{}={}\n", name, tool.version);
  }
  // A cache that cannot be written only means the next command checks again.
  auto held = files::lock_edits(cache_path());
  (void)files::write_atomic(cache_path(), text);
}

// Adds the time of a failed check to the cache and keeps everything it knew, so that an offline
// machine does not start a check after every command; see refresh_due.
void note_failure() {
  auto held = files::lock_edits(cache_path());
  if (!held) return;
  std::string kept;
  if (auto old = read_cache()) {
    std::string_view rest = *old;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      bool failed_line = false;
      manifest::each_pair(line, [&](std::string_view key, std::string_view) {
        failed_line = key == "failed_at";
        return false;
      });
      if (!failed_line) kept += fmt::format("{}\n", line);
    }
  }
  kept += fmt::format("failed_at={}\n", now_seconds().value_or(0));
  (void)files::write_atomic(cache_path(), kept);
}

// The seconds since a time in the cache, 0 for one in the future; nothing without a readable one
// or a clock that reads before 1970.
std::optional<std::uint64_t> age_of(std::string_view cache, std::string_view key,
                                    std::optional<std::uint64_t> now) {
  auto field = manifest::field(cache, key);
  auto at = field ? manifest::read_u64(*field) : std::nullopt;
  if (!at || !now) return std::nullopt;
  return *now > *at ? *now - *at : 0;
}

}  // namespace

Result<UpdateCheck> checked(bool desktop, std::string_view current, std::string_view answer) {
  manifest::Release release = KORL_TRY(manifest::parse_release(answer));
  bool newer = manifest::is_newer(release.version, current);
  return UpdateCheck{.artifact = std::move(release.artifact),
                     .current = std::string(current),
                     .latest = std::move(release.version),
                     .notes_url = std::move(release.notes_url),
                     .desktop = desktop,
                     .newer = newer};
}

Result<UpdateCheck> check(bool desktop) {
  std::string url =
      fmt::format("{}/v1/latest.txt?product={}&target={}&current={}", fetch::release_base(),
                  desktop ? "desktop" : "cli", fetch::host_target(), running_version());
  auto answer = fetch::text(url);
  auto release = answer ? checked(desktop, running_version(), *answer)
                        : Result<UpdateCheck>(fail(std::move(answer).error()));
  if (desktop) return release;
  if (!release) {
    note_failure();
    return release;
  }
  std::optional<manifest::Tools> tools;
  if (auto text = fetch::text(
          fmt::format("{}/v1/tools.txt?target={}", fetch::tools_base(), fetch::host_target()))) {
    if (auto parsed = manifest::parse_tools(*text)) tools = std::move(*parsed);
  }
  write_cache(*release, tools);
  return release;
}

Result<fetch::WorkFolder> workdir(bool desktop) {
  const std::string_view prefix = desktop ? "korl-update-desktop-" : "korl-update-cli-";
  // The verified archive waits here until it is installed. A name another user can foresee in
  // the shared temporary folder could be taken first and the archive swapped, so the folder is
  // private and unforeseeable, made in the user's own runtime folder, else where the user's
  // TMPDIR points, else in the korl home. Only absolute paths count, as XDG says.
  std::vector<fs::path> parents;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && fs::path(value).is_absolute()) parents.emplace_back(value);
  }
  for (const auto& parent : parents) {
    if (auto folder = fetch::WorkFolder::create_in(parent, prefix)) return folder;
  }
  const fs::path home = paths::home();
  std::error_code ignored;
  fs::create_directories(home, ignored);
  return fetch::WorkFolder::create_in(home, prefix);
}

Result<fs::path> download(const UpdateCheck& release, const fs::path& folder) {
  if (!release.artifact)
    return fail(error::UnsupportedPlatform{std::string(fetch::platform_text())});
  const fetch::Artifact& artifact = *release.artifact;
  if (!artifact.signature_url) return fail(error::SignatureMissing{artifact.file});
  fs::path file = KORL_TRY(fetch::download(artifact, folder));
  // Held in memory with a cap, as a signature is a few hundred bytes; kept beside the artifact.
  std::string text = KORL_TRY(fetch::small_file(*artifact.signature_url));
  KORL_CHECK(files::write_atomic(folder / (artifact.file + ".minisig"), text));
  auto verified =
      signature::verify_with(signature::release_public_key(), file, text, release.latest);
  if (!verified) {
    std::error_code ignored;
    fs::remove(file, ignored);
    return fail(std::move(verified).error());
  }
  return file;
}

Result<fs::path> self_update(const UpdateCheck& release) {
  fs::path program = KORL_TRY(own_path());
  KORL_CHECK(install_location(program));
  fetch::WorkFolder folder = KORL_TRY(workdir(false));
  fs::path archive = KORL_TRY(download(release, folder.path()));
  fs::path unpacked = KORL_TRY(fetch::extract(archive, folder.path(), "korl"));
  KORL_CHECK(fetch::install(unpacked, program));
  return program;
}

Result<fs::path> own_path() {
  fs::path reported = KORL_TRY(reported_path());
  std::error_code ec;
  fs::path resolved = fs::canonical(reported, ec);
  return ec ? reported : resolved;
}

Result<void> install_location(const fs::path& program) {
  if (auto app = bundle::app_of(program)) return fail(error::ManagedByApp{app->string()});
  if (auto cargo_bin = paths::cargo_bin()) {
    std::error_code ec;
    fs::path folder = fs::canonical(*cargo_bin, ec);
    if (ec) folder = *cargo_bin;
    if (program.has_parent_path() && program.parent_path() == folder) {
      return fail(error::ManagedByCargo{program.string()});
    }
  }
  if (owned_by_system(program)) {
    return fail(error::CommandFailed{fmt::format(
        "this korl ({}) belongs to the system's package manager. Update it with that package "
        "manager instead.",
        program.string())});
  }
  return {};
}

std::optional<UpdateCheck> notice() {
  if (checks_turned_off()) return std::nullopt;
  auto cache = read_cache();
  if (!cache) return std::nullopt;
  auto latest = manifest::field(*cache, "latest");
  if (!latest || !manifest::is_newer(*latest, running_version())) return std::nullopt;
  // Asked only now, since it costs a walk of two paths and most runs know of no newer release.
  if (!replaceable_copy()) return std::nullopt;
  return UpdateCheck{.artifact = std::nullopt,
                     .current = std::string(running_version()),
                     .latest = std::move(*latest),
                     .notes_url = manifest::field(*cache, "notes_url"),
                     .desktop = false,
                     .newer = true};
}

bool refresh_due(std::optional<std::string_view> cache, std::optional<std::uint64_t> now) {
  if (!cache) return true;
  auto field = manifest::field(*cache, "checked_at");
  auto checked_at = field ? manifest::read_u64(*field) : std::nullopt;
  if (checked_at) {
    if (!now) return false;  // a clock before 1970 cannot age anything
    std::uint64_t age = *now > *checked_at ? *now - *checked_at : 0;
    if (age < kFreshSeconds) return false;
  }
  // A cache written before failures were noted has no failed_at and is judged as before.
  auto failed = age_of(*cache, "failed_at", now);
  return !failed || *failed >= kRetrySeconds;
}

void refresh_in_background() {
  if (checks_turned_off()) return;
  auto cache = read_cache();
  if (!refresh_due(cache ? std::optional<std::string_view>(*cache) : std::nullopt, now_seconds())) {
    return;
  }
  if (!replaceable_copy()) return;
  auto program = reported_path();
  if (!program) return;
  exec::spawn_detached(*program, {"update", "--check", "--quiet"});
}

}  // namespace korl_core::update
