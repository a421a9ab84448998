// flash and run through korl mcp: a project with a real firmware image, fake cargo and espflash,
// and a pseudo-terminal board that boots and panics after every reset.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hub/flash_lock.hpp"
#include "core/hub/serve.hpp"
#include "core/model/espflash.hpp"
#include "support/board_firmware.hpp"
#include "support/fake_programs.hpp"
#include "support/hub_process.hpp"
#include "support/mcp_client.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace output = korl_test::board_output;

class FlashAndRun : public testing::Test {
 protected:
  FlashAndRun() {
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin",
                                          {"espflash", "cargo-espflash"});
    firmware_ = korl_test::BoardFirmware::project(fs::canonical(home_.root()) / "sensor");
    home_.dir().write("sensor/korl.toml", "[board]\nid = \"C3SENSOR\"\n");
    Json ports = Json::array();
    ports.push_back(korl_core::espflash::Port{
        .path = board_.port().string(),
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "C3SENSOR"},
        .description = "USB JTAG/serial debug unit"});
    home_.dir().write("ports.json", ports.dump());
    board_.on_reset(output::boot("READY") +
                    output::panic(firmware_, "sensor channel out of range"));
    // The first flash finds no bootloader; the retry at 115200 baud works.
    fakes_.script("cargo",
                  "if [ \"$1\" = espflash ] && ! printf '%s\\n' \"$@\" | grep -qx 115200; then\n"
                  "  echo '[ERROR espflash::connection] Failed to connect to the device' >&2\n"
                  "  exit 1\nfi\necho '[INFO] Flashing has completed!' >&2\n");
  }
  std::vector<Json> audit() const { return korl_test::audit_lines(home_.korl_home()); }
  // Flashing waits for the file `go` once it has begun, and says so with the file `begun`.
  void hold_flashes() {
    fakes_.script("cargo", fmt::format("if [ \"$1\" = espflash ]; then\n"
                                       "  touch '{}'\n"
                                       "  while [ ! -e '{}' ]; do sleep 0.05; done\n"
                                       "  echo '[INFO] Flashing has completed!' >&2\n"
                                       "fi\n",
                                       begun_.string(), go_.string()));
  }
  bool flash_begun() const {
    return korl_test::eventually([&] { return fs::exists(begun_); }, std::chrono::seconds(60));
  }
  // The job of an agent's flash started through `mcp` whose tool has begun (and holds, as
  // hold_flashes() makes it); empty, with what was seen in `why`, when it did not get so far.
  std::string begun_flash(korl_test::McpClient& mcp, std::string& why) const {
    Json running = mcp.call("flash", {{"wait_s", 0}});
    if (running["structuredContent"]["state"] != "running") {
      why = running.dump();
      return "";
    }
    const std::string job = running["structuredContent"]["job"];
    if (!flash_begun()) {
      why = mcp.call("job_wait", {{"job", job}, {"wait_s", 0}}).dump();
      return "";
    }
    return job;
  }
  void let_flashes_end() const { std::ofstream(go_).put('\n'); }
  // cargo espflash prints `said` to its error output, says it has begun with the file `begun`,
  // writes its process id there, and then waits for the file `go`.
  void flash_says_and_holds(std::string_view said) {
    fs::remove(begun_);
    fs::remove(go_);
    fakes_.script("cargo", fmt::format("if [ \"$1\" = espflash ]; then\n"
                                       "  printf '%s\\n' '{0}' >&2\n"
                                       "  echo $$ > '{1}.new'; mv '{1}.new' '{1}'\n"
                                       "  while [ ! -e '{2}' ]; do sleep 0.05; done\n"
                                       "  echo '[INFO] Flashing has completed!' >&2\n"
                                       "fi\n",
                                       said, begun_.string(), go_.string()));
  }
  pid_t flasher() const {
    pid_t pid = 0;
    std::ifstream(begun_) >> pid;
    return pid;
  }
  std::size_t builds() const {
    std::size_t n = 0;
    for (const auto& c : fakes_.calls("cargo")) n += !c.args.empty() && c.args[0] == "build";
    return n;
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  // Before the board: the board's thread answers with the firmware's panics until it ends.
  korl_test::BoardFirmware firmware_;
  korl_test::PtyBoard board_{"ttyACM0"};
  korl_test::ScopedEnv extra_{"KORL_EXTRA_PORTS", (home_.root() / "ports.json").string()};
  const fs::path begun_ = home_.root() / "flash.begun";
  const fs::path go_ = home_.root() / "flash.go";
};

