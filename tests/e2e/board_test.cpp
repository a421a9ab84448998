// The board commands as a user runs them: devices, info and erase, with fake espflash and boards
// listed through KORL_EXTRA_PORTS, on their own and while another process serves the board hub.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/hub/client.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/ring.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/wire.hpp"
#include "core/model/espflash.hpp"
#include "support/hub_process.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/waits_behind.hpp"

namespace {

namespace fs = std::filesystem;
using korl_core::espflash::Port;
using korl_core::espflash::Usb;
using korl_test::run_korl;
using korl_test::RunOptions;
using namespace std::chrono_literals;

const std::string kBoardInfo =
    "[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/ttyUSB0'\n"
    "[2025-01-01T10:00:00Z INFO ] Connecting...\n"
    "Chip type:         esp32c3 (revision v0.4)\n"
    "Crystal frequency: 40 MHz\n"
    "Flash size:        4MB\n"
    "Features:          WiFi, BLE\n"
    "MAC address:       60:55:f9:c0:1a:2b\n";

Port board_port(std::string path, std::string serial, std::string description) {
  return Port{.path = std::move(path),
              .usb = Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = std::move(serial)},
              .description = std::move(description)};
}

class BoardCommands : public testing::Test {
 protected:
  BoardCommands() {
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"espflash"});
  }

  // The listing korl sees: these ports and nothing of the machine's that is not a dev board.
  void list(const std::vector<Port>& ports) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& p : ports) all.push_back(p);
    ports_ = dir_.write("ports.json", all.dump());
  }

  RunOptions options() const {
    RunOptions o;
    o.env = {
        {"KORL_EXTRA_PORTS", ports_.string()}, {"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}};
    return o;
  }
  korl_test::RunResult korl(const std::vector<std::string>& args) const {
    auto r = run_korl(args, options());
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  std::vector<std::vector<std::string>> espflash_calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fakes_.calls("espflash")) out.push_back(c.args);
    return out;
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir dir_;
  fs::path ports_;
};

// Ctrl+C reaches korl and the espflash it runs together (the terminal signals the whole group):
// espflash may end of it, and korl see that end, before korl's own handling of the signal has
// gone further. However it lands, it is the user's stop: status 130 and no error.
TEST_F(BoardCommands, CtrlCDuringInfoIsAStopWhereverItLands) {
  list({board_port("/dev/korl-test-b", "B0001", "simulated ESP32-C3")});
  fakes_.script("espflash", "kill -INT 0\nsleep 10\n");
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE(attempt);
    // In a terminal of its own, korl leads the group that the signal reaches.
    auto info = korl_test::run_korl_in_pty({"info", "--port", "/dev/korl-test-b"}, options());
    ASSERT_FALSE(info.timed_out);
    EXPECT_EQ(info.status, 130) << info.text;
    EXPECT_EQ(info.text.find("error:"), std::string::npos) << info.text;
  }
}

