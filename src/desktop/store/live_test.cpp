/*
 * Checks the snapshot the desktop shows: boards and their labels, agent calls read back from the
 * log, project files, open needs for human help, and opened projects. A fixture test usually
 * writes real files in a temporary home (port list, boards.toml, korl.toml, log entries), takes a
 * Live::read and compares the result. The fixture keeps one hub and one Readers for its whole
 * life, so what one read remembers shows in the next, and the order of reads inside a test
 * matters. The binding and need rules are plain functions of their inputs and run from tables of
 * cases without files.
 */
#include "desktop/store/live.hpp"

#include <chrono>
#include <clocale>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hub/hub.hpp"
#include "core/model/event.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/times.hpp"
#include "support/locale.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::live {

// GoogleTest finds this by argument-dependent lookup, which does not search the unnamed namespace
// below, so it has to stand out here. Failed comparisons then show the quoted text.
void PrintTo(const SharedText& text, std::ostream* out) {
  *out << '"' << text.str() << '"';
}

namespace {

using namespace std::chrono_literals;
namespace audit = korl_core::audit;
namespace config = korl_core::config;
using korl_core::ErrorCode;
using korl_core::ErrorReport;
using korl_core::espflash::Port;
using korl_core::espflash::Usb;
using korl_core::hub::Hub;
using korl_core::recover::HumanAction;
using korl_core::recover::NeedsHuman;

constexpr uint16_t kEspressif = 0x303A;
// A port of this vendor appears when all ports are asked for, but not in an ordinary read.
constexpr uint16_t kOtherVendor = 0x2341;

// One record of the extra-ports file. An unset serial or board id leaves its key out of the JSON
// instead of writing null.
struct Listed {
  std::string path;
  std::optional<std::string> serial{};
  std::optional<std::string> board_id{};  // a catalog board the record already knows
  uint16_t vid = kEspressif;
};

// Builds a Port in memory for tests that call Board::of directly, so neither the ports file nor
// the vendor filter is involved.
Port port_at(std::string path, std::optional<std::string> serial = std::nullopt,
             std::optional<std::string> board_id = std::nullopt) {
  Port port;
  port.path = std::move(path);
  port.usb = Usb{.vid = kEspressif, .pid = 0x1001, .serial_number = std::move(serial)};
  port.board_id = std::move(board_id);
  return port;
}

// Leaves the outcome at its default, which the need tests below count as a call that worked. Tests
// that want a failure or a denial set it afterwards.
audit::Entry call(uint64_t ts, std::string client, std::string tool,
                  std::optional<std::string> board = std::nullopt) {
  audit::Entry entry;
  entry.ts = ts;
  entry.client = std::move(client);
  entry.tool = std::move(tool);
  entry.board = std::move(board);
  entry.ms = 20;
  return entry;
}

// A failed call that also asks for a person. The client is fixed to claude-code, which the test of
// a whole Need relies on.
audit::Entry needing(uint64_t ts, std::optional<std::string> board, HumanAction action) {
  auto entry = call(ts, "claude-code", "flash", std::move(board));
  entry.outcome = audit::Outcome::failed({ErrorCode::BoardUnreachable, "no answer"});
  entry.needs_human = NeedsHuman{action, "do something"};
  return entry;
}

// A home of its own, boards listed through an extra-ports file, and the system's hub.
struct LiveTest : ::testing::Test {
  korl_test::TempHome home;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  // A POSIX zone with no offset and no daylight saving, so clock times do not depend on the
  // machine.
  korl_test::ScopedEnv tz{"TZ", "UTC0"};
  // Members are built in this order and destroyed in reverse, so the hub comes up after the home
  // and the environment variables and goes away before them.
  std::shared_ptr<Hub> hub = Hub::with_system();
  Readers readers;  // made after the home, so that it follows this home's agent log

  // Puts an empty array in place, so the ports file exists and parses even in a test that lists no
  // boards.
  void SetUp() override { list({}); }

