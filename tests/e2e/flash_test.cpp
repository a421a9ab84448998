// The project commands as a user runs them: build, clean and flash with fake cargo and
// cargo-espflash, a pseudo-terminal board listed through KORL_EXTRA_PORTS, and a temporary home.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/hub/client.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/serve.hpp"
#include "support/built_project.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/waits_behind.hpp"

namespace {

namespace fs = std::filesystem;
using korl_test::run_korl;
using korl_test::RunOptions;
using namespace std::chrono_literals;


std::string debug(std::string_view message) {
  return "[2025-01-01T10:00:02Z DEBUG] Writing command: " + std::string(message);
}

// cargo-espflash writing one region of two blocks, as its debug log shows it.
const std::string kFlashed =
    "[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/pty'\n" +
    debug("FlashDeflBegin { size: 1000, blocks: 2, block_size: 4000, offset: 10000 }") + "\n" +
    debug("FlashDeflData { sequence: 0 }") + "\n" + debug("FlashDeflData { sequence: 1 }") + "\n" +
    debug("FlashMd5 { offset: 10000, size: 1000 }") + "\n" + "Flashing has completed!\n";
const std::string kSilent =
    "Error: espflash::connection_failed\n  x Error while connecting to device\n";

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

class FlashingProject : public testing::Test {
 protected:
  // "blinky" for the ESP32-C6, already built once, on a pseudo-terminal board.
  FlashingProject() {
    korl_test::built_blinky(work_);
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin",
                                          {"espflash", "cargo-espflash"});
    ports_ = korl_test::board_listing(work_, board_.port(), "PTY0001");
  }

  fs::path project() const { return work_ / "blinky"; }

