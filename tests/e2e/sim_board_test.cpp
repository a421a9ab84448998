// Trying korl without a board, as the README shows it: the simulated board program on a
// pseudo-terminal, listed through the ports file it writes, followed by `korl monitor`.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/model/espflash.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The board boots, logs with defmt and panics at every open of its port; korl decodes the frames
// against the firmware project the program made and resolves the panic to the application's
// functions; a typed line reaches the board, which answers it.
TEST(SimBoard, MonitorFollowsItsBootPanicAndAnswers) {
  korl_test::TempHome home;
  korl_test::TempDir dir;
  korl_test::Running board({KORL_SIM_BOARD, dir.path().string()});
  ASSERT_TRUE(board.wait_for_out("Ctrl+C stops the board.", 60s)) << board.err();
  const fs::path ports = dir / "ports.json";
  EXPECT_NE(board.out().find("export KORL_EXTRA_PORTS=" + ports.string()), std::string::npos);
  ASSERT_TRUE(fs::exists(ports));

  korl_test::RunOptions options;
  options.env = {{"KORL_EXTRA_PORTS", ports.string()}, {"NO_COLOR", "1"}};
  auto listed = korl_test::run_korl({"devices", "--json"}, options);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("C3SIM0001"), std::string::npos) << listed.out;

  // The expectations are met in order, so the lines are typed once the board is back up after
  // its panic: typed at once, the board's answer could come before its boot.
  auto monitor = korl_test::start_korl(
      {"monitor", "--dir", (dir / "sensor").string(), "--json", "--input", "--timeout", "120s",
       "--expect", "wifi connected, ip 192\\.168\\.4\\.2", "--expect", "back up after the panic",
       "--expect", "received `hello board`"},
      options);
  ASSERT_TRUE(monitor->wait_for_out("back up after the panic", 120s)) << monitor->err();
  monitor->write_input("status\nhello board\n");
  const auto status = monitor->wait(180s);
  struct {
    std::optional<int> status;
    std::string out, err;
  } r{status, monitor->out(), monitor->err()};
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" s, board C3SIM0001"), std::string::npos) << r.out;
  bool resolved = false;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    Json e = Json::parse(line);
    if (e.at("event") == "panic") {
      EXPECT_NE(e.dump().find("sensor channel out of range"), std::string::npos) << line;
      resolved = e.dump().find(
                     R"("function":"app::sensor::read_sensor","file":"src/sensor.rs","line":12)") !=
                 std::string::npos;
    }
  }
  EXPECT_TRUE(resolved) << r.out;

  board.signal(SIGINT);
  ASSERT_EQ(board.wait(10s), 0) << board.err();
  EXPECT_FALSE(fs::exists(ports));
}

// A name in KORL_EXTRA_PORTS that is no file of ports (/dev/null, a folder) lists no extra ports,
// as a missing file does, rather than failing every board command: korl says so and how to go on,
// which is never to delete what the variable names.
TEST(SimBoard, APortsFileThatIsNoFileListsNoExtraPorts) {
  korl_test::TempHome home;
  korl_test::TempDir dir;
  for (const fs::path& named : {fs::path("/dev/null"), dir.path()}) {
    SCOPED_TRACE(named.string());
    korl_test::RunOptions options;
    options.env = {{"KORL_EXTRA_PORTS", named.string()}, {"NO_COLOR", "1"}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"devices"}, {"devices", "--json"}}) {
      auto r = korl_test::run_korl(args, options);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "warn: KORL_EXTRA_PORTS names " + named.string() +
                           ", which is not a file, so no extra ports are listed; unset the "
                           "variable, or point it at a JSON file of ports.\n");
    }
    EXPECT_TRUE(fs::exists(named));
  }
}

// A ports file that is not there (a board program that has ended, a mistyped path) lists no extra
// ports, and korl says so once however often it lists them: a watch lists every second.
TEST(SimBoard, MissingPortsFileIsSaidOnce) {
  korl_test::TempHome home;
  korl_test::TempDir dir;
  const fs::path ports = dir / "ports.json";
  const std::string said = "warn: KORL_EXTRA_PORTS names " + ports.string() +
                           ", which does not exist, so no extra ports are listed.\n";
  korl_test::RunOptions options;
  options.env = {{"KORL_EXTRA_PORTS", ports.string()}, {"NO_COLOR", "1"}};

  auto once = korl_test::run_korl({"devices"}, options);
  EXPECT_EQ(once.status, 0);
  EXPECT_EQ(once.err, said);

  auto watch = korl_test::start_korl({"devices", "--watch"}, options);
  ASSERT_TRUE(watch->wait_for_err(said, 10s)) << watch->err();
  // The file appears, a board with it: the watch goes on listing and finds it.
  korl_test::PtyBoard board("ttyACM0");
  Json record = Json::array();
  record.push_back(korl_core::espflash::Port{
      .path = board.port().string(),
      .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001},
      .description = "USB JTAG/serial debug unit"});
  dir.write("ports.json.partial", record.dump());
  fs::rename(dir / "ports.json.partial", ports);
  ASSERT_TRUE(watch->wait_for_out("attached " + board.port().string(), 10s))
      << watch->out() << watch->err();
  // And it goes again: the board is gone from the listing, and nothing more is said.
  fs::remove(ports);
  ASSERT_TRUE(watch->wait_for_out("detached " + board.port().string(), 10s))
      << watch->out() << watch->err();
  watch->signal(SIGTERM);
  watch->wait(10s);
  EXPECT_EQ(count(watch->err(), "KORL_EXTRA_PORTS"), 1u) << watch->err();
}

// An option is never taken for the folder: --help shows how the program is used and builds
// nothing, and an option it does not know is refused, so no project appears in ./--verbose/.
TEST(SimBoard, OptionsAreNotFolders) {
  korl_test::TempDir dir;
  korl_test::RunOptions options;
  options.cwd = dir.path();
  auto help = korl_test::run_program({KORL_SIM_BOARD, "--help"}, options);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: korl-sim-board <folder>\n", 0), 0u) << help.out;
  auto short_help = korl_test::run_program({KORL_SIM_BOARD, "-h"}, options);
  EXPECT_EQ(short_help.status, 0) << short_help.err;
  EXPECT_EQ(short_help.out, help.out);

  auto unknown = korl_test::run_program({KORL_SIM_BOARD, "--verbose"}, options);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err,
            "korl-sim-board: unknown option --verbose\nusage: korl-sim-board <folder>\n");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "something was made in " << dir.path();
}

}  // namespace