TEST_F(FlashAndRun, RunShowsTheBootAndThePanicWithItsSource) {
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  Json flashed = mcp.call("flash", {{"wait_s", 60}});
  ASSERT_EQ(flashed["isError"], false) << flashed;
  const Json& f = flashed["structuredContent"];
  EXPECT_EQ(f["retried"], true);
  EXPECT_EQ(f["session"], nullptr);
  EXPECT_TRUE(
      std::string(f["summary"])
          .ends_with(" Watch it boot with monitor_start and monitor_read, or use run next time."))
      << f["summary"];
  EXPECT_EQ(f["board"]["id"], "C3SENSOR");

  Json ran = mcp.call("run", {{"until", "never printed"}, {"timeout_s", 3}, {"wait_s", 60}});
  const Json& r = ran["structuredContent"];
  EXPECT_EQ(ran["isError"], true) << ran;  // the until pattern never matched
  std::string summary = r["summary"];
  EXPECT_TRUE(summary.starts_with(
      fmt::format("Built and flashed sensor for the ESP32-C3 to {}. ", board_.port().string())))
      << summary;
  EXPECT_NE(summary.find("No line matched `never printed` within 3 s."), std::string::npos);
  EXPECT_NE(summary.find("The firmware panicked: "), std::string::npos) << summary;
  EXPECT_NE(summary.find("stays open; continue with monitor_read."), std::string::npos);
  EXPECT_EQ(r["boots"][0], "power_on");
  EXPECT_EQ(r["board"]["id"], "C3SENSOR");
  const Json* panic = nullptr;
  for (const auto& e : r["events"]) {
    if (e["event"] == "panic") panic = &e;
  }
  ASSERT_NE(panic, nullptr) << r["events"];
  bool snippet = false;
  for (const auto& frame : (*panic)["frames"]) snippet = snippet || frame.contains("source");
  EXPECT_TRUE(snippet) << *panic;

  // The session run opened stays for monitor_read.
  Json devices = mcp.call("devices");
  EXPECT_NE(std::string(devices["structuredContent"]["summary"]).find("monitor session"),
            std::string::npos);
  // The flashes went out under the agent's holder name, the retry at 115200 baud.
  auto calls = fakes_.calls("cargo");
  std::size_t slow = 0;
  for (const auto& call : calls) {
    if (!call.args.empty() && call.args[0] == "espflash" &&
        std::find(call.args.begin(), call.args.end(), "115200") != call.args.end()) {
      ++slow;
    }
  }
  EXPECT_EQ(slow, 2u);
  EXPECT_EQ(mcp.finish(), 0);
}

// The client ends the server while a flash is under way: the flashing tool and whatever it
// started end with the server, rather than run on with the board's port.
TEST_F(FlashAndRun, AServerThatIsEndedStopsItsFlashFirst) {
  const fs::path pids = home_.root() / "flash.pids";
  fakes_.script("cargo", fmt::format("if [ \"$1\" = espflash ]; then\n"
                                     "  sleep 60 & echo $$ $! > '{0}.new'; mv '{0}.new' '{0}'\n"
                                     "  wait\n"
                                     "fi\n",
                                     pids.string()));
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  Json running = mcp.call("flash", {{"wait_s", 0}});
  EXPECT_EQ(running["structuredContent"]["state"], "running") << running;
  // The job builds first; on a busy machine the fakes take their time.
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(pids); }, std::chrono::seconds(30)))
      << mcp.call("job_wait", {{"job", running["structuredContent"]["job"]}, {"wait_s", 0}});
  mcp.process().signal(SIGTERM);
  EXPECT_EQ(mcp.process().wait(std::chrono::seconds(10)), 0);
  std::ifstream started(pids);
  pid_t tool = 0;
  pid_t child = 0;
  ASSERT_TRUE(started >> tool >> child);
  EXPECT_FALSE(korl_test::process_runs(tool));
  EXPECT_FALSE(korl_test::process_runs(child)) << "the flashing tool's child outlived the server";
  ::kill(child, SIGKILL);
}

