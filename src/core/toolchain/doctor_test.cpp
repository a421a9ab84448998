/*
 * Runs the environment checks in a temporary home with a controlled PATH and compares the rows
 * with exact expectations, first for an empty machine and then for a mixed one. The mixed test
 * goes on to change one condition at a time and asks again, so its later steps rest on the files
 * and tools set up before them. The environment map is cached for the whole process, so it is
 * dropped after each change that affects it and again at the end of each test.
 */
#include "core/toolchain/doctor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "core/toolchain/env.hpp"
#include "core/toolchain/manifest.hpp"
#include "core/toolchain/tools.hpp"
#include "support/fake_programs.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"

namespace korl_core::doctor {
namespace {

namespace fs = std::filesystem;

// The code under test keeps its own copies out of reach in an unnamed namespace, so a changed fix
// text has to be changed here as well.
const std::string kRustFix = "install Rust from https://rustup.rs";
const std::string kXtensaFix = "korl setup --chip esp32s3";

TEST(Doctor, NothingInstalledGivesElevenMissingChecksWithTheirFixes) {
  korl_test::TempHome home;
  korl_test::TempDir empty;
  korl_test::ScopedEnv path("PATH", empty.path().string());
  // A map built by an earlier test would still carry that test's PATH and could find programs
  // there.
  env::detail::forget_cached();
  const Check want[] = {
      {"rustup", status::Missing{}, false, kRustFix},
      {"cargo", status::Missing{}, false, kRustFix},
      {"espflash", status::Missing{}, false, "korl setup"},
      {"cargo-espflash", status::Missing{}, false, "korl setup"},
      {"esp-generate", status::Missing{}, false, "korl setup"},
      {"rust-src", status::Missing{}, false, "korl setup"},
      {"riscv32imac-unknown-none-elf", status::Missing{}, false, "korl setup --chip esp32c5"},
      {"riscv32imc-unknown-none-elf", status::Missing{}, false, "korl setup --chip esp32c2"},
      {"espup", status::Missing{}, true, kXtensaFix},
      {"esp toolchain", status::Missing{}, true, kXtensaFix},
      {"export file", status::Missing{}, true, kXtensaFix},
  };
  // Compares every field of every row, and the order of the rows with them.
  EXPECT_EQ(checks(), std::vector<Check>(std::begin(want), std::end(want)));
  env::detail::forget_cached();
}

TEST(Doctor, AMixedMachineRowByRow) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  // Puts aside whatever the caller has in this variable, since the outdated rows below depend on
  // the remembered versions being used.
  korl_test::ScopedEnv checks_on("KORL_NO_UPDATE_CHECK", std::nullopt);
  fakes.script("rustup", korl_test::rustup_state_script());
  // The row is expected to hold just 1.83.0, so this line also covers picking the version out of
  // the text around it.
  fakes.stdout_of("cargo", "cargo 1.83.0 (5ffbef321 2024-10-29)\n");
  // rust-src and one of the two targets, no esp toolchain.
  fs::create_directories(fakes.scenario() / "rustup-state");
  std::ofstream(fakes.scenario() / "rustup-state" / "toolchains")
      << "stable-x86_64-unknown-linux-gnu\n";
  std::ofstream(fakes.scenario() / "rustup-state" / "component") << "rust-src\n";
  std::ofstream(fakes.scenario() / "rustup-state" / "target") << "riscv32imc-unknown-none-elf\n";
  // Installed tools: espflash up to date, cargo-espflash behind, esp-generate ahead, espup behind
  // but optional; the cache remembers the latest versions.
  korl_test::ReleaseServer server;
  // These are the versions that get installed. The cache written further down is set against them:
  // 3.4.0 over 3.3.0 and 0.13.0 over 0.12.0 are newer, while 0.2.2 under 0.3.0 is not.
  korl_test::serve_tools(server, {{"espflash", "3.3.0"},
                                  {"cargo-espflash", "3.3.0"},
                                  {"esp-generate", "0.3.0"},
                                  {"espup", "0.12.0"}});
  auto manifest = manifest::parse_tools(korl_test::read_file(server.root() / "v1" / "tools.txt"));
  ASSERT_TRUE(manifest);
  for (auto tool : {tools::Tool::Espflash, tools::Tool::CargoEspflash, tools::Tool::EspGenerate,
                    tools::Tool::Espup}) {
    ASSERT_TRUE(tools::install(tool, *manifest));
  }
  home.dir().write("home/.korl/update-check",
                   "checked_at=1\nlatest=0.1.1\ntool.espflash=3.3.0\ntool.cargo-espflash=3.4.0\n"
                   "tool.esp-generate=0.2.2\ntool.espup=0.13.0\n");
  // As a regular file this does two things: it gives the last row its ok, and it is sourced to
  // build the environment that rustup and cargo need.
  home.dir().write("home/.korl/export-esp.sh", "export A=1\n");
  env::detail::forget_cached();

