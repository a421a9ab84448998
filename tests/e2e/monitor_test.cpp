// Following a board as a user does: `monitor` and `replay` on a pseudo-terminal board that boots
// like an ESP32-C3 whenever korl resets it, running a firmware built for the test (defmt logs, a
// panic with a backtrace into its code), with fake espflash and cargo tools in a private home.
#include <signal.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/stop.hpp"
#include "core/model/espflash.hpp"
#include "support/board_firmware.hpp"
#include "support/fake_programs.hpp"
#include "support/hub_process.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korl_test::BoardFirmware;
using korl_test::RunOptions;
namespace output = korl_test::board_output;

using Json = nlohmann::ordered_json;

// Standard output's JSON lines, each parsed.
std::vector<Json> events(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

// The events without their time stamps, as compact JSON.
std::vector<std::string> unstamped(const std::vector<Json>& stamped) {
  std::vector<std::string> out;
  for (Json e : stamped) {
    e.erase("ts");
    out.push_back(e.dump());
  }
  return out;
}

const Json* first_of(const std::vector<Json>& all, std::string_view kind) {
  for (const auto& e : all) {
    if (e.at("event") == kind) return &e;
  }
  return nullptr;
}

bool has_line(const std::vector<Json>& all, std::string_view text) {
  for (const auto& e : all) {
    if (e.at("event") == "line" && e.at("text") == text) return true;
  }
  return false;
}

class BoardFollowing : public testing::Test {
 protected:
  BoardFollowing() {
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin",
                                          {"espflash", "cargo-espflash"});
    firmware_ = BoardFirmware::project(fs::canonical(work_.path()) / "sensor");
    project_ = firmware_.root;
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    ports.push_back(korl_core::espflash::Port{
        .path = board_.port().string(),
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "C3SENSOR"},
        .description = "USB JTAG/serial debug unit"});
    ports_ = work_.write("ports.json", ports.dump());
    // Every reset boots the firmware, which logs, reads its sensors until one panics, and comes
    // back up after the panic.
    board_.on_reset(output::boot("READY") +
                    output::panic(firmware_, "sensor channel out of range") +
                    output::rom_boot("rst:0xc (SW_CPU_RESET),boot:0xc (SPI_FAST_FLASH_BOOT)") +
                    output::log("INFO", "back up after the panic"));
  }

  RunOptions options(const fs::path& cwd) const {
    RunOptions o;
    o.env = {{"KORL_EXTRA_PORTS", ports_.string()}, {"NO_COLOR", "1"}};
    o.cwd = cwd;
    return o;
  }
  korl_test::RunResult korl(const std::vector<std::string>& args) const {
    auto r = korl_test::run_korl(args, options(project_));
    EXPECT_FALSE(r.timed_out) << r.err;
    return r;
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir work_;
  korl_test::PtyBoard board_{"ttyACM0"};
  BoardFirmware firmware_;
  fs::path project_;
  fs::path ports_;
};

