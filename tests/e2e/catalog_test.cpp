// The catalog commands as a user runs them: tables for people, documents for programs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

using korl_test::run_korl;
using korl_test::RunOptions;

// Runs the built korl through its catalog commands (chips, boards, board) and checks exit status,
// standard output and standard error, mostly to the byte. Each test holds a temporary home, starts
// korl with an explicit set of environment variables, and compares the result with text or parsed
// JSON written into the test. A change to a column width, a chip or a board therefore has to be
// made here too. One test goes beyond the catalog and runs many commands against an output that
// refuses every write, then against one whose reader has gone.
RunOptions env(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
  RunOptions options;
  options.env = std::move(vars);
  return options;
}

// Clearing CLICOLOR_FORCE matters as much as setting NO_COLOR: korl lets the force variable win
// when both are set, so one inherited from the developer's shell would put escape codes into the
// exact comparisons.
const RunOptions kPlain = env({{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}});

class Catalog : public testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so no two tests share a home.
  korl_test::TempHome home_;
};

TEST_F(Catalog, ChipsTableWithoutColour) {
  auto r = run_korl({"chips"}, kPlain);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Supported chips:\n"
            "  esp32      ESP32      xtensa  xtensa-esp32-none-elf          stable\n"
            "  esp32c2    ESP32-C2   riscv   riscv32imc-unknown-none-elf    stable\n"
            "  esp32c3    ESP32-C3   riscv   riscv32imc-unknown-none-elf    stable\n"
            "  esp32c5    ESP32-C5   riscv   riscv32imac-unknown-none-elf   preview\n"
            "  esp32c6    ESP32-C6   riscv   riscv32imac-unknown-none-elf   stable\n"
            "  esp32c61   ESP32-C61  riscv   riscv32imac-unknown-none-elf   preview\n"
            "  esp32h2    ESP32-H2   riscv   riscv32imac-unknown-none-elf   stable\n"
            "  esp32s2    ESP32-S2   xtensa  xtensa-esp32s2-none-elf        stable\n"
            "  esp32s3    ESP32-S3   xtensa  xtensa-esp32s3-none-elf        stable\n");
}

TEST_F(Catalog, ChipsTableWithForcedColourKeepsColumns) {
  auto r = run_korl({"chips"}, env({{"CLICOLOR_FORCE", "1"}}));
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string heading, first, preview;
  std::getline(lines, heading);
  std::getline(lines, first);
  // Each read overwrites the last, so of esp32c2, esp32c3 and esp32c5 only the third stays: the
  // first chip in the table marked preview.
  for (int i = 0; i < 3; ++i) std::getline(lines, preview);
  EXPECT_EQ(heading, "\x1b[1mSupported chips:\x1b[0m");
  // Padding counts visible characters and sits outside the escape codes. The id column is 11 wide:
  // esp32 is followed by 6 spaces, and esp32c5 below by 4.
  EXPECT_EQ(first,
            "  \x1b[1mesp32\x1b[0m      ESP32      \x1b[2mxtensa\x1b[0m  "
            "xtensa-esp32-none-elf          \x1b[32mstable\x1b[0m");
  EXPECT_EQ(preview,
            "  \x1b[1mesp32c5\x1b[0m    ESP32-C5   \x1b[2mriscv\x1b[0m   "
            "riscv32imac-unknown-none-elf   \x1b[33mpreview\x1b[0m");
}

TEST_F(Catalog, ChipsDocumentIsPrettyJsonOfNineChips) {
  // Styling never reaches a JSON document.
  auto r = run_korl({"chips", "--json"}, env({{"CLICOLOR_FORCE", "1"}}));
  EXPECT_EQ(r.status, 0);
  // ordered_json keeps the keys in the order korl wrote them, so the dump() comparison below also
  // pins key order; plain nlohmann::json would sort them and put arch first.
  auto doc = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(doc.size(), 9u);
  EXPECT_EQ(doc[4].dump(), R"({"id":"esp32c6","name":"ESP32-C6","arch":"riscv",)"
                           R"("rust_target":"riscv32imac-unknown-none-elf","stable":true})");
  // dump() above compares a compact form and says nothing of layout, so the raw text is checked
  // here for its two-space indent.
  EXPECT_EQ(r.out.substr(0, 20), "[\n  {\n    \"id\": \"esp");
  EXPECT_EQ(r.out.back(), '\n');
}