  // Replaces the whole file, so a port left out of the new list counts as unplugged at the next
  // read.
  void list(const std::vector<Listed>& ports) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& p : ports) {
      nlohmann::ordered_json usb = {{"vid", p.vid}, {"pid", 0x1001}};
      if (p.serial) usb["serial_number"] = *p.serial;
      nlohmann::ordered_json record = {{"path", p.path}, {"usb", usb}, {"description", "test"}};
      if (p.board_id) record["board_id"] = *p.board_id;
      array.push_back(record);
    }
    ports_dir.write("ports.json", array.dump());
  }
  void name(const std::string& text) { home.dir().write("home/.korl/boards.toml", text); }
  // A failed ASSERT here leaves just this helper; the test that called it is marked as failed but
  // goes on.
  void log(const audit::Entry& entry) {
    auto appended = audit::append(entry);
    ASSERT_TRUE(appended) << appended.error().debug();
  }
  // Passes the same hub and readers each time, so consecutive reads build on what the earlier ones
  // remembered.
  Live read(std::vector<std::filesystem::path> folders = {}, std::vector<Bound> bounds = {},
            bool all_ports = false) {
    return Live::read(all_ports, *hub, readers, folders, bounds);
  }
  // A project folder with korl.toml holding `text`.
  std::filesystem::path project(const std::string& folder, const std::string& text) {
    // The Cargo.toml is what makes the folder a project: Opened::open refuses a folder that has
    // none.
    home.dir().write("work/" + folder + "/Cargo.toml", "[package]\nname = \"" + folder + "\"\n");
    return home.dir().write("work/" + folder + "/korl.toml", text).parent_path();
  }
};

// Keeps the snapshot's order, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> ids(const Live& live) {
  std::vector<std::string> out;
  for (const auto& board : live.boards) out.push_back(board.id);
  return out;
}