TEST_F(BoardFollowing, MonitorDecodesTheBootLogsDefmtAndThePanicFromBoot) {
  auto r = korl({"monitor", "--json", "--until", "back up after the panic"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("=> monitoring " + board_.port().string() +
                       " at 115200 baud until "
                       "`back up after the panic`"),
            std::string::npos)
      << r.err;
  auto all = events(r.out);
  ASSERT_FALSE(all.empty());
  // The pseudo-terminal has no reset line; the board still boots when korl clears the port.
  EXPECT_EQ(board_.resets(), 1);
  const Json* boot = first_of(all, "boot");
  ASSERT_NE(boot, nullptr) << r.out;
  EXPECT_EQ(boot->at("reason"), "power_on");
  EXPECT_TRUE(has_line(all, "WARN - no calibration stored, using defaults"));
  EXPECT_TRUE(has_line(all, "ERROR - sensor 2 did not answer, retrying"));
  // defmt frames decode against the firmware, with their levels and source locations.
  bool warned = false;
  for (const auto& e : all) {
    if (e.at("event") == "line" && e.at("text") == output::kDefmtTexts[2]) {
      warned = true;
      EXPECT_EQ(e.at("level"), "warn");
      EXPECT_EQ(e.at("module"), "app::sensor");
      EXPECT_EQ(e.at("location"), "src/sensor.rs:58");
    }
  }
  EXPECT_TRUE(warned) << r.out;
  for (const char* text : output::kDefmtTexts) EXPECT_TRUE(has_line(all, text)) << text;
  // The backtrace resolves into the firmware's own functions.
  const Json* panic = first_of(all, "panic");
  ASSERT_NE(panic, nullptr) << r.out;
  EXPECT_NE(panic->at("message").get<std::string>().find("sensor channel out of range"),
            std::string::npos);
  ASSERT_EQ(panic->at("frames").size(), 3u) << panic->dump();
  // The panic handler is a dependency's, without the project's source lines; the frame the
  // panic message names is the Rust function at that line.
  EXPECT_EQ(panic->at("frames")[0].at("function"), "rust_begin_unwind");
  EXPECT_TRUE(panic->at("frames")[0].at("file").is_null());
  EXPECT_EQ(panic->at("frames")[1].at("function"), "app::sensor::read_sensor");
  EXPECT_EQ(panic->at("frames")[1].at("file"), "src/sensor.rs");
  EXPECT_EQ(panic->at("frames")[1].at("line"), 12);
  EXPECT_EQ(panic->at("frames")[2].at("function"), "app::main");
  EXPECT_EQ(panic->at("frames")[2].at("file"), "src/main.rs");
  // The project's Rust sources say at those lines what the firmware did there: the panic at the
  // column the message names, the call into the sensor, each defmt statement at its location.
  const auto source_line = [&](std::string_view location) {
    const auto colon = location.rfind(':');
    std::istringstream in(korl_test::read_file(project_ / location.substr(0, colon)));
    std::string text;
    for (int n = std::stoi(std::string(location.substr(colon + 1))); n > 0; --n)
      std::getline(in, text);
    return text;
  };
  EXPECT_EQ(source_line("src/sensor.rs:12").find(R"(panic!("sensor channel out of range"))"), 8u);
  EXPECT_NE(source_line("src/main.rs:" + panic->at("frames")[2].at("line").dump())
                .find("sensor::read_sensor("),
            std::string::npos);
  for (const auto& e : all) {
    if (e.at("event") == "line" && e.contains("location")) {
      EXPECT_NE(source_line(e.at("location").get<std::string>())
                    .find("defmt::" + e.at("level").get<std::string>() + "!("),
                std::string::npos)
          << e.dump();
    }
  }
  // The reboot after the panic is a panic boot, and the watch ends on the line asked for.
  bool panic_boot = false;
  for (const auto& e : all) panic_boot |= e.at("event") == "boot" && e.at("reason") == "panic";
  EXPECT_TRUE(panic_boot);
  EXPECT_EQ(all.back().at("event"), "matched");
  EXPECT_EQ(all.back().at("pattern"), "back up after the panic");
}

TEST_F(BoardFollowing, MonitorForPeopleShowsResolvedFramesAndLevels) {
  // Standard input is not a terminal here, so korl reads the board itself.
  auto r = korl({"monitor", "--until", "back up"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("panic: panicked at src/sensor.rs:12:9:\nsensor channel out of range"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("app::sensor::read_sensor\n      at src/sensor.rs:12\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[WARN ] temperature 71C is high (src/sensor.rs:58)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("board booted: "), std::string::npos) << r.err;
}

// A board's own control sequences never act on the terminal, whichever form korl prints: for
// people the line keeps its colours and loses the rest; as JSON every control character is
// escaped by the writer (the C1 controls and DEL too), so the line reads back as the board sent it
// and nothing raw reaches a terminal that shows it.
TEST_F(BoardFollowing, ABoardsControlSequencesNeverReachTheTerminal) {
  const std::string sent = "\x1b[0;32mI (31) wifi: up\x1b[0m\x1b]0;owned\x07\x1b]52;c;ZWNobyBoaQ==\x1b\\"
                           "\xc2\x9b" "2J\x7f\x1b[2J done";
  board_.on_reset(output::log("INFO", "starting") + sent + "\r\n" + output::log("INFO", "READY"));
  auto people = korl({"monitor", "--until", "READY"});
  ASSERT_EQ(people.status, 0) << people.err;
  EXPECT_NE(people.out.find("\x1b[0;32mI (31) wifi: up\x1b[0m"), std::string::npos) << people.out;
  EXPECT_EQ(people.out.find("owned"), std::string::npos) << people.out;
  EXPECT_EQ(people.out.find("\x1b[2J"), std::string::npos) << people.out;
  EXPECT_EQ(people.out.find("\x07"), std::string::npos) << people.out;
  EXPECT_EQ(people.out.find("\xc2\x9b"), std::string::npos) << people.out;

  auto json = korl({"monitor", "--json", "--until", "READY"});
  ASSERT_EQ(json.status, 0) << json.err;
  for (std::size_t i = 0; i < json.out.size(); ++i) {
    const auto c = static_cast<unsigned char>(json.out[i]);
    const bool c1 = c == 0xC2 && i + 1 < json.out.size() &&
                    static_cast<unsigned char>(json.out[i + 1]) <= 0x9F;
    ASSERT_FALSE((c < 0x20 && c != '\n') || c == 0x7F || c1) << "raw control at " << i;
  }
  bool found = false;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::ordered_json::parse(line);
    if (event.value("event", "") == "line" && event.value("text", "") == sent) found = true;
  }
  EXPECT_TRUE(found) << json.out;
}

TEST_F(BoardFollowing, StopConditionsDecideTheExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // the error line, empty for none
  } cases[] = {
      {{"--until", "NEVER", "--timeout", "1s"}, 124, "error: no line matched `NEVER` in 1s\n"},
      {{"--reject", "PANIC", "--until", "back up"},
       1,
       "error: a line matched --reject `PANIC`: ====================== PANIC "
       "======================\n"},
      // The board prints the i2c failure before READY, never after: the second stays pending.
      {{"--expect", "READY", "--expect", "i2c read failed", "--timeout", "2s"},
       124,
       "error: no line matched `i2c read failed` in 2s\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"monitor", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = korl(args);
    EXPECT_EQ(r.status, c.status) << args[2] << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    for (const auto& e : events(r.out)) EXPECT_TRUE(e.contains("event"));  // JSON lines only
  }
}

// Monitoring from a folder that cannot decode the board's defmt frames: the hint names the
// folder and what it lacks, and the project that would decode them.
TEST_F(BoardFollowing, TheHintAboutUndecodedFramesSaysWhatTheFolderLacks) {
  const fs::path empty = fs::canonical(work_.path()) / "notes";
  fs::create_directories(empty);
  const fs::path unbuilt =
      work_.write("unbuilt/Cargo.toml", "[package]\nname = \"unbuilt\"\nversion = \"0.1.0\"\n")
          .parent_path();
  struct Case {
    fs::path dir;
    std::string hint;
  };
  const Case cases[] = {
      {empty, "defmt frames are decoded with the firmware of the project whose korl.toml names "
              "this board, and " + empty.string() +
                  " holds no project (it has no Cargo.toml): pass that project's folder with "
                  "--dir"},
      {fs::canonical(unbuilt),
       "defmt frames are decoded with the firmware that sent them, and " +
           fs::canonical(unbuilt).string() +
           " has no built firmware: run `korl build` there, or use the project whose korl.toml "
           "names this board"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto r = korl_test::run_korl({"monitor", "--json", "--port", board_.port().string(), "--dir",
                                  c.dir.string(), "--until", "back up after the panic"},
                                 options(project_));
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    bool hinted = false;
    for (const auto& e : events(r.out)) {
      if (e.at("event") == "warning" && e.at("message") == c.hint) hinted = true;
    }
    EXPECT_TRUE(hinted) << r.out;
  }
}

// A FIFO at the hub's lock file, which no one reads, would block the open that serves the hub
// for ever: the monitor and the agent server start anyway, on a hub of their own, and the
// terminal is told why other programs cannot share the board.
TEST_F(BoardFollowing, AFifoAtTheHubLockHoldsNothingBack) {
  const fs::path lock = home_.korl_home() / "hub.lock";
  fs::create_directories(lock.parent_path());
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"sh","version":"1"}}})"
      "\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;  // found in standard output
    std::string err;  // found in standard error
  };
  const Case cases[] = {
      {{"monitor", "--json", "--until", "back up after the panic"},
       "",
       "back up after the panic",
       "warn: other programs cannot share the board while this runs: failed to write " +
           lock.string() + ": not a regular file; remove it and korl makes a new one\n"},
      {{"mcp"}, initialize, R"("protocolVersion":"2025-06-18")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto o = options(project_);
    o.stdin_text = c.input;
    o.deadline = 60s;
    auto r = korl_test::run_korl(c.args, o);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_fifo(lock));
}

TEST_F(BoardFollowing, RunFlashesThroughTheHubAndFollowsTheNewFirmware) {
  auto built = korl({"build"});
  ASSERT_EQ(built.status, 0) << built.err;
  // The board boots when the hub takes its port back after the flash.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // the error line, empty for none
  } cases[] = {
      {{"--until", "READY"}, 0, ""},
      {{"--until", "NEVER", "--timeout", "1s"}, 124, "error: no line matched `NEVER` in 1s\n"},
      {{"--reject", "PANIC"},
       1,
       "error: a line matched --reject `PANIC`: ====================== PANIC "
       "======================\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::size_t earlier = fakes_.calls("cargo").size();
    auto r = korl(args);
    EXPECT_EQ(r.status, c.status) << args[2] << "\n" << r.err;
    EXPECT_NE(r.err.find("=> building and flashing sensor for the ESP32-C3 on " +
                         board_.port().string() + " (cargo espflash flash --release)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("=> monitoring " + board_.port().string() + " at 115200 baud"),
              std::string::npos)
        << r.err;
    // The flash showed its own progress while it ran; following the board does not tell it again.
    for (const auto& e : events(r.out)) {
      EXPECT_NE(e.at("event"), "flashing") << r.out;
      EXPECT_NE(e.at("event"), "flashed") << r.out;
    }
    if (c.status == 0) {
      EXPECT_NE(r.err.find("=> monitoring " + board_.port().string() +
                           " at 115200 baud until `READY`\n"),
                std::string::npos)
          << r.err;
      // The last line is the match, right after the line that made it.
      auto seen = events(r.out);
      ASSERT_GE(seen.size(), 2u);
      EXPECT_EQ(seen.back().at("event"), "matched");
      EXPECT_EQ(seen.back().at("pattern"), "READY");
      const Json& matching = seen[seen.size() - 2];
      EXPECT_NE(matching.dump().find("READY"), std::string::npos) << matching.dump();
    } else {
      EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    }
    std::vector<std::vector<std::string>> cargo;
    for (const auto& call : fakes_.calls("cargo")) cargo.push_back(call.args);
    cargo.erase(cargo.begin(), cargo.begin() + static_cast<std::ptrdiff_t>(earlier));
    ASSERT_EQ(cargo.size(), 2u);
    EXPECT_EQ(cargo[0][0], "build");
    EXPECT_EQ(cargo[1], (std::vector<std::string>{"espflash", "flash", "--release", "--port",
                                                  board_.port().string(), "--non-interactive"}));
  }
}

TEST_F(BoardFollowing, FlashingCommandsSayWhatTheyDoBeforeTheBuildStarts) {
  // A build that fails: its output is the first thing the build does.
  fakes_.script("cargo", R"(echo "cargo was here" >&2; exit 101)");
  const std::string port = board_.port().string();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"run", "--until", "READY"},
       "=> building and flashing sensor for the ESP32-C3 on " + port +
           " (cargo espflash flash --release)\n"},
      {{"flash"}, "=> flashing sensor for the ESP32-C3 to " + port +
                      " (cargo espflash flash --release)\n"},
      {{"flash", "--monitor"}, "=> flashing sensor for the ESP32-C3 to " + port +
                                   " (cargo espflash flash --release)\n"},
  };
  for (const auto& [args, announced] : cases) {
    auto r = korl(args);
    EXPECT_EQ(r.status, 1) << args[0];
    auto said = r.err.find(announced);
    auto built = r.err.find("cargo was here");
    ASSERT_NE(said, std::string::npos) << r.err;
    ASSERT_NE(built, std::string::npos) << r.err;
    EXPECT_LT(said, built) << r.err;
  }
}