  // cargo builds quietly; `cargo espflash flash` prints what each call is told to.
  void flashing_prints(const std::vector<std::pair<std::string, int>>& calls) const {
    std::string script =
        "if [ \"$1\" != espflash ]; then exit 0; fi\nn=$(cat '" + (work_ / "n").string() +
        "' 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > '" + (work_ / "n").string() + "'\n";
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto file = work_.write("flash" + std::to_string(i + 1), calls[i].first);
      script += "if [ $n = " + std::to_string(i + 1) + " ]; then cat '" + file.string() +
                "' >&2; exit " + std::to_string(calls[i].second) + "; fi\n";
    }
    fakes_.script("cargo", script);
  }
  std::vector<std::vector<std::string>> cargo_calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fakes_.calls("cargo")) out.push_back(c.args);
    return out;
  }

  RunOptions options() const {
    RunOptions o;
    o.env = {
        {"KORL_EXTRA_PORTS", ports_.string()}, {"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}};
    o.cwd = project();
    return o;
  }
  // `korl build` whose cargo starts a long sleep and waits for it; `tool` and `child` are their
  // process ids once both run (0 if they never did).
  std::unique_ptr<korl_test::Running> build_whose_tool_waits_on_a_child(pid_t& tool,
                                                                        pid_t& child) {
    fakes_.script("cargo", waiting_on_a_child());
    auto korl = korl_test::start_korl({"build"}, options());
    if (korl_test::eventually([&] { return fs::exists(tool_pids()); }, 30s))
      std::ifstream(tool_pids()) >> tool >> child;
    return korl;
  }
  // A tool that starts a long sleep in its group and waits for it, having written both ids to
  // tool_pids().
  std::string waiting_on_a_child() const {
    const std::string pids = tool_pids().string();
    return "sleep 600 & echo $$ $! > '" + pids + ".new'\nmv '" + pids + ".new' '" + pids +
           "'\nwait\n";
  }
  fs::path tool_pids() const { return work_ / "tool.pids"; }
  // cargo builds at once; each `cargo espflash flash` logs "start" to `log`, waits until the
  // test writes the file "go", and logs "end".
  void flash_waits_for_go(const fs::path& log) const {
    writes_wait_for_go("cargo", "if [ \"$1\" != espflash ]; then exit 0; fi\n", log);
  }
  // The same for every run of `program` after `first`.
  void writes_wait_for_go(const std::string& program, const std::string& first,
                          const fs::path& log) const {
    fakes_.script(program, first + "echo start >> '" + log.string() + "'\nwhile [ ! -e '" +
                               (work_ / "go").string() + "' ]; do sleep 0.05; done\necho end >> '" +
                               log.string() + "'\n");
  }
  // Whether a write logged by writes_wait_for_go has started, in time.
  static bool started(const fs::path& log) {
    return korl_test::eventually(
        [&] { return korl_test::read_file(log).find("start") != std::string::npos; }, 60s);
  }
  // A terminal's bash running `korl monitor`, which serves the boards, as a person's terminal;
  // nothing when it does not come to serve. Its korl, as the hub's lock names it, in `server`.
  std::unique_ptr<korl_test::Terminal> serving_terminal(korl_core::hub::serve::Holder& server) {
    RunOptions o = options();
    o.env.push_back({"PS1", "$ "});
    o.env.push_back({"TERM", "dumb"});
    auto a = std::make_unique<korl_test::Terminal>(
        std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}, o);
    a->type(std::string(KORL_PROGRAM) + " monitor --until never-said\n");
    EXPECT_TRUE(a->wait_for("monitoring", 60s)) << a->text();
    std::optional<korl_core::hub::serve::Holder> found;
    if (!korl_test::eventually([&] {
          found = korl_core::hub::serve::holder(home_.korl_home() / "hub.sock");
          return found.has_value();
        }, 30s)) {
      return nullptr;
    }
    server = *found;
    return a;
  }
  korl_test::RunResult korl(const std::vector<std::string>& args) const {
    auto r = run_korl(args, options());
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir work_;
  korl_test::PtyBoard board_;
  fs::path ports_;
};

TEST_F(FlashingProject, BuildReportsTheImageSizeForPeopleAndPrograms) {
  auto human = korl({"build"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "ok build complete\n");
  EXPECT_TRUE(human.err.starts_with(
      "=> building blinky for the ESP32-C6 (cargo build --release)\n=> image "))
      << human.err;
  EXPECT_NE(human.err.find(" of static RAM\n"), std::string::npos) << human.err;

  auto json = korl({"build", "--json", "--", "--features", "x"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto events = json_lines(json.out);
  ASSERT_EQ(events.size(), 2u) << json.out;
  EXPECT_EQ(events[0]["event"], "size");
  EXPECT_GT(events[0]["flash"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(events[1]["event"], "done");
  EXPECT_EQ(
      cargo_calls().back(),
      (std::vector<std::string>{"build", "--release", "--message-format=json", "--features", "x"}));

  auto clean = korl({"clean"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.err, "=> cleaning blinky (cargo clean)\n");
  EXPECT_EQ(clean.out, "ok build artifacts removed\n");
  EXPECT_EQ(cargo_calls().back(), std::vector<std::string>{"clean"});
}

// Only a Ctrl+C is a stop (silent, 130); a tool that the system killed under a command nobody
// stopped (the OOM killer, a crash) is its failure, with the signal named.
TEST_F(FlashingProject, AToolKilledByTheSystemFailsTheCommandWithItsSignal) {
  struct Case {
    const char* command;
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"build", "[ \"$1\" = build ] && kill -KILL $$\nexit 0\n",
       "error: cargo build was killed by signal 9 (SIGKILL)\n"},
      {"clean", "[ \"$1\" = clean ] && kill -SEGV $$\nexit 0\n",
       "error: cargo clean was killed by signal 11 (SIGSEGV)\n"},
      {"flash", "[ \"$1\" = espflash ] && kill -KILL $$\nexit 0\n",
       "error: cargo espflash flash was killed by signal 9 (SIGKILL)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fakes_.script("cargo", c.script);
    auto r = korl({c.command});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
  }
}

TEST_F(FlashingProject, FlashWithJsonWritesFlashingEventsThenDone) {
  flashing_prints({{kFlashed, 0}});
  auto r = korl({"flash", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto events = json_lines(r.out);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e["event"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"size", "flashing", "flashing", "flashing", "done"}));
  EXPECT_EQ(events[1]["percent"], 0);
  EXPECT_EQ(events[2]["percent"], 50);
  EXPECT_EQ(events[3]["percent"], 100);
  EXPECT_EQ(events[3]["offset"], 0x10000);
  EXPECT_NE(r.err.find("=> flashing blinky for the ESP32-C6 to " + board_.port().string() +
                       " (cargo espflash flash --release)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Flashing has completed!\n"), std::string::npos)
      << "tool lines stay on stderr";
  auto calls = cargo_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "build");
  EXPECT_EQ(calls[1], (std::vector<std::string>{"espflash", "flash", "--release", "--port",
                                                board_.port().string(), "--non-interactive"}));
}

TEST_F(FlashingProject, AFlashInATerminalDrawsItsProgressBar) {
  flashing_prints({{kFlashed, 0}});
  auto r = korl_test::run_korl_in_pty({"flash"}, options());
  ASSERT_EQ(r.status, 0) << r.text;
  const std::string bar = "\r0x10000   [";
  EXPECT_NE(r.text.find(bar + std::string(40, ' ') + "] 0/2"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find(bar + std::string(20, '=') + ">" + std::string(19, ' ') + "] 1/2"),
            std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find(bar + std::string(40, '=') + "] 2/2\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("ok flashed"), std::string::npos) << r.text;
}

TEST_F(FlashingProject, ASilentBootloaderIsTriedOnceMoreAt115200) {
  work_.write("blinky/korl.toml", "[board]\nbaud = 921600\n");
  flashing_prints({{kSilent, 1}, {kFlashed, 0}});
  auto r = korl({"flash"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok flashed\n");
  EXPECT_NE(r.err.find("=> the bootloader did not answer; trying again at 115200 baud\n"),
            std::string::npos)
      << r.err;
  auto calls = cargo_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1][5], "--baud");
  EXPECT_EQ(calls[1][6], "921600");
  EXPECT_EQ(calls[2][6], "115200");

  // Silent at 115200 as well: a person has to put the board into download mode.
  fs::remove(work_ / "n");
  flashing_prints({{kSilent, 1}, {kSilent, 1}});
  auto silent = korl({"flash", "--", "--chip", "esp32c6"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.out, "");
  auto person = silent.err.find("needs a person: ");
  auto error = silent.err.find("error: cargo espflash flash failed (exit code 1)\n");
  ASSERT_NE(person, std::string::npos) << silent.err;
  ASSERT_NE(error, std::string::npos) << silent.err;
  EXPECT_LT(person, error);
  EXPECT_EQ(cargo_calls().size(), 5u) << "with arguments for cargo espflash nothing else builds";
}

TEST_F(FlashingProject, InteractiveFlashBorrowsThePortFromAnotherProcessesHub) {
  korl_test::ScopedEnv listed("KORL_EXTRA_PORTS", ports_.string());
  auto hub = korl_core::hub::Hub::with_system();
  auto server = korl_core::hub::serve::serve(hub, home_.korl_home() / "hub.sock", "korl desktop");
  ASSERT_TRUE(server) << server.error().debug();
  auto handle = korl_core::hub::client::HubHandle::local(hub, "korl desktop");
  korl_core::hub::MonitorOptions at_115200;
  at_115200.baud = 115200;
  auto attached = handle.attach("PTY0001", at_115200);
  ASSERT_TRUE(attached) << attached.error().debug();

  // cargo espflash waits until the test has seen who holds the board.
  const fs::path seen = work_ / "seen";
  fakes_.script("cargo", "if [ \"$1\" = espflash ]; then while [ ! -e '" + seen.string() +
                             "' ]; do sleep 0.05; done; fi\n");
  korl_test::PtyResult r;
  std::thread running([&] { r = korl_test::run_korl_in_pty({"flash", "-i"}, options()); });
  const bool held = korl_test::eventually(
      [&] { return hub->holder("PTY0001") == std::optional<std::string>("korl flash"); }, 30s);
  std::ofstream(seen) << "seen";
  running.join();
  EXPECT_TRUE(held) << r.text;
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_NE(r.text.find("korl desktop holds the boards; going through it"), std::string::npos)
      << r.text;
  auto calls = cargo_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"espflash", "flash", "--release", "--port",
                                                board_.port().string()}))
      << "interactive, on the lent port";
  EXPECT_EQ(hub->holder("PTY0001"), std::nullopt);
  handle.detach(attached->session);
}

// What would end a flash after the build is found out before it, which could take minutes only
// to fail at the flash: a port that is not there or is no serial port, a missing tool, a speed
// of 0 (which opens no port at a speed) from wherever it came. Nothing runs: no build, no tool.
TEST_F(FlashingProject, WhatWouldEndTheCommandIsFoundBeforeTheBuild) {
  const std::string missing = (work_ / "ttyUSB9").string();
  const std::string folder = work_.path().string();
  const std::string toml = (project() / "korl.toml").string();
  const std::string no_speed =
      "error: MONITOR_BAUD=0 is no serial speed; set it to one such as "
      "115200, or unset it\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the last line of standard error
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
    std::string korl_toml = "";
    bool without_cargo_espflash = false;
  } cases[] = {
      {{"flash", "--port", missing},
       "error: board `" + missing +
           "` is not connected. Plug it in, or pick another with --port from `korl devices`; a "
           "project's default board is `[board] id` in korl.toml.\n"},
      {{"run", "--port", missing}, "error: board `" + missing + "` is not connected. "},
      {{"flash", "--port", "/dev/null"},
       "error: /dev/null is no serial port: it is a device of another kind. Pick a board's port "
       "or id from `korl devices`.\n"},
      // The system's own terminals are terminal devices too, and none is a board's port.
      {{"flash", "--port", "/dev/tty"},
       "error: /dev/tty is no serial port: it is a terminal of this computer, not a board's. "
       "Pick a board's port or id from `korl devices`.\n"},
      {{"flash", "--port", "/dev/ptmx"},
       "error: /dev/ptmx is no serial port: it is a terminal of this computer, not a board's. "
       "Pick a board's port or id from `korl devices`.\n"},
      {{"run", "--port", "/dev/console"},
       "error: /dev/console is no serial port: it is a terminal of this computer, not a board's. "},
      {{"run", "--port", folder},
       "error: " + folder +
           " is no serial port: it is not a device. Pick a board's port or id "
           "from `korl devices`.\n"},
      {{"flash"}, "error: `cargo-espflash` is not installed", {}, "", true},
      {{"run"}, "error: `cargo-espflash` is not installed", {}, "", true},
      {{"flash", "--monitor"}, no_speed, {{"MONITOR_BAUD", "0"}}},
      {{"run"}, no_speed, {{"MONITOR_BAUD", "0"}}},
      {{"monitor", "--json"}, no_speed, {{"MONITOR_BAUD", "0"}}},
      {{"monitor", "--", "--no-reset"}, no_speed, {{"MONITOR_BAUD", "0"}}},
      {{"flash"},
       "error: " + toml +
           ": line 3: `[board] baud` = 0 is no serial speed; give one such as "
           "115200, or leave the key out for espflash's default. Fix the file, or delete it to go "
           "back to the defaults.\n",
       {},
       "[board]\nid = \"PTY0001\"\nbaud = 0\n"},
      {{"run"},
       "error: " + toml + ": line 3: `[board] baud` = 0 is no serial speed",
       {},
       "[board]\nid = \"PTY0001\"\nbaud = 0\n"},
  };
  const fs::path tool = home_.korl_home() / "bin" / "cargo-espflash";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") + " " + c.error);
    fs::remove(project() / "korl.toml");
    if (!c.korl_toml.empty()) work_.write("blinky/korl.toml", c.korl_toml);
    if (c.without_cargo_espflash) fs::remove(tool);
    auto o = options();
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    auto r = run_korl(c.args, o);
    if (c.without_cargo_espflash)
      korl_test::FakePrograms::install_into(tool.parent_path(), {"cargo-espflash"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto last = r.err.rfind("error: ");
    ASSERT_NE(last, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.substr(last).starts_with(c.error)) << r.err;
    EXPECT_TRUE(fakes_.calls().empty()) << fakes_.calls().front().program << " ran";
  }
  // MONITOR_BAUD is the monitor's: a flash that is not followed goes on without it.
  fs::remove(project() / "korl.toml");
  flashing_prints({{kFlashed, 0}});
  auto o = options();
  o.env.emplace_back("MONITOR_BAUD", "0");
  auto flashed = run_korl({"flash"}, o);
  EXPECT_EQ(flashed.status, 0) << flashed.err;
}

// A MONITOR_BAUD that reads as no speed at all (out of range, or not a number) means 115200, and
// the user is told so once, as the monitor starts.
TEST_F(FlashingProject, AMonitorSpeedThatDoesNotReadIsSaidOnce) {
  for (const std::string value : {"18446744073709551616", "4294967296", "96x", "-1"}) {
    SCOPED_TRACE(value);
    auto o = options();
    o.env.emplace_back("MONITOR_BAUD", value);
    auto r = run_korl({"monitor", "--json", "--timeout", "1s"}, o);
    EXPECT_FALSE(r.timed_out);
    const std::string warning = "warn: MONITOR_BAUD=" + value +
                                " is no serial speed korl can read, so the monitor runs at 115200 "
                                "baud; set it to one such as 921600, or unset it.\n";
    const auto at = r.err.find(warning);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" at 115200 baud"), std::string::npos) << r.err;
  }
}

// A cloned project's files, a board's name in boards.toml and the user's own arguments reach the
// terminal without what would act on it: the clipboard (OSC 52), the window's title, the screen.
// Colour is off, so no escape sequence at all may come through, in any line of any command.
TEST_F(FlashingProject, TextsFromFilesAndArgumentsReachTheTerminalWithoutControlSequences) {
  const std::string clipboard = "\\u001b]52;c;ZWNobyBoaQ==\\u0007";  // as TOML escapes it
  const std::string title = "\x1b]0;owned\x07";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;  // what is left of the line that carried the sequence
    std::string korl_toml = "";
    std::string boards_toml = "";
  } cases[] = {
      {"korl.toml's [board] id",
       {"flash"},
       "error: board `lab` is not connected.",
       "[board]\nid = \"lab" + clipboard + "\"\n"},
      {"a value of the wrong type in korl.toml",
       {"run"},
       "invalid type: string \"fast\", expected u32",
       "[board]\nbaud = \"" + clipboard + "fast\"\n"},
      {"a board's name in boards.toml",
       {"monitor", "--json", "--timeout", "1s"},
       "=> monitoring " + board_.port().string() + " (lab) at 115200 baud",
       "",
       "[names]\nPTY0001 = \"lab" + clipboard + "\"\n"},
      // Colours as well: SGR 8 (conceal) would hide the rest of korl's line.
      {"korl.toml's [board] id in colours",
       {"flash"},
       "error: board `lab` is not connected. Plug it in",
       "[board]\nid = \"\\u001b[8mlab\\u001b[31m\"\n"},
      {"a colour in the user's own --port",
       {"run", "--port", "/dev/\x1b[8mttyUSB9"},
       "error: board `/dev/ttyUSB9` is not connected. Plug it in"},
      // A line break of the user's own argument is shown, not taken: nothing after it may look
      // like a line of korl's, and a direction override reverses nothing after it.
      {"a line break in the user's own --port",
       {"flash", "--port", "/dev/ttyUSB9\nok flashed"},
       "error: board `/dev/ttyUSB9<U+000A>ok flashed` is not connected. Plug it in"},
      {"a direction override in the user's own --port",
       {"flash", "--port", "/dev/\u202eSBUytt"},
       "error: board `/dev/<U+202E>SBUytt` is not connected. Plug it in"},
      {"the user's own argument", {"board", "xiao" + title}, "error: unknown board 'xiao'."},
      {"an argument the grammar refuses",
       {"monitor", "--baud", "9" + title},
       "'9' is not a non-negative whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(project() / "korl.toml");
    fs::remove(home_.korl_home() / "boards.toml");
    if (!c.korl_toml.empty()) work_.write("blinky/korl.toml", c.korl_toml);
    if (!c.boards_toml.empty()) {
      fs::create_directories(home_.korl_home());
      std::ofstream(home_.korl_home() / "boards.toml") << c.boards_toml;
    }
    auto r = korl(c.args);
    EXPECT_NE(r.status, 0);
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find_first_of("\x1b\x07"), std::string::npos) << all;
    EXPECT_EQ(all.find("\u202e"), std::string::npos) << all;
    EXPECT_EQ(all.find("\nok flashed"), std::string::npos) << all;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// A stop asked of korl alone, as process managers and editors' stop buttons send it, ends the
// tool korl runs as well: none is left running without its parent, holding cargo's build lock.
TEST_F(FlashingProject, AStopEndsTheToolKorlRuns) {
  const fs::path pid_file = work_ / "tool.pid";
  fakes_.script("cargo", korl_test::FakePrograms::hanging(pid_file));
  for (const char* command : {"build", "clean"}) {
    SCOPED_TRACE(command);
    fs::remove(pid_file);
    auto korl = korl_test::start_korl({command}, options());
    ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(pid_file); }, 30s)) << korl->err();
    const pid_t tool = std::stoi(korl_test::read_file(pid_file));
    korl->signal(SIGTERM);
    EXPECT_EQ(korl->wait(30s), 143) << korl->err();
    EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(tool); }, 10s))
        << "cargo still runs without korl";
    ::kill(tool, SIGKILL);
  }
}