TEST_F(LiveTest, BoardsAreLabelledByNameModelBindingOrPort) {
  name("[names]\nSER1 = \"lab-left\"\nSER4 = \"bench\u202e3cl\"\n");
  auto names = config::Names::load();
  ASSERT_TRUE(names) << names.error().debug();
  // One binding for each way to match or fall back: an id in other letters, an id with a chip but
  // no recorded board, and a binding keyed by the board's name instead of its serial.
  const std::vector<Bound> bounds = {
      {"ser2", "ESP32-C6-DevKitC-1", "ESP32-C6"},
      {"SER3", std::nullopt, "ESP32-C3"},
      {"lab-left", "XIAO ESP32C6", "ESP32-C6"},
  };
  struct Case {
    const char* what;
    Port port;
    std::string label;
    std::optional<std::string> model;
    std::optional<std::string> chip_name;
  };
  // The label falls back from name to catalog model, to the binding's recorded board, to its chip,
  // to the port. Model and chip are found separately: in the first case SER1 is labelled lab-left
  // by boards.toml, its model comes from the catalog id, and its chip ESP32-C6 from the binding
  // found under lab-left, even though the model is a C3 board.
  const Case cases[] = {
      {"a name wins over the catalog model and a binding by name",
       port_at("/dev/ttyACM0", "SER1", "esp32-c3-devkitm-1"), "lab-left", "ESP32-C3-DevKitM-1",
       "ESP32-C6"},
      {"the catalog model", port_at("/dev/ttyACM1", "SER9", "esp32-c3-devkitm-1"),
       "ESP32-C3-DevKitM-1", "ESP32-C3-DevKitM-1", std::nullopt},
      {"a catalog id the catalog does not know", port_at("/dev/ttyACM1", "SER9", "nope"),
       "Board on ttyACM1", std::nullopt, std::nullopt},
      {"bound by id in other letters, with a recorded board", port_at("/dev/ttyACM2", " SER2 "),
       "ESP32-C6-DevKitC-1", "ESP32-C6-DevKitC-1", "ESP32-C6"},
      {"bound without a recorded board", port_at("/dev/ttyACM3", "ser3"), "ESP32-C3", std::nullopt,
       "ESP32-C3"},
      {"nothing known, on Linux", port_at("/dev/ttyUSB0"), "Board on ttyUSB0", std::nullopt,
       std::nullopt},
      {"nothing known, on macOS", port_at("/dev/cu.usbmodem1101"), "Board on usbmodem1101",
       std::nullopt, std::nullopt},
      {"a port elsewhere", port_at("/tmp/pty/ttyUSB0"), "Board on /tmp/pty/ttyUSB0", std::nullopt,
       std::nullopt},
      // A right-to-left override would reverse the rest of every row and sentence the label is in.
      {"a name with a right-to-left override", port_at("/dev/ttyACM4", "SER4"), "bench<U+202E>3cl",
       std::nullopt, std::nullopt},
      {"a port with one", port_at("/tmp/pty/tty\u202eBSU"), "Board on /tmp/pty/tty<U+202E>BSU",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Nothing has leased or attached to these ports, so the holder and the last boot stay empty
    // for each of them.
    Board board = Board::of(c.port, *names, *hub, bounds);
    EXPECT_EQ(board.label(), c.label) << c.what;
    EXPECT_EQ(board.model, c.model) << c.what;
    EXPECT_EQ(board.chip_name, c.chip_name) << c.what;
    EXPECT_EQ(board.holder, std::nullopt) << c.what;
    EXPECT_EQ(board.last_boot, std::nullopt) << c.what;
  }
  // The id is the serial with its blanks trimmed and its letters kept. A serial of blanks alone
  // counts as none, and the port's path becomes the id.
  EXPECT_EQ(Board::of(port_at("/dev/ttyACM2", " SER2 "), *names, *hub, bounds).id, "SER2");
  EXPECT_EQ(Board::of(port_at("/dev/ttyUSB0", " "), *names, *hub, bounds).id, "/dev/ttyUSB0");
}

TEST(BoundTo, ABoardIsBoundByIdInAnyCaseOrByItsExactNameOrPath) {
  const std::vector<Bound> bounds = {
      {"SER1", "one", std::nullopt},
      {"lab-left", "two", std::nullopt},
      {"/dev/ttyUSB3", "three", std::nullopt},
  };
  struct Case {
    std::string key;
    std::optional<std::string> name, path;
    const char* found;  // the bound board's recorded name, or null
  };
  // SER9 matches none of the bindings, so in the cases that use it as the key the answer rests on
  // the name or the path alone.
  const Case cases[] = {
      {"ser1", std::nullopt, std::nullopt, "one"},
      {"SER9", "lab-left", std::nullopt, "two"},
      {"SER9", "LAB-LEFT", std::nullopt, nullptr},
      {"LAB-LEFT", std::nullopt, std::nullopt, "two"},  // a key compares ignoring case
      {"SER9", std::nullopt, "/dev/ttyUSB3", "three"},
      {"SER9", std::nullopt, "/dev/ttyusb3", nullptr},
      {"SER9", "other", "/dev/ttyUSB0", nullptr},
  };
  for (const auto& c : cases) {
    const Bound* found = bound_to(bounds, c.key, c.name, c.path);
    if (!c.found) {
      EXPECT_EQ(found, nullptr) << c.key;
    } else {
      // Fatal, because the next line dereferences the pointer; the remaining cases are then
      // skipped.
      ASSERT_NE(found, nullptr) << c.key;
      EXPECT_EQ(found->recorded_name, c.found) << c.key;
    }
  }
  // The first match wins.
  const std::vector<Bound> twice = {{"x", "first", std::nullopt}, {"X", "second", std::nullopt}};
  // Both ids match when case is ignored, and the second even matches exactly, yet the order of the
  // list decides.
  EXPECT_EQ(bound_to(twice, "X", std::nullopt, std::nullopt)->recorded_name, "first");
}

TEST_F(LiveTest, BoardsGoneKeepTheirLabelsAndUnknownKeysShowAsWritten) {
  name("[names]\nSER1 = \"lab-left\"\nSER7 = \"spare\"\n");
  // Written out of path order and with a port of another vendor, so both the sorting and the
  // vendor filter have something to do.
  list({{"/dev/ttyACM1", "SER2"},
        {"/dev/ttyACM0", "SER1"},
        {"/dev/ttyS9", "ARDU", {}, kOtherVendor}});
  // Two keys that come from the log alone: ghost has no name anywhere, while Ser7 finds the name
  // given to SER7 in boards.toml, ignoring case.
  log(call(1000, "codex", "monitor", "ghost"));
  log(call(1001, "codex", "monitor", "Ser7"));
  // SER6 is bound with neither a board nor a chip on record, so its label falls back to the id as
  // written in the binding.
  const std::vector<Bound> bounds = {{"SER5", "XIAO ESP32C6", "ESP32-C6"}, {"SER6", {}, {}}};

  Live first = read({}, bounds);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"SER1", "SER2"})) << "by port, boards only";
  EXPECT_TRUE(first.problems.empty()) << first.problems.front();
  // Keys are folded to lower case, so the same board written in different letters gets one entry;
  // the values keep their letters.
  const std::map<std::string, std::string> labels = {
      {"ser1", "lab-left"}, {"ser2", "Board on ttyACM1"}, {"ghost", "ghost"},
      {"ser7", "spare"},    {"ser5", "XIAO ESP32C6"},     {"ser6", "SER6"},
  };
  EXPECT_EQ(first.labels, labels);
  // Only the boards that were plugged in are remembered, not keys from bindings or the log. This
  // is what labels SER2 after it is unplugged.
  EXPECT_EQ(readers.seen, (std::map<std::string, std::string>{{"ser1", "lab-left"},
                                                              {"ser2", "Board on ttyACM1"}}));

  const auto every = ids(read({}, bounds, true));
  EXPECT_NE(std::find(every.begin(), every.end(), "ARDU"), every.end())
      << "all ports list other vendors too";

  // Unplugged and renamed in boards.toml: the name wins; unplugged alone: the remembered label.
  list({});
  name("[names]\nSER1 = \"lab-right\"\n");
  Live later = read({}, bounds);
  EXPECT_TRUE(later.boards.empty());
  EXPECT_EQ(later.labels.at("ser1"), "lab-right");
  EXPECT_EQ(later.labels.at("ser2"), "Board on ttyACM1");
  // The lookup ignores case, and a key without an entry comes back unchanged.
  EXPECT_EQ(later.label("SER2"), "Board on ttyACM1");
  EXPECT_EQ(later.label("Nobody"), "Nobody");
  EXPECT_EQ(later.labels.at("ser7"), "Ser7") << "its name went with the file; shown as written";

  // A board present is labelled from the board itself, whatever the snapshot remembers.
  list({{"/dev/ttyACM4", "ser2"}});
  // The serial is now in lower case and on a new port but folds to the same key, so the label
  // remembered from ttyACM1 gives way to one for ttyACM4.
  Live back = read({}, bounds);
  EXPECT_EQ(back.label("SER2"), "Board on ttyACM4");
  EXPECT_EQ(back.labels.at("ser2"), "Board on ttyACM4");
}