TEST_F(BoardCommands, DevicesAndInfoDocumentsHaveTheirJsonForms) {
  list({board_port("/dev/korl-test-a", "AA01", "simulated ESP32-C3"),
        board_port("/dev/korl-test-b", "BB02", "simulated ESP32-C6")});
  auto devices = korl({"devices", "--json"});
  EXPECT_EQ(devices.status, 0) << devices.err;
  EXPECT_EQ(devices.out,
            "[\n"
            "  {\n"
            "    \"path\": \"/dev/korl-test-a\",\n"
            "    \"usb\": {\n"
            "      \"vid\": 12346,\n"
            "      \"pid\": 4097,\n"
            "      \"serial_number\": \"AA01\"\n"
            "    },\n"
            "    \"description\": \"simulated ESP32-C3\"\n"
            "  },\n"
            "  {\n"
            "    \"path\": \"/dev/korl-test-b\",\n"
            "    \"usb\": {\n"
            "      \"vid\": 12346,\n"
            "      \"pid\": 4097,\n"
            "      \"serial_number\": \"BB02\"\n"
            "    },\n"
            "    \"description\": \"simulated ESP32-C6\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(devices.err, "");

  struct Case {
    std::string espflash_prints;
    std::string document;
  };
  const Case cases[] = {
      {kBoardInfo,
       "{\n  \"chip\": \"esp32c3\",\n  \"revision\": \"v0.4\",\n  \"crystal\": \"40 MHz\",\n"
       "  \"flash_size\": \"4MB\",\n  \"features\": \"WiFi, BLE\",\n"
       "  \"mac\": \"60:55:f9:c0:1a:2b\"\n}\n"},
      {"Chip type: esp32s3\n",
       "{\n  \"chip\": \"esp32s3\",\n  \"revision\": null,\n  \"crystal\": null,\n"
       "  \"flash_size\": null,\n  \"features\": null,\n  \"mac\": null\n}\n"},
  };
  for (const auto& c : cases) {
    fakes_.stdout_of("espflash", c.espflash_prints);
    auto info = korl({"info", "--port", "/dev/korl-test-b", "--json"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, c.document);
  }
  EXPECT_EQ(espflash_calls().back(), (std::vector<std::string>{"board-info", "--non-interactive",
                                                               "--port", "/dev/korl-test-b"}));

  fakes_.stdout_of("espflash", kBoardInfo);
  auto human = korl({"info", "--port", "/dev/korl-test-b"});
  EXPECT_EQ(human.out,
            "Board on /dev/korl-test-b\n"
            "  chip:      esp32c3 (v0.4)\n"
            "  features:  WiFi, BLE\n"
            "  crystal:   40 MHz\n"
            "  flash:     4MB\n"
            "  MAC:       60:55:f9:c0:1a:2b\n");
}

TEST_F(BoardCommands, ProbingListsEveryBoardAlsoOneThatDoesNotAnswer) {
  list({board_port("/dev/korl-test-a", "AA01", "simulated ESP32-C3"),
        board_port("/dev/korl-test-b", "BB02", "simulated ESP32-C6"),
        board_port("/dev/korl-test-c", "CC03", "simulated ESP32-S3")});
  fakes_.stdout_of("espflash", "Chip type: esp32c3\n");
  fakes_.stderr_of("espflash", "Error: espflash::connection_failed\n  \u00d7 Failed to connect\n",
                   2);
  fakes_.exit_code("espflash", 1, 2);
  auto r = korl({"devices", "--probe", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto probes = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(probes.size(), 3u) << r.out;
  for (const auto& probe : probes) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : probe.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"port", "board", "error", "lease"}));
    EXPECT_TRUE(probe["lease"].is_null());
  }
  EXPECT_EQ(probes[0]["board"]["chip"], "esp32c3");
  EXPECT_TRUE(probes[0]["error"].is_null());
  EXPECT_TRUE(probes[1]["board"].is_null());
  EXPECT_EQ(probes[1]["error"],
            "could not talk to the board on /dev/korl-test-b: Failed to connect. Check the cable, "
            "pick the port with `korl devices`, and make sure nothing else has it open.");
  EXPECT_EQ(probes[2]["port"]["path"], "/dev/korl-test-c");
  EXPECT_EQ(probes[2]["board"]["chip"], "esp32c3");

  // The same three boards for people, the second again silent.
  fakes_.stderr_of("espflash", "Error: espflash::connection_failed\n  \u00d7 Failed to connect\n",
                   5);
  fakes_.exit_code("espflash", 1, 5);
  auto human = korl({"devices", "--probe"});
  EXPECT_NE(human.out.find("/dev/korl-test-b"), std::string::npos);
  EXPECT_NE(human.out.find("unknown"), std::string::npos) << human.out;
}