// korl killed outright (the out-of-memory killer, a crashed terminal) cannot stop its tools, yet
// none of them runs on: the tool dies with korl, and what the tool started ends with its group.
TEST_F(FlashingProject, AKorlKilledOutrightLeavesNoTool) {
  pid_t tool = 0, child = 0;
  auto korl = build_whose_tool_waits_on_a_child(tool, child);
  ASSERT_GT(child, 0) << korl->err();
  korl->signal(SIGKILL);
  EXPECT_TRUE(korl_test::eventually(
      [&] { return !korl_test::process_runs(tool) && !korl_test::process_runs(child); }, 10s))
      << "cargo or its child outlived korl";
  ::kill(tool, SIGKILL);
  ::kill(child, SIGKILL);
}

// The processes korl has forked with no program of their own (its guard) whose parent is `korl`.
std::vector<pid_t> forked_by(pid_t korl) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto state = korl_test::process_state(pid);
    if (state && state->parent == korl) out.push_back(pid);
  }
  return out;
}

// korl and its guard ended together, as `pkill korl` and a session's end do: the guard, named
// apart from korl so that a kill by korl's name misses it, ends what it guards when it is ended
// itself, and nothing the tool started runs on.
TEST_F(FlashingProject, TheGuardHasANameOfItsOwnAndEndsTheToolsWhenItIsEnded) {
  pid_t tool = 0, child = 0;
  auto korl = build_whose_tool_waits_on_a_child(tool, child);
  ASSERT_GT(child, 0) << korl->err();
  pid_t guard = 0;
  for (pid_t pid : forked_by(korl->pid())) {
    if (pid != tool) guard = pid;
  }
  ASSERT_GT(guard, 0) << "korl runs no guard";
  const std::string name = korl_test::read_file("/proc/" + std::to_string(guard) + "/comm");
  EXPECT_EQ(name.find("korl"), std::string::npos) << name;
  korl->signal(SIGKILL);
  ::kill(guard, SIGTERM);
  EXPECT_TRUE(korl_test::eventually(
      [&] { return !korl_test::process_runs(tool) && !korl_test::process_runs(child); }, 10s))
      << "cargo or its child outlived korl and its guard";
  ::kill(tool, SIGKILL);
  ::kill(child, SIGKILL);
}

