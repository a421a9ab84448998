/*
 * Builds the rows of the environment report from the answers of programs, the installed tools and
 * the file system, and turns a row into JSON. checks() starts the program questions as async tasks
 * and collects the answers in a fixed order, so the rows come out alike however the tasks finish.
 * Whether the shared environment could be built is settled first, as it decides if rustup and
 * cargo are asked at all. The tasks borrow locals of checks() by reference, so those must outlive
 * the futures.
 */
#include "core/toolchain/doctor.hpp"

#include <future>

#include <nlohmann/json.hpp>

#include "core/catalog/chips.hpp"
#include "core/sys/paths.hpp"
#include "core/toolchain/env.hpp"
#include "core/toolchain/manifest.hpp"
#include "core/toolchain/rustup.hpp"
#include "core/toolchain/tools.hpp"
#include "core/toolchain/update_cache.hpp"

namespace korl_core::doctor {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRustFix = "install Rust from https://rustup.rs";
constexpr const char* kXtensaFix = "korl setup --chip esp32s3";

// Without an environment the program is not run at all, and its row reads as missing, just as when
// no version comes back.
Check program_check(const char* program, bool have_env) {
  auto version = have_env ? rustup::program_version(program) : std::nullopt;
  return {program, version ? Status{status::Ok{*version}} : Status{status::Missing{}}, false,
          kRustFix};
}

// Only a strictly newer known version makes a row outdated: 3.3.0 installed with 3.4.0 known is,
// 0.3.0 installed with 0.2.2 known is ok. A tool that `latest` does not list is ok at whatever
// version it has.
Check tool_check(tools::Tool tool, const std::map<std::string, std::string>& latest) {
  const std::string name(tools::name(tool));
  const bool optional = tool == tools::Tool::Espup;
  const std::string fix = optional ? kXtensaFix : "korl setup";
  auto installed = tools::installed_version(tool);
  if (!installed) return {name, status::Missing{}, optional, fix};
  auto known = latest.find(name);
  if (known != latest.end() && manifest::is_newer(known->second, *installed)) {
    return {name, status::Outdated{*installed, known->second}, optional, fix};
  }
  return {name, status::Ok{*installed}, optional, fix};
}

struct RustListings {
  Result<std::string> toolchains;  // `rustup toolchain list`
  std::vector<std::string> components, targets;  // of the stable toolchain; empty when unknown
};

// Compares whole names. A listing that failed arrives here as an empty list, so it gives Missing
// too.
Status installed_status(const std::vector<std::string>& installed, std::string_view name) {
  for (const std::string& item : installed) {
    if (item == name) return status::Ok{"installed"};
  }
  return status::Missing{};
}

}  // namespace

std::vector<Check> checks() {
  // Every check that asks a program runs beside the others: the answer takes as long as the
  // slowest program, not as long as all of them in a row.
  auto ask = [](auto f) { return std::async(std::launch::async, std::move(f)); };
  const bool have_env = env::get().has_value();
  auto rustup_check = ask([&] { return program_check("rustup", have_env); });
  auto cargo_check = ask([&] { return program_check("cargo", have_env); });
  // Declared before the futures that borrow it: a future from std::async waits for its task when
  // destroyed, and locals go in reverse order, so the map outlives the tasks even if an exception
  // leaves this function.
  const auto latest = update::cached_tool_versions();
  std::vector<std::future<Check>> tool_checks;
  for (tools::Tool tool : {tools::Tool::Espflash, tools::Tool::CargoEspflash,
                           tools::Tool::EspGenerate, tools::Tool::Espup}) {
    tool_checks.push_back(ask([tool, &latest] { return tool_check(tool, latest); }));
  }
  // One toolchain listing serves the esp row and decides whether the stable toolchain's
  // components and targets can be asked for; those two listings then run side by side.
  auto rust = ask([ask] {
    RustListings out{rustup::capture({"toolchain", "list"}), {}, {}};
    // The error travels inside `out`: both lists stay empty, which makes rust-src and the targets
    // missing, and the esp row tests it below.
    if (!out.toolchains) return out;
    auto components = ask([&] { return rustup::installed("component", *out.toolchains); });
    out.targets = rustup::installed("target", *out.toolchains).value_or(std::vector<std::string>{});
    // The other task reads out.toolchains, so it has to be finished before `out` is handed back.
    out.components = components.get().value_or(std::vector<std::string>{});
    return out;
  });

  std::vector<Check> out;
  out.push_back(rustup_check.get());
  out.push_back(cargo_check.get());
  // Espup, the fourth in launch order, is held back because its row belongs after the targets.
  for (std::size_t i = 0; i < 3; ++i) out.push_back(tool_checks[i].get());

  const RustListings listed = rust.get();
  out.push_back({"rust-src", installed_status(listed.components, "rust-src"), false, "korl setup"});

  const std::vector<std::string>& targets = listed.targets;
  for (std::string_view triple : chips::riscv_targets(chips::catalog())) {
    // The fix names the first RISC-V chip of the catalogue built for this triple, as
    // riscv32imc-unknown-none-elf gives esp32c2; this start value stays only when no chip matches.
    std::string_view chip = "esp32c6";
    for (const chips::Chip& c : chips::catalog()) {
      if (c.arch == chips::Arch::riscv && c.rust_target == triple) {
        chip = c.id;
        break;
      }
    }
    out.push_back({std::string(triple), installed_status(targets, triple), false,
                   "korl setup --chip " + std::string(chip)});
  }

  out.push_back(tool_checks[3].get());

  // The first test keeps a failed listing from being dereferenced.
  bool esp = listed.toolchains && rustup::toolchain_list_has(*listed.toolchains, "esp");
  out.push_back(
      {"esp toolchain",
       esp ? Status{status::Ok{"rustup toolchain `esp` (Xtensa: esp32, esp32s2, esp32s3)"}}
           : Status{status::Missing{}},
       true, kXtensaFix});

  const fs::path export_file = paths::home() / "export-esp.sh";
  // The overload taking an error code does not throw: a path that cannot be examined counts as
  // missing. The file is not sourced for this row, so one that fails to run is still ok here.
  std::error_code ec;
  out.push_back({"export file",
                 fs::is_regular_file(export_file, ec) ? Status{status::Ok{export_file.string()}}
                                                      : Status{status::Missing{}},
                 true, kXtensaFix});
  return out;
}

// The JSON library finds this by argument lookup when a Check is converted. An ordered object
// keeps insertion order, so the order of the assignments is the order of the keys in the output.
void to_json(nlohmann::ordered_json& j, const Check& check) {
  j = nlohmann::ordered_json::object();
  j["name"] = check.name;
  if (auto* ok = std::get_if<status::Ok>(&check.status)) {
    j["status"] = "ok";
    j["detail"] = ok->detail;
  } else if (auto* outdated = std::get_if<status::Outdated>(&check.status)) {
    j["status"] = "outdated";
    j["detail"] = {{"installed", outdated->installed}, {"latest", outdated->latest}};
  } else {
    j["status"] = "missing";
  }
  j["optional"] = check.optional;
  j["fix"] = check.fix;
}

}  // namespace korl_core::doctor
