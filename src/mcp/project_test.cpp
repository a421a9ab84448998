// The project tools through korl mcp, on a small project folder.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_programs.hpp"
#include "support/mcp_client.hpp"
#include "support/temp_home.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Gives one package block of a Cargo.lock. It ends in a blank line, so blocks joined with + make a
// whole file.
std::string lock_entry(std::string_view name, std::string_view version) {
  return fmt::format(
      "[[package]]\nname = \"{}\"\nversion = \"{}\"\nsource = "
      "\"registry+https://github.com/rust-lang/crates.io-index\"\n\n",
      name, version);
}

// GoogleTest builds a new fixture for each test. The project starts without a Cargo.lock,
// korl.toml or binary; a test adds them to see the answers change.
class ProjectTools : public testing::Test {
 protected:
  ProjectTools() {
    const auto& dir = home_.dir();
    dir.write("work/blinky/Cargo.toml",
              "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n\n[dependencies]\n"
              "esp-hal = { version = \"1\", features = [\"esp32c6\"] }\n");
    dir.write("work/blinky/.cargo/config.toml",
              "[build]\ntarget = \"riscv32imac-unknown-none-elf\"\n");
    // This sets the default board: context is expected to show xiao-esp32c6 as "Seeed Studio XIAO
    // ESP32C6" until a call passes a board of its own.
    dir.write("work/blinky/AGENTS.md", "Board: `xiao-esp32c6`\n");
    // Must follow the writes, as fs::canonical throws on a path that does not exist. The tools are
    // expected to report the resolved path, so a temp folder behind a symlink has to be resolved
    // here too.
    project_ = fs::canonical(home_.root() / "work/blinky");
  }
  // Needs a result that has both members: on a const Json, operator[] cannot add a missing key.
  std::string summary(const Json& result) { return result["structuredContent"]["summary"]; }

  korl_test::TempHome home_;
  fs::path project_;
};