TEST_F(LiveTest, FailedReadsBecomeProblemsInOrderAndTheReadGoesOn) {
  list({{"/dev/ttyACM0", "SER1"}});
  auto dir = project("blink", "[board]\nid = \"SER1\"\n");
  // A read that works comes first, which shows that the problems found later come from the files
  // broken below and not from the setup.
  Live fine = read({dir});
  ASSERT_TRUE(fine.problems.empty());
  ASSERT_TRUE(fine.projects.at(dir).policy);
  EXPECT_EQ(fine.projects.at(dir).policy->boards, std::vector<std::string>{"SER1"});

  name("[names\n");
  ports_dir.write("ports.json", "{ not an array");
  // A folder where the log file belongs makes reading the log fail, whatever the user's
  // permissions. The path must still be free, so this test logs no call beforehand.
  std::filesystem::create_directories(home.korl_home() / "agent.log");
  Live broken = read({dir});
  // The order is names, ports, agent log. The project adds no problem of its own, although its
  // policy fails too.
  ASSERT_EQ(broken.problems.size(), 3u);
  // Loaded once more to get the same error, so the test compares with the real wording instead of
  // a copy of the text.
  auto names_failure = config::Names::load();
  ASSERT_FALSE(names_failure);
  EXPECT_EQ(broken.problems[0], wording::error(names_failure.error()));
  EXPECT_NE(broken.problems[1].find("ports.json"), std::string::npos) << broken.problems[1];
  EXPECT_TRUE(broken.boards.empty());
  EXPECT_FALSE(broken.problems[2].empty());
  // The project's file is fine, but without the names its policy cannot be known.
  ASSERT_TRUE(broken.projects.at(dir).config);
  // The korl.toml has not changed since the good read, yet its policy now carries the names
  // failure: a policy depends on boards.toml as well as on the project's own file.
  EXPECT_EQ(broken.projects.at(dir).policy, std::unexpected(broken.problems[0]));
}