// A process a build starts and leaves running, as a compiler cache's server or a daemon does: it
// writes its id to `pid_file` and sleeps under that id, all streams on the null device. `launch`
// starts it in bash ("$L" names its program); the tool waits until it runs.
std::string tool_leaving(const korl_test::TempDir& dir, const fs::path& pid_file,
                         const std::string& launch) {
  const fs::path program =
      dir.write("leftover", "#!/bin/sh\n" + korl_test::FakePrograms::hanging(pid_file));
  fs::permissions(program, fs::perms(0755));
  return "[ \"$1\" = build ] || exit 0\nL='" + program.string() + "'\n" + launch +
         " </dev/null >/dev/null 2>&1 &\nwhile [ ! -e '" + pid_file.string() +
         "' ]; do sleep 0.05; done\n";
}

// The session and group of process `pid` (zeros once it is gone).
std::pair<pid_t, pid_t> session_and_group(pid_t pid) {
  return {std::max<pid_t>(::getsid(pid), 0), std::max<pid_t>(::getpgid(pid), 0)};
}

// Ends what a case left running, and the session it is in: its parent may still wait for it.
void end_left(pid_t left) {
  const auto [session, group] = session_and_group(left);
  if (group > 0 && group != ::getpgid(0)) ::kill(-group, SIGKILL);
  if (session > 0 && session != ::getsid(0)) ::kill(-session, SIGKILL);
  if (korl_test::process_runs(left)) ::kill(left, SIGKILL);
}

// What a build leaves running ends with `korl build`, which still succeeds: in the tool's
// process group or out of it, ignoring SIGTERM (killed after the grace). A daemon that made a
// session of its own on purpose (a compiler cache's server, alone or by a double fork) runs on
// for the next build, unless it holds a lock of korl's.
TEST_F(FlashingProject, WhatABuildLeavesEndsUnlessItMadeItselfADaemon) {
  const fs::path pid_file = work_ / "left.pid";
  const std::string lock = (home_.korl_home() / "hub.lock").string();
  struct Case {
    const char* what;
    std::string launch;
    bool ends;
  };
  const Case cases[] = {
      {"in the tool's group", "\"$L\"", true},
      {"in a group of its own", "perl -e 'setpgrp; exec @ARGV' \"$L\"", true},
      {"ignoring SIGTERM in the tool's group", "(trap '' TERM; exec \"$L\")", true},
      {"ignoring SIGTERM in a group of its own",
       "(trap '' TERM; exec perl -e 'setpgrp; exec @ARGV' \"$L\")", true},
      {"in a session of its own holding korl's lock", "setsid \"$L\" 3>>'" + lock + "'", true},
      {"in a session of its own", "setsid \"$L\"", false},
      {"by a parent that left at once", "setsid sh -c '\"$0\" &' \"$L\"", false},
      {"by a parent that stays", "setsid sh -c '\"$0\" & wait' \"$L\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pid_file);
    fakes_.script("cargo", tool_leaving(work_, pid_file, c.launch));
    auto built = korl({"build"});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out, "ok build complete\n");
    ASSERT_TRUE(fs::exists(pid_file)) << built.err;
    const pid_t left = std::stoi(korl_test::read_file(pid_file));
    if (c.ends) {
      EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(left); }, 10s))
          << "it runs on after korl";
    } else {
      // korl has exited: whatever it was to end has been ended by now.
      EXPECT_TRUE(korl_test::process_runs(left)) << "korl ended a daemon of the build's";
    }
    end_left(left);
  }
}

// A daemon a build leaves in a session of its own that holds the board's port would keep every
// later flash and monitor out: korl ends it.
TEST_F(FlashingProject, ADaemonHoldingTheBoardsPortEndsWithKorl) {
  const fs::path pid_file = work_ / "left.pid";
  fakes_.script("cargo", tool_leaving(work_, pid_file,
                                      "setsid \"$L\" 3<>'" + board_.port().string() + "'"));
  auto flashed = korl({"flash"});
  EXPECT_EQ(flashed.status, 0) << flashed.err;
  ASSERT_TRUE(fs::exists(pid_file)) << flashed.err;
  const pid_t left = std::stoi(korl_test::read_file(pid_file));
  EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(left); }, 10s))
      << "a daemon holding the board's port runs on after korl";
  end_left(left);
}