TEST_F(BoardFollowing, AFlashFollowedInAHumanTerminalIsNotToldTwice) {
  auto built = korl({"build"});
  ASSERT_EQ(built.status, 0) << built.err;
  auto r = korl({"run", "--until", "READY"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("=> flashing 0%"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("=> flashed "), std::string::npos) << r.err;
  // Nor is the hub taking the port back from the flashing tool a reconnection of the board.
  EXPECT_EQ(r.err.find("reconnected"), std::string::npos) << r.err;
  auto json = korl({"run", "--until", "READY", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find("\"reconnected\""), std::string::npos) << json.out;
}

// A flashing tool that logs each block it writes to `log`, `blocks` of them a fifth of a second
// apart, then "end"; cargo's other work is done at once.
std::string logged_flash(const fs::path& log, int blocks) {
  return fmt::format(
      "[ \"$1\" = espflash ] || exit 0\n"
      "for i in $(seq 1 {1}); do echo \"block $i\" >> '{0}'; sleep 0.2; done\n"
      "echo end >> '{0}'\n",
      log.string(), blocks);
}

// Whether the log holds a whole flash of `blocks`, or no flash at all: what a board may be left
// with by a command that nobody asked to cut its write.
bool whole_or_untouched(const fs::path& log, int blocks) {
  const std::string text = korl_test::read_file(log);
  if (text.empty()) return true;
  std::string whole;
  for (int i = 1; i <= blocks; ++i) whole += fmt::format("block {}\n", i);
  return text == whole + "end\n";
}

// A reader that has what it wanted is no failure of korl's, as with any tool at the left of a pipe:
// the command ends quietly, with success. Nor is it a request to stop a write: `run` leaves the
// board written whole, or untouched.
TEST_F(BoardFollowing, AReaderThatGoesAwayEndsTheCommandQuietly) {
  work_.write("r.jsonl", R"({"ts":1,"event":"line","text":"boot"})"
                         "\n"
                         R"({"ts":2,"event":"line","text":"READY"})"
                         "\n");
  const fs::path blocks = work_ / "blocks";
  fakes_.script("cargo", logged_flash(blocks, 5));
  // As `| head -1` leaves them once it has its line: every write to standard output fails.
  const std::vector<std::string> commands[] = {
      {"monitor", "--json"},
      {"monitor"},
      {"run"},
      {"replay", (work_ / "r.jsonl").string()},
      {"replay", (work_ / "r.jsonl").string(), "--json"},
      {"devices", "--watch"},
      {"devices", "--watch", "--json"},
  };
  const fs::path socket = home_.korl_home() / "hub.sock";
  for (const auto& args : commands) {
    RunOptions o = options(project_);
    o.stdout_reader_gone = true;
    o.deadline = 15s;
    auto r = korl_test::run_korl(args, o);
    ASSERT_FALSE(r.timed_out) << args[0] << " " << args.back() << " wrote on into nothing\n"
                              << r.err;
    EXPECT_EQ(r.status, 0) << args[0] << " " << args.back() << "\n" << r.err;
    EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
    EXPECT_TRUE(whole_or_untouched(blocks, 5)) << korl_test::read_file(blocks);
    // The monitor served its hub while it ran and took the socket away when it ended.
    EXPECT_FALSE(fs::exists(socket)) << args[0];
  }
  // The port is free again: another monitor opens it at once.
  auto again = korl({"monitor", "--json", "--until", "READY", "--timeout", "10s"});
  EXPECT_EQ(again.status, 0) << again.err;
}

// `korl run | head -1` whose reader has its line once the flash is under way, as a person's
// pipe does at any moment: the flash goes on to its end, past the grace a stop gives a command
// to unwind, and the command then ends as it would have, quietly.
TEST_F(BoardFollowing, AReaderThatLeavesDuringTheFlashLetsItFinish) {
  constexpr int kBlocks = 20;
  const fs::path blocks = work_ / "blocks";
  fakes_.script("cargo", logged_flash(blocks, kBlocks));
  // The reader leaves once the second block is written, closing the pipe for good.
  const std::string shell =
      "\"$0\" run --json | { while ! grep -qs 'block 2' \"$1\"; do sleep 0.05; done; }\n"
      "echo \"korl-status=${PIPESTATUS[0]}\" >&2\n";
  RunOptions o = options(project_);
  o.deadline = 60s;
  auto r = korl_test::run_program({"/bin/bash", "-c", shell, KORL_PROGRAM, blocks.string()}, o);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_NE(r.err.find("korl-status=0\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
  EXPECT_TRUE(whole_or_untouched(blocks, kBlocks) && fs::exists(blocks))
      << korl_test::read_file(blocks);
}

// `korl run --json | head -1` whose reader has gone before korl reached its board: the run was
// asked for, so it waits for a hub that does not answer past the grace a stop gives a command to
// unwind, then flashes the board whole once that holder has gone, and ends quietly after it.
TEST_F(BoardFollowing, ARunWhoseReaderLeftBeforeItReachedTheBoardStillFlashesIt) {
  constexpr int kBlocks = 5;
  const fs::path blocks = work_ / "blocks";
  fakes_.script("cargo", logged_flash(blocks, kBlocks));
  std::optional<korl_test::HubProcess> deaf;
  deaf.emplace(home_.korl_home() / "hub.sock", korl_test::HubProcess::Deaf{"korl monitor"});
  ASSERT_TRUE(deaf->ready());
  RunOptions o = options(project_);
  o.stdout_reader_gone = true;
  o.deadline = 120s;
  korl_test::RunResult r;
  std::atomic<bool> ended{false};
  std::thread running([&] {
    r = korl_test::run_program({KORL_PROGRAM, "run", "--json"}, o);
    ended.store(true);
  });
  // korl waits for the holder that does not answer, past the grace a stop gives a command to
  // unwind: that time is what this case is about.
  const bool waiting = korl_test::eventually(
      [&] {
        const auto held = deaf->held_connections();
        return ended.load() || (held && *held >= 1);
      },
      60s);
  const bool ended_while_waiting =
      korl_test::eventually([&] { return ended.load(); }, korl_cli::stop::kGrace + 1s);
  deaf.reset();
  running.join();
  ASSERT_TRUE(waiting) << r.err;
  EXPECT_FALSE(ended_while_waiting) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(blocks) && whole_or_untouched(blocks, kBlocks))
      << korl_test::read_file(blocks) << r.err;
}

// A monitor that records goes on recording when standard output fails, as `tee` does: the
// recording holds every line it holds with standard output open, the failure is said once, and
// the command ends with 1 at its own end.
TEST_F(BoardFollowing, AMonitorThatRecordsGoesOnWhenStandardOutputFails) {
  const std::string until = "back up after the panic";
  auto texts = [](const fs::path& recording) {
    std::vector<std::string> out;
    for (const Json& e : events(korl_test::read_file(recording))) {
      if (e.at("event") == "line") out.push_back(e.at("text"));
    }
    return out;
  };
  const fs::path reference = work_ / "open.jsonl";
  auto open = korl({"monitor", "--record", reference.string(), "--until", until});
  ASSERT_EQ(open.status, 0) << open.err;
  ASSERT_FALSE(texts(reference).empty());
  ASSERT_TRUE(texts(reference).back().ends_with(until)) << texts(reference).back();
  const std::pair<std::string, std::string> cases[] = {
      {">&-", "failed to write standard output: Bad file descriptor"},
      {">/dev/full", "failed to write standard output: No space left on device"},
  };
  int n = 0;
  for (const auto& [redirect, failure] : cases) {
    SCOPED_TRACE(redirect);
    const fs::path recording = work_ / fmt::format("failed-{}.jsonl", ++n);
    auto r = korl_test::run_program(
        {"/bin/sh", "-c", "exec \"$0\" monitor --record \"$1\" --until \"$2\" " + redirect,
         KORL_PROGRAM, recording.string(), until},
        options(project_));
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(texts(recording), texts(reference)) << r.err;
    const auto said = r.err.find(failure);
    ASSERT_NE(said, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(failure, said + 1), std::string::npos) << "said twice\n" << r.err;
    EXPECT_NE(r.err.find("goes on"), std::string::npos) << r.err;
  }
}

// `| head -1` that has its line while the board has gone quiet, or while no port changes: korl
// has nothing to write that would fail, and ends all the same, quietly, giving the board back.
TEST_F(BoardFollowing, AReaderThatGoesAwayWhileNothingIsWrittenEndsTheCommand) {
  board_.on_reset("");
  const fs::path no_ports = work_.write("none.json", "[]");
  struct Case {
    std::vector<std::string> args;
    fs::path ports;
  };
  const Case cases[] = {
      {{"monitor"}, ports_},
      {{"monitor", "--json", "--timeout", "1h"}, ports_},
      {{"devices", "--watch"}, no_ports},
  };
  const fs::path socket = home_.korl_home() / "hub.sock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    RunOptions o = options(project_);
    o.env[0].second = c.ports.string();
    o.stdout_reader_gone = true;
    o.deadline = 20s;
    auto r = korl_test::run_korl(c.args, o);
    ASSERT_FALSE(r.timed_out) << "still running after its reader went away\n" << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(socket));
  }
  auto again = korl({"monitor", "--json", "--timeout", "1s"});
  EXPECT_EQ(again.status, 124) << again.err;
}

// espflash's own monitor, which korl hands the terminal to, ends with korl when korl alone is
// told to stop, rather than keeping the port with no korl left.
TEST_F(BoardFollowing, AStopEndsTheTerminalMonitorKorlRuns) {
  const fs::path pid_file = work_ / "tool.pid";
  const std::string hang = korl_test::FakePrograms::hanging(pid_file);
  fakes_.script("espflash", hang);
  fakes_.script("cargo", "[ \"$1\" = espflash ] || KORL_FAKE_SCENARIO= exec '" +
                             (korl_test::FakePrograms::bin_dir() / "cargo").string() +
                             "' \"$@\"\n" + hang);
  // A shell in the terminal starts korl on it and, once the tool runs, stops korl alone. The
  // shell stays until the test has looked at the tool: its end would hang the terminal up, and
  // the hang-up alone would end a tool left in the terminal's foreground.
  const fs::path ended = work_ / "korl.ended";
  const fs::path looked = work_ / "looked";
  const std::string shell =
      "\"$0\" \"$2\" < /dev/tty & k=$!\n"
      "while [ ! -e \"$1\" ]; do sleep 0.05; done\n"
      "kill -TERM $k; wait $k; echo \"$?\" > \"$3.new\"; mv \"$3.new\" \"$3\"\n"
      "while [ ! -e \"$4\" ]; do sleep 0.05; done\n"
      "exit 0\n";
  for (const char* command : {"monitor", "run"}) {
    SCOPED_TRACE(command);
    for (const auto& f : {pid_file, ended, looked}) fs::remove(f);
    RunOptions o = options(project_);
    o.deadline = 90s;
    korl_test::PtyResult r;
    std::thread terminal([&] {
      r = korl_test::run_in_pty({"/bin/sh", "-c", shell, KORL_PROGRAM, pid_file.string(), command,
                                 ended.string(), looked.string()},
                                o);
    });
    const bool korl_ended = korl_test::eventually([&] { return fs::exists(ended); }, 60s);
    pid_t tool = 0;
    if (fs::exists(pid_file)) tool = std::stoi(korl_test::read_file(pid_file));
    const bool tool_ended =
        tool > 0 && korl_test::eventually([&] { return !korl_test::process_runs(tool); }, 10s);
    work_.write("looked", "");
    terminal.join();
    if (tool > 0) ::kill(tool, SIGKILL);
    ASSERT_TRUE(korl_ended) << "korl did not end on its stop:\n" << r.text;
    EXPECT_EQ(korl_test::read_file(ended), "143\n") << r.text;
    ASSERT_GT(tool, 0) << r.text;
    EXPECT_TRUE(tool_ended) << "the tool still runs without korl";
    EXPECT_FALSE(r.timed_out) << "something still holds the terminal:\n" << r.text;
  }
}

// A board plugged back prints at once, and its USB bridge keeps what nobody reads for a moment
// only, so korl opens the port as soon as the system lists it: the terminal's monitor shows the
// board's first line, whether the board was away a few seconds or over a minute. One test for
// both, as most of it is the minute spent waiting. The board comes back a little after a whole
// second, when a monitor that looks for it every second or two has just looked.
//
// What is measured is korl's part, from the board's own log: the time from the board's return
// (its port's path, then its listing) to korl's open of it. The board keeps its line until then, as a bridge would not: how long
// a bridge keeps it is the hardware's, and how soon a starved machine runs korl's thread is the
// scheduler's. korl looks for a board that left only when a port is added, so one that missed the
// listing would not open the port at all; the bound leaves a loaded machine's delays room.
TEST_F(BoardFollowing, AMonitorShowsTheFirstLineOfABoardThatComesBack) {
  constexpr auto kOpenedAtOnce = 10s;
  board_.on_reset("ready\r\n");
  auto monitor = korl_test::start_korl({"monitor", "--json", "--port", board_.port().string()},
                                       options(project_));
  ASSERT_TRUE(monitor->wait_for_out("\"ready\"", 20s)) << monitor->err();
  const std::string listed = korl_test::read_file(ports_);
  auto detached = [&] {
    const std::string out = monitor->out();
    std::size_t count = 0;
    for (auto at = out.find("\"detached\""); at != std::string::npos;
         at = out.find("\"detached\"", at + 1)) {
      ++count;
    }
    return count;
  };
  struct Away {
    std::chrono::milliseconds time;
    std::string first_line;
  };
  const Away aways[] = {{5400ms, "back after five seconds"}, {70400ms, "back after seventy seconds"}};
  for (const auto& away : aways) {
    SCOPED_TRACE(away.first_line);
    const auto before = detached();
    // The system lists the board's port while it is there.
    board_.unplug();
    work_.write("ports.json", "[]");
    ASSERT_TRUE(korl_test::eventually([&] { return detached() > before; }, 20s))
        << monitor->err();
    // The board stays away.
    std::this_thread::sleep_for(away.time);
    // A monitor of a named port may open it as soon as its path is back, before the listing
    // names it: the open is timed from the board's return.
    const auto back_at = korl_test::PtyBoard::Clock::now();
    board_.replug();
    board_.play_lines({away.first_line});
    work_.write("ports.json", listed);
    EXPECT_TRUE(monitor->wait_for_out("\"" + away.first_line + "\"", 20s)) << monitor->err();
    const auto opened = board_.opened_after(back_at);
    ASSERT_TRUE(opened) << "the board never saw korl open its port again";
    EXPECT_LT(*opened, kOpenedAtOnce) << "korl opened the port "
                                      << std::chrono::duration<double>(*opened).count()
                                      << " s after the board came back";
  }
  monitor->signal(SIGINT);
  EXPECT_EQ(monitor->wait(20s), 130) << monitor->err();
}

TEST_F(BoardFollowing, AFlatOutBurstLongerThanTheRingArrivesWhole) {
  // More lines than the board's event ring holds (50,000 events), sent as fast as the terminal
  // takes them: the monitor keeps up with its board, so none is dropped and none is missing.
  constexpr int kLines = 64'000;
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += fmt::format("INFO - sample {:>8} of the burst\r\n", i);
  board_.on_reset(burst + "INFO - END OF BURST\r\n");
  korl_test::TempDir elsewhere;
  RunOptions o = options(elsewhere.path());
  o.deadline = 120s;
  auto r = korl_test::run_korl({"monitor", "--json", "--until", "END OF BURST"}, o);
  ASSERT_FALSE(r.timed_out) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
  int next = 0;
  for (const auto& e : events(r.out)) {
    if (e.at("event") == "warning") {
      EXPECT_EQ(e.dump().find("dropped"), std::string::npos) << e.dump();
    }
    if (e.at("event") != "line" || next == kLines) continue;
    if (e.at("text") != fmt::format("INFO - sample {:>8} of the burst", next)) continue;
    ++next;
  }
  EXPECT_EQ(next, kLines) << "the lines stop arriving in order after this many";
}

TEST_F(BoardFollowing, RecordingsReplayTheSameEventsInTimeAndFlatOut) {
  auto r = korl({"monitor", "--record", "r.jsonl", "--until", "READY"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("=> recording to r.jsonl\n"), std::string::npos) << r.err;
  const fs::path recording = project_ / "r.jsonl";
  ASSERT_TRUE(fs::exists(recording));
  EXPECT_NE(korl_test::read_file(recording).find("\"event\":\"bytes\""), std::string::npos);

  auto timed = korl({"replay", "r.jsonl", "--until", "READY", "--json"});
  auto fast = korl({"replay", "r.jsonl", "--fast", "--until", "READY", "--json"});
  ASSERT_EQ(timed.status, 0) << timed.err;
  ASSERT_EQ(fast.status, 0) << fast.err;
  EXPECT_NE(fast.err.find("=> replaying r.jsonl flat out until `READY`"), std::string::npos);
  auto played = events(timed.out);
  EXPECT_EQ(unstamped(played), unstamped(events(fast.out)));
  EXPECT_TRUE(has_line(played, "INFO - READY"));
  ASSERT_NE(first_of(played, "boot"), nullptr);
  EXPECT_EQ(played.back().at("event"), "matched");

  // A pattern the recording never shows: the recording's end closes the watch.
  auto never = korl({"replay", "r.jsonl", "--fast", "--until", "NOPE"});
  EXPECT_EQ(never.status, 1);
  EXPECT_TRUE(never.err.ends_with("error: the monitor exited before a line matched `NOPE`\n"))
      << never.err;
  auto broken = korl({"replay", work_.write("bad.jsonl", "{\"ts\":1}\n").string()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");

  // Recording again to the same name keeps the first recording whole.
  const std::string first = korl_test::read_file(recording);
  auto again = korl({"monitor", "--record", "r.jsonl", "--until", "READY"});
  // Refused before it is said to record.
  EXPECT_EQ(again.err.find("=> recording to"), std::string::npos) << again.err;
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.ends_with("error: failed to write " + recording.string() +
                                  ": a file is there already, and korl records only to a new "
                                  "file. Remove it first to record over it, or record to another "
                                  "name\n"))
      << again.err;
  EXPECT_EQ(korl_test::read_file(recording), first);
}

// A disk that fills up while korl records (here a file size limit): the file keeps every whole
// event and ends with one, korl says the recording stopped, why and what it kept, and the
// recording replays. A line cut off mid-write, as a crash leaves it, is a warning, not a failure.
TEST_F(BoardFollowing, ARecordingThatRunsOutOfRoomKeepsEveryWholeEvent) {
  std::string chatter;
  for (int i = 0; i < 300; ++i)
    chatter += output::log("INFO", fmt::format("sample {:>4} of the sensor sweep", i));
  board_.on_reset(output::boot("READY") + chatter + output::log("INFO", "SWEEP DONE"));
  RunOptions limited = options(project_);
  limited.file_size_limit = 16 * 1024;
  auto r = korl_test::run_korl({"monitor", "--json", "--record", "r.jsonl", "--until", "SWEEP DONE"},
                               limited);
  ASSERT_FALSE(r.timed_out) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path recording = project_ / "r.jsonl";
  const auto shown = events(r.out);
  EXPECT_TRUE(has_line(shown, "INFO - SWEEP DONE")) << "the monitor went on after the recording";
  std::string message;
  for (const auto& e : shown) {
    if (e.at("event") != "warning") continue;
    const std::string text = e.at("message");
    if (text.starts_with("stopped recording: ")) message = text;
  }
  ASSERT_FALSE(message.empty()) << r.out;
  const std::string text = korl_test::read_file(recording);
  const std::string expected_start =
      "stopped recording: failed to write " + recording.string() + ": File too large. " +
      recording.string() + " keeps the ";
  EXPECT_TRUE(message.starts_with(expected_start)) << message;
  EXPECT_TRUE(message.ends_with(fmt::format(" recorded before then ({} bytes).", text.size())))
      << message;
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size(), 16u * 1024);
  EXPECT_EQ(text.back(), '\n') << "the file ends with a whole event";

  // Every event the recording kept plays back, and nothing else.
  std::size_t kept = 0;
  std::istringstream(message.substr(expected_start.size())) >> kept;
  // What a replay shows of the recording: its events without the end of the stream.
  auto recorded = [](const std::string& out) {
    auto all = events(out);
    std::erase_if(all, [](const Json& e) { return e.at("event") == "done"; });
    return all;
  };
  auto replayed = korl({"replay", "r.jsonl", "--fast", "--json"});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(replayed.err.find("warn:"), std::string::npos) << replayed.err;
  const auto played = recorded(replayed.out);
  EXPECT_EQ(played.size(), kept);
  EXPECT_TRUE(has_line(played, "INFO - READY"));

  // A crash mid-write leaves a cut last line: the events before it all play, with a warning.
  { std::ofstream(recording, std::ios::app) << R"({"ts":1,"event":"line","text":"INFO - sam)"; }
  auto cut = korl({"replay", "r.jsonl", "--fast", "--json"});
  ASSERT_EQ(cut.status, 0) << cut.err;
  EXPECT_EQ(recorded(cut.out).size(), kept);
  EXPECT_NE(cut.err.find("warn: r.jsonl ends in a line cut off while it was being written (line "),
            std::string::npos)
      << cut.err;
}

TEST_F(BoardFollowing, InputLinesReachTheBoard) {
  board_.on_receive([](std::string_view got) -> std::string {
    return got.find("status\n") != std::string_view::npos ? "status: all good\r\n" : "";
  });
  auto o = options(project_);
  o.stdin_text = "status\r\n";
  auto r = korl_test::run_korl({"monitor", "--input", "--until", "status: all good"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(board_.received().find("status\n"), std::string::npos);
  EXPECT_EQ(board_.received().find('\r'), std::string::npos);
}

TEST_F(BoardFollowing, WithoutReadingFlagsATerminalGetsEspflashsMonitor) {
  auto in_terminal = korl_test::run_korl_in_pty({"monitor", "--baud", "460800"}, options(project_));
  EXPECT_EQ(in_terminal.status, 0) << in_terminal.text;
  EXPECT_NE(in_terminal.text.find("=> monitoring " + board_.port().string() +
                                  " at 460800 baud (Ctrl+R resets, Ctrl+C exits)"),
            std::string::npos)
      << in_terminal.text;
  auto calls = fakes_.calls("espflash");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"monitor", "--monitor-baud", "460800", "--port",
                                      board_.port().string(), "--elf", firmware_.elf.string(),
                                      "--log-format", "defmt"}));
  EXPECT_EQ(board_.resets(), 0);

  // Arguments after -- are espflash's, even without a terminal; with a reading flag they fail.
  auto extra = korl({"monitor", "--", "--no-reset"});
  EXPECT_EQ(extra.status, 0) << extra.err;
  EXPECT_EQ(fakes_.calls("espflash").back().args.back(), "--no-reset");
  auto refused = korl({"monitor", "--json", "--", "--no-reset"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error: arguments after -- are for espflash monitor, which --until, --expect, "
            "--reject, --timeout, --json, --record and --input do not run: korl reads the port "
            "itself. Drop them, or drop those flags.\n");
  EXPECT_EQ(fakes_.calls("espflash").size(), 2u);
}

TEST_F(BoardFollowing, ASecondMonitorGoesThroughTheFirstAndTakesOverWhenItEnds) {
  // A second board, which the second monitor records from a folder of its own.
  korl_test::PtyBoard other("ttyACM1");
  other.on_reset(output::boot("OTHER READY"));
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  for (const auto* b : {&board_, &other}) {
    ports.push_back(korl_core::espflash::Port{
        .path = b->port().string(),
        .usb = korl_core::espflash::Usb{.vid = 0x303A,
                                        .pid = 0x1001,
                                        .serial_number = b == &board_ ? "C3SENSOR" : "C3OTHER"},
        .description = "USB JTAG/serial debug unit"});
  }
  const fs::path both = work_.write("both.json", ports.dump());
  auto with_both = [&](const fs::path& cwd) {
    RunOptions o = options(cwd);
    o.env[0].second = both.string();
    return o;
  };

  auto first = korl_test::start_korl({"monitor", "--json", "--port", board_.port().string()},
                                     with_both(project_));
  ASSERT_TRUE(first->wait_for_out("INFO - READY", 20s)) << first->err();
  // The second joins the session the first opened, and still records what it sees.
  korl_test::TempDir joiner;
  auto second = korl_test::start_korl(
      {"monitor", "--json", "--port", board_.port().string(), "--record", "joined.jsonl"},
      with_both(joiner.path()));
  ASSERT_TRUE(second->wait_for_err("korl monitor holds the boards; going through it", 20s))
      << second->err();
  // Joining resets the board through the hub; the pseudo-terminal cannot, and both hear of it.
  ASSERT_TRUE(second->wait_for_out("could not reset the board", 20s)) << second->err();
  korl_test::TempDir elsewhere;
  auto third = korl_test::start_korl({"monitor", "--port", other.port().string(), "--record",
                                      "mine.jsonl", "--until", "OTHER READY"},
                                     with_both(elsewhere.path()));

  std::vector<std::string> lines;
  for (int i = 1; i <= 200; ++i) lines.push_back("INFO - sample " + std::to_string(i));
  board_.play_lines(lines);
  for (auto* m : {first.get(), second.get()}) {
    ASSERT_TRUE(m->wait_for_out("\"INFO - sample 200\"", 20s)) << m->err();
    auto seen = events(m->out());
    for (const auto& line : lines) EXPECT_TRUE(has_line(seen, line)) << line;
  }
  // The serving process wrote the recordings where the joining monitors meant them.
  EXPECT_TRUE(korl_test::eventually(
      [&] {
        return fs::exists(joiner / "joined.jsonl") &&
               korl_test::read_file(joiner / "joined.jsonl").find("INFO - sample 200") !=
                   std::string::npos;
      },
      20s))
      << "the joining monitor's recording holds no board output";
  EXPECT_EQ(third->wait(20s), 0) << third->err();
  EXPECT_NE(korl_test::read_file(elsewhere / "mine.jsonl").find("OTHER READY"), std::string::npos);
  EXPECT_FALSE(fs::exists(project_ / "mine.jsonl"));

  // The first ends as a person ends it, handing the board over: the second takes over serving
  // it and follows on without a gap, and is told where the recording the first wrote ends.
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(20s), 130) << first->err();
  ASSERT_TRUE(second->wait_for_err(
      "korl monitor stopped serving the boards and handed them over; serving them here now. The "
      "recording to " + (joiner / "joined.jsonl").string() +
          " ends there, with what came before; record to another name to record on\n",
      20s))
      << second->err();
  EXPECT_EQ(second->err().find("may be missing"), std::string::npos) << second->err();
  board_.play_lines({"INFO - after the hand-over"});
  ASSERT_TRUE(second->wait_for_out("\"INFO - after the hand-over\"", 20s)) << second->err();
  EXPECT_EQ(board_.resets(), 1) << "taking over does not reset the board";
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(20s), 143) << second->err();
  EXPECT_FALSE(fs::exists(home_.korl_home() / "hub.sock"));
}

TEST_F(BoardFollowing, AStoppedServingMonitorIsNamedAndItsBoardIsNotFree) {
  auto serving = korl_test::start_korl({"monitor", "--json", "--port", board_.port().string()},
                                       options(project_));
  ASSERT_TRUE(serving->wait_for_out("INFO - READY", 20s)) << serving->err();
  // Its person stops it with Ctrl+Z and, from another terminal, monitors and flashes the board.
  serving->signal(SIGSTOP);
  ASSERT_TRUE(korl_test::eventually([&] {
    std::string stat = korl_test::read_file(fmt::format("/proc/{}/stat", serving->pid()));
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  }));
  const std::string named = fmt::format(
      "a stopped korl monitor (process {}) serves the boards: `fg` it or end it.", serving->pid());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"monitor", "--json", "--port", board_.port().string()},
           {"flash", "--port", board_.port().string()}}) {
    SCOPED_TRACE(args[0]);
    auto r = korl(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Check the cable"), std::string::npos) << r.err;
  }
  for (const auto& call : fakes_.calls("cargo")) {
    EXPECT_FALSE(call.args.size() > 1 && call.args[0] == "espflash" && call.args[1] == "flash")
        << "the flash went past the stopped monitor to the port";
  }

  // Continued, it follows the board on.
  serving->signal(SIGCONT);
  board_.play_lines({"INFO - after the stop"});
  EXPECT_TRUE(serving->wait_for_out("\"INFO - after the stop\"", 20s)) << serving->err();
  serving->signal(SIGINT);
  EXPECT_EQ(serving->wait(20s), 130) << serving->err();
}

