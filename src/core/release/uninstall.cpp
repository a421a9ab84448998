#include "core/release/uninstall.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "core/catalog/chips.hpp"
#include "core/release/bundle.hpp"
#include "core/sys/exec.hpp"
#include "core/sys/paths.hpp"
#include "core/sys/shell.hpp"
#include "core/toolchain/rustup.hpp"
#include "core/toolchain/tools.hpp"

namespace korl_core::uninstall {
namespace fs = std::filesystem;
namespace {

// What only korl makes in its home folder: a folder that holds none of them is not korl's, even
// when it holds a `bin` or `sessions` folder as many others do.
constexpr std::array<std::string_view, 5> kHomeEntries = {"hub.lock", "update-check", "agent.log",
                                                          "export-esp.sh", ".korl-home"};

// Everything korl makes in its home folder. A folder that holds anything else holds someone
// else's files too, and removing it whole would take them.
constexpr std::array<std::string_view, 13> kOwnEntries = {
    ".korl-home",    "bin",          "sessions",     "themes",
    "hub.sock",      "hub.lock",     "agent.log",    "boards.toml",
    "export-esp.sh", "update-check", "desktop.toml", "desktop-state.toml",
    "ports"};

// The programs korl installs in the home's `bin` folder, a name that other folders use too.
constexpr std::array<std::string_view, 5> kOwnPrograms = {"espflash", "cargo-espflash",
                                                          "esp-generate", "espup", "korl"};

// An update's work folder, made in the home when no runtime or temporary folder is set.
constexpr std::array<std::string_view, 2> kOwnPrefixes = {"korl-update-cli-",
                                                          "korl-update-desktop-"};

// The names listed in a refusal; a folder of thousands is told by its first few.
constexpr std::size_t kNamedEntries = 10;

// System trees: nothing in them is a home folder korl made.
constexpr std::array<std::string_view, 13> kSystemTrees = {
    "/bin",    "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64",
    "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr"};

// Folders below the user's home that other programs share, whatever korl left in them.
constexpr std::array<std::string_view, 11> kSharedFolders = {
    "bin",    ".local", ".local/bin", ".local/share", ".local/state", ".config",
    ".cache", ".cargo", ".cargo/bin", ".rustup",      ".espup"};

// The same folders as the environment moves them.
constexpr std::array<const char*, 6> kSharedVariables = {"CARGO_HOME",      "RUSTUP_HOME",
                                                         "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                         "XDG_CACHE_HOME",  "XDG_STATE_HOME"};

fs::path resolved_form(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) resolved = fs::absolute(folder, ec).lexically_normal();
  // "/usr/" and "/usr" are one folder.
  if (resolved.has_relative_path() && !resolved.has_filename()) resolved = resolved.parent_path();
  return resolved;
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto [end, unused] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end == outer.end();
}

bool shared_folder(const fs::path& resolved) {
  std::vector<fs::path> shared;
  if (auto user = paths::user_home()) {
    fs::path home = resolved_form(*user);
    for (std::string_view name : kSharedFolders) shared.push_back(resolved_form(home / name));
  }
  for (const char* name : kSharedVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') shared.push_back(resolved_form(value));
  }
  return std::find(shared.begin(), shared.end(), resolved) != shared.end();
}

// Whether korl makes `name` in a folder whose own entries are `names`. A file korl replaces is
// written beside it under "<name>.new" first, and one it edits is locked through "<name>.lock".
bool own_name(std::string_view name, std::span<const std::string_view> names) {
  auto listed = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  if (listed(name)) return true;
  for (std::string_view suffix : {std::string_view(".new"), std::string_view(".lock")}) {
    if (name.ends_with(suffix) && listed(name.substr(0, name.size() - suffix.size()))) return true;
  }
  return false;
}

// The entries of `folder`, and of its `bin` folder, that korl does not make (or, with `own`,
// those it makes), sorted.
std::vector<std::string> foreign_entries(const fs::path& folder, bool own = false) {
  std::vector<std::string> out;
  auto scan = [&](const fs::path& dir, std::span<const std::string_view> names,
                  std::string_view shown_under) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      bool update_folder = shown_under.empty() &&
                           std::any_of(kOwnPrefixes.begin(), kOwnPrefixes.end(),
                                       [&](std::string_view p) { return name.starts_with(p); });
      const bool korls = update_folder || own_name(name, names);
      if (korls == own) out.push_back(std::string(shown_under) + name);
    }
  };
  scan(folder, kOwnEntries, "");
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(folder / "bin", ec))) {
    scan(folder / "bin", kOwnPrograms, "bin/");
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string named_entries(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamedEntries; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kNamedEntries)
    out += fmt::format(" and {} more", names.size() - kNamedEntries);
  return out;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(Error::io(IoError::from(ec)));
  return {};
}

bool esp_listed() {
  auto listing = rustup::capture({"toolchain", "list"});
  return listing && rustup::toolchain_list_has(*listing, "esp");
}

Result<void> remove_xtensa(const Plan& plan, const StepFn& progress) {
  if (!plan.xtensa) {
    progress(step::XtensaAbsent{});
    return {};
  }
  progress(step::XtensaRemoving{});
  if (is_file(tools::path(tools::Tool::Espup))) {
    KORL_CHECK(espup_uninstall());
  } else if (esp_listed()) {
    KORL_CHECK(rustup::run({"toolchain", "uninstall", "esp"}));
  }
  if (is_folder(espup_home())) KORL_CHECK(remove_tree(espup_home()));
  const fs::path export_file = paths::home() / "export-esp.sh";
  if (is_file(export_file)) {
    std::error_code ec;
    fs::remove(export_file, ec);
    if (ec) return fail(Error::io(IoError::from(ec)));
  }
  progress(step::XtensaRemoved{});
  return {};
}

