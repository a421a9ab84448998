// Toolchain setup: brings a machine with rustup and cargo to one that builds and flashes firmware
// for the chosen chips. It installs the managed tools at the tools manifest's versions, adds
// rust-src and the RISC-V targets to the stable toolchain, installs the Xtensa toolchain through
// espup when an Xtensa chip is chosen, and optionally adds the `korl env` line to the shell's
// start-up file. Every step is reported as a Progress event; callers word the events themselves.
// A second run with nothing missing changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/toolchain/tools.hpp"

namespace korl_core::setup {

namespace progress {
struct ReadingManifest {};
struct ToolCurrent {
  tools::Tool tool;
  std::string version;
};
struct ToolInstalling {
  tools::Tool tool;
  std::string version;  // the listed version
  std::optional<std::uint64_t> size;
};
struct ToolInstalled {
  tools::Tool tool;
  std::string version;
  std::optional<std::string> previous;  // the version found before
};
struct RustSrcPresent {};
struct RustSrcAdding {};
struct RustSrcAdded {};
struct TargetsPresent {
  std::vector<std::string> targets;
};
struct TargetsAdding {
  std::vector<std::string> targets;  // the missing ones
};
struct TargetsAdded {
  std::vector<std::string> targets;
};
struct XtensaPresent {};
struct XtensaInstalling {};
struct XtensaInstalled {
  std::filesystem::path export_file;
};
struct ShellUpdated {
  std::filesystem::path file;
};
struct ShellFailed {
  std::string message;
};
struct Ready {
  std::vector<std::string> chips;  // ids, in selection order
  std::filesystem::path tool_folder;
};
}  // namespace progress

using Progress =
    std::variant<progress::ReadingManifest, progress::ToolCurrent, progress::ToolInstalling,
                 progress::ToolInstalled, progress::RustSrcPresent, progress::RustSrcAdding,
                 progress::RustSrcAdded, progress::TargetsPresent, progress::TargetsAdding,
                 progress::TargetsAdded, progress::XtensaPresent, progress::XtensaInstalling,
                 progress::XtensaInstalled, progress::ShellUpdated, progress::ShellFailed,
                 progress::Ready>;
using ProgressFn = std::function<void(const Progress&)>;

// Sets up the chips of the selection (absent: the catalog's RISC-V chips; else "all" or ids
// separated by commas), adding the shell line when `shell` is set. Events reach `progress` on this
// thread in order; Ready is the last one of a successful run, and a failed run ends without it.
// Between a ToolInstalling and its ToolInstalled, `received` is told the bytes of the tool's
// archive that have arrived, for a caller that draws a download's progress.
Result<void> run(std::optional<std::string_view> chips, bool shell, const ProgressFn& progress,
                 const fetch::ReceivedFn& received = {});

}  // namespace korl_core::setup
