/*
 * Opens a Cargo project for an ESP chip and runs cargo to build, clean or flash it. Opening
 * gathers the name, target, channel and chip from the project's files, and the later steps rely on
 * those values. A build turns cargo's JSON lines into events for the caller's sink while
 * collecting artifacts, then measures the resulting firmware. Before cargo starts, each operation
 * checks the toolchain against the environment cargo will be given, and flashing checks its tools
 * and speed even earlier.
 */
#include "core/project/cargo.hpp"

#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/sys/link.hpp"
#include "core/toolchain/env.hpp"
#include "core/toolchain/rustup.hpp"
#include "core/toolchain/tools.hpp"

namespace korl_core::cargo {
namespace {

// Checked before a flash starts, so that nothing reaches the board without both tools.
constexpr std::array kFlashTools = {tools::Tool::CargoEspflash, tools::Tool::Espflash};

// The file as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = files::read_all(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The folder's own name, as a package without a name of its own is called: the last component
// that is not "." (a trailing separator ignored), empty for a root or a path ending in "..".
std::string folder_name(const std::filesystem::path& dir) {
  // The root is stripped first, so "/" leaves nothing to loop over. For "/work/demo/" the trailing
  // separator yields an empty part, which is skipped, and "demo" remains.
  std::filesystem::path last;
  for (const auto& part : dir.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == "..") return "";
  return text::lossy_utf8(last.string());
}

using nlohmann::json;

// A member's text, or nothing when it is missing or not a string.
std::optional<std::string> string_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A span position, counted only when it is a whole number that fits 32 bits.
std::optional<uint32_t> position_at(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto n = it->get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  } else if (it->is_number_integer()) {
    // Reached by signed values: -1 is refused here, as 4294967296 is in the branch above.
    auto n = it->get<int64_t>();
    if (n >= 0 && n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

// Tolerates any shape of message: a missing or mistyped field becomes an empty string or stays
// unset, so an odd diagnostic is still passed on. With an empty level it is not counted as an
// error by the build.
Diagnostic diagnostic_of(const json& message) {
  Diagnostic d;
  d.level = string_at(message, "level").value_or("");
  if (message.is_object()) {
    // The code is an object holding its own "code" text, or null for diagnostics without one,
    // which leaves the field unset.
    if (auto code = message.find("code"); code != message.end()) d.code = string_at(*code, "code");
  }
  d.message = string_at(message, "message").value_or("");
  if (message.is_object()) {
    auto spans = message.find("spans");
    if (spans != message.end() && spans->is_array()) {
      for (const json& span : *spans) {
        if (!span.is_object()) continue;
        auto primary = span.find("is_primary");
        // Only the first primary span gives the position; the others merely add context, and the
        // loop stops once one is found.
        if (primary == span.end() || !primary->is_boolean() || !primary->get<bool>()) continue;
        d.file = string_at(span, "file_name");
        d.line = position_at(span, "line_start");
        d.column = position_at(span, "column_start");
        break;
      }
    }
  }
  d.rendered = string_at(message, "rendered");
  return d;
}

// The firmware a build produced: the last artifact named like the project's binary, else the
// last artifact, else the release binary where cargo normally leaves it.
std::optional<std::filesystem::path> firmware_of(const Project& project,
                                                 const std::vector<Artifact>& artifacts) {
  // Searching from the end makes the latest match win. With artifacts "demo" then "helper" in
  // project "demo", the first one is returned although it is not last.
  for (auto it = artifacts.rbegin(); it != artifacts.rend(); ++it) {
    if (it->name == project.name) return it->executable;
  }
  if (!artifacts.empty()) return artifacts.back().executable;
  return project.release_binary();
}

}  // namespace

// Only an unreadable or non-UTF-8 Cargo.toml is an error. The toolchain and config files are
// optional, and without them the channel, target and chip stay unset.
Result<Project> Project::open(const std::filesystem::path& dir) {
  auto manifest = read_text(dir / "Cargo.toml");
  if (!manifest) return fail(Error{error::NotProject{dir.string()}});
  auto toolchain = read_text(dir / "rust-toolchain.toml");
  auto config = read_text(dir / ".cargo" / "config.toml");

  Project project;
  project.dir = dir;
  if (config) project.target = toml_string(*config, "build", "target");
  // A name under bin wins over the package name, because the binary's file is called after it. The
  // folder name is the last resort.
  auto name = toml_string(*manifest, "bin", "name");
  if (!name) name = toml_string(*manifest, "package", "name");
  project.name = name ? std::move(*name) : folder_name(dir);
  if (toolchain) project.channel = toml_string(*toolchain, "toolchain", "channel");
  project.defmt = toml_string(*manifest, "dependencies", "defmt").has_value();
  // The chip can only be looked up with a target, since the target is what narrows the catalog.
  if (project.target) project.chip = parse_chip(*manifest, *project.target);
  return project;
}

// Gives a path only if a regular file is there. The error code overload keeps a failed lookup from
// throwing, so that counts as no binary.
std::optional<std::filesystem::path> Project::release_binary() const {
  if (!target) return std::nullopt;
  auto path = dir / "target" / *target / "release" / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::string Project::label() const {
  if (chip == nullptr) return name;
  return fmt::format("{} for the {}", name, chip->name);
}

// Unset values are written as null rather than left out, so the object has the same keys for each
// project. It fails only if the folder's path cannot be turned into a JSON value.
Result<nlohmann::ordered_json> json_form(const Project& project) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["dir"] = KORL_TRY(korl_core::json::path_value(project.dir));
  j["name"] = project.name;
  j["channel"] = optional(project.channel);
  j["target"] = optional(project.target);
  j["chip"] = project.chip ? nlohmann::ordered_json(*project.chip) : nullptr;
  j["defmt"] = project.defmt;
  return j;
}

// One target can serve several chips. A single candidate is taken without looking at the manifest;
// with more, the manifest must name exactly one of them in quotes, and none or two gives null. The
// returned pointer refers to the catalog's own entry.
const chips::Chip* parse_chip(std::string_view manifest, std::string_view target) {
  std::vector<const chips::Chip*> candidates;
  for (const chips::Chip& chip : chips::catalog()) {
    if (chip.rust_target == target) candidates.push_back(&chip);
  }
  if (candidates.size() <= 1) return candidates.empty() ? nullptr : candidates.front();
  const chips::Chip* named = nullptr;
  for (const chips::Chip* chip : candidates) {
    // Formatted rather than concatenated: GCC 12 at -O3 warns falsely about the latter.
    std::string quoted = fmt::format("\"{}\"", chip->id);
    if (manifest.find(quoted) == std::string_view::npos) continue;
    if (named != nullptr) return nullptr;  // the manifest names two of them
    named = chip;
  }
  return named;
}

// Sorts one line of cargo's standard output. Text that is not JSON, or JSON without a reason, is
// kept as a plain line, so output printed by other programs is not lost. Known reasons with
// missing parts, and all other reasons, are ignored.
Message parse_message(std::string_view line) {
  // With exceptions off, a parse failure gives a discarded value, which is not an object, so the
  // lookup below simply finds nothing.
  json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
  auto reason = string_at(value, "reason");
  if (value.is_discarded() || !reason) return TextLine{std::string(line)};
  if (*reason == "compiler-artifact") {
    auto executable = string_at(value, "executable");
    auto target = value.find("target");
    std::optional<std::string> name;
    if (target != value.end()) name = string_at(*target, "name");
    // Cargo reports a null executable for libraries, so this keeps only artifacts that can be run.
    if (!executable || !name) return Ignored{};
    return Artifact{std::move(*name), std::move(*executable)};
  }
  if (*reason == "compiler-message") {
    auto message = value.find("message");
    if (message == value.end()) return Ignored{};
    return diagnostic_of(*message);
  }
  return Ignored{};
}

// What a build or flash needs of the toolchain, looked for with the environment its tool gets:
// rustup and cargo, and for an Xtensa project the esp toolchain.
Result<void> check_toolchain(const Project& project, const exec::EnvMap& env) {
  if (!env::find_on_path(env, "rustup") || !env::find_on_path(env, "cargo")) {
    return fail(Error{error::RustNotFound{}});
  }
  // Only a channel of exactly "esp" triggers the check. A listing that cannot be run, exits with
  // failure or lacks the toolchain all lead to the same error.
  if (project.channel == "esp") {
    auto listing = exec::capture(exec::build_command("rustup", {"toolchain", "list"}, env));
    if (!listing || !listing->status.success() ||
        !rustup::toolchain_list_has(text::lossy_utf8(listing->out), "esp")) {
      // The error names a chip, so a fixed one stands in when the project's own is unknown.
      std::string chip(project.chip != nullptr ? project.chip->id : "esp32s3");
      return fail(Error{error::XtensaToolchainMissing{std::move(chip)}});
    }
  }
  return {};
}

// Fetches the environment and checks it, so callers get a pointer only once the toolchain was
// found. The map is const; a caller wanting other values makes a copy, as the logged flash does.
Result<const exec::EnvMap*> prepare(const Project& project) {
  const exec::EnvMap* env = KORL_TRY(env::get());
  KORL_CHECK(check_toolchain(project, *env));
  return env;
}

// Success does not promise a size: the result is empty when the target is unknown, no firmware is
// found or measuring fails. An image too large for its partition fails the call even though cargo
// succeeded.
Result<std::optional<size::Size>> build(const Project& project,
                                        const std::vector<std::string>& extra, bool color,
                                        const exec::Output& stderr_output, const EventSink& sink) {
  const exec::EnvMap* env = KORL_TRY(prepare(project));
  // Standard output must be JSON for the line parser, so colour is asked for inside the rendered
  // diagnostics instead. The caller's extra arguments come last.
  std::vector<std::string> args = {
      "build", "--release",
      color ? "--message-format=json-diagnostic-rendered-ansi" : "--message-format=json"};
  args.insert(args.end(), extra.begin(), extra.end());

  std::size_t errors = 0;
  std::vector<Artifact> artifacts;
  // Runs for each line of standard output. Diagnostics and plain text go to the sink at once,
  // while artifacts are kept until cargo has ended and the firmware can be picked.
  auto on_stdout = [&](std::string line) {
    Message message = parse_message(line);
    if (auto* d = std::get_if<Diagnostic>(&message)) {
      // rustc's closing "aborting due to N previous errors" has level error too, but counts them.
      if (d->level == "error" && !d->is_summary()) ++errors;
      sink(std::move(*d));
    } else if (auto* artifact = std::get_if<Artifact>(&message)) {
      artifacts.push_back(std::move(*artifact));
    } else if (auto* text = std::get_if<TextLine>(&message)) {
      sink(event::Line{std::move(text->text), {}, {}, {}});
    }
  };
  auto status = KORL_TRY(exec::run_split(exec::build_command("cargo", args, *env, project.dir),
                                         on_stdout, stderr_output));
  // Looked at before the plain success check, so a build stopped by a signal is reported as
  // interrupted and not as a failed build with an error count.
  if (auto signal = status.signal()) {
    return fail(Error{error::Interrupted{signal, "cargo build"}});
  }
  if (!status.success()) {
    return fail(
        Error{error::BuildFailed{errors, static_cast<int32_t>(status.code().value_or(-1))}});
  }

  auto firmware = firmware_of(project, artifacts);
  if (!project.target || !firmware) return std::nullopt;
  auto measured = size::read(*firmware, *project.target, project.dir);
  // The build itself worked, so a failed measurement is passed on as a warning and does not turn
  // the result into an error.
  if (!measured) {
    sink(event::Warning{std::move(measured.error())});
    return std::nullopt;
  }
  // Sent before the limit is checked, so the caller sees the sizes even when the next step fails.
  // An image of exactly the partition's size passes; one byte more does not.
  sink(*measured);
  if (measured->app_partition && measured->flash > *measured->app_partition) {
    return fail(Error{error::ImageTooLarge{measured->flash, *measured->app_partition}});
  }
  return *measured;
}

Result<void> clean(const Project& project, const exec::Output& output) {
  const exec::EnvMap* env = KORL_TRY(prepare(project));
  return run_cargo_in(project.dir, *env, {"clean"}, "cargo clean", output);
}

// Runs cargo without checking the toolchain, which is left to the callers. A command that cannot
// be run fails in the middle step; one that ran badly fails in the last, where the label names it.
// The build does not come through here, as it needs standard output apart from standard error.
Result<void> run_cargo_in(const std::filesystem::path& dir, const exec::EnvMap& env,
                          const std::vector<std::string>& args, std::string_view label,
                          const exec::Output& output, std::vector<int> held) {
  exec::Command command = exec::build_command("cargo", args, env, dir);
  command.held = std::move(held);
  auto status = KORL_TRY(exec::run(command, output));
  return exec::check(status, label);
}

Result<void> ensure_flash_tools() {
  return tools::ensure(kFlashTools);
}

// Port "/dev/ttyACM0", no baud, no monitor and not interactive gives: espflash flash --release
// --port /dev/ttyACM0 --non-interactive, followed by the extra arguments. An absent port or baud
// adds no option.
std::vector<std::string> flash_args(bool defmt, std::optional<std::string_view> port,
                                    std::optional<uint32_t> baud, bool monitor, bool interactive,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"espflash", "flash", "--release"};
  if (port) args.insert(args.end(), {"--port", std::string(*port)});
  if (baud) args.insert(args.end(), {"--baud", std::to_string(*baud)});
  if (monitor) {
    args.emplace_back("--monitor");
    // The log format only concerns the monitor's decoding, so it is left out when no monitor is
    // asked for.
    if (defmt) args.insert(args.end(), {"--log-format", "defmt"});
  }
  if (!interactive) args.emplace_back("--non-interactive");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

Result<void> flash_command(const Project& project, std::optional<std::string_view> port,
                           std::optional<uint32_t> baud, bool monitor, bool interactive,
                           const std::vector<std::string>& extra, const exec::Output& output,
                           std::vector<int> held) {
  // The tools and the speed are checked before the environment is prepared, so either failure ends
  // the call before cargo is started.
  KORL_CHECK(ensure_flash_tools());
  KORL_CHECK(korl_core::monitor::check_speed(baud));
  auto args = flash_args(project.defmt, port, baud, monitor, interactive, extra);
  const exec::EnvMap* env = KORL_TRY(prepare(project));
  return run_cargo_in(project.dir, *env, args, "cargo espflash flash", output, std::move(held));
}

// A flash whose output goes line by line to a callback, without a monitor or prompts. The caller
// may supply its own environment, and a stop flag to end the run early.
Result<void> flash_logged(const Project& project, std::optional<std::string_view> port,
                          std::optional<uint32_t> baud, const std::vector<std::string>& extra,
                          const exec::LineFn& on_line, const std::optional<exec::EnvMap>& env,
                          const exec::StopFlag& stop, std::vector<int> held, bool apart) {
  KORL_CHECK(ensure_flash_tools());
  // An agent's flash names its speed itself; espflash would be handed `--baud 0`.
  KORL_CHECK(korl_core::monitor::check_speed(baud));
  auto args =
      flash_args(project.defmt, port, baud, /*monitor=*/false, /*interactive=*/false, extra);
  // A supplied environment is checked itself, because the tool will run with it; otherwise
  // preparing the shared one on the next line does the same check.
  if (env) KORL_CHECK(check_toolchain(project, *env));
  exec::EnvMap tool_env = env ? *env : *KORL_TRY(prepare(project));
  // The connection attempts in detail tell a board that never answered from one that answered
  // and then failed; the shared environment keeps its own value for builds.
  tool_env["RUST_LOG"] = "info,espflash::connection=debug";
  exec::Output output = exec::Lines{on_line};
  // Replaces the plain line output only when there is a stop flag; without one, the last parameter
  // has no effect.
  if (stop) output = exec::Stoppable{on_line, stop, apart};
  return run_cargo_in(project.dir, tool_env, args, "cargo espflash flash", output,
                      std::move(held));
}

}  // namespace korl_core::cargo