Result<void> remove_program(const Plan& plan, bool home_selected, const StepFn& progress) {
  if (!plan.program) {
    return fail(error::CommandFailed{"could not locate the korl binary; remove it yourself"});
  }
  std::error_code ec;
  fs::path path = fs::canonical(*plan.program, ec);
  if (ec) path = *plan.program;
  fs::path file = path;
  if (auto app = bundle::app_of(path)) {
    if (bundle::linked_cli(*app)) {
      file = bundle::cli_link();
    } else if (home_selected) {
      progress(step::ProgramRemoved{bundle::cli_link()});
      return {};
    } else {
      return fail(error::CommandFailed{fmt::format(
          "this korl is the command-line tool inside {}; it goes when you delete the app",
          app->string())});
    }
  }
  if (!fs::remove(file, ec) || ec) {
    IoError cause = ec ? IoError::from(ec) : IoError::from_errno(ENOENT);
    return fail(error::InstallFailed{file.string(), std::move(cause)});
  }
  progress(step::ProgramRemoved{file});
  return {};
}

}  // namespace

fs::path espup_home() {
  return paths::user_home().value_or("/tmp") / ".espup";
}

Result<void> espup_uninstall() {
  auto status =
      KORL_TRY(exec::run(exec::build_command(tools::path(tools::Tool::Espup), {"uninstall"}),
                         exec::Output{exec::Inherit{}}));
  return exec::check(status, "espup uninstall");
}

std::optional<std::string> home_refusal(const fs::path& folder) {
  const fs::path resolved = resolved_form(folder);
  auto refuse = [&](std::string_view why) {
    return fmt::format("korl will not remove {}: {}. Remove it yourself if you mean it",
                       folder.string(), why);
  };
  if (resolved == resolved.root_path()) return refuse("it is the root folder");
  if (auto user = paths::user_home(); user && within(resolved_form(*user), resolved)) {
    return refuse("it is your home folder or holds it");
  }
  const bool system =
      resolved.parent_path() == resolved.root_path() ||
      std::any_of(kSystemTrees.begin(), kSystemTrees.end(),
                  [&](std::string_view tree) { return within(resolved, fs::path(tree)); });
  if (system) return refuse("it is a system folder");
  if (shared_folder(resolved)) return refuse("other programs keep their files in it");
  if (auto foreign = foreign_entries(resolved); !foreign.empty()) {
    return refuse("it holds what korl did not put there: " + named_entries(foreign));
  }
  bool korls = std::any_of(kHomeEntries.begin(), kHomeEntries.end(), [&](std::string_view name) {
    std::error_code missing;
    return fs::exists(fs::symlink_status(resolved / name, missing));
  });
  if (!korls) {
    auto held = foreign_entries(resolved, true);
    if (held.empty()) return refuse("it holds none of korl's files");
    return refuse("it holds only names that other programs use too: " + named_entries(held));
  }
  return std::nullopt;
}

Plan plan(std::optional<fs::path> program) {
  Plan out;
  auto known = chips::riscv_targets(chips::catalog());
  for (const std::string& target :
       rustup::installed("target").value_or(std::vector<std::string>{})) {
    if (std::find(known.begin(), known.end(), target) != known.end()) out.targets.push_back(target);
  }
  if (fs::path home = paths::home(); is_folder(home)) out.home = home;
  out.xtensa = esp_listed() || is_folder(espup_home());
  if (auto file = shell::rc_file(); file && shell::has_line(*file)) out.shell = *file;
  out.program = std::move(program);
  return out;
}

Result<void> run(const std::vector<Item>& items, const Plan& plan, const StepFn& progress) {
  auto selected = [&](Item item) {
    return std::find(items.begin(), items.end(), item) != items.end();
  };
  // Decided before anything goes: removing the Xtensa toolchain takes export-esp.sh, one of the
  // files that show the home folder is korl's.
  if (selected(Item::Home) && plan.home) {
    if (auto refusal = home_refusal(*plan.home)) return fail(error::CommandFailed{*refusal});
  }
  if (selected(Item::Xtensa)) KORL_CHECK(remove_xtensa(plan, progress));
  if (selected(Item::Targets)) {
    if (plan.targets.empty()) {
      progress(step::TargetsAbsent{});
    } else {
      progress(step::TargetsRemoving{plan.targets});
      KORL_CHECK(rustup::run(rustup::change_args("target", "remove", plan.targets)));
      progress(step::TargetsRemoved{plan.targets});
    }
  }
  if (selected(Item::Shell)) {
    if (plan.shell) {
      KORL_CHECK(shell::remove_line(*plan.shell));
      progress(step::ShellLineRemoved{*plan.shell});
    } else {
      progress(step::ShellLineAbsent{});
    }
  }
  if (selected(Item::Home)) {
    if (plan.home) {
      KORL_CHECK(remove_tree(*plan.home));
      progress(step::HomeRemoved{*plan.home});
    } else {
      progress(step::HomeAbsent{paths::home()});
    }
  }
  if (selected(Item::Program)) KORL_CHECK(remove_program(plan, selected(Item::Home), progress));
  return {};
}

}  // namespace korl_core::uninstall
