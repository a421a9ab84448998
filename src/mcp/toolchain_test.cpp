// doctor and setup through korl mcp, on a machine with fake rustup and cargo and a release
// service on 127.0.0.1 that offers the managed tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_programs.hpp"
#include "support/mcp_client.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"

namespace {

using Json = nlohmann::ordered_json;

class Toolchain : public testing::Test {
 protected:
  Toolchain() {
    fakes_.script("rustup", korl_test::rustup_state_script());
    fakes_.stdout_of("cargo", "cargo 1.88.0 (873a06493 2025-05-10)\n");
    korl_test::serve_tools(server_, {{"espflash", "3.3.0"},
                                     {"cargo-espflash", "3.3.0"},
                                     {"esp-generate", "0.2.2"},
                                     {"espup", "0.13.0"}});
  }
  static std::string summary(const Json& result) { return result["structuredContent"]["summary"]; }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::ReleaseServer server_;
  korl_test::ScopedEnv tools_url_{"KORL_TOOLS_URL", server_.url()};
};

// Doctor names what blocks building, setup installs it with a line per step, and doctor then
// counts only the required checks.
TEST_F(Toolchain, DoctorNamesWhatSetupThenInstalls) {
  korl_test::McpClient mcp(home_.root());
  Json before = mcp.call("doctor");
  ASSERT_EQ(before["isError"], false) << before;
  EXPECT_EQ(summary(before),
            "6 checks need attention: espflash, cargo-espflash, esp-generate, rust-src, "
            "riscv32imac-unknown-none-elf, riscv32imc-unknown-none-elf. Run the setup tool to "
            "install them.");
  const Json& checks = before["structuredContent"]["checks"];
  ASSERT_EQ(checks.size(), 11u);
  EXPECT_EQ(
      checks[2].dump(),
      R"({"name":"espflash","status":"missing","optional":false,"fix":"run the setup tool"})");
  // Fixes name the tool that makes them, never the command line's words.
  for (const Json& check : checks) {
    EXPECT_EQ(std::string(check["fix"]).find("korl "), std::string::npos) << check;
  }
  EXPECT_EQ(checks[8]["fix"], "run the setup tool with chip `esp32s3`");

  const std::string bin = (home_.korl_home() / "bin").string();
  Json set = mcp.call("setup", {{"chip", "esp32c3"}, {"wait_s", 60}});
  ASSERT_EQ(set["isError"], false) << set;
  const Json& s = set["structuredContent"];
  EXPECT_EQ(s["summary"], fmt::format("Setup is done: the tools are in {} and the toolchain is "
                                      "ready for esp32c3.",
                                      bin));
  EXPECT_EQ(s["state"], "done");
  EXPECT_EQ(s["chips"], Json::array({"esp32c3"}));
  EXPECT_EQ(s["bin"], bin);
  const Json log = Json::array(
      {"reading the tool manifest", "downloading espflash 3.3.0", "installed espflash 3.3.0",
       "downloading cargo-espflash 3.3.0", "installed cargo-espflash 3.3.0",
       "downloading esp-generate 0.2.2", "installed esp-generate 0.2.2", "adding rust-src",
       "added rust-src", "adding targets riscv32imc-unknown-none-elf",
       "added targets riscv32imc-unknown-none-elf", "ready for esp32c3 with tools in " + bin});
  EXPECT_EQ(s["log"], log);
  Json status = mcp.call("job_status", {{"job", s["job"]}});
  EXPECT_EQ(status["structuredContent"]["progress"],
            (Json{{"step", log.size()}, {"total", nullptr}, {"message", log.back()}}));

  EXPECT_EQ(summary(mcp.call("doctor")),
            "1 check need attention: riscv32imac-unknown-none-elf. Run the setup tool to install "
            "them.");

  // Without a chip, setup takes the RISC-V chips and finds the tools it installed current;
  // the Xtensa toolchain comes only when asked for.
  Json again = mcp.call("setup", {{"wait_s", 60}});
  ASSERT_EQ(again["isError"], false) << again;
  EXPECT_EQ(again["structuredContent"]["log"],
            Json::array({"reading the tool manifest", "espflash 3.3.0 is current",
                         "cargo-espflash 3.3.0 is current", "esp-generate 0.2.2 is current",
                         "rust-src is installed", "adding targets riscv32imac-unknown-none-elf",
                         "added targets riscv32imac-unknown-none-elf",
                         "ready for esp32c2, esp32c3, esp32c5, esp32c6, esp32c61, esp32h2 with "
                         "tools in " +
                             bin}));
  Json all = mcp.call("setup", {{"chip", "all"}, {"wait_s", 60}});
  ASSERT_EQ(all["isError"], false) << all;
  EXPECT_EQ(
      all["structuredContent"]["log"],
      Json::array({"reading the tool manifest", "espflash 3.3.0 is current",
                   "cargo-espflash 3.3.0 is current", "esp-generate 0.2.2 is current",
                   "downloading espup 0.13.0", "installed espup 0.13.0", "rust-src is installed",
                   "targets present: riscv32imac-unknown-none-elf, "
                   "riscv32imc-unknown-none-elf",
                   "installing the esp toolchain with espup",
                   "installed the esp toolchain; exports in " +
                       (home_.korl_home() / "export-esp.sh").string(),
                   "ready for esp32, esp32c2, esp32c3, esp32c5, esp32c6, esp32c61, esp32h2, "
                   "esp32s2, esp32s3 with tools in " +
                       bin}));
  EXPECT_EQ(summary(mcp.call("doctor")),
            "All 8 required checks pass; korl can build and flash RISC-V chips.");
  EXPECT_EQ(mcp.finish(), 0);
}

// Doctor answers again soon after its last answer without asking every program anew, yet each
// answer shows what changed on disk since the last: a component, a target or a toolchain that
// rustup lists now, a managed tool installed, the Xtensa export file written.
TEST_F(Toolchain, DoctorShowsWhatChangedOnDiskSinceItsLastAnswer) {
  namespace fs = std::filesystem;
  // A rustup that lists what its home holds, as the real one does.
  fakes_.script("rustup", R"sh(stable="$HOME/.rustup/toolchains/stable-x86_64-unknown-linux-gnu"
case "$1 $2" in
  "--version ") echo "rustup 1.27.1 (54dd3d00f 2024-04-24)" ;;
  "toolchain list") ls "$HOME/.rustup/toolchains" ;;
  "component list") cat "$stable/lib/rustlib/components" ;;
  "target list") for d in "$stable"/lib/rustlib/*/; do basename "$d"; done ;;
esac
exit 0
)sh");
  const fs::path toolchains = home_.home() / ".rustup" / "toolchains";
  const fs::path rustlib = toolchains / "stable-x86_64-unknown-linux-gnu" / "lib" / "rustlib";
  fs::create_directories(rustlib / "x86_64-unknown-linux-gnu");
  const auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
  };
  write(rustlib / "components", "rust-std-x86_64-unknown-linux-gnu\n");
  fakes_.stdout_of("espflash", "espflash 3.3.0\n");

  struct Change {
    std::string check;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"rust-src",
       [&] { write(rustlib / "components", "rust-std-x86_64-unknown-linux-gnu\nrust-src\n"); }},
      {"riscv32imc-unknown-none-elf",
       [&] { fs::create_directories(rustlib / "riscv32imc-unknown-none-elf"); }},
      {"esp toolchain", [&] { fs::create_directories(toolchains / "esp"); }},
      {"espflash",
       [&] { korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"espflash"}); }},
      {"export file", [&] { write(home_.korl_home() / "export-esp.sh", "export A=1\n"); }},
  };
  korl_test::McpClient mcp(home_.root());
  auto status_of = [&](const std::string& name) -> std::string {
    Json result = mcp.call("doctor");
    for (const Json& check : result["structuredContent"]["checks"]) {
      if (check["name"] == name) return check["status"];
    }
    return "no such check";
  };
  for (const auto& change : changes) {
    EXPECT_EQ(status_of(change.check), "missing") << change.check;
    change.make();
    EXPECT_EQ(status_of(change.check), "ok") << change.check;
  }
  EXPECT_EQ(mcp.finish(), 0);
}

// Many agents (or one agent's many calls) ask doctor at once with nothing kept yet: one of them
// asks the programs and the others take its answer, rather than each starting every program.
TEST_F(Toolchain, ConcurrentDoctorsAskTheProgramsOnce) {
  korl_test::McpClient mcp(home_.root());
  std::vector<int> asked;
  for (int i = 0; i < 16; ++i) asked.push_back(mcp.send("tools/call", {{"name", "doctor"}}));
  std::set<std::string> summaries;
  for (int id : asked) {
    Json answer = mcp.answer(id);
    ASSERT_EQ(answer["result"]["isError"], false) << answer;
    summaries.insert(std::string(answer["result"]["structuredContent"]["summary"]));
  }
  EXPECT_EQ(summaries.size(), 1u);
  std::size_t versions = 0;
  for (const auto& call : fakes_.calls("rustup")) {
    if (call.args == std::vector<std::string>{"--version"}) ++versions;
  }
  EXPECT_EQ(versions, 1u);
  EXPECT_EQ(mcp.finish(), 0);
}

// A download that fails ends the job with the error and the lines reported up to it.
TEST_F(Toolchain, AFailedSetupAnswersWithItsErrorAndTail) {
  server_.status("espflash-3.3.0.tar.gz", 404);
  korl_test::McpClient mcp(home_.root());
  Json failed = mcp.call("setup", {{"chip", "esp32c6"}, {"wait_s", 60}});
  EXPECT_EQ(failed["isError"], true) << failed;
  const Json& f = failed["structuredContent"];
  EXPECT_EQ(f["state"], "failed");
  EXPECT_EQ(f["tail"], Json::array({"reading the tool manifest", "downloading espflash 3.3.0"}));
  EXPECT_EQ(f["summary"], f["error"]["message"]);
  EXPECT_NE(std::string(f["error"]["message"]).find("espflash-3.3.0.tar.gz"), std::string::npos)
      << f;
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
