/*
 * Pins the exact words and filters that the views get from the toolchain state. Small helpers
 * build checks in one chosen status, and each test passes a list of them, or one progress value,
 * through the code and compares the result with literal text. Nothing is installed or run, so the
 * cases depend on no machine. Wording changed in the store must be changed here too.
 */
#include "desktop/store/toolchain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korl_desktop::store {
namespace {

using korl_core::doctor::Check;
namespace status = korl_core::doctor::status;
namespace p = korl_core::setup::progress;
using korl_core::tools::Tool;

// The flag marks a check that only Xtensa chips need; it defaults to false, so a case sets it just
// where the filter matters.
Check missing(std::string name, bool xtensa_only = false) {
  return Check{std::move(name), status::Missing{}, xtensa_only, ""};
}
Check ok(std::string name) {
  return Check{std::move(name), status::Ok{"1.0.0"}, false, ""};
}
// The two versions are arbitrary, since the tests read the status and the name but not the
// numbers.
Check outdated(std::string name, bool xtensa_only = false) {
  return Check{std::move(name), status::Outdated{"1.0.0", "1.1.0"}, xtensa_only, ""};
}

// Keeps the order and drops the rest, so that a comparison covers both which checks were chosen
// and how they are sorted.
std::vector<std::string> names(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.name);
  return out;
}

TEST(Toolchain, MissingLeavesOutWhatOnlyXtensaChipsNeedAndOutdatedKeepsIt) {
  // Both missing and outdated appear with and without the Xtensa flag, which shows that the flag
  // affects one filter and not the other.
  const Toolchain toolchain{{
      ok("rustup"),
      missing("espflash"),
      outdated("cargo-espflash"),
      missing("riscv32imc-unknown-none-elf"),
      missing("espup", true),
      outdated("esp toolchain", true),
      missing("export file", true),
      missing("esp-generate"),
  }};
  // "espup" and "export file" are missing too but carry the flag, so three of the five missing
  // checks remain, in input order.
  EXPECT_EQ(names(toolchain.missing()),
            (std::vector<std::string>{"espflash", "riscv32imc-unknown-none-elf", "esp-generate"}));
  EXPECT_EQ(names(toolchain.outdated()),
            (std::vector<std::string>{"cargo-espflash", "esp toolchain"}));
  // Tools are named before targets, although the target stands between the two tools in the list,
  // and the target is cut at its first hyphen.
  EXPECT_EQ(toolchain.missing_summary(),
            "Missing espflash, esp-generate and the riscv32imc target");
}

TEST(Toolchain, SummaryNamesFewThingsAndCountsMany) {
  struct Case {
    std::vector<Check> checks;
    std::string summary;
  };
  // Tools and targets are counted apart. Two tools are named and three become "3 tools"; one
  // target is named and two become a count. So "a, b and the riscv32imc target" lists three things
  // without counting.
  const Case cases[] = {
      {{}, "Nothing missing"},
      {{ok("rustup"), outdated("espflash"), missing("espup", true)}, "Nothing missing"},
      {{missing("espflash")}, "Missing espflash"},
      {{missing("espflash"), missing("cargo")}, "Missing espflash and cargo"},
      {{missing("rustup"), missing("cargo"), missing("espflash"),
        missing("riscv32imac-unknown-none-elf")},
       "Missing 3 tools and the riscv32imac target"},
      {{missing("riscv32imc-unknown-none-elf"), missing("riscv32imac-unknown-none-elf")},
       "Missing 2 RISC-V targets"},
      // The count says RISC-V whatever the targets are.
      {{missing("xtensa-esp32-none-elf"), missing("riscv32imc-unknown-none-elf"),
        missing("espflash")},
       "Missing espflash and 2 RISC-V targets"},
      {{missing("xtensa-esp32s3-none-elf")}, "Missing the xtensa target"},
      // A target's name in other letters is a tool's.
      {{missing("RISCV32IMC-unknown-none-elf")}, "Missing RISCV32IMC-unknown-none-elf"},
      {{missing("a"), missing("b"), missing("riscv32imc-unknown-none-elf")},
       "Missing a, b and the riscv32imc target"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Toolchain{c.checks}.missing_summary(), c.summary);
  }
}

TEST(Toolchain, OnlyTheFiveTargetTriplesAreTargets) {
  for (auto name : {"xtensa-esp32-none-elf", "xtensa-esp32s2-none-elf", "xtensa-esp32s3-none-elf",
                    "riscv32imc-unknown-none-elf", "riscv32imac-unknown-none-elf"}) {
    EXPECT_TRUE(is_target(name)) << name;
  }
  // Near misses: a bare prefix, a capital letter, a trailing space and an unlisted chip. A match
  // by prefix, or one that ignores case, would fail here.
  for (auto name : {"", "riscv32imc", "Riscv32imc-unknown-none-elf", "riscv32imc-unknown-none-elf ",
                    "xtensa-esp32c3-none-elf", "rust-src", "espup"}) {
    EXPECT_FALSE(is_target(name)) << name;
  }
}

TEST(SetupStep, EveryProgressReportHasItsLine) {
  struct Case {
    korl_core::setup::Progress progress;
    std::string line;
  };
  // Several reports share a line: present and added read alike, and so do ShellUpdated and
  // ShellFailed. The download size and the replaced version do not show in the text.
  const Case cases[] = {
      {p::ReadingManifest{}, "Reading the tool list"},
      {p::ToolCurrent{Tool::CargoEspflash, "3.3.0"}, "cargo-espflash is up to date"},
      {p::ToolInstalling{Tool::Espflash, "3.3.0", 1234}, "Downloading espflash 3.3.0"},
      {p::ToolInstalled{Tool::EspGenerate, "0.5.0", "0.4.0"}, "Installed esp-generate 0.5.0"},
      {p::ToolInstalled{Tool::Espup, "0.15.1", {}}, "Installed espup 0.15.1"},
      {p::RustSrcPresent{}, "rust-src is installed"},
      {p::RustSrcAdding{}, "Adding rust-src"},
      {p::RustSrcAdded{}, "rust-src is installed"},
      {p::TargetsPresent{{"riscv32imc-unknown-none-elf"}}, "RISC-V targets are installed"},
      {p::TargetsAdding{{"riscv32imc-unknown-none-elf", "riscv32imac-unknown-none-elf"}},
       "Adding riscv32imc-unknown-none-elf, riscv32imac-unknown-none-elf"},
      {p::TargetsAdding{{"riscv32imac-unknown-none-elf"}}, "Adding riscv32imac-unknown-none-elf"},
      {p::TargetsAdded{{"riscv32imc-unknown-none-elf"}}, "RISC-V targets are installed"},
      {p::XtensaPresent{}, "Xtensa toolchain is installed"},
      {p::XtensaInstalling{}, "Installing the Xtensa toolchain"},
      {p::XtensaInstalled{"/home/me/export-esp.sh"}, "Xtensa toolchain is installed"},
      {p::ShellUpdated{"/home/me/.bashrc"}, "Updating the shell"},
      {p::ShellFailed{"could not write .bashrc"}, "Updating the shell"},
      {p::Ready{{"esp32c3"}, "/home/me/.korl/bin"}, "Ready"},
  };
  for (const auto& c : cases) EXPECT_EQ(step(c.progress), c.line);
}

}  // namespace
}  // namespace korl_desktop::store
