/*
 * Runs the setup steps in a fixed order and reports them as events. run() settles the chips,
 * checks for rustup and cargo and reads the tools manifest, then calls the sync helpers, which
 * look at what is in place and change only what is missing or differs. The first error ends the
 * run without undoing earlier steps, so a later run finds their results and goes on from there. A
 * failed shell edit is the exception: it becomes an event.
 */
#include "core/toolchain/setup.hpp"

#include <fmt/format.h>

#include "core/catalog/chips.hpp"
#include "core/sys/paths.hpp"
#include "core/sys/shell.hpp"
#include "core/toolchain/fetch.hpp"
#include "core/toolchain/manifest.hpp"
#include "core/toolchain/rustup.hpp"

namespace korl_core::setup {
namespace fs = std::filesystem;
namespace {

using Chips = std::vector<const chips::Chip*>;

Result<void> sync_tool(tools::Tool tool, const manifest::Tools& manifest,
                       const ProgressFn& progress, const fetch::ReceivedFn& received) {
  tools::Plan plan = KORL_TRY(tools::plan(tool, manifest));
  if (auto* current = std::get_if<tools::Current>(&plan)) {
    progress(progress::ToolCurrent{tool, current->version});
    return {};
  }
  // Whatever is not Current is taken to be Install. std::get throws on another alternative, so a
  // third kind of plan would need its own branch above.
  auto& install = std::get<tools::Install>(plan);
  progress(progress::ToolInstalling{tool, install.version, install.size});
  KORL_CHECK(tools::install(tool, manifest, received));
  progress(progress::ToolInstalled{tool, install.version, install.installed});
  return {};
}

Result<void> sync_rustup(const Chips& chosen, const ProgressFn& progress) {
  std::vector<std::string> targets;
  for (std::string_view target : chips::riscv_targets(chosen)) targets.emplace_back(target);
  // A selection of Xtensa chips alone has no RISC-V targets and ends here, so rust-src is not
  // added to the stable toolchain either.
  if (targets.empty()) return {};

  auto components = KORL_TRY(rustup::installed("component"));
  if (rustup::missing({"rust-src"}, components).empty()) {
    progress(progress::RustSrcPresent{});
  } else {
    progress(progress::RustSrcAdding{});
    KORL_CHECK(rustup::run(rustup::change_args("component", "add", {"rust-src"})));
    progress(progress::RustSrcAdded{});
  }

  auto installed = KORL_TRY(rustup::installed("target"));
  auto absent = rustup::missing(targets, installed);
  if (absent.empty()) {
    progress(progress::TargetsPresent{targets});
    return {};
  }
  progress(progress::TargetsAdding{absent});
  KORL_CHECK(rustup::run(rustup::change_args("target", "add", absent)));
  progress(progress::TargetsAdded{absent});
  return {};
}

Result<void> sync_xtensa(const Chips& chosen, const ProgressFn& progress) {
  const fs::path export_file = paths::home() / "export-esp.sh";
  auto listing = rustup::capture({"toolchain", "list"});
  std::error_code ec;
  // Both the esp toolchain and the export file must be there; if one is missing, or the listing
  // failed, espup installs again. The error_code overload makes a file system error read as "not
  // there" instead of throwing.
  if (listing && rustup::toolchain_list_has(*listing, "esp") &&
      fs::is_regular_file(export_file, ec)) {
    progress(progress::XtensaPresent{});
    return {};
  }
  progress(progress::XtensaInstalling{});
  KORL_CHECK(tools::espup_install(chosen));
  progress(progress::XtensaInstalled{export_file});
  return {};
}

}  // namespace

Result<void> run(std::optional<std::string_view> selection, bool shell, const ProgressFn& progress,
                 const fetch::ReceivedFn& received) {
  Chips chosen;
  if (selection) {
    auto picked = chips::select(*selection);
    if (!picked) return fail(chips::unknown(picked.error()));
    chosen = std::move(*picked);
  } else {
    // The RISC-V chips need only rustup's targets; the Xtensa toolchain (about 1 GB) is installed
    // only when an Xtensa chip is asked for by name or with "all".
    chosen = chips::riscv();
  }
  bool xtensa = false;
  for (const chips::Chip* chip : chosen) xtensa = xtensa || chip->arch == chips::Arch::xtensa;

  KORL_CHECK(rustup::ensure());
  // Comes after ensure(), so a machine without rustup or cargo fails before its home folder is
  // marked.
  paths::mark_home();
  progress(progress::ReadingManifest{});
  std::string answer = KORL_TRY(fetch::text(
      fmt::format("{}/v1/tools.txt?target={}", fetch::tools_base(), fetch::host_target())));
  manifest::Tools manifest = KORL_TRY(manifest::parse_tools(answer));

  for (tools::Tool tool :
       {tools::Tool::Espflash, tools::Tool::CargoEspflash, tools::Tool::EspGenerate}) {
    KORL_CHECK(sync_tool(tool, manifest, progress, received));
  }
  // espup has to be in place before sync_xtensa() below, which installs through it.
  if (xtensa) KORL_CHECK(sync_tool(tools::Tool::Espup, manifest, progress, received));
  KORL_CHECK(sync_rustup(chosen, progress));
  if (xtensa) KORL_CHECK(sync_xtensa(chosen, progress));

  if (shell) {
    if (auto file = shell::add_line()) {
      progress(progress::ShellUpdated{*file});
    } else {
      progress(progress::ShellFailed{file.error().message()});
    }
  }
  std::vector<std::string> ids;
  for (const chips::Chip* chip : chosen) ids.emplace_back(chip->id);
  progress(progress::Ready{std::move(ids), paths::bin_dir()});
  return {};
}

}  // namespace korl_core::setup
