// Cargo projects on disk: opening them, building them with the compiler's messages as events,
// cleaning them, and flashing them through cargo's espflash subcommand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/base/toml_scan.hpp"
#include "core/catalog/chips.hpp"
#include "core/model/diagnostic.hpp"
#include "core/model/event.hpp"
#include "core/model/size.hpp"
#include "core/sys/exec.hpp"

namespace korl_core::cargo {

// An opened firmware project. Nothing is cached: every open reads the project files afresh.
struct Project {
  std::filesystem::path dir;           // as the caller gave it, neither resolved nor made absolute
  std::string name;                    // the binary's name
  std::optional<std::string> channel;  // pinned in rust-toolchain.toml
  std::optional<std::string> target;   // the target triple of .cargo/config.toml
  // Into the chip catalog; none when the target is missing, unknown, or shared by chips that the
  // manifest does not tell apart.
  const chips::Chip* chip = nullptr;
  bool defmt = false;  // the manifest depends on defmt

  // Reads Cargo.toml, rust-toolchain.toml and .cargo/config.toml of `dir`. Only a Cargo.toml that
  // cannot be read as text fails (NotProject naming `dir`); the other two files may be missing.
  static Result<Project> open(const std::filesystem::path& dir);

  // dir/target/<target>/release/<name>, when the project has a target triple and that file is
  // there.
  std::optional<std::filesystem::path> release_binary() const;

  // "<name> for the <chip display name>" when the chip is known, else the name alone.
  std::string label() const;
};

// `dir`, `name`, `channel`, `target`, `chip` (null when unknown), `defmt`. Fails only when `dir`
// is not UTF-8, which JSON cannot carry.
Result<nlohmann::ordered_json> json_form(const Project& project);

// The chip a target triple stands for in this manifest. A triple that several chips share is
// settled by the one chip id that the manifest names in double quotes (a feature such as
// "esp32c6"); the quotes keep esp32c6 from matching inside esp32c61.
const chips::Chip* parse_chip(std::string_view manifest, std::string_view target);

// What one line of cargo's standard output says.
struct Artifact {  // a compiled target and the executable it produced
  std::string name;
  std::filesystem::path executable;
  bool operator==(const Artifact&) const = default;
};
struct Ignored {  // a cargo message of no interest
  bool operator==(const Ignored&) const = default;
};
struct TextLine {  // not a cargo message at all: passed on as it is
  std::string text;
  bool operator==(const TextLine&) const = default;
};
using Message = std::variant<Diagnostic, Artifact, Ignored, TextLine>;

// Reads one line of `cargo build --message-format=json...` output.
Message parse_message(std::string_view line);

// The environment cargo runs in: checks that rustup and cargo exist and, for a project pinned to
// the `esp` channel, that rustup has that toolchain (XtensaToolchainMissing naming the project's
// chip, or esp32s3 without one), then gives the shared toolchain environment.
Result<const exec::EnvMap*> prepare(const Project& project);

using EventSink = std::function<void(event::Event)>;

// `cargo build --release` with the JSON message stream on standard output: each compiler message
// becomes a `diagnostic` event and each other text line a `line` event, as they arrive; standard
// error goes to `stderr_output`. After a successful build the firmware is measured: a `size`
// event, or a `warning` event when it cannot be measured. Gives the size when one was measured.
// Fails with BuildFailed (counting "error" diagnostics), ImageTooLarge after the size event when
// the image exceeds its app partition, Interrupted, or the runner's and prepare's errors.
Result<std::optional<size::Size>> build(const Project& project,
                                        const std::vector<std::string>& extra, bool color,
                                        const exec::Output& stderr_output, const EventSink& sink);

// `cargo clean`, labelled "cargo clean" in its failure.
Result<void> clean(const Project& project, const exec::Output& output);

// Runs cargo with `args` in `dir` and exactly the environment `env`; a non-zero exit is
// CommandFailed "<label> failed (exit code <code>)", an end by a signal Interrupted.
Result<void> run_cargo_in(const std::filesystem::path& dir, const exec::EnvMap& env,
                          const std::vector<std::string>& args, std::string_view label,
                          const exec::Output& output, std::vector<int> held = {});

// Whether both managed tools a flash runs (cargo-espflash and espflash) are installed;
// ToolMissing for the first that is not. A command checks it before it builds, which may take
// minutes only to end at a missing tool.
Result<void> ensure_flash_tools();

// The arguments after `cargo` of a flash: "espflash", "flash", "--release", then --port, --baud,
// --monitor (with "--log-format defmt" for a defmt project), "--non-interactive" unless
// interactive, and the extra arguments in order.
std::vector<std::string> flash_args(bool defmt, std::optional<std::string_view> port,
                                    std::optional<uint32_t> baud, bool monitor, bool interactive,
                                    const std::vector<std::string>& extra);

// Builds and writes the project to the board through cargo-espflash, non-interactively and
// without monitoring, handing every output line of both streams to `on_line` while it runs. Both
// managed tools must be installed (ToolMissing otherwise, before anything starts). The tool logs
// its connection attempts in detail so that a failed flash can be diagnosed from its lines.
// `env`, when given, is the tool's whole environment (the toolchain environment of the process
// that asked for the flash), and rustup, cargo and the project's toolchain are looked for with
// it; otherwise with this process's. With `stop` the tool runs in a process group of its own,
// which a raised flag ends (Interrupted). The descriptors in `held` stay open while the tool
// runs (Command::held). `apart`: the flash is another process's, and its tool's group is not
// stopped with this process (exec::Stoppable::apart).
Result<void> flash_logged(const Project& project, std::optional<std::string_view> port,
                          std::optional<uint32_t> baud, const std::vector<std::string>& extra,
                          const exec::LineFn& on_line,
                          const std::optional<exec::EnvMap>& env = std::nullopt,
                          const exec::StopFlag& stop = nullptr, std::vector<int> held = {},
                          bool apart = false);

// Builds, flashes (and with `monitor`, runs espflash's monitor) through cargo-espflash with the
// terminal given to it as `output` says, for a person at the terminal. Both managed tools must be
// installed (ToolMissing for the first missing, before anything starts). The descriptors in
// `held` stay open while the tool runs (Command::held).
Result<void> flash_command(const Project& project, std::optional<std::string_view> port,
                           std::optional<uint32_t> baud, bool monitor, bool interactive,
                           const std::vector<std::string>& extra, const exec::Output& output,
                           std::vector<int> held = {});

}  // namespace korl_core::cargo
