#include "desktop/sessions/monitor.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/firmware/undecoded.hpp"
#include "core/hub/hub.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "support/board_firmware.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::monitor {
namespace {

using namespace std::chrono_literals;
using korl_core::board::BoardId;
using korl_core::hub::Hub;
using korl_test::PtyBoard;

constexpr const char* kBoard = "SER1";

// A pseudo-terminal board listed with a USB serial number, the system's hub and an application
// whose main thread the test runs.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ports = nlohmann::ordered_json::array();
    ports.push_back({{"path", board.port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", kBoard}}},
                     {"description", "test"}});
    ports_dir.write("ports.json", ports.dump());
  }
  void TearDown() override {
    // A watch still running holds a share of the hub: end it before the hub goes.
    for (auto& m : monitors) app.update(m, [](BoardMonitor& s, BoardMonitor::Context& cx) { s.stop(cx); });
    for (auto& m : monitors) settle([&] { return !m.read().alive(); });
  }

  korl_ui::Entity<BoardMonitor> monitor(const std::string& key = kBoard) {
    monitors.push_back(app.make<BoardMonitor>(BoardId(key), hub, app));
    return monitors.back();
  }
  void start(const korl_ui::Entity<BoardMonitor>& m, uint32_t baud = 115200) {
    app.update(m, [&](BoardMonitor& s, BoardMonitor::Context& cx) { s.start(baud, cx); });
  }
  void stop(const korl_ui::Entity<BoardMonitor>& m) {
    app.update(m, [](BoardMonitor& s, BoardMonitor::Context& cx) { s.stop(cx); });
  }
  void send(const korl_ui::Entity<BoardMonitor>& m, const std::string& text) {
    app.update(m, [&](BoardMonitor& s, BoardMonitor::Context& cx) { s.send(text, cx); });
  }
  // Runs the main thread's work until `done` holds.
  bool settle(const std::function<bool()>& done) {
    return korl_test::eventually([&] {
      app.foreground().run_ready();
      return done();
    });
  }
  template <typename State>
  bool reaches(const korl_ui::Entity<BoardMonitor>& m) {
    return settle([&] { return std::holds_alternative<State>(m.read().watching()); });
  }
  // The board's lines in the monitor's console, in order.
  static std::vector<std::string> lines(const korl_ui::Entity<BoardMonitor>& m) {
    std::vector<std::string> out;
    for (const auto& entry : m.read().console().read().entries()) {
      if (const auto* e = entry.event()) {
        if (const auto* line = std::get_if<korl_core::event::Line>(e)) out.push_back(line->text);
      }
    }
    return out;
  }
  bool shows(const korl_ui::Entity<BoardMonitor>& m, const std::string& text) {
    return settle([&] {
      auto all = lines(m);
      return std::find(all.begin(), all.end(), text) != all.end();
    });
  }
  // Waits until the hub's ring of the session holds a line `text`.
  bool in_ring(uint64_t session, const std::string& text) {
    return korl_test::eventually([&] {
      auto batch = hub->read(session, 0, 10000, 0ms, {});
      if (!batch) return false;
      for (const auto& item : batch->events) {
        if (const auto* line = std::get_if<korl_core::event::Line>(&item.event)) {
          if (line->text == text) return true;
        }
      }
      return false;
    });
  }
  // Another user of the board (a project's run) keeping its session open.
  korl_core::hub::share::Attachment attach_run() {
    auto attached = Hub::share(hub, kBoard, {});
    EXPECT_TRUE(attached) << attached.error().debug();
    return std::move(*attached);
  }

  korl_test::TempHome home;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  PtyBoard board{"ttyUSB3"};
  std::shared_ptr<Hub> hub = Hub::with_system();
  korl_ui::App app;
  std::vector<korl_ui::Entity<BoardMonitor>> monitors;
};