// What korl ends after a tool is only what the tool left: its guard goes on guarding the next
// tool, which still ends with a korl killed outright.
TEST_F(FlashingProject, WhatAToolLeavesEndsButKorlsGuardRunsOn) {
  const fs::path left_file = work_ / "left.pid";
  fakes_.script("cargo",
                tool_leaving(work_, left_file, "perl -e 'setpgrp; exec @ARGV' \"$L\""), 1);
  fakes_.script("cargo", waiting_on_a_child(), 2);
  auto korl = korl_test::start_korl({"flash"}, options());
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(tool_pids()); }, 60s)) << korl->err();
  pid_t tool = 0, child = 0;
  ASSERT_TRUE(std::ifstream(tool_pids()) >> tool >> child);
  const pid_t left = std::stoi(korl_test::read_file(left_file));
  EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(left); }, 10s))
      << "what the build left runs on";
  pid_t guard = 0;
  for (pid_t pid : forked_by(korl->pid())) {
    if (pid != tool) guard = pid;
  }
  EXPECT_GT(guard, 0) << "korl's guard was ended with what the build left";
  korl->signal(SIGKILL);
  EXPECT_TRUE(korl_test::eventually(
      [&] { return !korl_test::process_runs(tool) && !korl_test::process_runs(child); }, 10s))
      << "the flashing tool or its child outlived korl";
  for (pid_t pid : {left, tool, child}) {
    if (korl_test::process_runs(pid)) ::kill(pid, SIGKILL);
  }
}

// Two terminals flash one board. A flash under way is a lease whichever command runs it: the
// second command waits its turn when it is the same command (one holder), and is refused at
// once, naming the first, when it is another.
TEST_F(FlashingProject, ASecondFlashWaitsForItsOwnHolderAndIsRefusedByAnother) {
  const fs::path log = work_ / "flashes";
  flash_waits_for_go(log);
  struct Case {
    const char* first;
    const char* second;
    bool waits;
  };
  const Case cases[] = {
      {"flash", "run", false},
      {"run", "flash", false},
      {"flash", "flash", true},
      {"run", "run", true},
  };
  auto builds = [&] {
    std::size_t n = 0;
    for (const auto& call : cargo_calls()) n += !call.empty() && call[0] == "build";
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    fs::remove(log);
    fs::remove(work_ / "go");
    const std::size_t built = builds();
    auto first = korl_test::start_korl({c.first}, options());
    ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(log); }, 60s)) << first->err();
    auto second = korl_test::start_korl({c.second}, options());
    if (c.waits) {
      ASSERT_TRUE(korl_test::eventually([&] { return builds() >= built + 2; }, 60s))
          << second->err();
    } else {
      auto refused = second->wait(60s);
      EXPECT_EQ(refused, 1) << second->err();
      EXPECT_EQ(builds(), built + 1) << "the second is refused before its build";
      EXPECT_NE(second->err().find(std::string(" is leased by korl ") + c.first +
                                   ". Wait for it to be released"),
                std::string::npos)
          << second->err();
    }
    work_.write("go", "");
    const std::string both = "start\nend\nstart\nend\n";
    const std::string one = "start\nend\n";
    EXPECT_TRUE(korl_test::eventually(
        [&] { return korl_test::read_file(log) == (c.waits ? both : one); }, 60s))
        << korl_test::read_file(log) << second->err();
    // A run follows the board after its flash, until a stop ends it.
    const std::pair<korl_test::Running*, std::string_view> ran[] = {{first.get(), c.first},
                                                                    {second.get(), c.second}};
    for (const auto& [korl, command] : ran) {
      if (command == "run") korl->signal(SIGTERM);
      EXPECT_TRUE(korl->wait(60s)) << korl->err();
    }
  }
}

// While a plain flash writes the board, every other use of its port from another terminal is
// refused at once naming the flash (a probe skips the board and says why), and no espflash runs
// on the port beside the flashing tool. A refused command never first says what it is doing.
TEST_F(FlashingProject, WhileAFlashWritesTheBoardNoOtherCommandUsesItsPort) {
  const fs::path log = work_ / "flashes";
  flash_waits_for_go(log);
  auto flash = korl_test::start_korl({"flash"}, options());
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(log); }, 60s)) << flash->err();

  const std::string refusal =
      "error: PTY0001 is leased by korl flash. Wait for it to be released, or pick another board "
      "from `korl devices`.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"erase"}, 1},
      {{"info"}, 1},
      {{"info", "--json"}, 1},
      {{"monitor"}, 1},
      {{"monitor", "--timeout", "3s"}, 1},
      {{"devices", "--probe", "--json"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto r = korl(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(r.err.ends_with(refusal)) << r.err;
      EXPECT_EQ(r.out, "");
      for (const char* doing : {"=> erasing", "=> monitoring", "for at most"}) {
        EXPECT_EQ(r.err.find(doing), std::string::npos) << r.err;
      }
      continue;
    }
    // The probe lists the board with who has it, and why it was not probed.
    auto probes = nlohmann::json::parse(r.out);
    ASSERT_EQ(probes.size(), 1u) << r.out;
    EXPECT_EQ(probes[0]["lease"], (nlohmann::json{{"board", "PTY0001"}, {"holder", "korl flash"}}));
    EXPECT_EQ(probes[0]["board"], nullptr);
    EXPECT_EQ(probes[0]["error"],
              "PTY0001 is leased by korl flash. Wait for it to be released, or pick another "
              "board from `korl devices`.");
  }
  EXPECT_TRUE(fakes_.calls("espflash").empty()) << fakes_.calls("espflash").front().raw.dump();

  work_.write("go", "");
  EXPECT_EQ(flash->wait(60s), 0) << flash->err();
  EXPECT_EQ(korl_test::read_file(log), "start\nend\n");
  // The port is free again for the commands refused meanwhile.
  auto erased = korl({"erase"});
  EXPECT_EQ(erased.status, 0) << erased.err;
  EXPECT_EQ(erased.out, "ok flash erased\n");
}

// A flash that korl hands to cargo espflash with the terminal (interactive, or followed by its
// monitor) holds the port as a flash through the hub does: another terminal's erase is refused
// naming it.
TEST_F(FlashingProject, AFlashInTheTerminalKeepsTheBoardFromOthers) {
  const fs::path log = work_ / "flashes";
  flash_waits_for_go(log);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"flash", "-i"}, "korl flash"},
      {{"run"}, "korl run"},
  };
  for (const auto& [args, holder] : cases) {
    SCOPED_TRACE(args[0]);
    fs::remove(log);
    fs::remove(work_ / "go");
    korl_test::PtyResult flashed;
    std::thread flashing([&] { flashed = korl_test::run_korl_in_pty(args, options()); });
    const bool started = korl_test::eventually([&] { return fs::exists(log); }, 60s);
    auto erase = korl({"erase"});
    work_.write("go", "");
    flashing.join();
    ASSERT_TRUE(started) << flashed.text;
    EXPECT_EQ(flashed.status, 0) << flashed.text;
    EXPECT_EQ(erase.status, 1) << erase.err;
    EXPECT_TRUE(erase.err.ends_with("error: PTY0001 is leased by " + holder +
                                    ". Wait for it to "
                                    "be released, or pick another board from `korl devices`.\n"))
        << erase.err;
  }
  EXPECT_TRUE(fakes_.calls("espflash").empty()) << "no erase ran beside the flash";
}