  auto got = checks();
  // Stops the test on a wrong count, because the loop below indexes `rows` by the size of `got`
  // and would run past its end.
  ASSERT_EQ(got.size(), 11u);
  // Each question goes to rustup once: the toolchain listing serves the stable toolchain's
  // component and target listings and the esp row alike.
  std::map<std::string, int> asked;
  // Joins each call's arguments into one line and counts it, so a repeated question shows as 2 and
  // an unexpected one as an extra key. This has to come before the later runs of checks(), which
  // ask again.
  for (const auto& call : fakes.calls("rustup")) {
    std::string line;
    for (const auto& arg : call.args) line += (line.empty() ? "" : " ") + arg;
    ++asked[line];
  }
  EXPECT_EQ(asked, (std::map<std::string, int>{
                       {"--version", 1},
                       {"toolchain list", 1},
                       {"component list --installed --toolchain stable", 1},
                       {"target list --installed --toolchain stable", 1},
                   }));
  const std::pair<std::string, Status> rows[] = {
      {"rustup", status::Ok{"1.27.1"}},
      {"cargo", status::Ok{"1.83.0"}},
      {"espflash", status::Ok{"3.3.0"}},
      {"cargo-espflash", status::Outdated{"3.3.0", "3.4.0"}},
      {"esp-generate", status::Ok{"0.3.0"}},
      {"rust-src", status::Ok{"installed"}},
      {"riscv32imac-unknown-none-elf", status::Missing{}},
      {"riscv32imc-unknown-none-elf", status::Ok{"installed"}},
      {"espup", status::Outdated{"0.12.0", "0.13.0"}},
      {"esp toolchain", status::Missing{}},
      {"export file", status::Ok{(home.korl_home() / "export-esp.sh").string()}},
  };
  // Rows are matched by position; the name printed on a mismatch tells which one differs.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, rows[i].first);
    EXPECT_EQ(got[i].status, rows[i].second) << got[i].name;
  }

  // Without the cache's versions nothing is outdated.
  {
    korl_test::ScopedEnv off("KORL_NO_UPDATE_CHECK", "");
    // The cached environment still serves this run, as only the versions to compare with have
    // changed. Rows 3 and 8 are cargo-espflash and espup, the two that were outdated above.
    auto quiet = checks();
    EXPECT_EQ(quiet[3].status, Status(status::Ok{"3.3.0"}));
    EXPECT_EQ(quiet[8].status, Status(status::Ok{"0.12.0"}));
  }

  // The JSON form: detail is text, an object, or left out.
  nlohmann::ordered_json j = got[3];
  // Comparing the dumped text pins the order of the keys too, which comparing parsed objects might
  // not show.
  EXPECT_EQ(
      j.dump(),
      R"({"name":"cargo-espflash","status":"outdated","detail":{"installed":"3.3.0","latest":"3.4.0"},"optional":false,"fix":"korl setup"})");
  j = got[6];
  EXPECT_EQ(
      j.dump(),
      R"({"name":"riscv32imac-unknown-none-elf","status":"missing","optional":false,"fix":"korl setup --chip esp32c5"})");
  j = got[0];
  EXPECT_EQ(
      j.dump(),
      R"({"name":"rustup","status":"ok","detail":"1.27.1","optional":false,"fix":"install Rust from https://rustup.rs"})");

  // An export file that cannot be sourced takes rustup and cargo with it, not the file's row.
  home.dir().write("home/.korl/export-esp.sh", "exit 3\n");
  // `exit 3` ends the shell that sources the file, so the capture fails and neither program is
  // asked. Without this call the good map built earlier would still be served and both rows would
  // stay ok.
  env::detail::forget_cached();
  auto broken = checks();
  EXPECT_EQ(broken[0].status, Status(status::Missing{}));
  EXPECT_EQ(broken[1].status, Status(status::Missing{}));
  EXPECT_TRUE(std::holds_alternative<status::Ok>(broken[10].status));
  // What is cached now is a failure, which the next user of the environment in this process would
  // otherwise be given.
  env::detail::forget_cached();
}

}  // namespace
}  // namespace korl_core::doctor
