#include "desktop/pages/output.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/firmware/undecoded.hpp"
#include "core/hub/hub.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/pages/output_test.hpp"
#include "desktop/sessions/monitor.hpp"
#include "desktop/sessions/run_session.hpp"

namespace korl_desktop::views {
namespace {

using namespace testing;
using korl_core::event::Level;
using output::LevelFilter;
namespace ev = korl_core::event;
using StoreT = korl_desktop::store::Store;
using store::testing::kSerial;

ev::Frame frame(std::uint64_t address, std::optional<std::string> function = {},
                std::optional<std::string> file = {}, std::optional<std::uint32_t> line = {}) {
  return ev::Frame{address, std::move(function), std::move(file), line};
}

// ---- which entries each level lets through

TEST(OutputFilter, EachLevelLetsThroughItsKinds) {
  using console::NoteKind;
  struct Case {
    const char* what;
    console::Entry entry;
    bool all, warnings, errors;
  };
  const Case cases[] = {
      {"error line", line("x", Level::error), true, true, true},
      {"warn line", line("x", Level::warn), true, true, false},
      {"info line", line("x", Level::info), true, false, false},
      {"trace line", line("x", Level::trace), true, false, false},
      {"line without a level", line("plain"), true, false, false},
      {"line that announces warn", line("WARN low battery"), true, true, false},
      {"panic", event(ev::Panic{"boom", {}}), true, true, true},
      {"exception", event(ev::Exception{"LoadProhibited", {}, {}}), true, true, true},
      {"warning", event(ev::Warning{"slow"}), true, true, false},
      {"board detached", event(ev::Detached{"/dev/ttyACM0"}), true, true, false},
      {"board reset", event(ev::Reset{}), true, false, false},
      {"boot", event(ev::Boot{}), true, false, false},
      {"board reconnected", event(ev::Reconnected{"/dev/ttyACM0"}), true, false, false},
      {"failed note", note(NoteKind::Failed, "no"), true, true, true},
      {"build note", note(NoteKind::Build, "b"), true, false, false},
      {"sent note", note(NoteKind::Sent, "hi"), true, false, false},
      {"stopped note", note(NoteKind::Stopped, "s"), true, false, false},
      {"bytes", event(ev::Bytes{"00ff"}), false, false, false},
      {"diagnostic", event(korl_core::cargo::Diagnostic{}), false, false, false},
      {"done", event(ev::Done{}), false, false, false},
      {"flashing", event(ev::Flashing{}), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output::passes(LevelFilter::All, c.entry), c.all) << c.what;
    EXPECT_EQ(output::passes(LevelFilter::Warnings, c.entry), c.warnings) << c.what;
    EXPECT_EQ(output::passes(LevelFilter::Errors, c.entry), c.errors) << c.what;
  }
}

// ---- keeping the shown entries in step with the console

TEST(OutputView, AFullConsoleSlidesByOneWithoutARebuild) {
  OutputDesk desk;
  desk.lines(4000);
  desk.draw();
  ASSERT_EQ(desk.view().shown().size(), 4000u);
  EXPECT_EQ(desk.view().list()->item_count(), 4000u);
  EXPECT_TRUE(desk.at_end());

  // A highlight survives an update but not a rebuild, so it tells the two apart.
  desk.act([](OutputView& v, OutputView::Context& cx) { v.reveal(10, cx); });
  desk.draw();
  const auto top = desk.view().list()->logical_scroll_top();
  EXPECT_EQ(top.item, 7u);

  desk.lines(1, "new");
  desk.draw();
  const auto& shown = desk.view().shown();
  ASSERT_EQ(shown.size(), 4000u);
  EXPECT_EQ(shown.front(), 1u);
  EXPECT_EQ(shown.back(), 4000u);
  EXPECT_EQ(desk.view().list()->item_count(), 4000u);
  EXPECT_EQ(desk.view().revealed(), std::optional<std::uint64_t>(10));
  // The rows stay where they were: the top item moved up by the one dropped in front.
  EXPECT_EQ(desk.view().list()->logical_scroll_top().item, top.item - 1);
  EXPECT_TRUE(shows(*desk.window, "line9"));
}

// A view scrolled back on a fast board: the console keeps the rows the reader is on, rather than
// trimming them from under them at its limit, and the view stays on them with Follow unlit.
// Past four times the limit even those go; the view then says so, and following again ends it.
TEST(OutputView, AViewScrolledBackStaysOnItsRowsAndSaysWhenTheyAreGone) {
  OutputDesk desk;
  desk.settings([](settings::Settings& s) { s.output.max_lines = 100; });
  const std::string gone = "The rows you were reading were dropped";
  desk.lines(100, "old");
  desk.draw();
  desk.act([](OutputView& v, OutputView::Context& cx) { v.set_follow(false, cx); });
  desk.scroll_to({20, 0});
  desk.draw();
  ASSERT_TRUE(shows(*desk.window, "old20"));

  // 250 rows more: a console of 100 would have dropped the row on top three times over.
  for (int i = 0; i < 5; ++i) {
    desk.lines(50, "new" + std::to_string(i) + "-");
    desk.draw();
  }
  const auto& v = desk.view();
  EXPECT_FALSE(v.follow());
  ASSERT_LT(v.list()->logical_scroll_top().item, v.shown().size());
  EXPECT_EQ(v.shown()[v.list()->logical_scroll_top().item], 20u) << "the view moved on its own";
  EXPECT_TRUE(shows(*desk.window, "old20"));
  EXPECT_FALSE(shows(*desk.window, gone));
  EXPECT_LE(desk.console->read().entries().size(), 400u);

  // Past 400 rows the ones on screen go too, and the view says so.
  desk.lines(200, "flood");
  desk.draw();
  EXPECT_FALSE(shows(*desk.window, "old20"));
  EXPECT_TRUE(shows(*desk.window, gone)) << ::testing::PrintToString(testing::texts(*desk.window));
  EXPECT_EQ(desk.console->read().entries().size(), 400u);

  desk.act([](OutputView& v, OutputView::Context& cx) { v.follow_end(cx); });
  desk.draw();
  EXPECT_FALSE(shows(*desk.window, gone));
  // Following, the console keeps its own limit again.
  desk.lines(1, "last");
  EXPECT_EQ(desk.console->read().entries().size(), 100u);
}

TEST(OutputView, ClearEmptiesTheListAndNewOutputIsFollowedAgain) {
  OutputDesk desk;
  desk.lines(50);
  desk.draw();
  EXPECT_TRUE(desk.at_end());
  EXPECT_FALSE(shows(*desk.window, "Nothing matches this filter"));

  ASSERT_TRUE(desk.click("clear-output"));
  desk.draw();
  EXPECT_TRUE(desk.view().shown().empty());
  EXPECT_EQ(desk.view().list()->item_count(), 0u);
  EXPECT_TRUE(shows(*desk.window, "Nothing matches this filter"));
  EXPECT_TRUE(desk.console->read().entries().empty());

  desk.lines(50, "again");
  desk.draw();
  EXPECT_EQ(desk.view().shown().front(), 50u) << "numbers keep growing across a clear";
  EXPECT_TRUE(desk.at_end());
  EXPECT_TRUE(shows(*desk.window, "again49"));
}

TEST(OutputView, FollowMovesTheListOnlyWhileItIsAtTheEnd) {
  OutputDesk desk;
  desk.lines(50);
  desk.draw();
  ASSERT_TRUE(desk.view().follow());
  EXPECT_TRUE(desk.at_end());

  // Scrolled up: new lines leave the rows where they are, and Follow goes off with it.
  desk.scroll_by(-200);
  desk.draw();
  const auto up = desk.view().list()->logical_scroll_top();
  desk.lines(5, "more");
  desk.draw();
  EXPECT_EQ(desk.view().list()->logical_scroll_top(), up);
  EXPECT_FALSE(desk.at_end());
  EXPECT_FALSE(desk.view().follow());

  // Back at the end: new lines move it again.
  desk.scroll_to({desk.view().shown().size(), 0});
  desk.draw();
  desk.lines(5, "yet");
  desk.draw();
  EXPECT_TRUE(desk.at_end());
  EXPECT_TRUE(shows(*desk.window, "yet4"));

  // Follow off: even at the end the list stays put.
  ASSERT_TRUE(desk.click("follow-output"));
  desk.draw();
  EXPECT_FALSE(desk.view().follow());
  const auto still = desk.view().list()->logical_scroll_top();
  desk.lines(5, "late");
  desk.draw();
  EXPECT_EQ(desk.view().list()->logical_scroll_top(), still);
  EXPECT_FALSE(desk.at_end());

  // On again: to the end at once.
  ASSERT_TRUE(desk.click("follow-output"));
  desk.draw();
  EXPECT_TRUE(desk.view().follow());
  EXPECT_TRUE(desk.at_end());
  EXPECT_TRUE(shows(*desk.window, "late4"));
}

// The page keys move the rows as the wheel does, whichever page the view is on: up a page leaves
// new lines where they are, Home shows the first line, and End the last, following again.
TEST(OutputView, PageKeysMoveTheRowsAndEndFollowsAgain) {
  OutputDesk desk;
  desk.lines(50);
  desk.draw();
  const auto key = [&](const char* keys) {
    EXPECT_TRUE(desk.app.dispatch_keystroke(desk.window->id(), *korl_ui::Keystroke::parse(keys)))
        << keys;
    desk.draw();
  };
  key("pageup");
  EXPECT_FALSE(desk.at_end());
  const auto up = desk.view().list()->logical_scroll_top();
  desk.lines(5, "more");
  desk.draw();
  EXPECT_EQ(desk.view().list()->logical_scroll_top(), up);
  key("pagedown");
  EXPECT_NE(desk.view().list()->logical_scroll_top(), up);
  key("home");
  EXPECT_TRUE(shows(*desk.window, "line0"));
  key("end");
  EXPECT_TRUE(desk.at_end());
  desk.lines(5, "yet");
  desk.draw();
  EXPECT_TRUE(desk.at_end());
  EXPECT_TRUE(shows(*desk.window, "yet4"));
}

// Follow is lit exactly while the list follows its end: each way of moving away from the end
// puts it out and leaves new lines where they are, and End, or the wheel back down to the end,
// lights it again and new lines are followed once more.
TEST(OutputView, FollowShowsWhetherTheListFollows) {
  struct Case {
    const char* away;
    std::function<void(OutputDesk&)> leave;
    const char* back;
    std::function<void(OutputDesk&)> come_back;
  };
  const auto key = [](const char* keys) {
    return [keys](OutputDesk& d) {
      EXPECT_TRUE(d.app.dispatch_keystroke(d.window->id(), *korl_ui::Keystroke::parse(keys)))
          << keys;
    };
  };
  const auto jump = [](OutputDesk& d) {
    d.act([](OutputView& v, OutputView::Context& cx) { v.reveal(10, cx); });
  };
  const auto wheel_down = [](OutputDesk& d) { d.scroll_by(10'000); };
  const Case cases[] = {
      {"the wheel up", [](OutputDesk& d) { d.scroll_by(-200); }, "End", key("end")},
      {"the wheel up", [](OutputDesk& d) { d.scroll_by(-200); }, "the wheel down", wheel_down},
      {"PageUp", key("pageup"), "End", key("end")},
      {"Home", key("home"), "End", key("end")},
      {"Jump to", jump, "End", key("end")},
      {"Jump to", jump, "the wheel down", wheel_down},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("away by {}, back by {}", c.away, c.back));
    OutputDesk desk;
    desk.lines(50);
    desk.draw();
    ASSERT_TRUE(desk.view().follow());
    c.leave(desk);
    desk.draw();
    EXPECT_FALSE(desk.view().follow()) << "Follow stays lit away from the end";
    const auto away = desk.view().list()->logical_scroll_top();
    desk.lines(5, "more");
    desk.draw();
    EXPECT_EQ(desk.view().list()->logical_scroll_top(), away);
    EXPECT_FALSE(desk.view().follow());

    c.come_back(desk);
    desk.draw();
    EXPECT_TRUE(desk.at_end());
    EXPECT_TRUE(desk.view().follow()) << "back at the end, Follow is not lit";
    EXPECT_FALSE(desk.view().revealed()) << "the highlight outlives the jump";
    // Followed again, not only once.
    for (int round = 0; round < 3; ++round) {
      desk.lines(5, fmt::format("again{}-", round));
      desk.draw();
      EXPECT_TRUE(desk.at_end()) << round;
      EXPECT_TRUE(shows(*desk.window, fmt::format("again{}-4", round))) << round;
    }
    EXPECT_TRUE(desk.view().follow());
  }
}

// A crash that Jump to goes to is shown whole, with what came just before it above it as far as
// the room allows; taller than the list, it starts at the list's top. Wherever the crash lies:
// among many lines, near the start, or last.
TEST(OutputView, AJumpedToCrashIsShownWholeWhereItFits) {
  std::vector<ev::Frame> frames;
  for (std::uint32_t i = 0; i < 12; ++i)
    frames.push_back(frame(0x42000000 + i * 4, fmt::format("app::f{}", i), "src/main.rs", i + 1));
  struct Case {
    const char* where;
    int before, after;
    korl_ui::Size size;
    bool fits;
  };
  const Case cases[] = {
      {"among many lines", 200, 200, {640, 560}, true},
      {"near the start", 2, 200, {640, 560}, true},
      {"last", 200, 0, {640, 560}, true},
      {"among many lines, with room for less before it", 200, 200, {640, 372}, true},
      {"near the start, with room for less before it", 2, 200, {640, 372}, true},
      {"among many lines, in a short window", 200, 200, {640, 200}, false},
      {"last, in a short window", 200, 0, {640, 200}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    OutputDesk desk;
    desk.size = c.size;
    desk.lines(c.before, "before");
    desk.append({event(ev::Panic{"the panic", frames})});
    desk.lines(c.after, "after");
    desk.draw();
    desk.act([&](OutputView& v, OutputView::Context& cx) { v.reveal(std::uint64_t(c.before), cx); });
    desk.draw();
    const auto& list = *desk.view().list();
    const auto row = list.bounds_for_item(std::size_t(c.before));
    const auto port = list.viewport();
    ASSERT_TRUE(row && port) << "the crash's row was not laid out";
    ASSERT_GT(row->height, 200) << "the crash's row is shorter than a whole crash";
    EXPECT_TRUE(shows(*desk.window, "the panic"));
    if (c.fits) {
      EXPECT_GE(row->y, port->y - 0.5f);
      EXPECT_LE(row->y + row->height, port->y + port->height + 0.5f)
          << "the crash is cut at the bottom";
      if (c.before > 0) {
        EXPECT_GT(row->y, port->y + 0.5f) << "nothing of what came before it shows";
      }
    } else {
      EXPECT_NEAR(row->y, port->y, 0.5f) << "a crash taller than the list starts at its top";
    }
  }
}

// While following, whatever changes the list's viewport or its rows' heights keeps the last row
// in view, and new lines go on being followed; a list scrolled away stays where it was.
TEST(OutputView, FollowKeepsTheEndInViewWhenTheViewportChanges) {
  struct Case {
    const char* what;
    std::function<void(OutputDesk&)> change;
  };
  const Case cases[] = {
      {"a shorter window", [](OutputDesk& d) { d.size = {640, 150}; }},
      {"a taller window", [](OutputDesk& d) { d.size = {640, 500}; }},
      {"a narrower window", [](OutputDesk& d) { d.size = {320, 300}; }},
      {"a banner above the page", [](OutputDesk& d) { d.banner = 90; }},
      {"a larger font", [](OutputDesk& d) { d.window->set_rem_size(22); }},
      {"time stamps shown",
       [](OutputDesk& d) { d.settings([](settings::Settings& s) { s.output.timestamps = true; }); }},
  };
  for (const auto& c : cases) {
    OutputDesk desk;
    desk.lines(50);
    desk.draw();
    ASSERT_TRUE(desk.at_end()) << c.what;
    c.change(desk);
    desk.draw();
    EXPECT_TRUE(desk.at_end()) << c.what;
    desk.lines(5, "more");
    desk.draw();
    EXPECT_TRUE(desk.at_end()) << c.what;
    EXPECT_TRUE(shows(*desk.window, "more4")) << c.what;
    EXPECT_TRUE(desk.view().follow()) << c.what;
  }

  // Scrolled up, the list keeps its rows across a change and new lines do not move it.
  OutputDesk desk;
  desk.lines(50);
  desk.draw();
  desk.scroll_by(-200);
  desk.draw();
  const auto up = desk.view().list()->logical_scroll_top();
  desk.size = {640, 150};
  desk.draw();
  desk.lines(5, "more");
  desk.draw();
  EXPECT_EQ(desk.view().list()->logical_scroll_top(), up);
  EXPECT_FALSE(desk.at_end());
  // Scrolled back down by the wheel, it follows again.
  desk.scroll_by(10'000);
  desk.draw();
  desk.size = {640, 300};
  desk.draw();
  desk.lines(5, "back");
  desk.draw();
  EXPECT_TRUE(desk.at_end());
  EXPECT_TRUE(shows(*desk.window, "back4"));
}

TEST(OutputView, FollowStartsAsTheSettingSays) {
  OutputDesk desk;
  desk.settings([](settings::Settings& s) { s.output.follow = false; });
  auto other = desk.app.make<console::Console>(true);
  auto view = OutputView::create(desk.app, other, "empty");
  EXPECT_FALSE(view.read().follow());
  // An existing view keeps what it had.
  EXPECT_TRUE(desk.view().follow());
}

TEST(OutputView, TheLevelFilterRebuildsOnlyWhenItChanges) {
  OutputDesk desk;
  desk.append({line("a", Level::info), line("b", Level::error), line("c", Level::warn),
               event(ev::Panic{"boom", {}}), line("d")});
  desk.draw();
  EXPECT_EQ(desk.view().shown(), (std::deque<std::uint64_t>{0, 1, 2, 3, 4}));

  ASSERT_TRUE(desk.click("level/2"));  // Errors
  desk.draw();
  EXPECT_EQ(desk.view().level(), LevelFilter::Errors);
  EXPECT_EQ(desk.view().shown(), (std::deque<std::uint64_t>{1, 3}));
  EXPECT_EQ(desk.view().list()->item_count(), 2u);
  EXPECT_FALSE(shows(*desk.window, "a"));

  desk.act([](OutputView& v, OutputView::Context& cx) { v.reveal(3, cx); });
  ASSERT_TRUE(desk.click("level/2"));  // the same level again: nothing rebuilt
  desk.draw();
  EXPECT_EQ(desk.view().revealed(), std::optional<std::uint64_t>(3));

  ASSERT_TRUE(desk.click("level/1"));  // Warnings
  desk.draw();
  EXPECT_EQ(desk.view().shown(), (std::deque<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(desk.view().revealed());

  // Appended entries pass the same filter.
  desk.append({line("e", Level::debug), line("f", Level::warn)});
  desk.draw();
  EXPECT_EQ(desk.view().shown(), (std::deque<std::uint64_t>{1, 2, 3, 6}));

  ASSERT_TRUE(desk.click("level/0"));  // All
  desk.draw();
  EXPECT_EQ(desk.view().shown().size(), 7u);
}

// A defmt board with no firmware: a warning row per frame buried the board's own warnings under
// the Warnings filter. One notice counts them, with the decoder's hint said once.
TEST(OutputView, UndecodedFramesAreOneNoticeThatCountsThemNotARowEach) {
  const auto frame = [](int bytes, const char* ending) {
    return event(ev::Warning{fmt::format("a defmt frame ({} bytes){}", bytes, ending)});
  };
  const char* without = " could not be decoded without the firmware";
  // The hint of the decoder of a board page's monitor, which has no project.
  const std::string hint =
      "defmt frames are decoded with the firmware of the project whose korl.toml names this "
      "board: open or run that project, or in a terminal pass its folder with --dir";
  OutputDesk desk;
  desk.append({frame(12, without), event(ev::Warning{hint}), line("low battery", Level::warn),
               frame(9, without)});
  ASSERT_TRUE(desk.click("level/1"));  // Warnings
  desk.draw();
  EXPECT_EQ(desk.view().shown(), (std::deque<std::uint64_t>{0})) << "the board's warning alone";
  const std::string title = "2 defmt frames could not be decoded without the firmware.";
  const std::string says =
      "defmt frames are decoded with the firmware that sent them: run the board's project to "
      "see them.";
  EXPECT_TRUE(shows(*desk.window, title));
  EXPECT_TRUE(shows(*desk.window, says));

  desk.append({frame(30, without), frame(4, " did not decode against the firmware")});
  desk.draw();
  EXPECT_TRUE(shows(*desk.window,
                    "3 defmt frames could not be decoded without the firmware. 1 defmt frame did "
                    "not decode against the firmware."));
  EXPECT_FALSE(shows(*desk.window, title));
  ASSERT_TRUE(desk.click("level/2"));  // Errors: no warnings, this one included
  desk.draw();
  EXPECT_EQ(find(*desk.window, "undecoded-frames"), nullptr);

  // The table of what the notice says.
  struct Case {
    console::Undecoded undecoded;
    std::optional<output::UndecodedNotice> notice;
  };
  const Case cases[] = {
      {{0, 0, hint}, std::nullopt},
      {{1, 0, ""},
       output::UndecodedNotice{"1 defmt frame could not be decoded without the firmware.", {}}},
      {{0, 5, hint},
       output::UndecodedNotice{"5 defmt frames did not decode against the firmware.", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(output::undecoded_notice(c.undecoded), c.notice);
}

// A project's Run whose firmware is not built: the notice said "run the board's project to see
// them" while that very project ran. The hint says what gets the frames decoded, by what the
// decoder that gave it lacked; the terminal's --dir and `korl build` are not the desktop's words.
TEST(OutputView, TheUndecodedFramesHintSaysWhatGetsThemDecodedWhereTheyAreShown) {
  namespace decode = korl_core::decode;
  const std::string lamp = "/home/me/lamp";
  struct Case {
    std::string said;  // the decoder's hint
    std::string hint;  // the notice's
  };
  const Case cases[] = {
      // A board page's monitor, which has no project.
      {decode::hint_text({decode::Lacking::Folder, {}}),
       "defmt frames are decoded with the firmware that sent them: run the board's project to "
       "see them."},
      // A Run: its flash hands the session the project's firmware, which is not built.
      {decode::hint_text({decode::Lacking::Firmware, lamp}),
       "defmt frames are decoded with the firmware that sent them, and lamp has no built "
       "firmware: build it, then run it again to see them."},
      // A Run whose firmware does not log with defmt: the frames are another firmware's.
      {decode::hint_text({decode::Lacking::Defmt, lamp}),
       "defmt frames are decoded with the firmware that sent them, and the firmware built in lamp "
       "does not log with defmt: they come from another project's firmware; run that project to "
       "see them."},
      {decode::hint_text({decode::Lacking::Project, lamp}),
       "defmt frames are decoded with the firmware that sent them, and lamp holds no project: run "
       "the board's project to see them."},
  };
  for (const auto& c : cases) {
    const auto notice = output::undecoded_notice({3, 0, c.said});
    ASSERT_TRUE(notice) << c.said;
    EXPECT_EQ(notice->hint, c.hint) << c.said;
  }
  // The decoder that a Run's flash puts in place gives its hint after the monitor's: the last
  // one is what the notice says.
  OutputDesk desk;
  const auto frame = event(ev::Warning{"a defmt frame (12 bytes) could not be decoded without "
                                       "the firmware"});
  desk.append({frame, event(ev::Warning{cases[0].said}), frame, event(ev::Warning{cases[1].said}),
               frame});
  desk.draw();
  EXPECT_TRUE(shows(*desk.window, cases[1].hint));
  EXPECT_FALSE(shows(*desk.window, cases[0].hint));
}

TEST(OutputView, AFilterThatHidesEverythingShowsTheHostsText) {
  OutputDesk desk;
  desk.append({line("a", Level::info), note(console::NoteKind::Build, "Compiled")});
  ASSERT_TRUE(desk.click("level/2"));
  desk.draw();
  EXPECT_TRUE(desk.view().shown().empty());
  EXPECT_TRUE(shows(*desk.window, "Nothing matches this filter"));
}

TEST(OutputView, RevealTakesTheNearestShownEntry) {
  OutputDesk desk;
  desk.append({line("a"), line("b"), line("c", Level::error), line("d"), line("e"), line("f"),
               line("g", Level::error), line("h")});
  ASSERT_TRUE(desk.click("level/2"));
  desk.draw();
  ASSERT_EQ(desk.view().shown(), (std::deque<std::uint64_t>{2, 6}));
  struct Case {
    std::uint64_t asked, revealed;
  };
  for (const auto c : {Case{0, 2}, Case{2, 2}, Case{4, 6}, Case{100, 6}}) {
    desk.act([&](OutputView& v, OutputView::Context& cx) { v.set_follow(true, cx); });
    desk.act([&](OutputView& v, OutputView::Context& cx) { v.reveal(c.asked, cx); });
    EXPECT_EQ(desk.view().revealed(), std::optional<std::uint64_t>(c.revealed)) << c.asked;
    EXPECT_FALSE(desk.view().follow());
  }
  // The highlight goes with Follow.
  desk.act([](OutputView& v, OutputView::Context& cx) { v.follow_end(cx); });
  EXPECT_FALSE(desk.view().revealed());
  EXPECT_TRUE(desk.view().follow());
}

TEST(OutputView, ARevealedRowIsHighlighted) {
  OutputDesk desk;
  desk.append({line("first"), line("second"), line("third")});
  desk.act([](OutputView& v, OutputView::Context& cx) { v.reveal(1, cx); });
  desk.draw();
  const auto& t = ui::active_theme(desk.app);
  std::vector<std::string> lit;
  for (const auto& n : desk.window->nodes()) {
    if (n.paint.background != ui::to_ui(t.ghost_element_selected)) continue;
    // The texts of the highlighted row.
    for (const auto& m : desk.window->nodes())
      if (m.text && m.bounds.y >= n.bounds.y && m.bounds.y < n.bounds.y + n.bounds.height)
        lit.push_back(*m.text);
  }
  EXPECT_NE(std::find(lit.begin(), lit.end(), "second"), lit.end());
  EXPECT_EQ(std::find(lit.begin(), lit.end(), "first"), lit.end());
}

TEST(OutputView, ReusedWhileTheConsoleStaysAndReplacedWithIt) {
  OutputDesk desk;
  desk.lines(3);
  desk.draw();
  const auto first = *desk.slot;
  desk.draw();
  EXPECT_TRUE(*desk.slot == first);
  desk.console = desk.app.make<console::Console>(true);
  desk.app.update(first, [](OutputView& v, OutputView::Context& cx) {
    v.set_level(LevelFilter::Errors, cx);
  });
  desk.draw();
  EXPECT_FALSE(*desk.slot == first);
  EXPECT_EQ(desk.view().level(), LevelFilter::All);
  EXPECT_TRUE(shows(*desk.window, "Nothing matches this filter"));
}

TEST(OutputView, TimeStampsFollowTheSettingsAndKeepTheScrollPosition) {
  OutputDesk desk;
  const std::int64_t origin = desk.console->read().cleared_at();
  desk.append({line("early", {}, origin - 5000), line("later", {}, origin + 3400)});
  for (int i = 0; i < 40; ++i) desk.append({line("fill" + std::to_string(i), {}, origin)});
  desk.draw();
  desk.scroll_to({0, 0});
  desk.draw();
  // A row from before the console began (a monitor's rows since the board's last boot) moves the
  // origin back to it, so that earlier rows keep the time between them.
  EXPECT_TRUE(shows(*desk.window, "00:00.0"))
      << ::testing::PrintToString(testing::texts(*desk.window));
  EXPECT_TRUE(shows(*desk.window, "00:05.0"));
  EXPECT_TRUE(shows(*desk.window, "00:08.4"));

  desk.act([](OutputView& v, OutputView::Context& cx) { v.set_follow(false, cx); });
  desk.scroll_to({10, 0});
  desk.draw();
  desk.settings([](settings::Settings& s) { s.output.timestamps = false; });
  desk.draw();
  EXPECT_FALSE(shows(*desk.window, "00:05.0"));
  EXPECT_EQ(desk.view().list()->logical_scroll_top().item, 10u);
  desk.window->set_rem_size(20);
  desk.draw();
  EXPECT_EQ(desk.view().list()->logical_scroll_top().item, 10u);
}

// ---- the record controls

TEST(OutputView, RecordControlsShowTheRecordersState) {
  OutputDesk desk;
  std::vector<StartRecording> asked;
  desk.app.on_action<StartRecording>(
      [&](const StartRecording& a, korl_ui::App&) { asked.push_back(a); });
  desk.draw();
  EXPECT_FALSE(find(*desk.window, "record"));
  EXPECT_FALSE(find(*desk.window, "recording-badge"));

  output::Recorder idle{"c3", std::nullopt, false, {}};
  OutputView::set_recorder(desk.slot, idle, desk.app);
  desk.draw();
  ASSERT_TRUE(desk.click("record-menu/record"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], StartRecording("c3", false));

  // An equal recorder asks for no frame; another one does.
  desk.window->clear_needs_draw();
  OutputView::set_recorder(desk.slot, idle, desk.app);
  EXPECT_FALSE(desk.window->needs_draw());
  output::Recorder busy{"c3", std::pair<std::string, std::string>("75:00", "1.3 MB"), false, {}};
  OutputView::set_recorder(desk.slot, busy, desk.app);
  EXPECT_TRUE(desk.window->needs_draw());
  desk.draw();
  EXPECT_FALSE(find(*desk.window, "record"));
  EXPECT_TRUE(shows(*desk.window, "REC 75:00"));
  EXPECT_TRUE(shows(*desk.window, "1.3 MB"));

  OutputView::set_recorder(desk.slot, std::nullopt, desk.app);
  desk.draw();
  EXPECT_FALSE(find(*desk.window, "recording-badge"));
  OutputView::set_recorder(std::nullopt, busy, desk.app);  // no view: nothing to do
}

TEST(OutputRecorder, ElapsedTimeAndSizeRead) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  for (const auto c : {Case{0, "00:00"}, Case{59'999, "00:59"}, Case{187'000, "03:07"},
                       Case{75 * 60'000, "75:00"}})
    EXPECT_EQ(output::minutes_and_seconds(c.ms), c.text) << c.ms;
}

// The board page's output over a watched board that is being recorded; the Stop in its toolbar.
struct OutputRecording : StorePage {
  std::optional<korl_ui::Entity<OutputView>> slot;
  std::vector<std::string> actions;

  OutputRecording() {
    size = {640, 300};
    // What the workspace does with the record actions.
    app.on_action<ToggleRecording>([this](const ToggleRecording& a, korl_ui::App&) {
      actions.push_back("toggle");
      act([&](StoreT& s, StoreT::Context& cx) {
        if (s.recording(a.key))
          s.stop_recording(a.key, cx);
        else
          s.start_recording(a.key, korl_core::hub::Since::now, false, cx);
      });
    });
    app.on_action<StartRecording>([this](const StartRecording&, korl_ui::App&) {
      actions.push_back("start");
    });
  }
  ~OutputRecording() override {
    for (const auto id : app.windows()) app.window_closed(id);
    slot.reset();
  }
  void open(korl_ui::Entity<console::Console> console) {
    open_page([this, console](korl_ui::Frame& f) {
      auto pane = OutputView::reuse(slot, console, "Waiting for the board to print something", f.app());
      OutputView::set_recorder(slot, output::recorder(*store, kSerial), f.app());
      pane(f);
    });
  }
};

// A Stop pressed on a recording that has just ended (the frame still shows its badge) stops
// nothing and, above all, starts no new recording.
TEST_F(OutputRecording, StopOnlyEverStops) {
  label();
  act([&](StoreT& s, StoreT::Context& cx) { s.start_monitor(kSerial, cx); });
  auto watched = now().monitor(kSerial);
  ASSERT_TRUE(watched);
  ASSERT_TRUE(until([&] {
    return std::holds_alternative<monitor::watching::Live>(watched->read().watching());
  }));
  act([&](StoreT& s, StoreT::Context& cx) {
    s.start_recording(kSerial, korl_core::hub::Since::now, false, cx);
  });
  ASSERT_TRUE(until([&] { return now().recording(kSerial) != nullptr && !now().recording_changing(kSerial); }));

  open(watched->read().console());
  draw();
  draw();
  ASSERT_TRUE(find(*window, "recording-badge/stop"));
  ASSERT_TRUE(click("recording-badge/stop"));
  ASSERT_TRUE(until([&] { return now().recording(kSerial) == nullptr && !now().recording_changing(kSerial); }));

  // The same frame, clicked once more before it is drawn again.
  ASSERT_TRUE(click("recording-badge/stop"));
  for (int i = 0; i < 10; ++i) step();
  EXPECT_FALSE(now().recording(kSerial));
  EXPECT_FALSE(now().recording_changing(kSerial));
  EXPECT_TRUE(actions.empty());

  draw();
  EXPECT_FALSE(find(*window, "recording-badge"));
  EXPECT_TRUE(find(*window, "record"));
}

// ---- rows

TEST(OutputRows, FrameLinesSayWhatTheFrameKnows) {
  struct Case {
    ev::Frame frame;
    const char* text;
  };
  const Case cases[] = {
      {frame(0x4200a1b2), "0x4200a1b2"},
      {frame(0x1f), "0x0000001f"},
      {frame(0x123456789a), "0x123456789a"},
      {frame(0x42000010, "main"), "at main  0x42000010"},
      {frame(0x42000010, "main", "src/main.rs"), "at main  src/main.rs"},
      {frame(0x42000010, "app::run", "src/app.rs", 12), "at app::run  src/app.rs:12"},
  };
  for (const auto& c : cases) EXPECT_EQ(output::frame_line(c.frame), c.text);
}

TEST(OutputRows, TheTimeColumnCountsFromTheClearOrReadsTheClock) {
  using output::Elapsed;
  using output::Local;
  struct Case {
    std::int64_t ms;
    std::optional<output::Stamps> stamps;
    std::optional<std::string> text;
  };
  const std::int64_t clock = (13 * 3600 + 5 * 60 + 7) * 1000 + 300;
  const Case cases[] = {
      {1000, std::nullopt, std::nullopt},
      {1000 + 3400, Elapsed{1000}, "00:03.4"},
      {500, Elapsed{1000}, "00:00.0"},
      {1000 + 75 * 60'000 + 999, Elapsed{1000}, "75:00.9"},
      {clock, Local{live::TimeZone::coordinated()}, "13:05:07.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(output::time(c.ms, c.stamps), c.text) << c.ms;
}

TEST(OutputRows, MarkersTagTheirEntries) {
  using console::NoteKind;
  using output::Detail;
  using output::MarkerText;
  ev::Boot watchdog;
  watchdog.reason = korl_core::boot::BootReason::watchdog;
  watchdog.raw = "rst:0x7 (TG0WDT_SYS_RST),boot:0xc";
  ev::Boot external;
  external.reason = korl_core::boot::BootReason::external;
  external.raw = "rst:0x5";
  struct Case {
    console::Entry entry;
    std::optional<MarkerText> marker;
  };
  const Case cases[] = {
      {note(NoteKind::Build, "Compiled", "release"), MarkerText{"build", 0, "Compiled", Detail{"release", true}}},
      {note(NoteKind::Clean, "Cleaned"), MarkerText{"clean", 0, "Cleaned", {}}},
      {note(NoteKind::Flash, "Flashed", "340 KB in 2.1 s"),
       MarkerText{"flash", 0, "Flashed", Detail{"340 KB in 2.1 s", true}}},
      {note(NoteKind::Sent, "hi"), MarkerText{"sent", 1, "hi", {}}},
      {note(NoteKind::Stopped, "Stopped", "by you"), MarkerText{"stopped", 0, "Stopped", Detail{"by you", false}}},
      {note(NoteKind::Failed, "Build failed", "exit 101"),
       MarkerText{"failed", 4, "Build failed", Detail{"exit 101", false}}},
      {event(ev::Reset{}), MarkerText{"reset", 0, "Board reset", {}}},
      {event(watchdog), MarkerText{"boot", 2, "Started after a watchdog reset",
                                   Detail{"rst:0x7 (TG0WDT_SYS_RST),boot:0xc", true}}},
      {event(external), MarkerText{"boot", 2, "Started after a external reset", Detail{"rst:0x5", true}}},
      {event(ev::Warning{"heap low"}), MarkerText{"warning", 3, "heap low", {}}},
      {event(ev::Detached{"/dev/ttyACM0"}),
       MarkerText{"unplugged", 3, "The board went away. Plug it back in to keep watching.",
                  Detail{"/dev/ttyACM0", true}}},
      {event(ev::Reconnected{"/dev/ttyACM0"}),
       MarkerText{"back", 2, "The board is back", Detail{"/dev/ttyACM0", true}}},
      {line("text"), std::nullopt},
      {event(ev::Panic{"boom", {}}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = output::marker_text(c.entry);
    EXPECT_EQ(got.has_value(), c.marker.has_value());
    if (got && c.marker) {
      EXPECT_EQ(*got, *c.marker) << c.marker->tag << " " << c.marker->text;
    }
  }
}

TEST(OutputRows, CrashesShowTwelveFramesAndWhereTheyHappened) {
  OutputDesk desk;
  desk.size = {900, 2000};
  std::vector<ev::Frame> bare;
  for (std::uint64_t i = 0; i < 20; ++i) bare.push_back(frame(0x42000000 + i * 4));
  std::vector<ev::Frame> named{frame(0x42000100, "core::panicking::panic"),
                               frame(0x42000200, "app::main", "src/main.rs", 27),
                               frame(0x42000300, "app::boot", "src/boot.rs", 3)};
  desk.append({event(ev::Panic{"bare panic", bare}), event(ev::Panic{"named panic", named}),
               event(ev::Panic{"frameless panic", {}}),
               event(ev::Exception{"LoadProhibited", 0x10, named})});
  desk.draw();
  const auto all = testing::texts(*desk.window);
  auto count_of = [&](std::string_view prefix) {
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& t) { return t.starts_with(prefix); });
  };
  EXPECT_EQ(count_of("0x420000"), 12) << "twelve of the twenty bare frames";
  EXPECT_TRUE(shows(*desk.window, "0x4200002c"));
  EXPECT_FALSE(shows(*desk.window, "0x42000030"));
  EXPECT_EQ(count_of("Only addresses:"), 1) << "only the panic without any function name";
  EXPECT_EQ(count_of("src/main.rs:27"), 2) << "the named panic's and the exception's location";
  EXPECT_EQ(count_of("at app::main  src/main.rs:27"), 2);
  EXPECT_EQ(count_of("panic"), 3);
  EXPECT_EQ(count_of("exception"), 1);
  EXPECT_TRUE(shows(*desk.window, "LoadProhibited"));
  EXPECT_TRUE(shows(*desk.window, "frameless panic"));
}

TEST(OutputRows, LinesShowTheirLevelInAColumnOfItsOwn) {
  OutputDesk desk;
  korl_core::event::Line with_module;
  with_module.text = "connected";
  with_module.level = Level::info;
  with_module.module = "net::wifi";
  desk.append({line("plain"), line("WARN battery"), line("stored", Level::error),
               line("tracing", Level::trace), event(with_module)});
  desk.draw();
  const auto all = testing::texts(*desk.window);
  for (const char* word : {"WARN", "ERROR", "TRACE", "INFO", "net::wifi"})
    EXPECT_TRUE(shows(*desk.window, word)) << word;
  // The text of a line without a level lines up with its neighbours'.
  auto x_of = [&](std::string_view text) {
    for (const auto& n : desk.window->nodes())
      if (n.text && *n.text == text) return n.bounds.x;
    return -1.f;
  };
  EXPECT_GT(x_of("plain"), 0);
  EXPECT_EQ(x_of("plain"), x_of("stored"));
  EXPECT_EQ(x_of("plain"), x_of("WARN battery"));
}

TEST(OutputRows, ProblemsAreTaggedByLevelAndCode) {
  korl_core::cargo::Diagnostic error{"error", "E0308", "mismatched types", "src/main.rs", 4, 9, {}};
  korl_core::cargo::Diagnostic warning{"warning", std::nullopt, "unused variable", {}, {}, {}, {}};
  korl_core::cargo::Diagnostic coded{"warning", "unused_imports", "unused import", {}, {}, {}, {}};
  struct Case {
    std::variant<korl_core::cargo::Diagnostic, session::Crash> problem;
    const char* tag;
    bool error;
  };
  const Case cases[] = {
      {session::Crash{"boom", "src/main.rs:3"}, "panic", true},
      {error, "error E0308", true},
      {warning, "warning", false},
      {coded, "warning unused_imports", false},
  };
  for (const auto& c : cases) {
    const auto [tag, is_error] = output::problem_tag(c.problem);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(is_error, c.error) << c.tag;
  }
}

}  // namespace
}  // namespace korl_desktop::views