// While a flash job writes the board, a call of the same server that needs the board is answered
// at once, naming the job to wait for, with the hub served by another process (the desktop, a
// terminal's korl monitor) as with its own. Waiting for the flash left a reset to be given up on
// after 30 s as a hub that had quit, and a chip read to wait as long as the flash.
TEST_F(FlashAndRun, ACallForABoardItsOwnFlashHoldsIsAnsweredAtOnce) {
  home_.dir().write("sensor/korl.toml", "[board]\nid = \"C3SENSOR\"\n\n[agent]\nerase = true\n");
  korl_test::HubProcess desktop(home_.korl_home() / "hub.sock");
  ASSERT_TRUE(desktop.ready());
  hold_flashes();
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  Json opened = mcp.call("monitor_start", {{"reset", false}});
  ASSERT_EQ(opened["isError"], false) << opened;
  std::string why;
  const std::string job = begun_flash(mcp, why);
  ASSERT_FALSE(job.empty()) << why;

  struct Case {
    std::string tool;
    Json arguments;
  };
  const Case cases[] = {
      {"reset", Json::object()},
      {"board_info", Json::object()},
      {"monitor_write", {{"data", "status"}}},
      {"monitor_start", Json::object()},  // joins the session, and would reset the board
      {"erase", {{"wait_s", 20}}},
      {"flash", {{"wait_s", 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto asked = std::chrono::steady_clock::now();
    Json answer = mcp.call(c.tool, c.arguments);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    const Json& r = answer["structuredContent"];
    std::string sentence = c.tool == "monitor_start" ? std::string(r["reset_error"]["message"])
                                                     : std::string(r["summary"]);
    EXPECT_EQ(sentence,
              fmt::format("job `{0}` (flash) of this server is writing firmware to board C3SENSOR "
                          "and holds it until it ends. Wait for it with job_wait (job `{0}`), "
                          "then call {1} again.",
                          job, c.tool))
        << answer;
    if (c.tool != "monitor_start") {
      EXPECT_EQ(answer["isError"], true) << answer;
      EXPECT_EQ(r["error"]["code"], "board_leased") << answer;
    }
  }
  let_flashes_end();
  Json flashed = mcp.call("job_wait", {{"job", job}, {"wait_s", 60}});
  EXPECT_EQ(flashed["structuredContent"]["state"], "done") << flashed;
  // The board is free again: the reset reaches it (a pseudo-terminal has no modem lines).
  Json reset = mcp.call("reset");
  EXPECT_TRUE(std::string(reset["structuredContent"]["summary"])
                  .starts_with("could not reset the board on "))
      << reset;
  EXPECT_EQ(mcp.finish(), 0);
}

// Two sessions of one client (two terminals of one user) run two korl mcp processes: each is a
// holder of its own, so the second is refused the board the first is flashing rather than
// queueing behind it and then writing over the first agent's firmware.
TEST_F(FlashAndRun, TwoServersOfOneClientAreHoldersOfTheirOwn) {
  hold_flashes();
  korl_test::McpClient first(firmware_.root, "claude-code");
  korl_test::McpClient second(firmware_.root, "claude-code");
  Json running = first.call("flash", {{"wait_s", 0}});
  ASSERT_EQ(running["structuredContent"]["state"], "running") << running;
  ASSERT_TRUE(flash_begun());
  const std::string holder =
      fmt::format("korl mcp (claude-code, process {})", first.process().pid());
  Json devices = second.call("devices");
  EXPECT_EQ(devices["structuredContent"]["boards"][0]["lease"], holder) << devices;
  const std::pair<const char*, Json> calls[] = {{"flash", {{"wait_s", 20}}},
                                                {"reset", Json::object()}};
  for (const auto& [tool, arguments] : calls) {
    SCOPED_TRACE(tool);
    Json refused = second.call(tool, arguments);
    EXPECT_EQ(refused["isError"], true) << refused;
    EXPECT_EQ(refused["structuredContent"]["error"]["code"], "board_leased") << refused;
    EXPECT_NE(std::string(refused["structuredContent"]["summary"]).find(holder), std::string::npos)
        << refused;
  }
  let_flashes_end();
  Json flashed = first.call("job_wait", {{"job", running["structuredContent"]["job"]},
                                         {"wait_s", 60}});
  EXPECT_EQ(flashed["structuredContent"]["state"], "done") << flashed;
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(first.finish(), 0);
}

// What would end a flash after the build is found before it, as the command line finds it: a
// build may take minutes. Nothing runs, neither the build nor a flashing tool.
TEST_F(FlashAndRun, WhatWouldEndTheFlashIsFoundBeforeTheBuild) {
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  struct Case {
    const char* tool;
    Json arguments;
    const char* missing;  // the flashing tool taken away, or null
    std::string summary;
  };
  const Case cases[] = {
      {"flash", {{"wait_s", 60}}, "cargo-espflash", "`cargo-espflash` is not installed"},
      {"run", {{"timeout_s", 3}, {"wait_s", 60}}, "espflash", "`espflash` is not installed"},
      // Refused with the arguments, as their fault.
      {"flash", {{"baud", 0}, {"wait_s", 60}}, nullptr,
       "invalid arguments for flash: `baud` must be a serial speed in baud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.summary);
    const fs::path bin = home_.korl_home() / "bin";
    // Each case counts its own calls, so that one case's build does not fail the next.
    const std::size_t before = fakes_.calls("cargo").size();
    if (c.missing != nullptr) fs::remove(bin / c.missing);
    Json refused = mcp.call(c.tool, c.arguments);
    if (c.missing != nullptr) korl_test::FakePrograms::install_into(bin, {c.missing});
    EXPECT_EQ(refused["isError"], true) << refused;
    EXPECT_TRUE(std::string(refused["structuredContent"]["summary"]).starts_with(c.summary))
        << refused;
    const auto calls = fakes_.calls("cargo");
    EXPECT_EQ(calls.size(), before) << "cargo ran: " << calls.back().args[0];
  }
  EXPECT_EQ(mcp.finish(), 0);
}

TEST_F(FlashAndRun, APolicyRefusalIsAuditedAsDeniedWhenTheJobEnds) {
  home_.dir().write("sensor/korl.toml", "[board]\nid = \"C3SENSOR\"\n\n[agent]\nflash = false\n");
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  Json refused = mcp.call("flash", {{"wait_s", 60}});
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(refused["structuredContent"]["error"]["code"], "policy_denied");
  EXPECT_EQ(refused["structuredContent"]["state"], "failed");
  auto lines = audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["tool"], "flash");
  EXPECT_EQ(lines[0]["client"], "claude-code");
  EXPECT_EQ(lines[0]["outcome"], "denied");
  EXPECT_EQ(lines[0]["denied"], "flash");
  EXPECT_EQ(lines[0]["board"], "C3SENSOR");
  EXPECT_EQ(mcp.finish(), 0);
}

// What a firmware whose panic handler resets the board at once prints: the panic, then straight
// away the next boot, which reaches korl in the same read of the port.
std::string panic_and_reboot(const korl_test::BoardFirmware& firmware) {
  return output::panic(firmware, "sensor channel out of range") +
         output::rom_boot("rst:0xc (RTC_SW_CPU_RST),boot:0x8 (SPI_FAST_FLASH_BOOT)") +
         output::log("INFO", "esp-hal 1.0.0 sensor v0.1.0 starting");
}

bool has_resolved_panic(const Json& events) {
  for (const auto& e : events) {
    if (e["event"] != "panic") continue;
    for (const auto& frame : e["frames"]) {
      if (frame.contains("source")) return true;
    }
  }
  return false;
}

TEST_F(FlashAndRun, RunRejectsAPanicThatRebootsAtOnce) {
  board_.on_reset(output::boot("READY") + panic_and_reboot(firmware_));
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  Json ran = mcp.call("run", {{"reject", {"panicked"}}, {"timeout_s", 30}, {"wait_s", 60}});
  const Json& r = ran["structuredContent"];
  EXPECT_EQ(ran["isError"], true) << ran;
  ASSERT_TRUE(r["rejected"].is_object()) << r;
  EXPECT_EQ(r["rejected"]["pattern"], "panicked");
  EXPECT_EQ(r["error"]["code"], "rejected");
  EXPECT_NE(std::string(r["summary"]).find("Rejected: `panicked` matched"), std::string::npos)
      << r["summary"];
  EXPECT_TRUE(has_resolved_panic(r["events"])) << r["events"];
  EXPECT_EQ(mcp.finish(), 0);
}

// A read that waits since boot while the board panics and reboots in one go: its reject fires
// on the panic, as it does for a read of new events, rather than the read moving on to the new
// boot. The session itself was opened on a port without modem lines, where the reset fails, and
// says so rather than promise a log that starts at a fresh boot; so does the reset tool.
TEST_F(FlashAndRun, AReadSinceBootKeepsThePanicThatCameWithTheReboot) {
  board_.on_reset(output::boot("READY"));
  board_.on_receive([this](std::string_view got) {
    return got.find("panic") == std::string_view::npos ? std::string() : panic_and_reboot(firmware_);
  });
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  Json started = mcp.call("monitor_start");
  const Json& s = started["structuredContent"];
  ASSERT_EQ(started["isError"], false) << started;
  EXPECT_EQ(s["reset"], false) << s;
  ASSERT_TRUE(s["reset_error"].is_object()) << s;
  EXPECT_TRUE(std::string(s["reset_error"]["message"]).starts_with("could not reset the board on "))
      << s["reset_error"];
  EXPECT_NE(std::string(s["summary"]).find(". It was not reset (could not reset the board on "),
            std::string::npos)
      << s["summary"];
  Json reset = mcp.call("reset");
  EXPECT_EQ(reset["isError"], true) << reset;
  EXPECT_TRUE(std::string(reset["structuredContent"]["summary"])
                  .starts_with("could not reset the board on "))
      << reset;
  // The boot is in the log before the read starts.
  Json booted = mcp.call("monitor_read", {{"since", "boot"}, {"until", "READY"}, {"wait_s", 30}});
  ASSERT_EQ(booted["structuredContent"]["matched"], "READY") << booted;

  int read = mcp.send("tools/call", {{"name", "monitor_read"},
                                     {"arguments",
                                      {{"since", "boot"},
                                       {"until", "NEVER"},
                                       {"reject", {"panicked"}},
                                       {"wait_s", 30}}}});
  Json wrote = mcp.call("monitor_write", {{"data", "panic"}});
  ASSERT_EQ(wrote["isError"], false) << wrote;
  Json got = mcp.answer(read)["result"];
  const Json& r = got["structuredContent"];
  EXPECT_EQ(got["isError"], true) << got;
  ASSERT_TRUE(r["rejected"].is_object()) << r;
  EXPECT_EQ(r["rejected"]["pattern"], "panicked");
  EXPECT_TRUE(has_resolved_panic(r["events"])) << r["events"];
  EXPECT_EQ(mcp.finish(), 0);
}

// The agent gives up on its flash or run call while the firmware still builds (the client's
// abort signal): the call's job is cancelled with it, since the agent has no job id to cancel it
// by. The build ends at once and nothing is written to the board; the job and the agent log say
// that it was cancelled.
TEST_F(FlashAndRun, ACallGivenUpOnWhileItBuildsCancelsItsJob) {
  const fs::path pid = home_.root() / "build.pid";
  fakes_.script("cargo", fmt::format("if [ \"$1\" = build ]; then\n"
                                     "  echo '   Compiling sensor' >&2\n"
                                     "  echo $$ > '{0}.new'; mv '{0}.new' '{0}'\n"
                                     "  exec sleep 600\n"
                                     "fi\n"
                                     "echo '[INFO] Flashing has completed!' >&2\n",
                                     pid.string()));
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  int number = 0;
  for (const std::string tool : {"flash", "run"}) {
    SCOPED_TRACE(tool);
    fs::remove(pid);
    const std::string job = fmt::format("job-{}", ++number);
    int call = mcp.send("tools/call", {{"name", tool}, {"arguments", {{"wait_s", 50}}}});
    ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(pid); }, std::chrono::seconds(30)))
        << mcp.call("job_status", {{"job", job}});
    pid_t cargo = 0;
    std::ifstream(pid) >> cargo;
    ASSERT_GT(cargo, 0);
    const pid_t group = ::getpgid(cargo);
    ASSERT_GT(group, 0);
    mcp.cancel(call);

    EXPECT_TRUE(korl_test::eventually([&] { return ::kill(-group, 0) != 0; },
                                      std::chrono::seconds(30)))
        << "the build ran on after its call was given up on";
    Json ended = mcp.call("job_wait", {{"job", job}, {"wait_s", 30}});
    const Json& r = ended["structuredContent"];
    EXPECT_EQ(r["state"], "cancelled") << ended;
    EXPECT_EQ(r["summary"], tool + " was cancelled") << ended;
    // The job writes the call's line as it ends, before the line of the wait.
    auto lines = audit();
    auto line = std::find_if(lines.rbegin(), lines.rend(),
                             [&](const Json& l) { return l["tool"] == tool; });
    ASSERT_NE(line, lines.rend());
    EXPECT_EQ((*line)["outcome"], "failed") << *line;
    EXPECT_EQ((*line)["detail"]["code"], "interrupted") << *line;
    if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
  }
  for (const auto& c : fakes_.calls("cargo")) {
    EXPECT_FALSE(!c.args.empty() && c.args[0] == "espflash") << "the board was written";
  }
  EXPECT_EQ(mcp.finish(), 0);
}