// A board leased to another holder (an agent, the desktop) is refused by flash and run before
// they build, which could take minutes only to be refused at the flash.
TEST_F(FlashingProject, ABoardLeasedToAnotherIsRefusedBeforeTheBuild) {
  korl_test::ScopedEnv listed("KORL_EXTRA_PORTS", ports_.string());
  auto hub = korl_core::hub::Hub::with_system();
  auto server = korl_core::hub::serve::serve(hub, home_.korl_home() / "hub.sock", "korl desktop");
  ASSERT_TRUE(server) << server.error().debug();
  ASSERT_TRUE(hub->lease("PTY0001", "korl desktop"));
  for (const char* command : {"flash", "run"}) {
    SCOPED_TRACE(command);
    auto r = korl({command});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(
        r.err.ends_with("error: PTY0001 is leased by korl desktop. Wait for it to be "
                        "released, or pick another board from `korl devices`.\n"))
        << r.err;
  }
  EXPECT_TRUE(cargo_calls().empty()) << "nothing was built";
}

// A second flash that waits for a first one says once who it waits for and how to go on, that it
// is stopped when it is, and flashes once the first has gone on and finished.
TEST_F(FlashingProject, ASecondFlashNamesTheFlashItWaitsFor) {
  const fs::path log = work_ / "flashes";
  flash_waits_for_go(log);
  for (const auto& c : korl_test::kWaitsBehind) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    fs::remove(work_ / "go");
    auto first = korl_test::start_korl({"flash"}, options());
    ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(log); }, 60s)) << first->err();
    if (c.stopped) first->signal(SIGSTOP);
    auto second = korl_test::start_korl({"flash"}, options());
    const std::string named = fmt::format("korl flash (process {}) is flashing ", first->pid());
    const bool told = second->wait_for_err(c.said, 60s);
    if (c.stopped) first->signal(SIGCONT);
    work_.write("go", "");
    ASSERT_TRUE(told) << second->err();
    EXPECT_EQ(first->wait(60s), 0) << first->err();
    EXPECT_EQ(second->wait(60s), 0) << second->err();
    const std::string err = second->err();
    EXPECT_NE(err.find(named), std::string::npos) << err;
    EXPECT_EQ(err.find(c.said), err.rfind(c.said)) << "said more than once: " << err;
    EXPECT_EQ(korl_test::read_file(log), "start\nend\nstart\nend\n");
  }
}

// Ctrl+Z in a job-control shell stops korl and the tool it runs, whichever of the two holds the
// terminal, and gives the shell its terminal back; `fg` continues both, the terminal going back
// to the one that had it, and Ctrl+C then ends them as ever. `build` runs cargo beside korl,
// which keeps the terminal; `run` hands it to cargo espflash for the flash and the monitor.
TEST_F(FlashingProject, CtrlZStopsKorlWithItsToolAndFgContinuesBoth) {
  const fs::path pid_file = work_ / "tool.pid";
  const std::string hang = korl_test::FakePrograms::hanging(pid_file);
  const std::pair<const char*, std::string> cases[] = {
      {"build", hang},
      {"run", "if [ \"$1\" != espflash ]; then exit 0; fi\n" + hang},
  };
  for (const auto& [command, cargo] : cases) {
    SCOPED_TRACE(command);
    fs::remove(pid_file);
    fakes_.script("cargo", cargo);
    RunOptions o = options();
    o.env.push_back({"PS1", "$ "});
    o.env.push_back({"TERM", "dumb"});
    korl_test::Terminal shell({"/bin/bash", "--norc", "--noprofile", "-i"}, o);
    shell.type(std::string(KORL_PROGRAM) + " " + command + "\n");
    ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(pid_file); }, 30s)) << shell.text();
    const pid_t tool = std::stoi(korl_test::read_file(pid_file));
    auto started = korl_test::process_state(tool);
    ASSERT_TRUE(started);
    const pid_t korl = started->parent;
    auto state = [](pid_t pid) {
      auto s = korl_test::process_state(pid);
      return s ? s->state : '?';
    };

    shell.type("\x1a");
    ASSERT_TRUE(shell.wait_for("Stopped", 30s)) << shell.text();
    EXPECT_EQ(state(korl), 'T');
    EXPECT_TRUE(korl_test::eventually([&] { return state(tool) == 'T'; }, 10s))
        << "the tool runs on while korl is stopped: " << state(tool);
    // The shell has its terminal back and answers (the answer, not the echo of what was typed).
    shell.type("echo answer=$((6 * 7))\n");
    EXPECT_TRUE(shell.wait_for("answer=42", 30s)) << shell.text();

    shell.type("fg\n");
    EXPECT_TRUE(korl_test::eventually(
        [&] { return state(korl) != 'T' && state(tool) != 'T'; }, 30s))
        << state(korl) << state(tool);
    const pid_t holder = std::string_view(command) == "run" ? tool : korl;
    EXPECT_TRUE(korl_test::eventually(
        [&] {
          auto s = korl_test::process_state(tool);
          return s && s->terminal_group == holder;
        },
        30s))
        << "the terminal is not back with the one that had it";

    shell.type("\x03");
    EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(korl); }, 30s));
    shell.type("echo status=$?\n");
    EXPECT_TRUE(shell.wait_for("status=130", 30s)) << shell.text();
    EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(tool); }, 10s));
    ::kill(tool, SIGKILL);
  }
}

// A's korl, which serves the boards, is stopped in its terminal while B's `korl flash` builds:
// B's flash then waits unread, and nothing writes the board. B says so, not that the flash goes
// on there, and once A is continued the flash runs and B ends well.
TEST_F(FlashingProject, AFlashBehindAServerStoppedBeforeItBeganSaysNothingIsWritten) {
  const fs::path building = work_ / "building";
  const fs::path built = work_ / "built";
  const fs::path log = work_ / "flashes";
  fakes_.script("cargo", "if [ \"$1\" = espflash ]; then echo flashed >> '" + log.string() +
                             "'; exit 0; fi\ntouch '" + building.string() + "'\nwhile [ ! -e '" +
                             built.string() + "' ]; do sleep 0.05; done\n");
  korl_core::hub::serve::Holder server;
  auto terminal = serving_terminal(server);
  ASSERT_TRUE(terminal);
  auto& a = *terminal;
  auto b = korl_test::start_korl({"flash"}, options());
  // B greeted A before its build, and asks for the flash after it.
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(building); }, 60s)) << b->err();
  a.type("\x1a");
  ASSERT_TRUE(a.wait_for("Stopped", 30s)) << a.text();
  work_.write("built", "");
  ASSERT_TRUE(b->wait_for_err("going through it", 30s)) << b->err();
  const std::string b_waits = fmt::format(
      "korl monitor (process {}) that serves the boards is stopped in its terminal; it stopped "
      "before it took this flash up, so nothing is written to the board; the flash begins once it "
      "goes on, and this waits for it (fg it there)",
      server.pid);
  EXPECT_TRUE(b->wait_for_err(b_waits, 30s)) << b->err();
  EXPECT_FALSE(fs::exists(log)) << "a stopped server ran the flash";
  EXPECT_EQ(b->err().find("the flash goes on there"), std::string::npos) << b->err();
  a.type("fg\n");
  EXPECT_EQ(b->wait(60s), 0) << b->err();
  EXPECT_EQ(korl_test::read_file(log), "flashed\n");
  a.type("\x03");
  a.type("echo status=$?\n");
  EXPECT_TRUE(a.wait_for("status=130", 60s)) << a.text();
}