TEST_F(ProjectTools, InfoDepsAndContextOfAProject) {
  // The client starts in the parent of the project, so "blinky" below is relative to work.
  korl_test::McpClient mcp(home_.root() / "work");
  Json info = mcp.call("project_info", {{"dir", "blinky"}});
  ASSERT_EQ(info["isError"], false) << info;
  EXPECT_EQ(summary(info),
            fmt::format("blinky for the ESP32-C6 in {}; not built yet.", project_.string()));
  EXPECT_EQ(info["structuredContent"]["binary"], nullptr);
  EXPECT_EQ(info["structuredContent"]["binary_bytes"], nullptr);
  EXPECT_EQ(info["structuredContent"]["crates"], nullptr);  // no Cargo.lock yet
  // An ordered_json keeps its members in insertion order, so comparing the dump pins their order
  // as well as the two nulls.
  EXPECT_EQ(info["structuredContent"]["config"].dump(), R"({"board":null,"agent":null})");

  Json no_lock = mcp.call("deps", {{"dir", "blinky"}});
  EXPECT_EQ(no_lock["structuredContent"]["error"]["code"], "dependencies");

  // The files appear while the same client runs, so the calls below pass only if the project is
  // read again rather than remembered.
  home_.dir().write("work/blinky/Cargo.lock",
                    lock_entry("esp-hal", "1.0.0") + lock_entry("esp-println", "0.16.0"));
  home_.dir().write("work/blinky/korl.toml", "[board]\nid = \"58CF0123\"\n");
  // The path joins the target from .cargo/config.toml, the release profile and the package name.
  // The content need not be a real binary: its four characters are the 4 expected as binary_bytes.
  home_.dir().write("work/blinky/target/riscv32imac-unknown-none-elf/release/blinky", "ELF!");
  info = mcp.call("project_info", {{"dir", "blinky"}});
  EXPECT_EQ(summary(info),
            fmt::format("blinky for the ESP32-C6 in {}; release binary "
                        "{}/target/riscv32imac-unknown-none-elf/release/blinky; bound to board "
                        "58CF0123.",
                        project_.string(), project_.string()));
  EXPECT_EQ(info["structuredContent"]["binary_bytes"], 4);
  EXPECT_EQ(info["structuredContent"]["crates"].size(), 2u);
  // korl.toml sets only the id, so baud is still listed, as null.
  EXPECT_EQ(info["structuredContent"]["config"]["board"].dump(),
            R"({"id":"58CF0123","baud":null})");

  Json deps = mcp.call("deps", {{"dir", "blinky"}});
  EXPECT_EQ(summary(deps), "Cargo.lock resolves esp-hal 1.0.0, esp-println 0.16.0.");

  Json context = mcp.call("context", {{"dir", "blinky"}});
  ASSERT_EQ(context["isError"], false) << context;
  EXPECT_EQ(summary(context),
            "blinky for the ESP32-C6 with esp-hal 1.0.0 on a Seeed Studio XIAO ESP32C6.");
  std::string text = context["content"][0]["text"];
  EXPECT_TRUE(text.starts_with(summary(context) + "\n\n# blinky\n")) << text;
  // With no session the text leaves the heading out, while the structured lists stay present and
  // empty.
  EXPECT_EQ(text.find("## Monitor sessions"), std::string::npos);
  EXPECT_EQ(context["structuredContent"]["sessions"], Json::array());
  EXPECT_EQ(context["structuredContent"]["boards"], Json::array());

  // A recording played as a board is attached, and its session is listed.
  auto rec = home_.dir().write("work/rec.jsonl", R"({"ts":1,"event":"bytes","hex":"6869"})"
                                                 "\n");
  Json started = mcp.call("monitor_start", {{"replay", "rec.jsonl"}, {"reset", false}});
  ASSERT_EQ(started["isError"], false) << started;
  // The board argument wins over AGENTS.md: the summary must now end with the C3 board.
  context = mcp.call("context", {{"dir", "blinky"}, {"board", "esp32-c3-devkitm-1"}});
  text = context["content"][0]["text"];
  // The port carries the full resolved path, although the call named the recording relative to
  // work.
  std::string port = "replay:" + fs::canonical(rec).string();
  EXPECT_TRUE(text.ends_with(fmt::format("\n## Monitor sessions\n\n- session {} on `{}`\n",
                                         started["structuredContent"]["session"].get<int>(), port)))
      << text;
  // Looks for the board's own entry: the session line starts with "- session", so it cannot match
  // this.
  EXPECT_NE(text.find(fmt::format("- `{}`", port)), std::string::npos) << text;
  EXPECT_EQ(context["structuredContent"]["boards"][0]["port"]["path"], port);
  EXPECT_TRUE(summary(context).ends_with(" on a ESP32-C3-DevKitM-1.")) << summary(context);

  // The read passes no dir, so it concerns the folder the client started in. The failure is a
  // protocol error, with its code under error.data, not a tool result.
  Json resource = mcp.request("resources/read", {{"uri", "korl://project/context"}});
  EXPECT_EQ(resource["error"]["data"]["error"]["code"], "not_project");  // work/ is no project
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace

TEST(ProjectNew, CreatesABoundProjectAndReportsWhatFailsWithoutLeavingAFolder) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"esp-generate"});
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  korl_test::McpClient mcp(work);

  // The parent folder is created with the project.
  Json made =
      mcp.call("project_new",
               {{"name", "blinky"}, {"dir", "fw"}, {"chip", "esp32c6"}, {"board_id", "58CF0123"}});
  ASSERT_EQ(made["isError"], false) << made;
  // Throws if the folder is missing, hence the ASSERT before it.
  const fs::path folder = fs::canonical(work / "fw/blinky");
  EXPECT_EQ(made["structuredContent"]["summary"],
            fmt::format("Created blinky for the ESP32-C6 in {}. Its AGENTS.md describes the korl "
                        "loop. korl.toml binds board 58CF0123, so flash and reset are allowed on "
                        "it. Next: build with dir `{}`.",
                        folder.string(), folder.string()));
  EXPECT_EQ(made["structuredContent"]["agents"], (folder / "AGENTS.md").string());
  EXPECT_EQ(made["structuredContent"]["board_id"], "58CF0123");
  EXPECT_TRUE(made["structuredContent"]["log"].is_array());
  EXPECT_TRUE(fs::is_regular_file(folder / "AGENTS.md"));
  EXPECT_NE(korl_test::read_file(folder / "korl.toml").find("58CF0123"), std::string::npos);

  // A taken name and a failing template run are errors; the second leaves no folder.
  Json taken = mcp.call("project_new", {{"name", "blinky"}, {"dir", "fw"}, {"chip", "esp32c6"}});
  EXPECT_EQ(taken["isError"], true);
  EXPECT_EQ(taken["structuredContent"]["error"]["code"], "project_exists") << taken;
  // Set only now, because the first project needed the fake generator to succeed.
  fakes.exit_code("esp-generate", 1);
  Json failed = mcp.call("project_new", {{"name", "other"}, {"dir", "fw"}, {"chip", "esp32c6"}});
  EXPECT_EQ(failed["isError"], true) << failed;
  // fw itself stays, as it still holds blinky; only the failed project's folder must be gone.
  EXPECT_FALSE(fs::exists(work / "fw/other"));
}