// A follower of a serving monitor stopped in its terminal (Ctrl+Z) waits for it, says once who
// is stopped and how to go on, and goes on when that monitor is continued, or serves the board
// itself as soon as that monitor is ended.
TEST_F(BoardFollowing, AFollowerWaitsForAStoppedServingMonitorAndGoesOnWhenItGoesOnOrEnds) {
  struct Case {
    const char* name;
    int then;          // what the stopped monitor is sent
    int serving_ends;  // its exit status, once ended
    const char* said;  // what the follower says when it goes on, if anything
  };
  for (const Case& c : {Case{"continued", SIGCONT, 130, nullptr},
                        Case{"killed", SIGKILL, 128 + SIGKILL, "serving them here now"}}) {
    SCOPED_TRACE(c.name);
    auto serving = korl_test::start_korl({"monitor", "--json", "--port", board_.port().string()},
                                         options(project_));
    ASSERT_TRUE(serving->wait_for_out("INFO - READY", 20s)) << serving->err();
    auto follower = korl_test::start_korl(
        {"monitor", "--json", "--port", board_.port().string()}, options(project_));
    ASSERT_TRUE(follower->wait_for_err("korl monitor holds the boards; going through it", 20s))
        << follower->err();
    // Its reset through the hub, which the pseudo-terminal cannot do, shows it reads the board.
    ASSERT_TRUE(follower->wait_for_out("could not reset the board", 20s)) << follower->err();
    board_.play_lines({"INFO - before the stop"});
    ASSERT_TRUE(follower->wait_for_out("\"INFO - before the stop\"", 20s)) << follower->err();

    serving->signal(SIGSTOP);
    const std::string waiting = fmt::format(
        "korl monitor (process {}) that serves the boards is stopped in its terminal; waiting for "
        "it (fg it there, or end it and this one serves)\n",
        serving->pid());
    const bool told = follower->wait_for_err(waiting, 30s);
    serving->signal(c.then);
    ASSERT_TRUE(told) << follower->err();
    if (c.said) {
      ASSERT_TRUE(follower->wait_for_err(c.said, 30s)) << follower->err();
    }
    board_.play_lines({"INFO - after the stop"});
    EXPECT_TRUE(follower->wait_for_out("\"INFO - after the stop\"", 30s)) << follower->err();
    const std::string err = follower->err();
    EXPECT_EQ(err.find(waiting), err.rfind(waiting)) << "the stop was said more than once: " << err;

    follower->signal(SIGINT);
    EXPECT_EQ(follower->wait(20s), 130) << follower->err();
    if (c.then == SIGCONT) serving->signal(SIGINT);
    EXPECT_EQ(serving->wait(20s), c.serving_ends) << serving->err();
  }
}