// Terminal A's `korl monitor` serves the boards; B's `korl flash` goes through it, and A's hub
// runs the flashing tool for B. A stop of A in its terminal is no word of B's: Ctrl+C makes A
// wait for B's flash, saying whose it is, and a second Ctrl+C cuts it, saying so; a SIGTERM
// names what cuts after it, and a second one does; Ctrl+Z stops A while B's flash goes on, and B
// waits for A, whether A is continued before the flash ends or after. Keys come from the
// terminal, to A's process group, as a person's.
TEST_F(FlashingProject, AStopOfTheServingKorlFinishesTheFlashItRunsForAnother) {
  const fs::path log = work_ / "blocks";
  const fs::path go = work_ / "go";
  const fs::path pid_file = work_ / "tool.pid";
  // Half the blocks, then the rest once the test says go.
  fakes_.script("cargo", "if [ \"$1\" != espflash ]; then exit 0; fi\necho $$ > '" +
                             pid_file.string() + "'\nfor i in 1 2 3 4 5; do echo block $i >> '" +
                             log.string() + "'; done\nwhile [ ! -e '" + go.string() +
                             "' ]; do sleep 0.05; done\nfor i in 6 7 8 9 10; do echo block $i >> '" +
                             log.string() + "'; done\necho end >> '" + log.string() + "'\n");
  std::string whole;
  for (int i = 1; i <= 10; ++i) whole += "block " + std::to_string(i) + "\n";
  whole += "end\n";
  enum class Keys { interrupt, interrupt_twice, terminate_twice, suspend, suspend_briefly };
  struct Case {
    const char* name;
    Keys keys;
  };
  const Case cases[] = {
      {"Ctrl+C waits for the flash", Keys::interrupt},
      {"a second Ctrl+C cuts it", Keys::interrupt_twice},
      {"SIGTERM names what cuts, and a second one cuts", Keys::terminate_twice},
      {"Ctrl+Z leaves it writing", Keys::suspend},
      {"Ctrl+Z, then fg before the flash ends", Keys::suspend_briefly},
  };
  auto state = [](pid_t pid) {
    auto s = korl_test::process_state(pid);
    return s ? s->state : '?';
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : {log, go, pid_file}) fs::remove(f);
    korl_core::hub::serve::Holder server;
    auto terminal = serving_terminal(server);
    ASSERT_TRUE(terminal);
    auto& a = *terminal;
    auto b = korl_test::start_korl({"flash"}, options());
    ASSERT_TRUE(korl_test::eventually(
        [&] { return korl_test::read_file(log).find("block 5") != std::string::npos; }, 60s))
        << b->err() << a.text();
    ASSERT_TRUE(b->wait_for_err("going through it", 10s)) << b->err();
    const pid_t tool = std::stoi(korl_test::read_file(pid_file));
    const std::string waiting =
        "=> waiting for korl flash (process " + std::to_string(b->pid()) + ") to finish writing ";

    const std::string b_waits =
        "that serves the boards is stopped in its terminal; the flash goes on there and this "
        "waits for its end (fg it there)";
    if (c.keys == Keys::suspend || c.keys == Keys::suspend_briefly) {
      a.type("\x1a");
      ASSERT_TRUE(a.wait_for("Stopped", 30s)) << a.text();
      // B looks at the quiet server, finds it stopped and waits for it, saying so.
      EXPECT_TRUE(b->wait_for_err(b_waits, 30s)) << b->err();
      EXPECT_TRUE(korl_test::process_runs(b->pid())) << b->err();
      if (c.keys == Keys::suspend_briefly) {
        a.type("fg\n");
        ASSERT_TRUE(korl_test::eventually([&] {
          auto now = korl_core::hub::serve::holder(home_.korl_home() / "hub.sock");
          return now && !now->stopped;
        }, 30s));
      }
      work_.write("go", "");
      EXPECT_TRUE(korl_test::eventually([&] { return korl_test::read_file(log) == whole; }, 30s))
          << "the flash stopped with the korl that runs it: " << state(tool) << "\n"
          << korl_test::read_file(log);
      if (c.keys == Keys::suspend) a.type("fg\n");
      EXPECT_EQ(b->wait(60s), 0) << b->err();
      const std::string err = b->err();
      EXPECT_EQ(err.find(b_waits), err.rfind(b_waits)) << "said more than once:\n" << err;
      a.type("\x03");
    } else if (c.keys == Keys::terminate_twice) {
      ::kill(server.pid, SIGTERM);
      ASSERT_TRUE(a.wait_for(waiting, 30s)) << a.text();
      EXPECT_TRUE(a.wait_for("; Ctrl+C, or SIGTERM again, to cut it", 5s)) << a.text();
      ::kill(server.pid, SIGTERM);
      EXPECT_TRUE(a.wait_for("=> cut the flash of ", 30s)) << a.text();
      EXPECT_EQ(b->wait(60s), 1) << b->err();
      EXPECT_NE(b->err().find("was stopped and cut this flash"), std::string::npos) << b->err();
      EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(tool); }, 30s));
      a.type("echo status=$?\n");
      EXPECT_TRUE(a.wait_for("status=143", 60s)) << a.text();
      if (korl_test::process_runs(tool)) ::kill(tool, SIGKILL);
      continue;
    } else {
      a.type("\x03");
      ASSERT_TRUE(a.wait_for(waiting, 30s)) << a.text();
      EXPECT_TRUE(a.wait_for("; Ctrl+C again to cut it", 5s)) << a.text();
      if (c.keys == Keys::interrupt) {
        work_.write("go", "");
        EXPECT_EQ(b->wait(60s), 0) << b->err();
        EXPECT_EQ(korl_test::read_file(log), whole);
      } else {
        a.type("\x03");
        EXPECT_TRUE(a.wait_for("=> cut the flash of ", 30s)) << a.text();
        EXPECT_EQ(b->wait(60s), 1) << b->err();
        EXPECT_NE(b->err().find("korl monitor (process "), std::string::npos) << b->err();
        EXPECT_NE(b->err().find("was stopped and cut this flash"), std::string::npos) << b->err();
        EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(tool); }, 30s));
        EXPECT_EQ(korl_test::read_file(log).find("end"), std::string::npos);
      }
    }
    a.type("echo status=$?\n");
    EXPECT_TRUE(a.wait_for("status=130", 60s)) << a.text();
    if (korl_test::process_runs(tool)) ::kill(tool, SIGKILL);
  }
}