TEST_F(LiveTest, BoardsShowTheirHolderAndLastBoot) {
  korl_test::PtyBoard pty("ttyUSB7");
  list({{pty.port().string(), "SER1"}});
  ASSERT_TRUE(hub->lease("SER1", "korl mcp"));
  // Attached before the boot lines are played, and kept in a variable so that it lasts through the
  // reads below.
  auto attached = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(attached) << attached.error().debug();
  // Taken before the board says anything, which gives a lower bound for the time of the boot.
  const uint64_t before = korl_core::event::now_ms();
  pty.play_lines({"ESP-ROM:esp32c3-api1-20210207",
                  "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)", "hello"});
  Live live;
  // The lines cross the pseudo-terminal in their own time, so the read is repeated until a boot
  // shows up. If none does, the assertions below report it.
  korl_test::eventually([&] {
    live = read();
    return !live.boards.empty() && live.boards[0].last_boot;
  });
  ASSERT_EQ(live.boards.size(), 1u);
  EXPECT_EQ(live.boards[0].holder, "korl mcp");
  ASSERT_TRUE(live.boards[0].last_boot) << "no boot reached the ring";
  EXPECT_EQ(live.boards[0].last_boot->reason, korl_core::boot::BootReason::power_on);
  EXPECT_GE(live.boards[0].last_boot->at, before);

  // Released under the same name that took the lease. The port is still listed, so the next read
  // finds the board without a holder.
  ASSERT_TRUE(hub->release("SER1", "korl mcp"));
  EXPECT_EQ(read().boards[0].holder, std::nullopt);
}