// While the agent's own flash writes the board, opening a session on it is refused naming that
// job, not this server's own process as some other holder of the port.
TEST_F(FlashAndRun, MonitorStartDuringItsOwnFlashNamesTheJob) {
  hold_flashes();
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  std::string why;
  const std::string job = begun_flash(mcp, why);
  ASSERT_FALSE(job.empty()) << why;

  Json refused = mcp.call("monitor_start", Json::object());
  EXPECT_EQ(refused["isError"], true) << refused;
  EXPECT_EQ(refused["structuredContent"]["error"]["code"], "board_leased") << refused;
  EXPECT_EQ(refused["structuredContent"]["summary"],
            fmt::format("job `{0}` (flash) of this server is writing firmware to board C3SENSOR "
                        "and holds it until it ends. Wait for it with job_wait (job `{0}`), then "
                        "call monitor_start again.",
                        job))
      << refused;
  let_flashes_end();
  Json flashed = mcp.call("job_wait", {{"job", job}, {"wait_s", 60}});
  EXPECT_EQ(flashed["structuredContent"]["state"], "done") << flashed;
  Json opened = mcp.call("monitor_start", {{"reset", false}});
  EXPECT_EQ(opened["isError"], false) << opened;
  EXPECT_EQ(mcp.finish(), 0);
}

