// The tools korl manages in its home folder's bin folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/sys/exec.hpp"
#include "core/toolchain/manifest.hpp"

namespace korl_core::chips {
struct Chip;
}

namespace korl_core::tools {

enum class Tool { Espflash, CargoEspflash, EspGenerate, Espup };

// The tool's program name: "espflash", "cargo-espflash", "esp-generate", "espup".
std::string_view name(Tool tool);
// Where korl keeps the tool's program: the home folder's bin folder joined with its name. The
// file need not exist.
std::filesystem::path path(Tool tool);

// The version `<program> --version` reports, run from korl's bin folder in this process's own
// environment; nothing when it cannot run, fails or prints no version.
std::optional<std::string> installed_version(Tool tool);

// The second word of the first line that is not blank; later lines are never looked at.
std::optional<std::string> parse_version_line(std::string_view text);

// What setup does about a tool: install the listed version, or nothing since exactly that version
// is installed. No version ordering: setup brings every tool to the listed version.
struct Install {
  std::optional<std::uint64_t> size;     // the archive's size, when the manifest gives it
  std::string version;                   // the listed version
  std::optional<std::string> installed;  // the version found on disk
  bool operator==(const Install&) const = default;
};
struct Current {
  std::string version;
  bool operator==(const Current&) const = default;
};
using Plan = std::variant<Install, Current>;

// ToolUnavailable when the manifest does not list the tool.
Result<Plan> plan(Tool tool, const manifest::Tools& manifest);
// Fetches the listed archive (digest checked) and installs the program into korl's bin folder;
// `received` is told the archive's bytes as they arrive.
Result<void> install(Tool tool, const manifest::Tools& manifest,
                     const fetch::ReceivedFn& received = {});

// `espup install --targets <Xtensa chip ids> --export-file <home>/export-esp.sh`, its output shown
// on our standard error.
Result<void> espup_install(std::span<const chips::Chip* const> chips);

// Runs esp-generate for a new project `name` in `parent` with korl's choice of arguments: log
// unless defmt is asked for, headless unless interactive, then the options ("log" dropped).
std::vector<std::string> generate_args(std::string_view chip, std::string_view name,
                                       const std::filesystem::path& parent,
                                       const std::vector<std::string>& options, bool interactive);
Result<void> generate_project(std::string_view chip, std::string_view name,
                              const std::filesystem::path& parent,
                              const std::vector<std::string>& options, bool interactive,
                              const exec::Output& output);

// Refuses to go on without the tools, checked in the given order: the first whose program is not
// a regular file (a folder or a dangling link counts as missing) gives ToolMissing with its name.
// Nothing is installed here; installing is setup's job, which the sentence points to.
Result<void> ensure(std::span<const Tool> tools);

}  // namespace korl_core::tools