TEST_F(LiveTest, AgentCallsAreGroupedByClientNewestFirst) {
  name("[names]\nSER1 = \"lab-left\"\n");
  list({{"/dev/ttyACM0", "SER1"}});
  const uint64_t now = korl_core::event::now_ms();
  // One call for each wording of age: hours, minutes and just now. All are derived from a single
  // clock reading, which fixes their order in the log.
  const uint64_t t1 = now - 3 * 3'600'000, t2 = now - 2 * 60'000 - 500, t3 = now - 1'000;

  auto flash = call(t1, "codex", "flash", "ser1");
  // Shown as "port ~/work/blink · baud 115200": the home folder shrinks to ~, and the null and the
  // empty array are dropped.
  flash.args = nlohmann::ordered_json{{"port", (home.home() / "work/blink").string()},
                                      {"baud", 115200},
                                      {"empty", nullptr},
                                      {"none", nlohmann::ordered_json::array()}};
  // Lengths below 1000 ms stay in milliseconds, longer ones become seconds with one decimal: 999
  // gives "999 ms", 1000 gives "1.0 s" and 1250 gives "1.2 s".
  flash.ms = 999;
  flash.project = "/work/blink";
  // An offer to allow needs a denied action, a board and a project. This call has all three; the
  // reset below has no project and the erase no board.
  flash.denied = config::Action::Flash;
  flash.outcome = audit::Outcome::denied({ErrorCode::PolicyDenied, "agents may not flash ser1"});
  log(flash);
  auto reset = call(t2 - 1'000, "claude-code", "reset", "SER1");
  reset.denied = config::Action::Reset;
  reset.outcome = audit::Outcome::denied({ErrorCode::PolicyDenied, "agents may not reset"});
  log(reset);
  auto monitor = call(t2, "claude-code", "monitor", "SER9");
  // A bare string instead of an object, so there is no argument name to show and the text stands
  // by itself.
  monitor.args = "/opt/elsewhere";
  monitor.ms = 1'000;
  log(monitor);
  auto erase = call(t3, "codex", "erase", std::nullopt);
  erase.ms = 1'250;
  erase.project = "/work/blink";
  erase.denied = config::Action::Erase;
  erase.outcome = audit::Outcome::denied({ErrorCode::PolicyDenied, "agents may not erase"});
  log(erase);

  const Now wording_now = Now::system();
  Live live = read();
  ASSERT_EQ(live.entries.size(), 4u);
  EXPECT_EQ(live.entries[0].tool, "flash") << "entries stay oldest first";
  ASSERT_EQ(live.clients.size(), 2u);
  // codex made both the oldest and the newest call. It comes first because clients are ordered by
  // their newest call.
  EXPECT_EQ(live.clients[0].client, "codex");
  EXPECT_EQ(live.clients[0].ago, "just now");
  EXPECT_EQ(live.clients[1].client, "claude-code");
  EXPECT_EQ(live.clients[1].ago, "2 min ago");

  const auto& codex = live.clients[0].calls;
  ASSERT_EQ(codex.size(), 2u);
  const Activity& newest = codex[0];
  EXPECT_EQ(newest.tool, "erase");
  EXPECT_EQ(newest.board, std::nullopt);
  EXPECT_EQ(newest.arguments, std::nullopt);
  EXPECT_EQ(newest.allow, std::nullopt) << "a denied call without a board offers nothing";
  EXPECT_EQ(newest.when, wording_now.time_of(t3) + " · just now · 1.2 s");

  const Activity& oldest = codex[1];
  EXPECT_EQ(oldest.at, t1);
  EXPECT_EQ(oldest.board, "lab-left");
  EXPECT_EQ(oldest.arguments, "port ~/work/blink · baud 115200");
  EXPECT_EQ(oldest.when, wording_now.time_of(t1) + " · 3 h ago · 999 ms");
  EXPECT_EQ(oldest.sentence, wording::worded(ErrorCode::PolicyDenied, "agents may not flash ser1"));
  // The offer keeps the board as the call wrote it, ser1, while the row shows its label, lab-left.
  EXPECT_EQ(oldest.allow, (Allow{"/work/blink", "ser1", config::Action::Flash}));

  const Activity& other = live.clients[1].calls.at(0);
  EXPECT_EQ(other.board, "SER9") << "a board no source knows, as written";
  EXPECT_EQ(other.arguments, "/opt/elsewhere");
  EXPECT_EQ(other.sentence, std::nullopt);
  EXPECT_EQ(other.when, wording_now.time_of(t2) + " · 2 min ago · 1.0 s");
  const Activity& refused = live.clients[1].calls.at(1);
  EXPECT_EQ(refused.board, "lab-left");
  EXPECT_EQ(refused.allow, std::nullopt) << "a denied call without a project offers nothing";
  EXPECT_EQ(refused.sentence, wording::worded(ErrorCode::PolicyDenied, "agents may not reset"));

  // The denied calls' project is read, though no project is open.
  ASSERT_EQ(live.projects.count("/work/blink"), 1u);
  EXPECT_FALSE(live.projects.at("/work/blink").modified);

  // Nothing changed: the snapshot is equal, so the views are not told.
  EXPECT_EQ(read(), live);
}

TEST_F(LiveTest, CallLengthsKeepAFullStopInAnyLocale) {
  auto entry = call(korl_core::event::now_ms(), "codex", "build");
  entry.ms = 1'250;
  log(entry);
  korl_test::TempDir dir;
  korl_test::ScopedEnv locpath("LOCPATH", std::nullopt);
  if (!korl_test::decimal_comma_locale(dir, locpath)) GTEST_SKIP() << "no German locale can be made here";
  Live live = read();
  // Restored before the first assertion, because a failed ASSERT returns at once and would leave
  // the comma locale set for later tests.
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(live.clients.size(), 1u);
  const std::string when = live.clients[0].calls[0].when.str();
  // Just the end is compared, since the text begins with a clock time that differs from run to
  // run.
  EXPECT_TRUE(when.ends_with(" · 1.2 s")) << when;
}

TEST_F(LiveTest, ProjectFilesAreReadAgainOnlyWhenTheirTimeChanges) {
  auto dir = project("blink", "[board]\nid = \"SER1\"\n");
  auto file = dir / "korl.toml";
  Live first = read({dir});
  const Reading& reading = first.projects.at(dir);
  ASSERT_TRUE(reading.config);
  EXPECT_EQ(reading.config->board_id(), "SER1");
  EXPECT_EQ(reading.modified, stamp(dir));
  // Needed beside the comparison above, which would also hold if both times were missing.
  ASSERT_TRUE(reading.modified);

  // Same time, other text: the stored reading stands.
  const auto time = std::filesystem::last_write_time(file);
  // The new text is exactly as long as the old one, so once the time is put back neither time nor
  // size tells the two files apart.
  home.dir().write("work/blink/korl.toml", "[board]\nid = \"SER2\"\n");
  std::filesystem::last_write_time(file, time);
  EXPECT_EQ(read({dir}).projects.at(dir).config->board_id(), "SER1");

  // A new time: read again.
  std::filesystem::last_write_time(file, time + 1s);
  EXPECT_EQ(read({dir}).projects.at(dir).config->board_id(), "SER2");

  // A broken file: its sentence is the config and the policy, until the file changes.
  home.dir().write("work/blink/korl.toml", "[board\n");
  // Times are set by hand instead of waited for, as two quick writes can get the same time on a
  // file system with coarse timestamps.
  std::filesystem::last_write_time(file, time + 2s);
  Live broken = read({dir});
  const Reading& bad = broken.projects.at(dir);
  ASSERT_FALSE(bad.config);
  auto failure = config::ProjectConfig::load(dir);
  ASSERT_FALSE(failure);
  EXPECT_EQ(bad.config.error(), wording::error(failure.error()));
  // A policy cannot be worked out without the config, so it carries the same sentence.
  EXPECT_EQ(bad.policy, std::unexpected(bad.config.error()));

  // Deleted: no time, the defaults.
  std::filesystem::remove(file);
  Live gone = read({dir});
  EXPECT_EQ(gone.projects.at(dir).modified, std::nullopt);
  EXPECT_EQ(gone.projects.at(dir).config, config::ProjectConfig{});
  EXPECT_EQ(gone.projects.at(dir).policy, config::AgentPolicy{});

  // A folder no longer open is forgotten.
  EXPECT_TRUE(read({}).projects.empty());
  // The stored readings are pruned to the folders of the latest read, so they do not pile up as
  // projects are closed.
  EXPECT_TRUE(readers.configs.empty());
}

// A replug need ends with a later success of some tool on its board; a download-mode need takes a
// flash or a run. Settling ignores the case of the board id, but a newer need replaces an older
// one only when the ids are spelled the same.
TEST(AgentNeeds, CallsThatWorkSettleTheNeedsTheyAnswer) {
  using A = HumanAction;
  auto ok = [](uint64_t ts, std::string tool, std::optional<std::string> board) {
    return call(ts, "codex", std::move(tool), std::move(board));
  };
  // Uses run, which would settle either kind of need had it worked, so the failure alone is what
  // keeps the need open.
  auto failed = [&](uint64_t ts, std::string board) {
    auto entry = ok(ts, "run", std::move(board));
    entry.outcome = audit::Outcome::failed({ErrorCode::BuildFailed, "1 error"});
    return entry;
  };
  struct Case {
    const char* what;
    std::vector<audit::Entry> entries;
    // Needs stand in the order they were raised, and a replacement takes the newer place: none at
    // 10, A at 11, none at 12 gives A first and then the one without a board.
    std::vector<std::pair<std::optional<std::string>, A>> open;  // board and action, in order
  };
  const Case cases[] = {
      {"another tool's success ends a replug need",
       {needing(10, "A", A::Replug), ok(11, "monitor", "A")},
       {}},
      {"another tool's success leaves a download-mode need",
       {needing(10, "A", A::DownloadMode), ok(11, "monitor", "A")},
       {{"A", A::DownloadMode}}},
      {"a flash in other letters ends both",
       {needing(10, "A", A::DownloadMode), needing(11, "B", A::Replug), ok(12, "flash", "b"),
        ok(13, "flash", "a")},
       {}},
      {"a run ends a download-mode need",
       {needing(10, "A", A::DownloadMode), ok(11, "run", "A")},
       {}},
      {"a failed call ends nothing",
       {needing(10, "A", A::Replug), failed(11, "A")},
       {{"A", A::Replug}}},
      {"a call without a board ends nothing",
       {needing(10, "A", A::Replug), ok(11, "flash", std::nullopt)},
       {{"A", A::Replug}}},
      {"the newer need for a board replaces the older",
       {needing(10, "A", A::Replug), needing(11, "A", A::DownloadMode)},
       {{"A", A::DownloadMode}}},
      {"needs for ids in other letters stay apart",
       {needing(10, "A", A::Replug), needing(11, "a", A::DownloadMode)},
       {{"A", A::Replug}, {"a", A::DownloadMode}}},
      {"a need without a board replaces only one without a board",
       {needing(10, std::nullopt, A::Replug), needing(11, "A", A::Replug),
        needing(12, std::nullopt, A::DownloadMode)},
       {{"A", A::Replug}, {std::nullopt, A::DownloadMode}}},
      {"a success on any board ends a need without one",
       {needing(10, std::nullopt, A::Replug), ok(11, "monitor", "Z")},
       {}},
      {"calls before `since` count for nothing",
       {needing(4, "A", A::Replug), needing(5, "B", A::Replug), ok(6, "monitor", "B")},
       {}},
      {"a success before the need ends nothing",
       {ok(9, "flash", "A"), needing(10, "A", A::Replug)},
       {{"A", A::Replug}}},
  };
  for (const auto& c : cases) {
    // The limit of 5 matters just to the case with an entry at 4; the other cases start at 9 or
    // later.
    auto needs = agent_needs(c.entries, 5);
    std::vector<std::pair<std::optional<std::string>, A>> open;
    for (const auto& need : needs) open.emplace_back(need.board, need.action);
    EXPECT_EQ(open, c.open) << c.what;
  }
  auto one = agent_needs(std::vector<audit::Entry>{needing(10, "A", A::Replug)}, 0);
  ASSERT_EQ(one.size(), 1u);
  // The second field names who asked: a client by its name here, a ProjectId in the test below.
  EXPECT_EQ(one[0], (Need{"A", std::string("claude-code"), 10, A::Replug}));
}

TEST(AgentNeeds, ANeedConcernsItsBoardInAnyLettersOrEveryBoardWithoutOne) {
  // A missing board concerns every key, whereas an empty key is simply one that does not equal
  // SER1.
  const std::tuple<std::optional<std::string>, std::string, bool> cases[] = {
      {"SER1", "ser1", true},    {"SER1", "SER1", true}, {"SER1", "SER2", false},
      {std::nullopt, "x", true}, {"SER1", "", false},
  };
  for (const auto& [board, key, want] : cases) {
    Need need{board, ProjectId{1}, 0, HumanAction::Replug};
    EXPECT_EQ(need.concerns(key), want) << board.value_or("(none)") << " / " << key;
  }
}

TEST(Opened, AProjectOpensWithItsFilesAndReloadsFromAReading) {
  korl_test::TempHome home;
  auto dir = home.dir()
                 .write("work/blink/Cargo.toml",
                        "[package]\nname = \"blink\"\n[dependencies]\n"
                        "esp-hal = { features = [\"esp32c3\"] }\n")
                 .parent_path();
  home.dir().write("work/blink/.cargo/config.toml",
                   "[build]\ntarget = \"riscv32imc-unknown-none-elf\"\n");
  // This id is looked up in the catalog, which is how the recorded board gets the name
  // ESP32-C3-DevKitM-1.
  home.dir().write("work/blink/AGENTS.md", "- Board: `esp32-c3-devkitm-1`\n");
  home.dir().write("work/blink/korl.toml", "[board]\nid = \"SER1\"\n[agent]\nerase = true\n");

  auto opened = Opened::open(ProjectId{7}, dir);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->id, ProjectId{7});
  EXPECT_EQ(opened->project.dir, dir);
  EXPECT_EQ(opened->chip(), "esp32c3");
  ASSERT_NE(opened->recorded, nullptr);
  EXPECT_EQ(opened->recorded->name, "ESP32-C3-DevKitM-1");
  EXPECT_EQ(opened->modified, stamp(dir));
  EXPECT_EQ(opened->size, config_size(dir));
  ASSERT_TRUE(opened->policy);
  EXPECT_TRUE(opened->policy->erase);
  // The agent section lists no boards, so the project's own board id fills the list.
  EXPECT_EQ(opened->policy->boards, std::vector<std::string>{"SER1"});

  // Differs from the opened project in all four fields, so outdated_by must see a difference first
  // and none after the reload.
  Reading reading{.policy = std::unexpected("a sentence"),
                  .config = config::ProjectConfig{},
                  .modified = std::nullopt,
                  .size = std::nullopt};
  EXPECT_TRUE(opened->outdated_by(reading));
  opened->reload(reading);
  EXPECT_EQ(opened->policy, reading.policy);
  EXPECT_EQ(opened->config, reading.config);
  EXPECT_EQ(opened->modified, std::nullopt);
  EXPECT_EQ(opened->size, std::nullopt);
  EXPECT_FALSE(opened->outdated_by(reading));

  // A bad korl.toml does not keep the project closed; a folder without Cargo.toml does.
  home.dir().write("work/bad/Cargo.toml", "[package]\nname = \"bad\"\n");
  home.dir().write("work/bad/korl.toml", "[agent\n");
  auto bad = Opened::open(ProjectId{8}, home.dir() / "work/bad");
  ASSERT_TRUE(bad) << bad.error().debug();
  ASSERT_FALSE(bad->config);
  EXPECT_EQ(bad->policy, std::unexpected(bad->config.error()));
  // This project has no esp-hal feature, no build target and no board on record, so nothing tells
  // which chip it is for.
  EXPECT_EQ(bad->chip(), "unknown chip");
  EXPECT_EQ(bad->recorded, nullptr);
  // The subfolders blink and bad do hold a Cargo.toml, so this also shows that opening does not
  // search downwards.
  auto none = Opened::open(ProjectId{9}, home.dir() / "work");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ErrorCode::NotProject);
  EXPECT_EQ(stamp(home.dir() / "work"), std::nullopt);
}

}  // namespace
}  // namespace korl_desktop::live
