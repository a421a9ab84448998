#include "core/release/update.hpp"

#include <chrono>
#include <cstdlib>

#include "core/base/files.hpp"
#include "core/release/bundle.hpp"
#include "core/release/manifest.hpp"
#include "core/sys/exec.hpp"
#include "core/sys/paths.hpp"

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

std::optional<std::uint64_t> now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

fs::path cache_path() {
  return paths::home() / "update-check";
}

Result<fs::path> own_path() {
  fs::path reported = KORL_TRY(reported_path());
  std::error_code ec;
  fs::path resolved = fs::canonical(reported, ec);
  return ec ? reported : resolved;
}

Result<void> install_location(const fs::path& program) {
  if (auto app = bundle::app_of(program)) return fail(error::ManagedByApp{app->string()});
  auto cargo_bin = paths::cargo_bin();
  if (!cargo_bin) return {};
  std::error_code ec;
  fs::path folder = fs::canonical(*cargo_bin, ec);
  if (ec) folder = *cargo_bin;
  if (program.has_parent_path() && program.parent_path() == folder) {
    return fail(error::ManagedByCargo{program.string()});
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
  if (!checked_at) return true;
  if (!now) return false;  // a clock before 1970 cannot age anything
  std::uint64_t age = *now > *checked_at ? *now - *checked_at : 0;
  return age >= kFreshSeconds;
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