// A serving korl asked to stop waits only for the writes that ran when it was asked: a third
// terminal's flash that comes meanwhile is refused at once, naming the stopping process, instead
// of queueing behind the running one and keeping the stop waiting for it too.
TEST_F(FlashingProject, AServingKorlAskedToStopTakesNoNewWrites) {
  const fs::path log = work_ / "blocks";
  flash_waits_for_go(log);
  korl_core::hub::serve::Holder server;
  auto terminal = serving_terminal(server);
  ASSERT_TRUE(terminal);
  auto& a = *terminal;
  auto b = korl_test::start_korl({"flash"}, options());
  ASSERT_TRUE(started(log)) << b->err() << a.text();
  a.type("\x03");
  ASSERT_TRUE(a.wait_for("=> waiting for korl flash (process " + std::to_string(b->pid()), 30s))
      << a.text();

  auto c = korl_test::start_korl({"flash"}, options());
  EXPECT_EQ(c->wait(60s), 1) << c->err();
  EXPECT_NE(c->err().find("korl monitor (process " + std::to_string(server.pid) +
                          "), which serves the board hub, is stopping and takes no new writes "
                          "to a board; run this again once it has ended"),
            std::string::npos)
      << c->err();
  EXPECT_TRUE(korl_test::process_runs(b->pid())) << b->err();

  work_.write("go", "");
  EXPECT_EQ(b->wait(60s), 0) << b->err();
  a.type("echo status=$?\n");
  EXPECT_TRUE(a.wait_for("status=130", 60s)) << a.text();
  // B's flash alone ran: the refused one never reached the board.
  EXPECT_EQ(korl_test::read_file(log), "start\nend\n");
}

// An erase through a serving korl runs espflash here on the port the server lends. Stopped in
// its terminal meanwhile, the server cannot take its port back; the erase is done, and the
// command waits for the server, saying so, rather than reporting the write it made as failed.
TEST_F(FlashingProject, AWriteOnALentPortWaitsForAServerStoppedMeanwhile) {
  const fs::path log = work_ / "erase";
  writes_wait_for_go("espflash", "", log);
  korl_core::hub::serve::Holder server;
  auto terminal = serving_terminal(server);
  ASSERT_TRUE(terminal);
  auto& a = *terminal;
  auto erase = korl_test::start_korl({"erase"}, options());
  ASSERT_TRUE(started(log)) << erase->err() << a.text();
  a.type("\x1a");
  ASSERT_TRUE(a.wait_for("Stopped", 30s)) << a.text();
  work_.write("go", "");
  const std::string waits =
      "korl monitor (process " + std::to_string(server.pid) +
      ") that serves the boards is stopped in its terminal; the write on its port is done and "
      "this waits for it to take it back (fg it there)";
  EXPECT_TRUE(erase->wait_for_err(waits, 30s)) << erase->err();
  EXPECT_TRUE(korl_test::process_runs(erase->pid())) << erase->err();
  a.type("fg\n");
  EXPECT_EQ(erase->wait(60s), 0) << erase->err();
  EXPECT_EQ(korl_test::read_file(log), "start\nend\n");
  a.type("\x03");
  a.type("echo status=$?\n");
  EXPECT_TRUE(a.wait_for("status=130", 60s)) << a.text();
}

// korl mcp serves the boards beside its conversation; a terminal's flash goes through it. When
// the agent's application closes korl mcp's input it names, on standard error, the write it waits
// for and what cuts it. The application's SIGTERM that follows is no word on that write; a second
// one cuts it, saying so, and the terminal's flash is told the truth either way.
TEST_F(FlashingProject, KorlMcpAtTheEndOfItsInputNamesTheWritesItWaitsFor) {
  const fs::path log = work_ / "blocks";
  const fs::path go = work_ / "go";
  flash_waits_for_go(log);
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "two SIGTERMs cut it" : "it finishes");
    for (const auto& f : {log, go}) fs::remove(f);
    auto mcp = korl_test::start_korl({"mcp"}, options());
    mcp->write_input(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-06-18","capabilities":{},"clientInfo":{"name":"test-agent","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n");
    ASSERT_TRUE(korl_test::eventually([&] { return korl_core::hub::serve::holder(
                                                     home_.korl_home() / "hub.sock")
                                                     .has_value(); },
                                      30s));
    auto b = korl_test::start_korl({"flash"}, options());
    ASSERT_TRUE(started(log)) << b->err() << mcp->err();
    mcp->close_input();
    const std::string waiting = "=> waiting for korl flash (process " + std::to_string(b->pid()) +
                                ") to finish writing PTY0001; ";
    EXPECT_TRUE(mcp->wait_for_err(waiting + "SIGTERM twice to cut it\n", 30s)) << mcp->err();
    mcp->signal(SIGTERM);
    EXPECT_TRUE(mcp->wait_for_err(waiting + "SIGTERM again to cut it\n", 30s)) << mcp->err();
    EXPECT_TRUE(korl_test::process_runs(mcp->pid())) << mcp->err();
    if (cut) {
      mcp->signal(SIGTERM);
      EXPECT_TRUE(mcp->wait_for_err("=> cut the flash of PTY0001 by korl flash (process " +
                                        std::to_string(b->pid()) +
                                        "); the board may be half-written\n",
                                    30s))
          << mcp->err();
      EXPECT_EQ(b->wait(60s), 1) << b->err();
      EXPECT_NE(b->err().find("was stopped and cut this flash"), std::string::npos) << b->err();
      EXPECT_TRUE(mcp->wait(60s).has_value()) << mcp->err();
      EXPECT_EQ(korl_test::read_file(log).find("end"), std::string::npos);
    } else {
      work_.write("go", "");
      EXPECT_EQ(b->wait(60s), 0) << b->err();
      EXPECT_EQ(mcp->wait(60s), 0) << mcp->err();
      EXPECT_EQ(korl_test::read_file(log), "start\nend\n");
    }
  }
}

// Started with SIGINT ignored (nohup, a script's background job), korl is not interrupted by it
// and neither is the tool it starts, as the one who started it asked; korl's own stop still ends
// a tool that ignores every signal it can, since it relies on none of them.
TEST_F(FlashingProject, ASignalIgnoredAtTheStartStaysIgnoredForTheToolButNotForKorlsStop) {
  const fs::path pid_file = work_ / "tool.pid";
  const fs::path ignored = work_ / "ignored";
  fakes_.script("cargo", "trap '' TERM\ngrep SigIgn /proc/self/status > '" + ignored.string() +
                             "'\n" + korl_test::FakePrograms::hanging(pid_file));
  RunOptions o = options();
  o.ignored_signals = {SIGINT};
  auto korl = korl_test::start_korl({"build"}, o);
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(pid_file); }, 30s)) << korl->err();
  const pid_t tool = std::stoi(korl_test::read_file(pid_file));
  const std::string line = korl_test::read_file(ignored);
  ASSERT_TRUE(line.starts_with("SigIgn:")) << line;
  const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_NE(mask & (1ull << (SIGINT - 1)), 0u) << "the tool was started with SIGINT at its default";
  // SIGINT comes first: had korl taken it, the command would end with 130.
  korl->signal(SIGINT);
  korl->signal(SIGTERM);
  EXPECT_EQ(korl->wait(30s), 143) << korl->err();
  EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(tool); }, 10s))
      << "a tool that ignores SIGTERM outlived korl's stop";
  ::kill(tool, SIGKILL);
}

}  // namespace
