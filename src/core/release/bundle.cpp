/*
 * Locates the folder that holds korl-desktop and korl, links the command line into korl's bin
 * folder, replaces the app from a tar archive and restarts the desktop. `running_app` finds the
 * folder by way of `app_of`, while `link_cli` and `linked_cli` share the same two paths, so the
 * link made by one is recognised by the other. `install` unpacks beside the target, checks the
 * result with `verify` and only then renames it into place. `relaunch` leaves a shell behind that
 * waits for this process, so the new desktop starts only once the caller has exited.
 */
#include "core/release/bundle.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/sys/exec.hpp"
#include "core/sys/paths.hpp"

namespace korl_core::bundle {
namespace fs = std::filesystem;

// A program belongs to an app when an executable korl-desktop lies in the same folder. A bare name
// such as `korl` has no folder part and gives nothing.
std::optional<fs::path> app_of(const fs::path& program) {
  fs::path folder = program.parent_path();
  if (folder.empty()) return std::nullopt;
  fs::path desktop = folder / "korl-desktop";
  std::error_code ec;
  if (!fs::is_regular_file(desktop, ec) || ::access(desktop.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return folder;
}

fs::path bundled_cli(const fs::path& app) {
  return app / "korl";
}

fs::path cli_link() {
  return paths::bin_dir() / "korl";
}

// Both sides are resolved to real paths, so a chain of links still matches, while a separate copy
// of the program does not. A missing or dangling link counts as not linked.
bool linked_cli(const fs::path& app) {
  std::error_code ec;
  fs::path link = fs::canonical(cli_link(), ec);
  if (ec) return false;
  fs::path program = fs::canonical(bundled_cli(app), ec);
  if (ec) return false;
  return link == program;
}

namespace {

// `$1` is the process to wait for and `$2` the app folder; after `shift 2` only NAME=value pairs
// remain for `env`. `kill -0` sends no signal and just tells whether the process still exists.
constexpr std::string_view kRelaunchScript =
    "pid=$1; app=$2; shift 2; while kill -0 \"$pid\" 2>/dev/null; do sleep 0.1; done; "
    "exec env \"$@\" \"$app/korl-desktop\"";

bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

// If the executable's path no longer resolves, the text of the link is used as it stands, since
// `app_of` needs only its folder.
std::optional<fs::path> running_app() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path resolved = fs::canonical(exe, ec);
  return app_of(ec ? exe : resolved);
}

Result<fs::path> link_cli(const fs::path& app) {
  std::error_code ec;
  if (!fs::is_regular_file(bundled_cli(app), ec)) return fail(error::NotBundled{app.string()});
  const fs::path link = cli_link();
  auto failed = [&](const std::error_code& e) {
    return fail(error::InstallFailed{link.string(), IoError::from(e)});
  };
  paths::mark_home();
  fs::create_directories(link.parent_path(), ec);
  if (ec) return failed(ec);
  // The link is built under a second name and renamed over the old one, because a rename replaces
  // its target in one step and the command never goes missing.
  fs::path staging = link;
  staging += ".new";
  // Creating a symlink fails when the name exists, so a leftover from an interrupted run is
  // cleared first.
  fs::remove(staging, ec);
  fs::create_symlink(bundled_cli(app), staging, ec);
  if (ec) return failed(ec);
  fs::rename(staging, link, ec);
  if (ec) {
    // A separate code keeps `ec` holding the rename's error for the report.
    std::error_code ignored;
    fs::remove(staging, ignored);
    return failed(ec);
  }
  return link;
}

// With output the detail reads like `it does not unpack (tar's message)`; with blank output it is
// the fallback alone.
Error invalid(const fs::path& path, std::string_view output, std::string_view fallback) {
  std::string said(text::trim(text::lossy_utf8(output)));
  std::string detail =
      said.empty() ? std::string(fallback) : fmt::format("{} ({})", fallback, said);
  return Error{error::BundleInvalid{path.string(), std::move(detail)}};
}

Result<void> verify(const fs::path& app) {
  for (std::string_view program : {"korl-desktop", "korl"}) {
    if (!executable_file(app / program)) {
      return fail(invalid(app, "", fmt::format("it holds no executable {}", program)));
    }
  }
  return {};
}

Result<void> install(const fs::path& archive, const fs::path& installed) {
  if (!installed.has_parent_path()) return fail(error::NotBundled{installed.string()});
  const fs::path parent = installed.parent_path();
  // A fresh name, so that nothing another process put there is unpacked into or swapped in.
  std::string pattern = (parent / ".korl-update-XXXXXX").string();
  // `mkdtemp` replaces the X's inside `pattern` itself, so the real folder name is known only
  // after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(error::InstallFailed{(parent / ".korl-update-").string(), IoError::last()});
  }
  const fs::path staging = pattern;
  // Removes the staging folder on every return, success included, when the app has already been
  // moved out of it.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { remove_quietly(path); }
  } cleanup{staging};

  auto unpacked = KORL_TRY(exec::capture(exec::build_command(
      "tar", {"-xzf", text::lossy_utf8(archive.native()), "-C", staging.string()})));
  // A tar that the system killed says nothing about the archive.
  if (auto signal = unpacked.status.signal()) return fail(error::Interrupted{signal, "tar"});
  if (!unpacked.status.success()) {
    return fail(invalid(archive, unpacked.err, "it does not unpack"));
  }
  const fs::path fresh = staging / "korl";
  // Missing files are reported against the archive here; `verify` then catches files that are
  // present but not executable.
  for (std::string_view program : {"korl-desktop", "korl"}) {
    std::error_code ec;
    if (!fs::is_regular_file(fresh / program, ec)) {
      return fail(invalid(archive, "", fmt::format("it holds no korl/{}", program)));
    }
  }
  KORL_CHECK(verify(fresh));

  // The old app stays in the same parent folder, so moving it aside and back is a plain rename
  // within one file system.
  fs::path aside = installed;
  aside.replace_filename(fmt::format(".korl-old-{}", ::getpid()));
  std::error_code ec;
  bool moved = false;
  // `symlink_status` does not follow links, so even a dangling link at the target is moved aside.
  if (fs::exists(fs::symlink_status(installed, ec))) {
    fs::rename(installed, aside, ec);
    if (ec) return fail(error::InstallFailed{installed.string(), IoError::from(ec)});
    moved = true;
  }
  fs::rename(fresh, installed, ec);
  if (ec) {
    // Puts the previous app back, while `ec` still holds the error that is returned.
    std::error_code ignored;
    if (moved) fs::rename(aside, installed, ignored);
    return fail(error::InstallFailed{installed.string(), IoError::from(ec)});
  }
  // The old app is deleted only after the new one has its place, since until then it is the way
  // back.
  if (moved) remove_quietly(aside);
  return {};
}

// After `-c` and the script, `sh` fills `$0`, which makes the pid `$1` and the app `$2` as the
// script expects.
std::vector<std::string> relaunch_args(pid_t pid, const fs::path& app,
                                       const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> args{"-c", std::string(kRelaunchScript), "sh", std::to_string(pid),
                                text::lossy_utf8(app.native())};
  for (const auto& [name, value] : env) args.push_back(name + "=" + value);
  return args;
}

void relaunch(const fs::path& app) {
  std::vector<std::pair<std::string, std::string>> env;
  // These settings are handed over explicitly; a variable that is unset, empty or not UTF-8 is
  // left out.
  for (const char* name : {"KORL_HOME", "KORL_BASE_URL", "KORL_TOOLS_URL"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0' && text::is_valid_utf8(value)) env.emplace_back(name, value);
  }
  exec::spawn_detached("/bin/sh", relaunch_args(::getpid(), app, env));
}

}  // namespace korl_core::bundle