TEST_F(MonitorTest, JoiningARunsSessionShowsTheOutputSinceTheLastBoot) {
  auto run = attach_run();
  board.play_lines({"before the boot", "ESP-ROM:esp32c3-api1-20210207",
                    "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)", "after the boot"});
  ASSERT_TRUE(in_ring(run.session(), "after the boot"));
  ASSERT_TRUE(hub->last_boot(kBoard));

  auto m = monitor();
  start(m);
  EXPECT_TRUE(std::holds_alternative<watching::Starting>(m.read().watching()));
  ASSERT_TRUE(shows(m, "after the boot"));
  auto live = std::get_if<watching::Live>(&m.read().watching());
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->from_boot);
  auto seen = lines(m);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "before the boot"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "after the boot"), 1);
}

// A defmt board whose project is not bound: each frame made a warning row, and the board's own
// warnings were lost among them under the Warnings filter. One tally with the hint instead.
TEST_F(MonitorTest, UndecodedDefmtFramesAreOneTallyNotAWarningRowEach) {
  auto m = monitor();
  start(m);
  ASSERT_TRUE(reaches<watching::Live>(m));
  // A board page's monitor has no project: the decoder's hint is the one without a folder.
  const std::string hint = korl_core::decode::hint_text({korl_core::decode::Lacking::Folder, {}});
  namespace output = korl_test::board_output;
  board.play(output::log("INFO", "first") + output::defmt_logs() + output::defmt_logs() +
             output::log("WARN", "low battery") + output::defmt_logs() +
             output::log("INFO", "last"));
  ASSERT_TRUE(shows(m, "last"));
  const auto& shown = m.read().console().read();
  EXPECT_EQ(shown.undecoded(), (console::Undecoded{12, 0, hint}));
  std::vector<std::string> warnings;
  for (const auto& entry : shown.entries()) {
    if (const auto* w = std::get_if<korl_core::event::Warning>(entry.event())) {
      warnings.push_back(w->message);
    }
  }
  EXPECT_EQ(warnings, std::vector<std::string>{}) << "the frames are no rows";
  EXPECT_EQ(lines(m), (std::vector<std::string>{"first", "low battery", "last"}));

  // A clear starts the tally again; the hint, said once by the decoder, stays.
  app.update(m.read().console(), [](console::Console& c, auto& cx) { c.clear(cx); });
  EXPECT_EQ(m.read().console().read().undecoded(), (console::Undecoded{0, 0, hint}));
  board.play(output::defmt_logs() + output::log("INFO", "again"));
  ASSERT_TRUE(shows(m, "again"));
  EXPECT_EQ(m.read().console().read().undecoded(), (console::Undecoded{4, 0, hint}));
}

