// The recordings list and a recording's page painted offscreen through the Qt host over a real
// store whose home holds real recordings, in light and dark, saved as PNG files for people to look
// at; a few element bounds and pixels are checked where the layout puts them.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/model/event.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/pages/output.hpp"
#include "desktop/pages/painted_page_test.hpp"
#include "desktop/pages/recording.hpp"
#include "desktop/pages/recordings.hpp"
#include "desktop/pages/recordings_test.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/store/store.hpp"

namespace korl_desktop::views {
namespace {

namespace fs = std::filesystem;
using recordings_test::At;
using recordings_test::boot;
using recordings_test::click_id;
using recordings_test::exception;
using recordings_test::line;
using recordings_test::node_of;
using recordings_test::panic;
using recordings_test::unplugged;
using recordings_test::write_recording;

constexpr korl_ui::Size kRecordingsSize{960, 820};
constexpr std::uint64_t kDay = 86'400'000;

using painted::rgb;

int pixels_near(const QImage& image, korl_ui::Rect r, QRgb want) {
  return painted::pixels_near(image, r, want, 8);
}

struct RecordingsPainted : painted::PaintedPage {
  RecordingsPainted() : PaintedPage(kRecordingsSize) { start(); }
  bool listed() {
    h.app.update(*store, [](store::Store& s, store::Store::Context& cx) { s.list_recordings(cx); });
    return h.run_until([&] { return !now().listing.pending() && !now().summarizing.pending(); });
  }
  // A window that draws the page on the theme's background, as the main window does.
  void open(std::function<void(korl_ui::Frame&)> build) {
    PaintedPage::open([build = std::move(build)](korl_ui::Frame& f) {
      f.begin();
      ui::v_flex(f);
      f.style().width = korl_ui::Length::percent(100);
      f.style().height = korl_ui::Length::percent(100);
      f.paint().background = ui::to_ui(ui::active_theme(f.app()).background);
      build(f);
      f.end();
    });
  }
  // The page of the recording in the window, once the recording is read; none where it is not.
  std::optional<korl_ui::Entity<recording::RecordingView>> show(const fs::path& path) {
    replay::ReplayId id = 0;
    h.app.update(*store, [&](store::Store& s, store::Store::Context& cx) {
      id = s.open_recording(path, cx);
    });
    auto view = recording::RecordingView::create(*store, id, h.app);
    open([view](korl_ui::Frame& f) { recording::render(f, view); });
    auto replay = view.read().replay();
    if (!replay ||
        !h.run_until([&] { return std::holds_alternative<replay::Shown>(replay->read().state()); }))
      return std::nullopt;
    return view;
  }
};

TEST(RecordingsPainted, TheListByDayInLightAndDark) {
  RecordingsPainted p;
  const std::uint64_t now = korl_core::event::now_ms();
  const std::uint64_t today = now - now % kDay;
  korl_core::recording::Details named;
  named.name = "Boot loop after the OTA update";
  named.board = "Kitchen C6";
  named.project = (p.home.root() / "blinky").string();
  write_recording("c3bench", today + 9 * 3'600'000,
                  {boot(0, "watchdog"), line(200, "INFO up"), panic(4000, "index out of bounds"),
                   boot(5000, "panic"), line(95'000, "INFO up again")},
                  named);
  write_recording("c3bench", today + 8 * 3'600'000,
                  {boot(0, "power_on"), line(61'000, "INFO hello")});
  write_recording("c6kitchen", today - 5 * 3'600'000,
                  {boot(0, "brownout"), exception(3000, "LoadProhibited"), unplugged(9000)});
  write_recording("c6kitchen", today - 3 * kDay, {line(0, "INFO a"), line(3000, "INFO b")});
  // One whose last event a full disk cut off mid-write.
  const auto cut = write_recording("c6kitchen", today - 3 * kDay + 3'600'000,
                                   {boot(0, "power_on"), line(4000, "INFO sampling")});
  { std::ofstream(cut, std::ios::app) << R"({"ts":9000,"event":"line","te)"; }
  ASSERT_TRUE(p.listed());
  ASSERT_EQ(p.now().saved.size(), 5u);
  p.h.app.update(*p.store, [&](store::Store& s, store::Store::Context& cx) {
    s.open_recording(s.saved[0].path, cx);
  });
  p.open([store = *p.store](korl_ui::Frame& f) { recordings::RecordingsPage(store).render(f); });

  // A board being recorded for three minutes, as the store holds it while the hub writes.
  p.h.app.update(*p.store, [&](store::Store& s, store::Store::Context&) {
    s.recordings["c3bench"] =
        store::recording::Recording{"C3BENCH", korl_core::paths::sessions() / "c3bench" / "1.jsonl",
                                    nullptr,   s.refreshed_at - 185'000,
                                    342'000,   false};
  });
  for (bool dark : {false, true}) {
    ui::testing::set_dark(p.h.app, dark);
    QImage image = p.shoot(dark ? "page-recordings-dark" : "page-recordings-light");
    const auto& t = ui::active_theme(p.h.app);
    // The Stop of the recording in progress is drawn in the error colour.
    EXPECT_GT(pixels_near(image, p.bounds("recording-now-stop-0"), rgb(ui::to_ui(t.error))), 4)
        << dark;
    // Every row's buttons stay inside the page, the menu last.
    for (int i = 0; i < 5; ++i) {
      const auto play = p.bounds("recording-play-" + std::to_string(i));
      const auto menu = p.bounds("recording-menu-" + std::to_string(i));
      EXPECT_LT(play.x + play.width, menu.x + 0.5f) << i;
      EXPECT_LE(menu.x + menu.width, kRecordingsSize.width - 24 + 0.5f) << i;
    }
    // Days stack downwards.
    EXPECT_LT(p.bounds("recording-file-1").y, p.bounds("recording-file-2").y);
    EXPECT_LT(p.bounds("recording-now-0").y, p.bounds("recording-file-0").y);
  }
  p.h.app.update(*p.store, [](store::Store& s, store::Store::Context&) { s.recordings.clear(); });
}

// Names a recording's file holds, or boards.toml, stand in rows of other text: a right-to-left
// override in one would reverse the rest of its row, so it is shown as its code; a name in a
// right-to-left script keeps its direction inside its own part of the row.
TEST(RecordingsPainted, NamesKeepTheirDirectionToThemselves) {
  RecordingsPainted p;
  const std::uint64_t now = korl_core::event::now_ms();
  const std::uint64_t today = now - now % kDay;
  korl_core::recording::Details overridden;
  overridden.name = "Boot loop\u202e after the OTA";
  overridden.board = "Kitchen\u202e C6";
  write_recording("c6kitchen", today + 9 * 3'600'000, {boot(0, "power_on")}, overridden);
  korl_core::recording::Details hebrew;
  hebrew.name = "\u05dc\u05d5\u05d7 3 test";
  hebrew.board = "\u05dc\u05d5\u05d7 bench";
  write_recording("c3bench", today + 8 * 3'600'000, {boot(0, "watchdog")}, hebrew);
  ASSERT_TRUE(p.listed());
  ASSERT_EQ(p.now().saved.size(), 2u);
  p.open([store = *p.store](korl_ui::Frame& f) { recordings::RecordingsPage(store).render(f); });
  for (bool dark : {false, true}) {
    ui::testing::set_dark(p.h.app, dark);
    p.shoot(dark ? "page-recordings-names-dark" : "page-recordings-names-light");
    const auto shown = recordings_test::texts(*p.window);
    auto has = [&](std::string_view part) {
      return std::ranges::any_of(
          shown, [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("Boot loop<U+202E> after the OTA")) << dark;
    EXPECT_TRUE(has("Kitchen<U+202E> C6")) << dark;
    EXPECT_TRUE(has("\u2068\u05dc\u05d5\u05d7 3 test\u2069")) << dark;
    EXPECT_TRUE(has("\u2068\u05dc\u05d5\u05d7 bench\u2069")) << dark;
    EXPECT_FALSE(has("\u202e")) << dark;
  }
}

TEST(RecordingsPainted, ARecordingPlayingInLightAndDark) {
  RecordingsPainted p;
  const std::uint64_t start = korl_core::event::now_ms() - kDay;
  std::vector<At> events{boot(0, "power_on")};
  for (int i = 0; i < 40; ++i)
    events.push_back(
        line(1000 + i * 1500, i % 9 == 4 ? "WARN heap low" : "INFO tick " + std::to_string(i)));
  events.push_back(panic(64'000, "index out of bounds: the len is 3 but the index is 7"));
  events.push_back(boot(64'400, "panic"));
  events.push_back(line(70'000, "INFO up again"));
  events.push_back(boot(120'000, "watchdog"));
  events.push_back(line(180'000, "INFO the end"));
  korl_core::recording::Details named;
  named.name = "Boot loop after the OTA update";
  named.board = "Kitchen C6";
  const auto path = write_recording("c6kitchen", start, events, named);
  ASSERT_TRUE(p.listed());
  const auto shown = p.show(path);
  ASSERT_TRUE(shown);
  const auto view = *shown;
  auto replay = *view.read().replay();
  // Playing ten times as fast, just past the panic: the next event is a long way off.
  p.h.app.update(replay, [](replay::Replay& r, replay::Replay::Cx& cx) {
    r.play(cx);
    r.set_speed(10, cx);
  });
  p.h.app.update(view, [](recording::RecordingView& v, recording::RecordingView::Context& cx) {
    v.jump(recording::Jump::Panic, cx);
  });
  p.h.run_until([&] { return replay.read().console().read().entries().size() >= 40; });
  for (bool dark : {false, true}) {
    ui::testing::set_dark(p.h.app, dark);
    QImage image = p.shoot(dark ? "page-recording-dark" : "page-recording-light");
    const auto& t = ui::active_theme(p.h.app);
    ASSERT_TRUE(std::holds_alternative<replay::Playing>(replay.read().state()));
    // The panic's jump button in the error colour, the strip's toolbar inside the page.
    EXPECT_GT(pixels_near(image, p.bounds("recording-jump-1"), rgb(ui::to_ui(t.error))), 10)
        << dark;
    const auto speed = p.bounds("recording-speed");
    const auto pause = p.bounds("recording-pause");
    EXPECT_LT(speed.x + speed.width, pause.x + 0.5f) << dark;
    EXPECT_LE(pause.x + pause.width, kRecordingsSize.width - 24 + 0.5f) << dark;
    const auto timeline = p.bounds("recording-timeline");
    EXPECT_GT(timeline.width, kRecordingsSize.width / 2) << dark;
    EXPECT_LT(timeline.y, speed.y) << "the timeline stands above the strip";
  }
  // A click on the title opens the rename field in its place, 320 px wide.
  ASSERT_TRUE(click_id(*p.window, "recording-title"));
  ASSERT_TRUE(view.read().rename());
  p.shoot("page-recording-rename-dark");
  EXPECT_EQ(node_of(*p.window, "recording-title"), -1);
  EXPECT_GE(p.bounds("rename-save").x, 24 + 320);
}

// A recording's header in the page a 720 by 480 and a 1600 by 1000 window leave, for a recording
// known by its start and for names of 120 characters, in words and in one piece: the title keeps
// its words whole on its line, cut with an ellipsis where the line is too short and then whole in
// its tooltip; the buttons stay inside the page, clear of the title and of each other.
TEST(RecordingsPainted, TheHeaderKeepsTheTitlesWordsWholeBesideItsButtons) {
  std::string words =
      "Boot loop after the OTA update on the kitchen board while the bench supply sagged under "
      "the relay and the radio woke up once more";
  words.resize(120);
  std::string piece;
  while (piece.size() < 120) piece += "kitchen_c6_boot_loop_";
  piece.resize(120);
  struct Case {
    const char* name;
    std::optional<std::string> title;
  };
  const Case cases[] = {{"unnamed", std::nullopt}, {"words", words}, {"piece", piece}};
  for (const auto& c : cases) {
    RecordingsPainted p;
    korl_core::recording::Details details;
    details.name = c.title;
    const auto path = write_recording("c6kitchen", korl_core::event::now_ms() - 3'600'000,
                                      {boot(0, "power_on"), line(1000, "INFO up")}, details);
    ASSERT_TRUE(p.listed()) << c.name;
    const auto view = p.show(path);
    ASSERT_TRUE(view) << c.name;
    const std::string title = recording::title(view->read().replay()->read(), live::Now::system());
    for (const korl_ui::Size size : {kSmallestPage, kLargestPage}) {
      p.size = size;
      for (bool dark : {false, true}) {
        ui::testing::set_dark(p.h.app, dark);
        const std::string shot = fmt::format("page-recording-header-{}-{}-{}", c.name, size.width,
                                             dark ? "dark" : "light");
        p.shoot(shot);
        EXPECT_FALSE(p.breaks_a_word(title)) << shot;
        if (p.cut(title)) {
          EXPECT_EQ(p.tooltip("recording-title"), title) << shot;
        }
        const auto shown = p.bounds("recording-title");
        EXPECT_GT(shown.width, 0) << shot;
        std::vector<korl_ui::Rect> placed{shown};
        for (const char* button :
             {"recording-rename", "recording-reveal", "recording-delete", "recording-close"}) {
          const auto b = p.bounds(button);
          EXPECT_GE(b.x, 24 - 0.5f) << shot << ": " << button;
          EXPECT_LE(b.x + b.width, size.width - 24 + 0.5f) << shot << ": " << button;
          for (const auto& other : placed)
            EXPECT_FALSE(painted::overlap(b, other)) << shot << ": " << button;
          placed.push_back(b);
        }
      }
    }
  }
}

}  // namespace
}  // namespace korl_desktop::views