// A second flash or run of this server asked while its first flash still builds is refused at
// once, naming the job that builds, before a build of its own: it would only be refused at the
// board. The first job goes on to write the board, once.
TEST_F(FlashAndRun, ASecondWriteWhileTheFirstBuildsIsRefusedBeforeItsBuild) {
  fakes_.script("cargo", fmt::format("if [ \"$1\" = build ]; then\n"
                                     "  touch '{}'\n"
                                     "  while [ ! -e '{}' ]; do sleep 0.05; done\n"
                                     "fi\n"
                                     "if [ \"$1\" = espflash ]; then\n"
                                     "  echo '[INFO] Flashing has completed!' >&2\n"
                                     "fi\n",
                                     begun_.string(), go_.string()));
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  std::string why;
  const std::string job = begun_flash(mcp, why);
  ASSERT_FALSE(job.empty()) << why;

  for (const char* tool : {"flash", "run"}) {
    SCOPED_TRACE(tool);
    Json refused = mcp.call(tool, {{"wait_s", 20}});
    const Json& r = refused["structuredContent"];
    ASSERT_EQ(refused["isError"], true) << refused;
    EXPECT_EQ(r["error"]["code"], "board_leased") << refused;
    EXPECT_EQ(r["summary"],
              fmt::format("job `{0}` (flash) of this server is building firmware for board "
                          "C3SENSOR and holds it until it ends. Wait for it with job_wait (job "
                          "`{0}`), then call {1} again.",
                          job, tool))
        << refused;
    EXPECT_EQ(builds(), 1u) << "the refused call built";
  }
  let_flashes_end();
  Json flashed = mcp.call("job_wait", {{"job", job}, {"wait_s", 60}});
  EXPECT_EQ(flashed["structuredContent"]["state"], "done") << flashed;
  std::size_t writes = 0;
  for (const auto& c : fakes_.calls("cargo")) writes += !c.args.empty() && c.args[0] == "espflash";
  EXPECT_EQ(writes, 1u);
  // The board is free once the job has ended.
  Json again = mcp.call("flash", {{"wait_s", 60}});
  EXPECT_EQ(again["structuredContent"]["state"], "done") << again;
  EXPECT_EQ(mcp.finish(), 0);
}

// flash and run look at the board before they build, as the terminal's commands do: a board that
// another holder writes, or a hub whose serving korl does not answer, is refused before a build
// that may take minutes, and nothing is built.
TEST_F(FlashAndRun, FlashAndRunLookAtTheBoardBeforeTheyBuild) {
  struct Case {
    const char* why;
    const char* code;
    std::string named;  // what the refusal names
  };
  const std::string flasher = "korl flash (process 4242)";
  const Case cases[] = {
      {"a terminal's flash holds the board", "board_leased", flasher},
      {"the korl that serves the hub does not answer", "hub_served", "korl monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<korl_core::Fd> flashing;
    std::optional<korl_test::HubProcess> deaf;
    if (c.code == std::string_view("board_leased")) {
      auto taken = korl_core::hub::flash_lock::take(board_.port().string(), flasher);
      ASSERT_TRUE(taken && *taken);
      flashing.emplace(std::move(*taken));
    } else {
      deaf.emplace(home_.korl_home() / "hub.sock", korl_test::HubProcess::Deaf{"korl monitor"});
      ASSERT_TRUE(deaf->ready());
    }
    korl_test::McpClient mcp(firmware_.root, "claude-code");
    const std::size_t before = builds();
    for (const char* tool : {"flash", "run"}) {
      SCOPED_TRACE(tool);
      Json refused = mcp.call(tool, {{"wait_s", 50}});
      const Json& r = refused["structuredContent"];
      EXPECT_EQ(refused["isError"], true) << refused;
      EXPECT_EQ(r["error"]["code"], c.code) << refused;
      EXPECT_NE(std::string(r["summary"]).find(c.named), std::string::npos) << refused;
    }
    EXPECT_EQ(builds(), before) << "a build ran before the board was looked at";
    if (flashing) korl_core::hub::flash_lock::let_go(*flashing);
    flashing.reset();
    deaf.reset();
    mcp.process().signal(SIGTERM);
    EXPECT_EQ(mcp.process().wait(std::chrono::seconds(30)), 0);
  }
}

// With extra arguments cargo espflash compiles the project and writes it in one run. A cancel
// while it compiles stops it there; once it connects to the board, the write runs to its end.
TEST_F(FlashAndRun, ACancelStopsCargoEspflashUntilItConnects) {
  struct Case {
    const char* tool;
    const char* said;  // what cargo espflash has printed when the cancel comes
    const char* state;
  };
  const Case cases[] = {
      {"flash", "   Compiling sensor v0.1.0", "cancelled"},
      {"run", "   Compiling sensor v0.1.0", "cancelled"},
      {"flash", "[2025-01-01T10:00:00Z INFO ] Connecting...", "done"},
  };
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " after " + c.said);
    flash_says_and_holds(c.said);
    Json arguments = {{"extra", {"--features", "fast"}}, {"wait_s", 0}};
    if (c.tool == std::string_view("run")) arguments["timeout_s"] = 1;
    Json running = mcp.call(c.tool, arguments);
    ASSERT_EQ(running["structuredContent"]["state"], "running") << running;
    const std::string job = running["structuredContent"]["job"];
    ASSERT_TRUE(flash_begun()) << mcp.call("job_status", {{"job", job}});
    // The line is the job's before the cancel comes.
    ASSERT_TRUE(korl_test::eventually([&] {
      Json status = mcp.call("job_status", {{"job", job}});
      return status["structuredContent"]["tail"].dump().find(c.said) != std::string::npos;
    }));
    const pid_t group = ::getpgid(flasher());
    Json cancelled = mcp.call("job_cancel", {{"job", job}});
    if (c.state == std::string_view("done")) {
      EXPECT_TRUE(std::string(cancelled["structuredContent"]["summary"])
                      .starts_with("flash is writing the board, which a cancel never cuts"))
          << cancelled;
      let_flashes_end();
    } else {
      EXPECT_TRUE(korl_test::eventually([&] { return ::kill(-group, 0) != 0; },
                                        std::chrono::seconds(30)))
          << "cargo espflash ran on after the cancel";
    }
    Json ended = mcp.call("job_wait", {{"job", job}, {"wait_s", 50}});
    EXPECT_EQ(ended["structuredContent"]["state"], c.state) << ended;
    if (c.state == std::string_view("cancelled")) {
      EXPECT_EQ(ended["structuredContent"]["summary"], std::string(c.tool) + " was cancelled");
    }
    let_flashes_end();
    if (group > 0 && ::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
  }
  EXPECT_EQ(mcp.finish(), 0);

  // Through a hub that another process serves no stop reaches the flashing tool: the whole run
  // is the write, and the cancel says so rather than promise a stop.
  korl_test::HubProcess desktop(home_.korl_home() / "hub.sock");
  ASSERT_TRUE(desktop.ready());
  flash_says_and_holds("   Compiling sensor v0.1.0");
  korl_test::McpClient served(firmware_.root, "claude-code");
  Json running = served.call("flash", {{"extra", {"--features", "fast"}}, {"wait_s", 0}});
  ASSERT_EQ(running["structuredContent"]["state"], "running") << running;
  const std::string job = running["structuredContent"]["job"];
  ASSERT_TRUE(flash_begun());
  Json cancelled = served.call("job_cancel", {{"job", job}});
  EXPECT_TRUE(std::string(cancelled["structuredContent"]["summary"])
                  .starts_with("flash is writing the board, which a cancel never cuts"))
      << cancelled;
  let_flashes_end();
  Json ended = served.call("job_wait", {{"job", job}, {"wait_s", 50}});
  EXPECT_EQ(ended["structuredContent"]["state"], "done") << ended;
  EXPECT_EQ(served.finish(), 0);
}