// Only a Ctrl+C stops probing: an espflash that the system killed under one board is that board's
// failure, and the next board is probed.
TEST_F(BoardCommands, ProbingGoesOnPastAnEspflashKilledByTheSystem) {
  list({board_port("/dev/korl-test-a", "AA01", "simulated ESP32-C3"),
        board_port("/dev/korl-test-b", "BB02", "simulated ESP32-C6")});
  fakes_.stdout_of("espflash", "Chip type: esp32c3\n");
  fakes_.script("espflash", "kill -KILL $$\n", 1);
  auto r = korl({"devices", "--probe", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto probes = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(probes.size(), 2u) << r.out;
  EXPECT_TRUE(probes[0]["board"].is_null());
  EXPECT_EQ(probes[0]["error"], "espflash board-info was killed by signal 9 (SIGKILL)");
  EXPECT_EQ(probes[1]["board"]["chip"], "esp32c3");
}

// A device writes its own product string, and a board answers espflash with its own texts: escape
// sequences in them (a window title, a cleared screen, a colour) never reach the terminal.
TEST_F(BoardCommands, DeviceTextsReachTheTerminalWithoutControlSequences) {
  const std::string title = "\x1b]0;owned\x07";
  list({board_port("/dev/korl-test-a", "AA01", "simulated" + title + " ESP32-C3\x1b[2J"),
        board_port("/dev/korl-test-\x1b[31mb", "BB02",
                   "simulated\xc2\x9b"
                   "2J ESP32-C6")});
  fakes_.stdout_of("espflash", "Chip type: esp32c3\nFeatures: WiFi" + title + ", BLE\n");
  auto devices = korl({"devices"});
  auto probed = korl({"devices", "--probe"});
  auto info = korl({"info", "--port", "/dev/korl-test-a"});
  auto watch = korl_test::start_korl({"devices", "--watch"}, options());
  ASSERT_TRUE(watch->wait_for_out("ESP32-C6", 20s)) << watch->out() << watch->err();
  watch->signal(SIGINT);
  watch->wait(10s);
  for (const auto& [what, text] : {std::pair{"devices", devices.out},
                                   {"probe", probed.out},
                                   {"info", info.out},
                                   {"watch", watch->out()}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  }
  EXPECT_NE(devices.out.find("simulated ESP32-C3"), std::string::npos) << devices.out;
  EXPECT_NE(devices.out.find("/dev/korl-test-b "), std::string::npos) << devices.out;
  EXPECT_NE(watch->out().find("simulated ESP32-C6"), std::string::npos) << watch->out();
  EXPECT_NE(info.out.find("  features:  WiFi, BLE\n"), std::string::npos) << info.out;
}

// korl started without standard output writes its own answer nowhere, which is a failure; the
// tool it runs still gets a standard output it can write, so that the work itself is done and the
// failure is korl's answer alone.
TEST_F(BoardCommands, AToolGetsAStandardOutputItCanWriteWhenKorlHasNone) {
  list({board_port("/dev/korl-test-a", "AA01", "simulated ESP32-C3")});
  const fs::path erased = dir_ / "erased";
  fakes_.script("espflash", "echo 'Erasing flash...' || exit 9\ntouch '" + erased.string() + "'\n");
  auto r = korl_test::run_program({"/bin/sh", "-c", "exec \"$0\" erase >&-", KORL_PROGRAM},
                                  options());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(erased)) << r.err;
  EXPECT_TRUE(r.err.ends_with("error: failed to write standard output: Bad file descriptor\n"))
      << r.err;
}

TEST_F(BoardCommands, EraseResolvesTheBoardBeforeEspflashRuns) {
  list({board_port("/dev/korl-test-a", "AA01", "simulated ESP32-C3"),
        board_port("/dev/korl-test-b", "BB02", "simulated ESP32-C6")});
  auto several = korl({"erase"});
  EXPECT_EQ(several.status, 1);
  EXPECT_NE(several.err.find("error: "), std::string::npos);
  EXPECT_NE(several.err.find("/dev/korl-test-a"), std::string::npos) << several.err;
  EXPECT_TRUE(espflash_calls().empty()) << "espflash never picks a board by itself";

  auto named = korl({"erase", "--port", "BB02"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.err, "=> erasing flash\n");
  EXPECT_EQ(named.out, "ok flash erased\n");

  list({board_port("/dev/korl-test-a", "AA01", "simulated ESP32-C3")});
  auto single = korl({"erase"});
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(espflash_calls(),
            (std::vector<std::vector<std::string>>{
                {"erase-flash", "--non-interactive", "--port", "/dev/korl-test-b"},
                {"erase-flash", "--non-interactive", "--port", "/dev/korl-test-a"}}));
}

// After a korl run as root in this user's home (`sudo -E korl ...`) left the folder of port
// locks root's, a korl of the home's user cannot take a port's lock: it refuses before anything
// writes the board, naming the folder's owner and how to give it back, rather than writing
// without the lock beside another korl. The test runs korl as another user, for root passes
// every permission.
TEST_F(BoardCommands, APortLockOfAnotherUserIsARefusalNamingItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder another user's takes root";
  korl_test::PtyBoard board;
  const std::string device = board.device().string();
  list({board_port(device, "LOCK01", "simulated ESP32-C3")});
  constexpr uid_t kUser = 65534;
  for (const auto& entry : fs::recursive_directory_iterator(home_.home())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
  }
  ASSERT_EQ(::chown(home_.home().c_str(), kUser, kUser), 0);
  for (fs::path dir : {home_.home().parent_path(), dir_.path()}) {
    for (;; dir = dir.parent_path()) {
      fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
      if (dir == dir.root_path()) break;
    }
  }
  const fs::path locks = home_.korl_home() / "ports";
  fs::create_directories(locks);
  fs::permissions(locks, fs::perms::owner_all, fs::perm_options::replace);

  auto r = korl_test::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", KORL_PROGRAM, "erase", "--port", device},
                                  options());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(fmt::format(
                "error: {} belongs to root, not to nobody, so korl cannot take the lock that keeps "
                "two korl processes from writing {} at once; give it back with `sudo chown -R "
                "nobody {}` and run this again.\n",
                locks.string(), device, locks.string())),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("ok flash erased"), std::string::npos) << r.out;
  EXPECT_TRUE(espflash_calls().empty());
}

// A process that holds the boards and takes connections but answers none (a korl that hangs):
// every board command that would go through it says once whom it waits for and how to go on,
// and Ctrl+C still ends it as a stop.
TEST_F(BoardCommands, ACommandBehindAHolderThatDoesNotAnswerSaysWhomItWaitsFor) {
  list({board_port("/dev/korl-test-b", "B0001", "simulated ESP32-C3")});
  korl_test::HubProcess deaf(home_.korl_home() / "hub.sock",
                             korl_test::HubProcess::Deaf{"korl monitor"});
  ASSERT_TRUE(deaf.ready());
  const std::string waiting = fmt::format(
      "korl monitor (process {}) holds the boards but does not answer; waiting for it (end it and "
      "this one serves)\n",
      deaf.pid());
  const std::vector<std::vector<std::string>> commands = {
      {"erase", "--port", "/dev/korl-test-b"},
      {"info", "--port", "/dev/korl-test-b"},
      {"info", "--json", "--port", "/dev/korl-test-b"},
      {"devices", "--probe"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto running = korl_test::start_korl(args, options());
    const bool told = running->wait_for_err(waiting, 30s);
    running->signal(SIGINT);
    EXPECT_EQ(running->wait(30s), 130) << running->err();
    EXPECT_TRUE(told) << running->err();
    const std::string err = running->err();
    EXPECT_EQ(err.find(waiting), err.rfind(waiting)) << "said more than once: " << err;
  }
  EXPECT_EQ(espflash_calls(), std::vector<std::vector<std::string>>{});
}

// Another process serving the hub and reading the board, played here by a hub served from the
// test itself: korl's own server on the home folder's socket.
// With no process serving the boards, a command that finds another terminal's `korl erase` on
// the board is refused at once, naming it; when that erase is stopped in its terminal (Ctrl+Z)
// waiting releases nothing, and the refusal says so and how to go on.
TEST_F(BoardCommands, ACommandBehindAStoppedEraseIsToldThatItIsStopped) {
  korl_test::PtyBoard board;
  list({board_port(board.port().string(), "PTY0001", "pseudo-terminal board")});
  const fs::path go = dir_.path() / "go";
  const fs::path erases = dir_.path() / "erases";
  fakes_.script("espflash", "echo start >> '" + erases.string() + "'\nwhile [ ! -e '" +
                                go.string() + "' ]; do sleep 0.05; done\n");
  const std::string rest = ", or pick another board from `korl devices`.\n";
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    fs::remove(go);
    fs::remove(erases);
    auto first = korl_test::start_korl({"erase"}, options());
    ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(erases); }, 30s)) << first->err();
    if (stopped) first->signal(SIGSTOP);
    const std::string refusal =
        stopped ? fmt::format("error: PTY0001 is leased by korl erase (process {}), which is "
                              "stopped in its terminal: the board is released only once it goes "
                              "on there (fg) and finishes, or is ended. Continue or end it{}",
                              first->pid(), rest)
                : "error: PTY0001 is leased by korl erase. Wait for it to be released" + rest;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"erase"}, {"info"}, {"monitor", "--timeout", "3s"}}) {
      SCOPED_TRACE(args[0]);
      auto r = korl(args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(r.err.ends_with(refusal)) << r.err;
    }
    if (stopped) first->signal(SIGCONT);
    std::ofstream(go) << "go";
    EXPECT_EQ(first->wait(30s), 0) << first->err();
  }
}