TEST_F(MonitorTest, StoppedAndStartedItReadsOnWithoutAGapOrARepeat) {
  auto run = std::optional(attach_run());
  auto m = monitor();
  start(m);
  ASSERT_TRUE(reaches<watching::Live>(m));
  board.play_lines({"one", "two"});
  ASSERT_TRUE(shows(m, "two"));

  stop(m);
  EXPECT_TRUE(std::holds_alternative<watching::Stopping>(m.read().watching()));
  ASSERT_TRUE(reaches<watching::Idle>(m));
  ASSERT_TRUE(m.read().resume());
  // The run keeps the session open; what the board says meanwhile waits in its ring.
  board.play_lines({"three", "four"});
  ASSERT_TRUE(in_ring(run->session(), "four"));
  start(m);
  ASSERT_TRUE(reaches<watching::Live>(m));
  board.play_lines({"five"});
  ASSERT_TRUE(shows(m, "five"));
  EXPECT_EQ(lines(m), (std::vector<std::string>{"one", "two", "three", "four", "five"}));

  // Once the session has closed, a new watch opens a new one and reads from its start only.
  stop(m);
  ASSERT_TRUE(reaches<watching::Idle>(m));
  run.reset();
  ASSERT_TRUE(korl_test::eventually([&] { return hub->boards().at(0).session == std::nullopt; }));
  start(m);
  ASSERT_TRUE(reaches<watching::Live>(m));
  EXPECT_FALSE(std::get<watching::Live>(m.read().watching()).from_boot);
  board.play_lines({"six"});
  ASSERT_TRUE(shows(m, "six"));
  EXPECT_EQ(lines(m), (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
}

TEST_F(MonitorTest, StartWhileStoppingStartsAgainOnceTheWatchHasEnded) {
  auto run = attach_run();
  auto m = monitor();
  start(m, 115200);
  ASSERT_TRUE(reaches<watching::Live>(m));

  stop(m);
  start(m, 9600);
  EXPECT_TRUE(std::holds_alternative<watching::Stopping>(m.read().watching()));
  EXPECT_TRUE(m.read().restarting());
  EXPECT_EQ(m.read().baud(), 9600u);
  ASSERT_TRUE(settle([&] {
    return !m.read().restarting() && std::holds_alternative<watching::Live>(m.read().watching());
  }));
  board.play_lines({"after the restart"});
  EXPECT_TRUE(shows(m, "after the restart"));

  // A stop in between cancels the start-again.
  stop(m);
  start(m, 115200);
  stop(m);
  EXPECT_FALSE(m.read().restarting());
  ASSERT_TRUE(reaches<watching::Idle>(m));
  app.foreground().run_ready();
  EXPECT_TRUE(std::holds_alternative<watching::Idle>(m.read().watching()));
  EXPECT_FALSE(m.read().alive());
}

TEST_F(MonitorTest, AClosedSessionEndsTheWatchQuietlyAndAMissingBoardFailsIt) {
  auto m = monitor();
  start(m);
  ASSERT_TRUE(reaches<watching::Live>(m));
  auto session = hub->boards().at(0).session;
  ASSERT_TRUE(session);
  hub->detach(*session);
  ASSERT_TRUE(reaches<watching::Idle>(m));

  auto missing = monitor("NOPE");
  start(missing);
  ASSERT_TRUE(reaches<watching::Failed>(missing));
  auto expected = Hub::share(hub, "NOPE", {});
  ASSERT_FALSE(expected);
  EXPECT_EQ(std::get<watching::Failed>(missing.read().watching()).sentence,
            wording::error(expected.error()));
  EXPECT_TRUE(missing.read().console().read().entries().empty());
}

TEST_F(MonitorTest, SentLinesReachTheBoardAndLeaveANote) {
  auto m = monitor();
  // Without a session nothing can be written: the note says why and keeps the text.
  send(m, "too early");
  ASSERT_TRUE(settle([&] { return m.read().sending() == 0 && !m.read().console().read().entries().empty(); }));
  std::vector<uint8_t> probe{'x'};
  auto refused = hub->write(kBoard, probe);
  ASSERT_FALSE(refused);
  {
    const auto* note = m.read().console().read().entries().back().note();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->kind, console::NoteKind::Failed);
    EXPECT_EQ(note->title, "Not sent: " + wording::error(refused.error()));
    EXPECT_EQ(note->detail, "too early");
  }

  start(m);
  ASSERT_TRUE(reaches<watching::Live>(m));
  struct Case {
    std::string typed;
    std::string written;
  };
  for (const Case& c : {Case{"reboot", "reboot\n"}, Case{"", "\n"}}) {
    board.clear_received();
    send(m, c.typed);
    ASSERT_TRUE(board.wait_for_received(c.written, PtyBoard::Deadline(5s))) << c.typed;
    ASSERT_TRUE(settle([&] { return m.read().sending() == 0; }));
    const auto* note = m.read().console().read().entries().back().note();
    ASSERT_NE(note, nullptr) << c.typed;
    EXPECT_EQ(note->kind, console::NoteKind::Sent);
    EXPECT_EQ(note->title, c.typed);
    EXPECT_EQ(note->detail, std::nullopt);
  }
}

}  // namespace
}  // namespace korl_desktop::monitor