// korl mcp ended while its flash writes the board cuts the flash, and says so: the board may be
// half-written. A flash cut before it connected to the board was only cancelled.
TEST_F(FlashAndRun, AFlashCutByTheServersEndSaysTheBoardMayBeHalfWritten) {
  struct Case {
    const char* said;  // what cargo espflash has printed when the server ends
    const char* code;
    const char* message;  // a part of the audit line's message
  };
  const Case cases[] = {
      {"   Compiling sensor v0.1.0", "interrupted", ""},
      {"[2025-01-01T10:00:00Z INFO ] Connecting...", "command_failed", "may be half-written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    flash_says_and_holds(c.said);
    korl_test::McpClient mcp(firmware_.root, "claude-code");
    Json running = mcp.call("flash", {{"extra", {"--features", "fast"}}, {"wait_s", 0}});
    ASSERT_EQ(running["structuredContent"]["state"], "running") << running;
    const std::string job = running["structuredContent"]["job"];
    ASSERT_TRUE(flash_begun());
    ASSERT_TRUE(korl_test::eventually([&] {
      Json status = mcp.call("job_status", {{"job", job}});
      return status["structuredContent"]["tail"].dump().find(c.said) != std::string::npos;
    }));
    const pid_t group = ::getpgid(flasher());
    mcp.process().signal(SIGTERM);
    EXPECT_EQ(mcp.process().wait(std::chrono::seconds(30)), 0);
    EXPECT_NE(::kill(-group, 0), 0) << "the flash outlived the server";
    auto lines = audit();
    ASSERT_FALSE(lines.empty());
    const Json& line = lines.back();
    EXPECT_EQ(line["tool"], "flash");
    EXPECT_EQ(line["outcome"], "failed") << line;
    EXPECT_EQ(line["detail"]["code"], c.code) << line;
    EXPECT_NE(line["detail"]["message"].get<std::string>().find(c.message), std::string::npos)
        << line;
    if (group > 0 && ::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
  }
}

// A flash whose tool fails once it wrote a block (a board unplugged part-way) leaves the board
// half-written: the answer and the agent log say so, as for a cut. One that failed before it
// wrote anything left the board as it was, and says nothing of the kind.
TEST_F(FlashAndRun, AFlashThatFailsAfterItWroteSaysTheBoardMayBeHalfWritten) {
  constexpr std::string_view kWrote =
      "[2025-01-01T10:00:02Z DEBUG] Writing command: FlashDeflBegin { size: 1000, blocks: 4, "
      "block_size: 4000, offset: 10000 }\n"
      "[2025-01-01T10:00:02Z DEBUG] Writing command: FlashDeflData { sequence: 0 }\n";
  struct Case {
    const char* name;
    std::string_view printed;  // by cargo espflash before it fails
    bool half_written;
  };
  const Case cases[] = {
      {"after a block", kWrote, true},
      {"before any block", "[2025-01-01T10:00:00Z INFO ] Connecting...\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.script("cargo", fmt::format("if [ \"$1\" = espflash ]; then\n"
                                       "  printf '%s' '{}' >&2\n"
                                       "  echo 'Error: the serial port went away' >&2\n"
                                       "  exit 1\n"
                                       "fi\n",
                                       c.printed));
    korl_test::McpClient mcp(firmware_.root, "claude-code");
    Json failed = mcp.call("flash", {{"extra", {"--features", "fast"}}, {"wait_s", 60}});
    EXPECT_EQ(failed["isError"], true) << failed;
    const std::string summary = failed["structuredContent"]["summary"];
    const auto lines = audit();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["tool"], "flash");
    EXPECT_EQ(lines.back()["outcome"], "failed") << lines.back();
    const std::string logged = lines.back()["detail"]["message"];
    const std::string said = fmt::format("so the board on {} may be half-written; call flash "
                                         "again to write it whole.",
                                         board_.port().string());
    for (const std::string& text : {summary, logged}) {
      EXPECT_EQ(text.find(said) != std::string::npos, c.half_written) << text;
      EXPECT_EQ(text.find("half-written") != std::string::npos, c.half_written) << text;
    }
    EXPECT_EQ(mcp.finish(), 0);
  }
}

// Ends korl mcp as an agent's host closes it: its input ends, SIGTERM follows 2 s later and
// SIGKILL 2 s after that. True when it ended before the SIGKILL.
bool closed_by_host(korl_test::Running& server) {
  server.close_input();
  bool ended = server.wait(std::chrono::seconds(2)).has_value();
  if (!ended) {
    server.signal(SIGTERM);
    ended = server.wait(std::chrono::seconds(2)).has_value();
  }
  if (!ended) server.signal(SIGKILL);
  EXPECT_TRUE(server.wait(std::chrono::seconds(30)).has_value());
  return ended;
}

// korl mcp closed by its host while its flash writes the board, through its own hub or through
// the hub another process serves: it cuts the flash and says so before the host's SIGKILL, on
// standard error and in the agent log, since the host may never read the answer.
TEST_F(FlashAndRun, AFlashCutByTheHostsCloseIsToldOnStandardErrorAndInTheLog) {
  for (const bool through_another : {false, true}) {
    SCOPED_TRACE(through_another ? "through another process's hub" : "through its own hub");
    std::optional<korl_test::HubProcess> desktop;
    if (through_another) {
      desktop.emplace(home_.korl_home() / "hub.sock");
      ASSERT_TRUE(desktop->ready());
    }
    flash_says_and_holds("[2025-01-01T10:00:00Z INFO ] Connecting...");
    korl_test::McpClient mcp(firmware_.root, "claude-code");
    Json running = mcp.call("flash", {{"extra", {"--features", "fast"}}, {"wait_s", 0}});
    ASSERT_EQ(running["structuredContent"]["state"], "running") << running;
    const std::string job = running["structuredContent"]["job"];
    ASSERT_TRUE(flash_begun());
    ASSERT_TRUE(korl_test::eventually([&] {
      Json status = mcp.call("job_status", {{"job", job}});
      return status["structuredContent"]["tail"].dump().find("Connecting") != std::string::npos;
    }));
    const pid_t tool = flasher();
    const std::size_t logged = audit().size();

    EXPECT_TRUE(closed_by_host(mcp.process())) << "the host had to kill korl mcp";
    EXPECT_NE(mcp.process().err().find("may be half-written"), std::string::npos)
        << mcp.process().err();
    auto lines = audit();
    ASSERT_EQ(lines.size(), logged + 1) << "no line in the agent log for the cut flash";
    EXPECT_EQ(lines.back()["tool"], "flash");
    EXPECT_EQ(lines.back()["outcome"], "failed") << lines.back();
    EXPECT_NE(lines.back()["detail"]["message"].get<std::string>().find("may be half-written"),
              std::string::npos)
        << lines.back();
    EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(tool); },
                                      std::chrono::seconds(30)))
        << "the flash outlived its requester";
    let_flashes_end();
    if (tool > 0 && korl_test::process_runs(tool)) ::kill(tool, SIGKILL);
  }
}