class ServedHub : public BoardCommands {
 protected:
  ServedHub() {
    list({Port{.path = board_.port().string(),
               .usb = Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "PTY0001"},
               .description = "pseudo-terminal board"}});
    listed_.emplace("KORL_EXTRA_PORTS", ports_.string());
    auto server =
        korl_core::hub::serve::serve(hub_, home_.korl_home() / "hub.sock", "korl monitor");
    EXPECT_TRUE(server) << server.error().debug();
    server_.emplace(std::move(*server));
    handle_ = std::make_shared<korl_core::hub::client::HubHandle>(
        korl_core::hub::client::HubHandle::local(hub_, "korl monitor"));
    korl_core::hub::MonitorOptions options;
    options.baud = 115200;
    auto attached = handle_->attach("PTY0001", options);
    EXPECT_TRUE(attached) << attached.error().debug();
    session_ = attached->session;
    cursor_ = attached->start;
  }
  ~ServedHub() override {
    handle_.reset();
    server_.reset();
  }

  // Whether the session the serving process reads shows `text` in time.
  bool session_shows(const std::string& text) {
    bool shown = false;
    korl_test::eventually([&] {
      auto batch = handle_->read(session_, {}, cursor_, 100, 200ms);
      if (!batch) return true;  // the error shows as nothing shown
      cursor_ = batch->next;
      for (const auto& item : batch->events) {
        const auto* line = std::get_if<korl_core::event::Line>(&item.event);
        if (line && line->text == text) return shown = true;
      }
      return false;
    });
    return shown;
  }

  korl_test::PtyBoard board_;
  std::optional<korl_test::ScopedEnv> listed_;  // the hub of this process lists the board too
  std::shared_ptr<korl_core::hub::Hub> hub_ = korl_core::hub::Hub::with_system();
  std::optional<korl_core::hub::serve::Server> server_;
  std::shared_ptr<korl_core::hub::client::HubHandle> handle_;
  korl_core::hub::SessionId session_ = 0;
  std::uint64_t cursor_ = 0;
};

