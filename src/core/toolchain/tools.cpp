/*
 * Looks up, installs and runs the helper programs kept in korl's bin folder. name() gives both the
 * manifest key and the file name, and path() the copy that is run, so PATH never decides which
 * program starts. plan and install share one manifest lookup and so fail alike on an unlisted
 * tool; plan then asks the program on disk for its version, while install hands the listed archive
 * to fetch. espup_install and generate_project start their program without looking for it first;
 * ensure is the check to make before them.
 */
#include "core/toolchain/tools.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "core/base/text.hpp"
#include "core/catalog/chips.hpp"
#include "core/sys/exec.hpp"
#include "core/sys/paths.hpp"
#include "core/toolchain/fetch.hpp"

namespace korl_core::tools {

std::string_view name(Tool tool) {
  switch (tool) {
    case Tool::Espflash:
      return "espflash";
    case Tool::CargoEspflash:
      return "cargo-espflash";
    case Tool::EspGenerate:
      return "esp-generate";
    case Tool::Espup:
      return "espup";
  }
  // Reached only by a value outside the enumerators, since each of those returns above.
  return "espflash";
}

std::filesystem::path path(Tool tool) {
  return paths::bin_dir() / name(tool);
}

namespace {

// On success the pointer is never null. It points into the caller's manifest, so it must not be
// used after that manifest is gone.
Result<const manifest::ToolRelease*> listed(Tool tool, const manifest::Tools& manifest) {
  auto found = manifest.find(std::string(name(tool)));
  if (found == manifest.end()) {
    return fail(error::ToolUnavailable{std::string(name(tool)), std::string(fetch::host_target())});
  }
  return &found->second;
}

}  // namespace

std::optional<std::string> installed_version(Tool tool) {
  auto output = exec::capture(exec::build_command(path(tool), {"--version"}));
  // A missing program, one that cannot start and one that exits with a failure all look the same
  // to the caller, so plan answers each with an install.
  if (!output || !output->status.success()) return std::nullopt;
  return parse_version_line(text::lossy_utf8(output->out));
}

std::optional<std::string> parse_version_line(std::string_view text) {
  while (!text.empty()) {
    // For "\nespup 0.13.0" the first turn finds end 0 and leaves "espup 0.13.0"; the second finds
    // no line feed, takes the whole rest and leaves text empty, which ends the loop after this
    // line.
    std::size_t end = text.find('\n');
    std::istringstream words{std::string(text.substr(0, end))};
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string first, second;
    if (!(words >> first)) continue;
    // A first line of one word ends the search, so a version on a later line is not taken for this
    // program's.
    if (!(words >> second)) return std::nullopt;
    return second;
  }
  return std::nullopt;
}

Result<Plan> plan(Tool tool, const manifest::Tools& manifest) {
  const manifest::ToolRelease* release = KORL_TRY(listed(tool, manifest));
  auto installed = installed_version(tool);
  if (installed && *installed == release->version) return Plan{Current{release->version}};
  return Plan{Install{release->artifact.size, release->version, std::move(installed)}};
}

Result<void> install(Tool tool, const manifest::Tools& manifest,
                     const fetch::ReceivedFn& received) {
  const manifest::ToolRelease* release = KORL_TRY(listed(tool, manifest));
  return fetch::fetch_binary(release->artifact, name(tool), path(tool), received);
}

Result<void> espup_install(std::span<const chips::Chip* const> chips) {
  std::string targets;
  for (const chips::Chip* chip : chips) {
    // Chips of other architectures are left out. The comma is added only once something is in the
    // list, so ids a and b give "a,b" with none at either end.
    if (chip->arch != chips::Arch::xtensa) continue;
    if (!targets.empty()) targets += ',';
    targets += chip->id;
  }
  std::string export_file = (paths::home() / "export-esp.sh").string();
  auto status =
      KORL_TRY(exec::run(exec::build_command(path(Tool::Espup), {"install", "--targets", targets,
                                                                 "--export-file", export_file}),
                         exec::Output{exec::ToStderr{}}));
  // KORL_TRY above returns early only when the run itself gives an error; an unsuccessful exit
  // arrives as an ordinary status and becomes an error here.
  return exec::check(status, "espup install");
}

std::vector<std::string> generate_args(std::string_view chip, std::string_view name,
                                       const std::filesystem::path& parent,
                                       const std::vector<std::string>& options, bool interactive) {
  std::vector<std::string> args{"--chip", std::string(chip), "--skip-update-check"};
  // log and defmt exclude each other here: log is added just once, and only without defmt. A "log"
  // among the options is skipped below, as it is either already there or overruled.
  if (std::find(options.begin(), options.end(), "defmt") == options.end()) {
    args.insert(args.end(), {"--option", "log"});
  }
  if (!interactive) args.push_back("--headless");
  for (const std::string& option : options) {
    if (option != "log") args.insert(args.end(), {"--option", option});
  }
  args.insert(args.end(), {"--output-path", parent.string(), std::string(name)});
  return args;
}

Result<void> generate_project(std::string_view chip, std::string_view name,
                              const std::filesystem::path& parent,
                              const std::vector<std::string>& options, bool interactive,
                              const exec::Output& output) {
  auto status = KORL_TRY(
      exec::run(exec::build_command(path(Tool::EspGenerate),
                                    generate_args(chip, name, parent, options, interactive),
                                    std::nullopt, parent),
                output));
  return exec::check(status, "esp-generate");
}

Result<void> ensure(std::span<const Tool> tools) {
  for (Tool tool : tools) {
    std::error_code ec;
    // With the error_code form, a path that cannot be examined gives false instead of throwing,
    // and so counts as missing.
    if (!std::filesystem::is_regular_file(path(tool), ec)) {
      error::ToolMissing missing{std::string(name(tool)), std::nullopt, path(tool).parent_path().string()};
      // People who used the tools before korl have them on PATH, and would take this error for
      // a fault unless it says which copy korl runs.
      if (const char* search = std::getenv("PATH")) {
        // on_path stays empty when PATH is unset or holds no such program.
        if (auto found = exec::search_path(search, name(tool))) missing.on_path = found->string();
      }
      return fail(Error{std::move(missing)});
    }
  }
  return {};
}

}  // namespace korl_core::tools