// A serving korl mcp whose hub holds another agent's monitor session ends well before its host's
// SIGKILL, and the other agent's read says that its session ended and how to open another.
TEST_F(FlashAndRun, AServingServerEndsBeforeItsHostKillsItAndTheOtherAgentIsToldItsSessionEnded) {
  const fs::path socket = home_.korl_home() / "hub.sock";
  korl_test::McpClient serving(firmware_.root, "claude-code");
  ASSERT_EQ(serving.call("devices")["isError"], false);
  ASSERT_TRUE(korl_test::eventually([&] {
    auto holder = korl_core::hub::serve::holder(socket);
    return holder && holder->pid == serving.process().pid();
  }));
  korl_test::McpClient other(firmware_.root, "codex");
  Json opened = other.call("monitor_start", {{"reset", false}});
  ASSERT_EQ(opened["isError"], false) << opened;
  const std::uint64_t session = opened["structuredContent"]["session"];

  EXPECT_TRUE(closed_by_host(serving.process())) << "the host had to kill korl mcp";

  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call == 0 ? "the first read" : "the read after it");
    Json read = other.call("monitor_read", {{"session", session}, {"wait_s", 1}});
    EXPECT_EQ(read["isError"], true) << read;
    const std::string summary = read["structuredContent"]["summary"];
    EXPECT_NE(summary.find(fmt::format("monitor session {} ended", session)), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("Open another on the board with monitor_start"), std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("call the tool again"), std::string::npos) << summary;
  }
  EXPECT_EQ(other.finish(), 0);
}