// A process that holds the boards and takes connections but answers none (a korl that hangs) is
// named whatever the time limit, one shorter than the wait for its greeting too, and a monitor's
// time limit still ends the wait.
TEST_F(BoardFollowing, AHolderThatDoesNotAnswerIsNamedAndTheTimeLimitHolds) {
  korl_test::HubProcess deaf(home_.korl_home() / "hub.sock",
                             korl_test::HubProcess::Deaf{"korl monitor"});
  ASSERT_TRUE(deaf.ready());
  const std::string named = fmt::format(
      "korl monitor (process {}) holds the boards but does not answer; waiting for it (end it and "
      "this one serves)\n",
      deaf.pid());
  for (const std::string limit : {"1s", "2s", "3s"}) {
    SCOPED_TRACE(limit);
    auto r = korl({"monitor", "--json", "--port", board_.port().string(), "--timeout", limit});
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(named), r.err.rfind(named)) << "said more than once: " << r.err;
    EXPECT_NE(r.err.find("timed out after " + limit), std::string::npos) << r.err;
  }
}

// With the socket file removed under a serving monitor, nothing reaches it: a second command
// names that process and says what to do, rather than asking to run the command again, which
// would fail the same way.
TEST_F(BoardFollowing, AServingMonitorWhoseSocketIsGoneIsNamedWithWhatToDo) {
  auto serving = korl_test::start_korl({"monitor", "--json", "--port", board_.port().string()},
                                       options(project_));
  ASSERT_TRUE(serving->wait_for_out("INFO - READY", 20s)) << serving->err();
  const fs::path socket = home_.korl_home() / "hub.sock";
  ASSERT_TRUE(fs::remove(socket));
  auto r = korl({"monitor", "--json", "--port", board_.port().string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(fmt::format(
                "korl monitor (process {}) holds the boards, but its socket {} is gone, so no "
                "other korl can reach them: end that process (Ctrl+C in its terminal, or `kill "
                "{}`), then run the command again.",
                serving->pid(), socket.string(), serving->pid())),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("run the command again."), r.err.rfind("run the command again."));
  EXPECT_EQ(r.err.find("may have quit"), std::string::npos) << r.err;
  serving->signal(SIGINT);
  EXPECT_EQ(serving->wait(20s), 130) << serving->err();
}

TEST(DemoRecording, ReplaysABootLogLinesAndAPanicWithResolvedFrames) {
  korl_test::TempHome home;
  RunOptions o;
  o.env = {{"NO_COLOR", "1"}};
  o.cwd = KORL_SOURCE_DIR;
  auto r = korl_test::run_korl({"replay", "--fast", "examples/demo.jsonl"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("=> replaying examples/demo.jsonl flat out\n"), std::string::npos);
  EXPECT_NE(r.err.find("=> board booted: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("[WARN ] temperature 71C is high (src/sensor.rs:58)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARN - no calibration stored, using defaults"), std::string::npos);
  EXPECT_NE(r.out.find("panic: panicked at src/sensor.rs:12:9:\nsensor channel out of range"),
            std::string::npos);
  EXPECT_NE(r.out.find("app::sensor::read_sensor\n      at src/sensor.rs:12\n"), std::string::npos);
  EXPECT_NE(r.err.find("warn: board booted: reset after a panic"), std::string::npos) << r.err;
}

// A recording piped in (`korl replay /dev/stdin < r.jsonl`, `<(zcat r.jsonl.gz)`) plays as the
// file does.
TEST(DemoRecording, PlaysFromAPipe) {
  korl_test::TempHome home;
  RunOptions o;
  o.env = {{"NO_COLOR", "1"}};
  o.cwd = KORL_SOURCE_DIR;
  auto from_file = korl_test::run_korl({"replay", "--fast", "examples/demo.jsonl"}, o);
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  o.stdin_text = korl_test::read_file(fs::path(KORL_SOURCE_DIR) / "examples/demo.jsonl");
  auto piped = korl_test::run_korl({"replay", "--fast", "/dev/stdin"}, o);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, from_file.out);
  EXPECT_NE(piped.err.find("=> replaying /dev/stdin flat out\n"), std::string::npos) << piped.err;

  // A pipe that brings nothing plays nothing, as an empty file does.
  o.stdin_text = "";
  auto empty = korl_test::run_korl({"replay", "--fast", "/dev/stdin"}, o);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

// A recording someone sent plays with the colours its board printed, but without what would act
// on the terminal: its title, the clipboard (OSC 52), the screen.
TEST(DemoRecording, PlaysColoursButNoOtherControlSequences) {
  korl_test::TempHome home;
  const nlohmann::ordered_json event = {
      {"ts", 1},
      {"event", "line"},
      {"text", "\x1b[0;32mI (31) wifi: up\x1b[0m\x1b]0;owned\x07\x1b]52;c;ZWNobyBoaQ==\x1b\\"
               "\x1b[2J done"}};
  const fs::path recording = home.dir().write("sent.jsonl", event.dump() + "\n");
  auto r = korl_test::run_korl({"replay", "--fast", recording.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b[0;32mI (31) wifi: up\x1b[0m done\n");
}

}  // namespace