// A korl that the serving process's socket keeps out (another user's, on the same home) is told
// that it was refused, at once: not that the socket is gone, nor to `kill` a process that is not
// its user's. As root the test runs it as another user; otherwise the socket's permissions keep
// the test's own user out.
TEST_F(ServedHub, AKorlThatTheSocketRefusesIsToldSo) {
  const fs::path socket = home_.korl_home() / "hub.sock";
  std::vector<std::string> argv;
  // Another user cannot read the lock file's record, and knows the server only as korl.
  std::string name = "korl monitor";
  if (::geteuid() == 0) {
    // The other user reaches the home's folders as a person sharing the home does.
    for (fs::path dir = home_.korl_home();; dir = dir.parent_path()) {
      fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
      if (dir == home_.root() || dir == dir.root_path()) break;
    }
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KORL_PROGRAM};
    name = "korl";
  } else {
    fs::permissions(socket, fs::perms::none);
    argv = {KORL_PROGRAM};
  }
  argv.insert(argv.end(), {"info", "--port", board_.port().string()});
  auto r = korl_test::run_program(argv, options());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(fmt::format("error: {} (process {}) holds the boards, but its socket {} "
                                   "refused this user permission, so this korl cannot reach them: "
                                   "run the command as the user that process runs as, or have "
                                   "that user end it.\n",
                                   name, ::getpid(), socket.string())),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("is gone"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("kill"), std::string::npos) << r.err;
  board_.play_lines({"after the refusal"});
  EXPECT_TRUE(session_shows("after the refusal")) << "the serving process reads on";
}

