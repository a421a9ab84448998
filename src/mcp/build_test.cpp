// The build step and the build tool: texts, limits, and build jobs through korl mcp with a fake
// cargo.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/tools.hpp"
#include "support/fake_programs.hpp"
#include "support/mcp_client.hpp"
#include "support/temp_home.hpp"

namespace {

using Json = nlohmann::ordered_json;
using korl_core::cargo::Diagnostic;
namespace tools = korl_mcp::tools;

// Builds a diagnostic with only the given parts set. A file brings the fixed position 4:5 with it,
// which is where the src/main.rs:4:5 expected below comes from.
Diagnostic diagnostic(std::string level, std::string message,
                      std::optional<std::string> code = std::nullopt,
                      std::optional<std::string> file = std::nullopt) {
  Diagnostic d;
  d.level = std::move(level);
  d.message = std::move(message);
  d.code = std::move(code);
  if (file) {
    d.file = std::move(file);
    d.line = 4;
    d.column = 5;
  }
  return d;
}

TEST(BuildTexts, SizesCountsAndRenderings) {
  // Each size is flash, RAM and app partition in bytes. KiB round up, so 1 byte shows as 1 KiB and
  // 1048575 as 1024 KiB, while flash of 1048576 switches to MiB. Without a partition its clause is
  // left out; a partition of 0 must still give a percentage, here 100 bytes as 10000%.
  const std::pair<korl_core::size::Size, const char*> sizes[] = {
      {{1, 1048575, std::nullopt}, "flash 1 KiB, RAM 1024 KiB"},
      {{1048576, 2048, 4 * 1048576}, "flash 1.0 MiB of the 4.0 MiB app partition (25%), RAM 2 KiB"},
      {{100, 0, 0}, "flash 1 KiB of the 0 KiB app partition (10000%), RAM 0 KiB"},
  };
  for (const auto& [size, text] : sizes) EXPECT_EQ(tools::size_text(size), text);

  EXPECT_EQ(tools::diagnostics_summary("warning", 1, diagnostic("warning", "unused variable")),
            " with 1 warning. First: unused variable.");
  // The code goes before the message and the position after it; the case above has neither, and
  // its count of 1 takes the singular.
  EXPECT_EQ(tools::diagnostics_summary(
                "error", 3, diagnostic("error", "mismatched types", "E0308", "src/main.rs")),
            " with 3 errors. First: E0308 mismatched types at src/main.rs:4:5.");

  std::vector<Diagnostic> many;
  for (int i = 0; i < 12; ++i) many.push_back(diagnostic("warning", fmt::format("w{}", i)));
  // Trailing newlines of a rendering are trimmed before the blank line that separates diagnostics,
  // so the two here do not add up to a wider gap.
  many[0].rendered = "warning: w0\n  |\n\n";
  // Set directly, without line or column, so the arrow line shows the path alone. This diagnostic
  // has no rendering, so its text is put together from level, message and file.
  many[1].file = "src/lib.rs";
  std::string text = tools::rendered_text(many);
  EXPECT_TRUE(text.starts_with("warning: w0\n  |\n\nwarning: w1\n  --> src/lib.rs\n\nwarning: w2"))
      << text;
  EXPECT_TRUE(text.ends_with("warning: w9")) << text;  // at most 10

  // The length limit works on whole diagnostics: the first two come to 12002 characters with their
  // separator, and the third, which would make it 12404, is dropped rather than cut.
  std::vector<Diagnostic> big(3, diagnostic("error", "x"));
  big[0].rendered = std::string(6000, 'a');
  big[1].rendered = std::string(6000, 'b');
  big[2].rendered = std::string(400, 'c');
  EXPECT_EQ(tools::rendered_text(big), std::string(6000, 'a') + "\n\n" + std::string(6000, 'b'));

  std::vector<std::string> lines;
  for (int i = 1; i <= 40; ++i) lines.push_back(std::to_string(i));
  // Of 40 lines the last 30 are kept, 11 to 40.
  EXPECT_EQ(tools::last_lines(lines).front(), "11");
  EXPECT_EQ(tools::last_lines(lines).size(), 30u);
}

// A compiler message line as cargo writes it on standard output.
std::string compiler_message(const std::string& level, const std::string& message) {
  // Code is null and spans are empty, so summaries of these messages show neither a code nor a
  // position. The newline added after the dump matters, as cargo writes one JSON object per line.
  Json line = {{"reason", "compiler-message"},
               {"package_id", "path+file:///p#blinky@0.1.0"},
               {"manifest_path", "/p/Cargo.toml"},
               {"message",
                {{"rendered", level + ": " + message + "\n"},
                 {"$message_type", "diagnostic"},
                 {"children", Json::array()},
                 {"code", nullptr},
                 {"level", level},
                 {"message", message},
                 {"spans", Json::array()}}}};
  return line.dump() + "\n";
}

class BuildJobs : public testing::Test {
 protected:
  BuildJobs() {
    home_.dir().write("work/blinky/Cargo.toml",
                      "[package]\nname = \"blinky\"\n[dependencies]\n"
                      "esp-hal = { version = \"1\", features = [\"esp32c6\"] }\n");
    home_.dir().write("work/blinky/.cargo/config.toml",
                      "[build]\ntarget = \"riscv32imac-unknown-none-elf\"\n");
  }
  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
};

// Runs four builds in turn against one server. The trailing 1, 2 and 3 in the fake's settings pick
// the cargo run they apply to, so the order of the builds must match them: warnings only, compile
// errors, then a failure without diagnostics. The fourth names a directory that is no project.
TEST_F(BuildJobs, WarningsAndFailuresComeBackShaped) {
  std::string warnings;
  for (int i = 1; i <= 12; ++i) warnings += compiler_message("warning", fmt::format("w{}", i));
  fakes_.stdout_of("cargo", warnings, 1);
  fakes_.stderr_of("cargo", "   Compiling blinky v0.1.0\n    Finished `release` profile\n", 1);
  // Six messages in all, with the last warning added below. Five are expected back: the three
  // errors first, then "unused" and "dead code"; the "aborting due to" line is left out as it only
  // sums up the others.
  std::string failing = compiler_message("warning", "unused") + compiler_message("error", "first") +
                        compiler_message("error", "second") + compiler_message("error", "third") +
                        compiler_message("warning", "aborting due to 3 previous errors");
  fakes_.stdout_of("cargo", failing + compiler_message("warning", "dead code"), 2);
  fakes_.exit_code("cargo", 101, 2);
  std::string script_lines;
  // With 35 lines and a tail of 30, the first line kept is 35 - 30 + 1 = 6.
  for (int i = 1; i <= 35; ++i) script_lines += fmt::format("echo 'build.rs line {}' >&2\n", i);
  fakes_.script("cargo", script_lines + "exit 101\n", 3);

  // Started in work, so the relative dir "blinky" finds the project.
  korl_test::McpClient mcp(home_.root() / "work");
  Json ok = mcp.call("build", {{"dir", "blinky"}, {"wait_s", 60}});
  ASSERT_EQ(ok["isError"], false) << ok;
  const Json& built = ok["structuredContent"];
  EXPECT_EQ(built["job"], "job-1");
  EXPECT_EQ(built["state"], "done");
  // The list stops at 10, while the summary still counts all 12 warnings.
  EXPECT_EQ(built["diagnostics"].size(), 10u);
  EXPECT_TRUE(std::string(built["summary"]).starts_with("Built blinky for the ESP32-C6 in "));
  EXPECT_TRUE(std::string(built["summary"]).ends_with(" with 12 warnings. First: w1."));
  EXPECT_EQ(built["size"], nullptr);

  Json failed = mcp.call("build", {{"dir", "blinky"}, {"wait_s", 60}});
  const Json& f = failed["structuredContent"];
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(f["summary"], "The build failed with 3 errors. First: first.");
  EXPECT_EQ(f["error"]["code"], "build_failed");
  ASSERT_EQ(f["diagnostics"].size(), 5u);
  EXPECT_EQ(f["diagnostics"][0]["message"], "first");
  EXPECT_EQ(f["diagnostics"][3]["message"], "unused");
  // The tail stays empty when diagnostics explain the failure; the next build, which has none,
  // fills it.
  EXPECT_EQ(f["tail"], Json::array());
  EXPECT_EQ(f["state"], "failed");

  Json script = mcp.call("build", {{"dir", "blinky"}, {"wait_s", 60}});
  const Json& s = script["structuredContent"];
  EXPECT_EQ(s["diagnostics"], Json::array());
  ASSERT_EQ(s["tail"].size(), 30u);
  EXPECT_EQ(s["tail"][0], "build.rs line 6");
  std::string text = script["content"][0]["text"];
  EXPECT_TRUE(text.ends_with("build.rs line 34\nbuild.rs line 35")) << text;

  Json not_project = mcp.call("build", {{"dir", "nowhere"}, {"wait_s", 60}});
  EXPECT_EQ(not_project["structuredContent"]["error"]["code"], "not_project");
  // Even a build refused before cargo starts keeps the tail key, so the result has the same shape
  // for its reader.
  EXPECT_TRUE(not_project["structuredContent"].contains("tail"));
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
