// Values that reach korl's lines from outside (a name, a path, an argument, a project's file) as a
// user meets them at a terminal: whichever command echoes one, nothing in it acts on the
// terminal or turns the rest of korl's line around.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/espflash.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using korl_test::run_korl;
using korl_test::RunOptions;

// A colour that hides text, a window title, a C1 control sequence and a direction override, each
// a way a value can act on a terminal.
const std::string kHostile = "h\x1b[8m\x1b]0;owned\x07\xc2\x9b" "41m\u202ex";
// The same as a TOML basic string's escapes write it, for korl.toml and boards.toml.
const std::string kHostileToml = "h\\u001b[8m\\u001b]0;owned\\u0007\\u009b41m\\u202ex";

// What is wrong with a terminal's text, or nothing: with colour off no escape sequence at all may
// reach it; with colour on, only korl's own styling (bold, dim, its six colours, the reset).
std::string fault_in(const std::string& text, bool colour) {
  if (text.find("\u202e") != std::string::npos) return "a direction override";
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return "a C1 control";
    if (c == 0x07) return "a bell";
  }
  for (size_t at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at + 1)) {
    if (!colour) return "an escape sequence with colour off";
    const size_t end = text.find('m', at);
    if (text.compare(at, 2, "\x1b[") != 0 || end == std::string::npos) {
      return "an escape sequence that is no colour";
    }
    static const std::vector<std::string> korls = {"0",  "1",  "2",  "31", "32", "33", "34", "36",
                                                   "1;31", "1;32", "1;33", "1;36", "2;33"};
    const std::string codes = text.substr(at + 2, end - at - 2);
    if (std::find(korls.begin(), korls.end(), codes) == korls.end()) return "colour " + codes;
  }
  return {};
}

class TerminalText : public testing::Test {
 protected:
  TerminalText() {
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    ports.push_back(korl_core::espflash::Port{
        .path = "/dev/korl-test-c6",
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "58CF0123"},
        .description = "simulated ESP32-C6"});
    ports_ = work_.write("ports.json", ports.dump());
    work_.write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n");
    project_ = fs::canonical(work_ / "blinky");
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"esp-generate"});
  }

  RunOptions options(bool colour) const {
    RunOptions o;
    o.env = {{"KORL_EXTRA_PORTS", ports_.string()},
             {"NO_COLOR", colour ? std::nullopt : std::optional<std::string>("1")},
             {"CLICOLOR_FORCE", colour ? std::optional<std::string>("1") : std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"CLAUDE_CONFIG_DIR", std::nullopt},
             {"CODEX_HOME", std::nullopt}};
    o.cwd = project_;
    return o;
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir work_;
  fs::path ports_, project_;
};

// Every command's line that echoes a value from outside, with colour off and on: the value is
// shown (what is printable of it) and nothing else of it reaches either stream.
TEST_F(TerminalText, NoValueFromOutsideActsOnTheTerminal) {
  const fs::path hostile_home = work_ / ("home" + kHostile);
  fs::create_directories(hostile_home);
  work_.write("cut" + kHostile + ".jsonl",
              "{\"ts\":1,\"event\":\"line\",\"text\":\"first\"}\n{\"ts\":2,\"ev");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;  // a piece of the line that echoes the value
    std::string korl_toml = "";
    std::string boards_toml = "";
    std::optional<fs::path> home = std::nullopt;
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  } cases[] = {
      {"new's creating line", {"new", kHostile, "--chip", "esp32c6"}, "=> creating h"},
      {"a name refused for a board not seen here",
       {"boards", "name", "58CF0124", kHostile},
       "`korl boards name --unseen 58CF0124 h"},
      {"a name given to a board not seen here",
       {"boards", "name", "--unseen", "58CF0124", kHostile},
       "error: `h<U+202E>x` cannot be a board name"},
      {"mcp install's file in the home folder",
       {"mcp", "install", "--client", "cursor"},
       "ok added korl to Cursor in " + (work_ / "homeh").string(),
       "",
       "",
       hostile_home},
      {"context's bound board", {"context"}, "- Bound board: `h", "[board]\nid = \"" + kHostileToml + "\"\n"},
      {"a recording whose last line is cut",
       {"replay", (work_ / ("cut" + kHostile + ".jsonl")).string(), "--fast"},
       "warn: " + work_.path().string() + "/cuth"},
      {"a broken boards.toml", {"devices"}, "warn: ", "", "[names]\n58CF0123 = \"" + kHostileToml},
      {"policy of a project", {"agent"}, "boards: h", "[agent]\nboards = [\"" + kHostileToml + "\"]\n"},
      {"a ports file that is not there",
       {"devices"},
       "warn: KORL_EXTRA_PORTS names " + work_.path().string() + "/noneh",
       "",
       "",
       std::nullopt,
       {{"KORL_EXTRA_PORTS", (work_ / ("none" + kHostile)).string()}}},
      {"a monitor speed that does not read",
       {"monitor", "--timeout", "1s"},
       "warn: MONITOR_BAUD=h",
       "",
       "",
       std::nullopt,
       {{"MONITOR_BAUD", kHostile}}},
  };
  for (const bool colour : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (colour ? ", in colour" : ""));
      fs::remove(project_ / "korl.toml");
      fs::remove(home_.korl_home() / "boards.toml");
      fs::remove_all(hostile_home / ".cursor");
      if (!c.korl_toml.empty()) work_.write("blinky/korl.toml", c.korl_toml);
      if (!c.boards_toml.empty()) {
        fs::create_directories(home_.korl_home());
        std::ofstream(home_.korl_home() / "boards.toml") << c.boards_toml;
      }
      RunOptions o = options(colour);
      if (c.home) o.env.emplace_back("HOME", c.home->string());
      for (const auto& variable : c.env) o.env.push_back(variable);
      auto r = run_korl(c.args, o);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(fault_in(r.out, colour), "") << r.out;
      EXPECT_EQ(fault_in(r.err, colour), "") << r.err;
      std::string all = r.out + r.err;
      // What is shown of the value, without korl's styling around it.
      for (size_t at; (at = all.find("\x1b[")) != std::string::npos;) {
        all.erase(at, all.find('m', at) - at + 1);
      }
      EXPECT_NE(all.find(c.says), std::string::npos) << all;
    }
  }
}

}  // namespace