// A flash through a serving korl stopped in its terminal goes on there, where no cancel reaches
// it: its status says so rather than offer a cancel.
TEST_F(FlashAndRun, AFlashThroughAStoppedServingKorlIsSaidToGoOnThere) {
  korl_test::HubProcess desktop(home_.korl_home() / "hub.sock");
  ASSERT_TRUE(desktop.ready());
  hold_flashes();
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  std::string why;
  const std::string job = begun_flash(mcp, why);
  ASSERT_FALSE(job.empty()) << why;
  desktop.pause();
  Json status = mcp.call("job_status", {{"job", job}});
  const std::string summary = status["structuredContent"]["summary"];
  EXPECT_NE(summary.find(fmt::format("(process {}), which serves the boards, is stopped in its "
                                     "terminal; the flash goes on there",
                                     desktop.pid())),
            std::string::npos)
      << summary;
  EXPECT_EQ(summary.find("job_cancel"), std::string::npos) << summary;
  desktop.resume();
  let_flashes_end();
  Json flashed = mcp.call("job_wait", {{"job", job}, {"wait_s", 60}});
  EXPECT_EQ(flashed["structuredContent"]["state"], "done") << flashed;
  EXPECT_EQ(mcp.finish(), 0);
}

// The serving process dies during an agent's flash or run: the job flashes the board again, goes
// on with the new server, and its summary names the second write; a monitor session of the
// server that died is not promised to follow the new boot.
TEST_F(FlashAndRun, AJobWhoseServerDiesFlashesAgainAndGoesOnWithTheNewServer) {
  for (const std::string tool : {"flash", "run"}) {
    SCOPED_TRACE(tool);
    fs::remove(begun_);
    fs::remove(go_);
    korl_test::HubProcess desktop(home_.korl_home() / "hub.sock");
    ASSERT_TRUE(desktop.ready());
    hold_flashes();
    korl_test::McpClient mcp(firmware_.root, "claude-code");
    std::optional<std::uint64_t> session;
    if (tool == "flash") {
      Json opened = mcp.call("monitor_start", {{"reset", false}});
      ASSERT_EQ(opened["isError"], false) << opened;
      session = opened["structuredContent"]["session"];
    }
    Json arguments = {{"wait_s", 0}};
    if (tool == "run") arguments["timeout_s"] = 1;
    Json running = mcp.call(tool, arguments);
    ASSERT_EQ(running["structuredContent"]["state"], "running") << running;
    const std::string job = running["structuredContent"]["job"];
    ASSERT_TRUE(flash_begun());
    ::kill(desktop.pid(), SIGKILL);
    int status = 0;
    ::waitpid(desktop.pid(), &status, 0);
    let_flashes_end();

    Json done = mcp.call("job_wait", {{"job", job}, {"wait_s", 50}});
    const Json& r = done["structuredContent"];
    EXPECT_EQ(r["state"], "done") << done;
    if (r.contains("error")) {
      EXPECT_NE(r["error"]["code"], "hub_unreachable") << done;
    }
    const std::string summary = r["summary"];
    EXPECT_NE(summary.find(fmt::format("(process {}), which served the boards, ended during the "
                                       "flash, so it was flashed again from the start",
                                       desktop.pid())),
              std::string::npos)
        << summary;
    if (session) {
      EXPECT_EQ(summary.find("follows the new boot"), std::string::npos) << summary;
      EXPECT_NE(summary.find(fmt::format("Monitor session {} ended", *session)),
                std::string::npos)
          << summary;
    }
    EXPECT_EQ(mcp.finish(), 0);
  }
}

// Between the serving process's death and this server's serving in its place, another process
// may take the hub's lock (a korl monitor that follows takes over too): the job flashes again
// through that one once it answers, never through a hub of this server's own beside it, whose
// tool would write the port that the other one's reader opens. The lock is held here, unseen by
// the look for a holder as a lock taken just after it is, and never answers.
TEST_F(FlashAndRun, AJobWhoseServerDiesNeverFlashesAgainBesideAnotherHolderOfTheHub) {
  korl_test::HubProcess desktop(home_.korl_home() / "hub.sock");
  ASSERT_TRUE(desktop.ready());
  hold_flashes();
  korl_test::McpClient mcp(firmware_.root, "claude-code");
  std::string why;
  const std::string job = begun_flash(mcp, why);
  ASSERT_FALSE(job.empty()) << why;
  // The agent's server finds the death only once the lock is taken.
  const pid_t server = mcp.process().pid();
  ::kill(server, SIGSTOP);
  ASSERT_TRUE(korl_test::eventually(
      [&] {
        auto state = korl_test::process_state(server);
        return state && state->state == 'T';
      },
      std::chrono::seconds(10)));
  ::kill(desktop.pid(), SIGKILL);
  int status = 0;
  ::waitpid(desktop.pid(), &status, 0);
  korl_core::Fd lock(::open((home_.korl_home() / "hub.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_SH | LOCK_NB), 0);
  let_flashes_end();
  ::kill(server, SIGCONT);

  Json ended = mcp.call("job_wait", {{"job", job}, {"wait_s", 50}});
  const Json& r = ended["structuredContent"];
  EXPECT_EQ(r["state"], "failed") << ended;
  const std::string summary = r["summary"];
  EXPECT_NE(summary.find(fmt::format("(process {}), which served the boards, ended during the "
                                     "flash, so C3SENSOR may be half-written, and flashing it "
                                     "again failed",
                                     desktop.pid())),
            std::string::npos)
      << summary;
  std::size_t flashes = 0;
  for (const auto& c : fakes_.calls("cargo")) flashes += !c.args.empty() && c.args[0] == "espflash";
  EXPECT_EQ(flashes, 1u) << summary;
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
