// The toolchain and maintenance commands: doctor, setup, update and uninstall.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/output/ports.hpp"
#include "core/device/board.hpp"
#include "core/release/update.hpp"
#include "core/sys/shell.hpp"
#include "core/toolchain/doctor.hpp"
#include "core/toolchain/setup.hpp"
#include "core/toolchain/signature.hpp"

namespace korl_cli {
namespace {

using korl_core::Result;
namespace setup = korl_core::setup;
namespace uninstall = korl_core::uninstall;
using output::Color;
using output::Style;
using output::Weight;

constexpr Style kBold{Color::None, Weight::Bold};
constexpr Style kDim{Color::None, Weight::Dim};

// Setup and uninstall both name the shell line through this helper, so what is reported as added
// and what is asked about or reported as removed read the same.
std::string shell_line() {
  return fmt::format("`{}`", korl_core::shell::kEnvLine);
}

// Visitor over setup::Progress with one overload per event type. There is no catch-all, so a new
// event type does not compile until it gets its line here. Work that is starting goes to status,
// and work that is done or was already in place goes to ok.
struct SetupLine {
  void operator()(const setup::progress::ReadingManifest&) const {
    output::status("reading the tools manifest");
  }
  void operator()(const setup::progress::ToolCurrent& e) const {
    output::ok(fmt::format("{} {} already installed", name(e.tool), e.version));
  }
  void operator()(const setup::progress::ToolInstalling& e) const {
    // The size is optional. Without it this stays empty and the line ends after the version, with
    // no empty brackets.
    std::string size = e.size ? fmt::format(" ({})", output::human_bytes(*e.size)) : "";
    output::status(fmt::format("downloading {} {}{}", name(e.tool), e.version, size));
  }
  void operator()(const setup::progress::ToolInstalled& e) const {
    // A previous version means an upgrade, shown as "name 1.0.0 -> 1.1.0". A first installation
    // shows only the new version.
    if (e.previous) {
      output::ok(fmt::format("{} {} -> {}", name(e.tool), *e.previous, e.version));
    } else {
      output::ok(fmt::format("{} {}", name(e.tool), e.version));
    }
  }
  void operator()(const setup::progress::RustSrcPresent&) const {
    output::ok("rust-src already installed");
  }
  void operator()(const setup::progress::RustSrcAdding&) const {
    output::status("adding the rust-src component (rustup component add rust-src)");
  }
  void operator()(const setup::progress::RustSrcAdded&) const { output::ok("rust-src"); }
  void operator()(const setup::progress::TargetsPresent& e) const {
    output::ok(fmt::format("{} already installed", fmt::join(e.targets, ", ")));
  }
  void operator()(const setup::progress::TargetsAdding& e) const {
    // Joined with spaces here because the text shows a command as it would be typed. The messages
    // about present and added targets are prose and join with commas.
    output::status(
        fmt::format("adding Rust targets (rustup target add {})", fmt::join(e.targets, " ")));
  }
  void operator()(const setup::progress::TargetsAdded& e) const {
    output::ok(fmt::format("{}", fmt::join(e.targets, ", ")));
  }
  void operator()(const setup::progress::XtensaPresent&) const {
    output::ok("esp toolchain (Espressif's Rust fork) already installed");
  }
  void operator()(const setup::progress::XtensaInstalling&) const {
    output::status("installing Espressif's Rust fork for Xtensa chips (espup install, about 1 GB)");
  }
  void operator()(const setup::progress::XtensaInstalled& e) const {
    output::ok(
        fmt::format("esp toolchain installed; korl sources {} itself", e.export_file.string()));
  }
  void operator()(const setup::progress::ShellUpdated& e) const {
    output::ok(fmt::format("added {} to {}", shell_line(), e.file.string()));
  }
  // Only a warning: the visitor returns nothing, so this event cannot turn into a failure here.
  // The outcome of the command comes from the result of setup::run.
  void operator()(const setup::progress::ShellFailed& e) const {
    output::warn(fmt::format("could not update the shell config: {}", e.message));
  }
  void operator()(const setup::progress::Ready& e) const {
    output::ok(fmt::format("ready for {} (tools in {})", fmt::join(e.chips, ", "),
                           e.tool_folder.string()));
  }
  // The body must keep the qualified call. A plain name(tool) would find this member first and
  // call itself without end.
  static std::string_view name(korl_core::tools::Tool tool) { return korl_core::tools::name(tool); }
};

// The same pattern for uninstall::Step: one overload per step type and no catch-all. An item that
// is not there is reported with ok as well, because its absence is the state the user asked for.
struct UninstallLine {
  void operator()(const uninstall::step::XtensaRemoving&) const {
    output::status("removing Espressif's Rust fork (espup uninstall)");
  }
  void operator()(const uninstall::step::XtensaRemoved&) const {
    output::ok("esp toolchain removed");
  }
  void operator()(const uninstall::step::XtensaAbsent&) const {
    output::ok("esp toolchain not installed");
  }
  void operator()(const uninstall::step::TargetsRemoving& e) const {
    output::status(fmt::format("rustup target remove {}", fmt::join(e.targets, " ")));
  }
  void operator()(const uninstall::step::TargetsRemoved& e) const {
    output::ok(fmt::format("{} removed", fmt::join(e.targets, ", ")));
  }
  void operator()(const uninstall::step::TargetsAbsent&) const {
    output::ok("no RISC-V targets installed");
  }
  void operator()(const uninstall::step::ShellLineRemoved& e) const {
    output::ok(fmt::format("removed {} from {}", shell_line(), e.file.string()));
  }
  void operator()(const uninstall::step::ShellLineAbsent&) const {
    output::ok("shell config has no korl line");
  }
  void operator()(const uninstall::step::HomeRemoved& e) const {
    output::ok(fmt::format("removed {}", e.folder.string()));
  }
  void operator()(const uninstall::step::HomeAbsent& e) const {
    output::ok(fmt::format("{} does not exist", e.folder.string()));
  }
  void operator()(const uninstall::step::ProgramRemoved& e) const {
    output::ok(fmt::format("removed {}", e.path.string()));
  }
};

// The question for an item that applies to the plan, or nothing when it does not apply.
std::optional<std::string> question(uninstall::Item item, const uninstall::Plan& plan) {
  // Each case first checks the plan's own entry for its item, so the optional paths are
  // dereferenced only when they are set. For example, a plan with no targets gives no question
  // about targets, while two targets appear in one question, separated by a comma.
  switch (item) {
    case uninstall::Item::Xtensa:
      if (!plan.xtensa) return std::nullopt;
      return "remove the esp toolchain (Espressif's Rust fork, about 1 GB)?";
    case uninstall::Item::Targets:
      if (plan.targets.empty()) return std::nullopt;
      return fmt::format("remove the RISC-V Rust targets ({})?", fmt::join(plan.targets, ", "));
    case uninstall::Item::Shell:
      if (!plan.shell) return std::nullopt;
      return fmt::format("remove {} from {}?", shell_line(), plan.shell->string());
    case uninstall::Item::Home:
      if (!plan.home) return std::nullopt;
      return fmt::format("remove {} (tools, export file, cache)?", plan.home->string());
    case uninstall::Item::Program:
      if (!plan.program) return std::nullopt;
      return fmt::format("remove korl itself ({})?", plan.program->string());
  }
  // Reached only by a value that matches none of the cases above; it counts as an item that does
  // not apply.
  return std::nullopt;
}

}  // namespace

// Outside the unnamed namespace, so other source files can print the same lines. run_setup calls
// it from its own callback, after noting the download size.
void setup_progress(const setup::Progress& event) {
  std::visit(SetupLine{}, event);
}

void uninstall_progress(const uninstall::Step& step) {
  std::visit(UninstallLine{}, step);
}

// Both callbacks below capture size by reference and share it, so they may only be used while this
// call is running.
Result<void> run_setup(const std::optional<std::string>& chip, bool shell) {
  // A tool's download draws its bar against the size its ToolInstalling announced; without a
  // size there is nothing to measure it against, and no bar.
  std::optional<std::uint64_t> size;
  auto progress = [&](const setup::Progress& event) {
    if (auto* installing = std::get_if<setup::progress::ToolInstalling>(&event)) {
      // Assigned even when the new tool has no size. That clears the size of the tool before it,
      // so a second download is never measured against the first one's total.
      size = installing->size;
    }
    setup_progress(event);
  };
  auto received = [&](std::uint64_t bytes) {
    if (size) output::download_progress(bytes, *size);
  };
  return setup::run(chip ? std::optional<std::string_view>(*chip) : std::nullopt, shell, progress,
                    received);
}

Result<void> run_doctor(bool json) {
  auto checks = korl_core::doctor::checks();
  std::optional<std::string> update_text;
  // The notice is optional. Its text is prepared once and then takes a different way out in each
  // output form.
  if (auto known = korl_core::update::notice()) {
    update_text = fmt::format("korl {} is available (you have {}). Run `korl update`.",
                              known->latest, known->current);
  }
  if (json) {
    nlohmann::ordered_json document = nlohmann::ordered_json::array();
    for (const auto& check : checks) document.push_back(check);
    // The report is the command's whole purpose; a document that cannot be written is still not
    // a failed check, and the entry reports it.
    KORL_CHECK(output::print_json(document));
    // In JSON mode the notice stays out of the array, so a reader of the document finds only
    // checks in it.
    if (update_text) output::warn(*update_text);
  } else {
    output::write_fd(STDOUT_FILENO, output::doctor_lines(checks, update_text, output::painter()));
  }
  // A failure to list the ports is dropped, and with it the warnings. The report is already
  // written by now, and the command still succeeds.
  if (auto ports = korl_core::board::ports(false)) output::port_warnings(*ports);
  return {};
}

Result<void> run_update(bool check, bool force, bool quiet) {
  namespace update = korl_core::update;
  // Finds out whether the program's location can be used before the release is looked up, so a
  // failure comes before any download. With check set nothing is installed, and the test is
  // skipped.
  if (!check) {
    auto program = KORL_TRY(update::own_path());
    KORL_CHECK(update::install_location(program));
  }
  if (!quiet) output::status("checking for updates");
  update::UpdateCheck release = KORL_TRY(update::check(false));
  // Force carries on with a release that is not newer, which reinstalls the current version when
  // that is also the latest.
  if (!release.newer && !force) {
    if (!quiet) output::ok(fmt::format("korl {} is the latest release", release.current));
    return {};
  }
  // Plain follow-up lines go through this helper, so quiet is tested in one place. The notes
  // helper below prints through it and is silent as well.
  auto line = [&](std::string text) {
    if (!quiet) output::write_fd(STDOUT_FILENO, text + "\n");
  };
  auto notes = [&] {
    if (release.notes_url) {
      line(fmt::format("  release notes: {}", output::paint(*release.notes_url, kDim)));
    }
  };
  if (check) {
    line(fmt::format("{} korl {} is available (you have {})",
                     output::paint("update", {Color::Green, Weight::Bold}),
                     output::paint(release.latest, kBold), release.current));
    notes();
    line(fmt::format("  run {} to install it", output::paint("korl update", kBold)));
    return {};
  }
  if (!quiet) {
    std::string size;
    // Both the artifact and its size may be missing, so each is tested before it is read. Either
    // gap just leaves the size out of the message.
    if (release.artifact && release.artifact->size) {
      size = fmt::format(" ({})", output::human_bytes(*release.artifact->size));
    }
    output::status(fmt::format("downloading korl {}{}", release.latest, size));
  }
  // Takes the same release record the messages describe, with no second lookup in between. A
  // failure returns here, so the success lines below are printed only after the replacement.
  auto replaced = KORL_TRY(update::self_update(release));
  if (quiet) return {};
  output::ok(
      fmt::format("updated korl {} -> {}", release.current, output::paint(release.latest, kBold)));
  line(fmt::format("  {}", output::paint(replaced.string(), kDim)));
  auto key = korl_core::signature::key_id(korl_core::signature::release_public_key());
  // The update is already in place, so a key id that cannot be worked out shows as "?" and does
  // not fail the command.
  line(fmt::format("  signed by the korl release key {}", output::paint(key.value_or("?"), kDim)));
  notes();
  return {};
}

// Items are those the flags named. Without interactive they are the whole selection and may not be
// empty; with it they count as already answered yes, and the user is asked about the rest.
Result<void> run_uninstall(std::vector<uninstall::Item> items, bool interactive) {
  if (interactive && ::isatty(STDIN_FILENO) == 0) {
    return korl_core::fail(korl_core::error::NotATty{"korl uninstall -i"});
  }
  if (!interactive && items.empty()) {
    return korl_core::fail(korl_core::error::NothingSelected{});
  }
  std::optional<std::filesystem::path> program;
  // A failure to find the running program is not returned. The plan is then made without a program
  // path, and the other items can still be removed.
  if (auto own = korl_core::update::own_path()) program = *own;
  uninstall::Plan plan = uninstall::plan(program);
  if (interactive) {
    std::vector<uninstall::Item> chosen;
    // This fixed list sets the order of the questions and of the selection, whatever order items
    // came in, and holds each item once. For example, with Home given and a plan that has no
    // Xtensa, Xtensa is skipped, Targets and Shell are asked about if they apply, and Home is
    // taken without a question.
    for (auto item : {uninstall::Item::Xtensa, uninstall::Item::Targets, uninstall::Item::Shell,
                      uninstall::Item::Home, uninstall::Item::Program}) {
      auto asked = question(item, plan);
      if (!asked) continue;
      bool given = std::find(items.begin(), items.end(), item) != items.end();
      // The test for given comes first, so confirm is not called for an item a flag already named.
      if (given || output::confirm(*asked)) chosen.push_back(item);
    }
    if (chosen.empty()) output::warn("nothing selected, nothing removed");
    // Replaces the given items, so one that does not apply to the plan is dropped here. After a
    // warning the list is empty and the call below still runs with it.
    items = std::move(chosen);
  }
  return uninstall::run(items, plan, uninstall_progress);
}

}  // namespace korl_cli