// Output that cannot be written fails the command, whichever command and form it is: a full disk
// leaves an empty file behind, which a script must not take for the command's answer. A reader
// that went away once it had enough (`korl chips | head -1`) is the quiet end it always was.
TEST_F(Catalog, OutputThatCannotBeWrittenFailsTheCommand) {
  korl_test::TempDir project;
  project.write("Cargo.toml",
                "[package]\nname = \"blink\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  const auto ports = project.write("ports.json", "[]");
  const std::vector<std::string> commands[] = {
      {"devices"},
      {"devices", "--json"},
      {"chips"},
      {"chips", "--json"},
      {"boards"},
      {"boards", "--json"},
      {"board", "esp32-c6-devkitc-1"},
      {"board", "esp32-c6-devkitc-1", "--json"},
      {"env"},
      {"log"},
      {"log", "--json"},
      {"agent"},
      {"agent", "--json"},
      {"context"},
      {"context", "--json"},
      {"--help"},
      {"help", "boards"},
  };
  RunOptions options = kPlain;
  options.env.emplace_back("KORL_EXTRA_PORTS", ports.string());
  options.cwd = project.path();
  for (const auto& args : commands) {
    // Names the failing command in the report. Only the first and last words are shown, so the
    // board row with --json reads "board --json".
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args.back() : ""));
    // The shell takes KORL_PROGRAM as $0 and the words appended below as $@. /dev/full opens
    // normally but fails every write with "no space left". exec puts korl in the shell's place, so
    // the status and error text are korl's own.
    std::vector<std::string> full = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full",
                                     KORL_PROGRAM};
    full.insert(full.end(), args.begin(), args.end());
    auto r = korl_test::run_program(full, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: failed to write standard output: No space left on device\n");

    // A copy, so that the flag does not carry over to the next command's /dev/full run.
    RunOptions closed = options;
    closed.stdout_reader_gone = true;
    auto quiet = run_korl(args, closed);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
  }
}

TEST_F(Catalog, BoardsOneLinePerBoardOrOneDocument) {
  auto r = run_korl({"boards"}, env({{"CLICOLOR_FORCE", "1"}}));
  EXPECT_EQ(r.status, 0);
  // The + 1 keeps the newline in the comparison. With no newline at all, npos + 1 wraps to 0 and
  // the check fails on an empty string.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "xiao-esp32c6                   esp32c6    Seeed Studio XIAO ESP32C6\n");
  // Seven lines for seven boards: unlike chips, this list has no heading.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 7);

  auto j = run_korl({"boards", "--json"}, kPlain);
  EXPECT_EQ(j.status, 0);
  auto doc = nlohmann::ordered_json::parse(j.out);
  ASSERT_EQ(doc.size(), 7u);
  // JSON carries the USB ids as decimal numbers, while the board page prints them in hex: 12346 is
  // 303A and 4097 is 1001.
  EXPECT_EQ(doc[0]["usb"], nlohmann::ordered_json::parse(R"([{"vid":12346,"pid":4097}])"));
}

TEST_F(Catalog, BoardPage) {
  struct Case {
    std::string id;
    // Everything up to the link, which is checked only by its shape.
    std::string page;
  };
  const Case cases[] = {
      {"esp32-c6-devkitc-1",
       "ESP32-C6-DevKitC-1 (esp32-c6-devkitc-1)\n"
       "chip: esp32c6\n"
       "LED: GPIO8 (addressable RGB)\n"
       "button: GPIO9 (BOOT, active-low)\n"
       "UART: TX GPIO16, RX GPIO17\n"
       "USB: 303A:1001\n"
       "USB: 10C4:EA60\n"},
      {"esp32-devkitc-v4",
       "ESP32-DevKitC V4 (esp32-devkitc-v4)\n"
       "chip: esp32\n"
       "LED: power LED only\n"
       "button: GPIO0 (BOOT, active-low)\n"
       "UART: TX GPIO1, RX GPIO3\n"
       "USB: 10C4:EA60\n"},
  };
  for (const auto& c : cases) {
    auto r = run_korl({"board", c.id}, kPlain);
    EXPECT_EQ(r.status, 0);
    // The guide's link closes the page.
    ASSERT_EQ(r.out.substr(0, c.page.size()), c.page);
    // substr throws if it starts past the end of the string; the ASSERT above ends the test before
    // a short page gets here.
    std::string link = r.out.substr(c.page.size());
    EXPECT_TRUE(link.starts_with("https://")) << link;
    EXPECT_EQ(std::count(link.begin(), link.end(), '\n'), 1);
  }
}

TEST_F(Catalog, UnknownBoardFailsWithItsSentence) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"board", "XIAO-ESP32C7"},
                                                                {"board", "nope", "--json"}}) {
    auto r = run_korl(args, kPlain);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    // The name must come back as typed, capitals included. args[1] is the board name in both rows.
    EXPECT_NE(r.err.find(args[1]), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
}

// A board goes by its id or by the name `korl boards` prints, in any letter case.
TEST_F(Catalog, BoardsGoByEveryPrintedName) {
  // The id, the printed name, and a spelling without hyphens must all lead to the same id.
  for (const char* name : {"esp32-c3-devkitm-1", "ESP32-C3-DevKitM-1", "esp32c3devkitm1"}) {
    auto r = run_korl({"board", name, "--json"}, kPlain);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_NE(r.out.find("\"id\": \"esp32-c3-devkitm-1\""), std::string::npos) << r.out;
  }
  // One character off is not accepted as a match; it only earns a suggestion.
  auto near = run_korl({"board", "esp32-c3-devkitm-2"}, kPlain);
  EXPECT_EQ(near.status, 1);
  EXPECT_EQ(near.err,
            "error: unknown board 'esp32-c3-devkitm-2'. Did you mean esp32-c3-devkitm-1? Run "
            "`korl boards` to list them.\n");
}

}  // namespace