// A second erase of the same board through the serving process waits for the first one's turn
// to end: it says once whose work it waits for, and how to go on, whether that one runs or is
// stopped in its terminal, and erases once the first has finished.
TEST_F(ServedHub, ASecondEraseSaysWhoseEraseItWaitsFor) {
  const fs::path go = dir_ / "go";
  const fs::path erases = dir_ / "erases";
  fakes_.script("espflash", "echo start >> '" + erases.string() + "'\nwhile [ ! -e '" +
                                go.string() + "' ]; do sleep 0.05; done\necho end >> '" +
                                erases.string() + "'\n");
  for (const auto& c : korl_test::kWaitsBehind) {
    SCOPED_TRACE(c.name);
    fs::remove(go);
    fs::remove(erases);
    auto first = korl_test::start_korl({"erase"}, options());
    ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(erases); }, 30s)) << first->err();
    if (c.stopped) first->signal(SIGSTOP);
    auto second = korl_test::start_korl({"erase"}, options());
    const std::string named =
        fmt::format("=> korl erase (process {}) is using PTY0001", first->pid());
    const bool told = second->wait_for_err(c.said, 30s);
    if (c.stopped) first->signal(SIGCONT);
    std::ofstream(go) << "go";
    ASSERT_TRUE(told) << second->err();
    EXPECT_EQ(first->wait(30s), 0) << first->err();
    EXPECT_EQ(second->wait(30s), 0) << second->err();
    const std::string err = second->err();
    EXPECT_NE(err.find(named + c.said), std::string::npos) << err;
    EXPECT_EQ(err.find(c.said), err.rfind(c.said)) << "said more than once: " << err;
    EXPECT_EQ(korl_test::read_file(erases), "start\nend\nstart\nend\n");
  }
}

TEST_F(ServedHub, EraseAndInfoBorrowThePortAndTheServerReadsOnAfterwards) {
  // espflash reports who held the board while it ran, through a file the test reads.
  const fs::path holder_seen = dir_ / "holder";
  fakes_.script("espflash", "echo \"$@\" > '" + (dir_ / "args").string() + "'\n" +
                                "while [ ! -e '" + holder_seen.string() +
                                "' ]; do sleep 0.05; done\n" + "printf 'Chip type: esp32c6\\n'\n");
  struct Case {
    std::vector<std::string> args;
    std::string holder;
    std::string out;
  };
  const Case cases[] = {
      {{"erase"}, "korl erase", "ok flash erased\n"},
      {{"info", "--json"}, "korl info", "\"chip\": \"esp32c6\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    fs::remove(holder_seen);
    korl_test::RunResult r;
    std::thread running([&] { r = run_korl(c.args, options()); });
    // The serving hub lends the port under the command's own name while espflash runs.
    const bool held =
        korl_test::eventually([&] { return hub_->holder("PTY0001") == c.holder; }, 20s);
    std::ofstream(holder_seen) << "seen";
    running.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("=> korl monitor holds the boards; going through it\n"), std::string::npos)
        << r.err;
    EXPECT_NE(korl_test::read_file(dir_ / "args").find("--port " + board_.port().string()),
              std::string::npos);
    EXPECT_EQ(hub_->holder("PTY0001"), std::nullopt);
    board_.play_lines({"after " + c.args[0]});
    EXPECT_TRUE(session_shows("after " + c.args[0])) << "the serving process reads on";
  }
}

}  // namespace
