// The Qt host as the system drives it, offscreen: paced frames, double clicks, activation, the
// input method, the menu bar's colours and the platform's calls (choosers, xdg-open, windows).
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethod>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "desktop/ui/first_frame.hpp"
#include "desktop/ui/menu_palette.hpp"
#include "desktop/ui/qt/assets.hpp"
#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "desktop/ui/window.hpp"
#include "support/temp_home.hpp"

namespace korl_ui::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::place;
using testing::Built;

// The tests here look at windows by their ids.
struct Hosted : testing::Hosted {
  WindowId open(std::shared_ptr<View> view, Size size = {300, 200}) {
    auto* w = testing::Hosted::open(std::move(view), size);
    EXPECT_TRUE(w);
    return w ? w->id() : 0;
  }
};

TEST(HostFrames, AnAnimationPaintsAtMostSixtyFramesASecondAndAnIdleWindowNone) {
  Hosted h;
  int frames = 0;
  bool spinning = true;
  auto id = h.open(std::make_shared<Built>([&](Frame& f) {
    ++frames;
    if (!spinning) return;
    f.begin("spinner");
    place(f, 10, 10, 14, 14);
    f.paint().rotation = f.animation("spin", 1s) * 6.28f;
    f.end();
  }));
  ASSERT_TRUE(h.run_until([&] { return h.host->painted(id); }));
  frames = 0;
  h.run_for(500ms);
  EXPECT_GE(frames, 10);  // it moves
  EXPECT_LE(frames, 32);  // at the display's pace, not the loop's
  spinning = false;
  h.app.window(id)->request_draw();
  h.run_for(50ms);
  frames = 0;
  h.run_for(200ms);
  EXPECT_EQ(frames, 0);
}

// A spinner the window cannot show (below its edge, or inside a box that clips it away) costs no
// painting, and the frames the window asks for after it still come.
TEST(HostFrames, AnAnimationOutOfSightPaintsNothingAndHoldsBackNoFrame) {
  struct Case {
    const char* where;
    bool in_clipping_box;
  };
  for (const Case c : {Case{"below the window", false}, Case{"clipped by its box", true}}) {
    SCOPED_TRACE(c.where);
    Hosted h;
    int frames = 0;
    auto id = h.open(std::make_shared<Built>([&](Frame& f) {
      ++frames;
      f.begin("box");
      place(f, 10, 10, 50, 50);
      if (c.in_clipping_box) f.style().set_overflow(Overflow::Hidden);
      f.begin("spinner");
      place(f, 0, c.in_clipping_box ? 60 : 400, 14, 14);
      f.paint().rotation = f.animation("spin", 1s) * 6.28f;
      f.end();
      f.end();
    }));
    ASSERT_TRUE(h.run_until([&] { return h.host->painted(id); }));
    h.run_for(100ms);
    frames = 0;
    h.run_for(300ms);
    EXPECT_EQ(frames, 0);
    // What the window shows changes, and changes again: each is drawn.
    for (int change = 1; change <= 3; ++change) {
      h.app.window(id)->request_draw();
      EXPECT_TRUE(h.run_until([&] { return frames >= change; })) << change;
      h.run_for(50ms);
    }
  }
}

// Work that waits for the first frame runs once a window has painted it, on a later turn; one
// dropped before then never runs, and one asked for after the first frame runs on the next turn.
TEST(HostFrames, WorkAfterTheFirstFrameWaitsUntilAWindowHasPaintedIt) {
  Hosted h;
  auto painted_any = [&] {
    for (auto id : h.app.windows())
      if (h.host->painted(id)) return true;
    return false;
  };
  std::vector<std::string> ran;
  auto waiting = after_first_frame(h.app, [&](App&) {
    ran.push_back(painted_any() ? "after a painted frame" : "before any frame");
  });
  auto dropped = after_first_frame(h.app, [&](App&) { ran.push_back("dropped"); });
  dropped.cancel();
  h.host->process_events();
  h.app.foreground().run_until_idle();
  EXPECT_TRUE(ran.empty()) << "it ran with no window on screen";
  EXPECT_TRUE(waiting.pending());

  h.open(std::make_shared<Built>([](Frame& f) {
    f.begin("box");
    place(f, 0, 0, 20, 20);
    f.end();
  }));
  ASSERT_TRUE(h.run_until([&] { return !ran.empty(); }));
  EXPECT_EQ(ran, std::vector<std::string>{"after a painted frame"});
  EXPECT_FALSE(waiting.pending());

  auto later = after_first_frame(h.app, [&](App&) { ran.push_back("later"); });
  EXPECT_EQ(ran.size(), 1u) << "it runs on a later turn, not inside the asking";
  ASSERT_TRUE(h.run_until([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran.back(), "later");
}

// The host prepares the system's fonts on a thread of its own while start-up goes on: text
// shaped meanwhile measures the same in every new host, and a host ended at once (its
// application with it) waits for that thread rather than leaving it to a dead application.
TEST(HostText, TextShapedWhileTheFontsArePreparedMeasuresTheSameEveryTime) {
  ResolvedTextStyle style;
  style.size = 13;
  style.line_height = 18;
  std::vector<float> widths;
  for (int host = 0; host < 3; ++host) {
    Hosted h;
    auto shaped = h.app.text_system()->shape("Install the toolchain", {}, style, std::nullopt);
    ASSERT_TRUE(shaped);
    widths.push_back(shaped->size().width);
  }
  EXPECT_GT(widths.front(), 0);
  for (float w : widths) EXPECT_EQ(w, widths.front());
}

// The surface keeps its picture while nothing changes; a screenshot, painted into a picture of
// its own, still shows the frame, and so does the surface's next painting.
TEST(HostFrames, AScreenshotShowsTheFrameTheSurfaceKeeps) {
  Hosted h;
  auto id = h.open(std::make_shared<Built>([](Frame& f) {
    f.paint().background = Color::rgba(0xcc2020ff);
  }));
  ASSERT_TRUE(h.run_until([&] { return h.host->painted(id); }));
  const fs::path shot = fs::temp_directory_path() / ("korl-host-kept-frame-" + std::to_string(getpid()) + ".png");
  for (int grab = 0; grab < 2; ++grab) {
    h.app.window(id)->request_draw();
    h.run_for(50ms);
    ASSERT_TRUE(h.host->save_screenshot(id, shot.string()));
    QImage image(QString::fromStdString(shot.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixel(image.width() / 2, image.height() - 10), qRgb(0xcc, 0x20, 0x20)) << grab;
  }
  fs::remove(shot);
}

TEST(HostPointer, TheReleaseOfADoubleClickCountsTwo) {
  Hosted h;
  std::vector<std::string> log;
  auto id = h.open(std::make_shared<Built>([&](Frame& f) {
    f.begin("handle");
    place(f, 10, 10, 50, 50);
    f.on_mouse_down(MouseButton::Left, [&](const MouseEvent& e, EventContext&) {
      log.push_back("down " + std::to_string(e.click_count));
    });
    f.on_mouse_up(MouseButton::Left, [&](const MouseEvent& e, EventContext&) {
      log.push_back("up " + std::to_string(e.click_count));
    });
    f.on_click([&](const MouseEvent& e, EventContext&) {
      log.push_back("click " + std::to_string(e.click_count));
    });
    f.end();
  }));
  h.host->double_click(id, 20, 20);
  h.host->click(id, 20, 20);  // a single click after it counts one again
  EXPECT_EQ(log, (std::vector<std::string>{"down 1", "up 1", "click 1", "down 2", "up 2",
                                           "click 2", "down 1", "up 1", "click 1"}));
}

TEST(HostWindows, ActivationAndDeactivationReachTheModelAndItsObservers) {
  Hosted h;
  auto view = std::make_shared<Built>([](Frame&) {});
  auto a = h.open(view);
  auto b = h.open(view);
  std::vector<std::string> heard;
  auto watch_a = h.app.window(a)->observe_activation([&](App& app) {
    heard.push_back(std::string("a ") + (app.window(a)->is_active() ? "active" : "inactive"));
  });
  auto watch_b = h.app.window(b)->observe_activation([&](App& app) {
    heard.push_back(std::string("b ") + (app.window(b)->is_active() ? "active" : "inactive"));
  });
  // The newest window is the active one; the window system moves activation to the other.
  EXPECT_EQ(h.app.active_window(), b);
  h.host->send_activation(a, true);
  EXPECT_EQ(h.app.active_window(), a);
  // Another application takes the keyboard: no window of ours is active.
  h.host->send_activation(a, false);
  EXPECT_EQ(h.app.active_window(), std::nullopt);
  // A window that was not active going inactive changes nothing.
  h.host->send_activation(b, false);
  EXPECT_EQ(heard, (std::vector<std::string>{"b inactive", "a active", "a inactive"}));

  // Activating and closing from code go through the window system like the person's own.
  for (auto id : {a, b}) {
    h.app.platform()->activate_window(id);
    ASSERT_TRUE(h.run_until([&] { return h.app.active_window() == id; }));
  }
  int closed = 0;
  auto on_close = h.app.on_window_closed([&](App&) { ++closed; });
  h.app.platform()->close_window(b);
  ASSERT_TRUE(h.run_until([&] { return closed == 1; }));
  EXPECT_EQ(h.app.window(b), nullptr);
  EXPECT_NE(h.app.window(a), nullptr);
}

TEST(HostWindows, ThePointerPositionIsInTheWindowsCoordinates) {
  Hosted h;
  auto id = h.open(std::make_shared<Built>([](Frame&) {}));
  QCursor::setPos(300, 300);
  auto first = h.app.platform()->pointer_position(id);
  QCursor::setPos(310, 305);
  auto second = h.app.platform()->pointer_position(id);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->x - first->x, 10);
  EXPECT_EQ(second->y - first->y, 5);
  EXPECT_FALSE(h.app.platform()->pointer_position(id + 100));
}

// A text field's input method side: the caret moves with what is typed.
struct Field : InputHandler {
  std::u16string text;
  size_t caret = 0;
  std::vector<std::string> calls;
  Utf16Range selected_text_range() override { return {caret, caret}; }
  std::optional<Utf16Range> marked_text_range() override { return std::nullopt; }
  std::optional<std::string> text_for_range(Utf16Range, Utf16Range* used) override {
    *used = {0, text.size()};
    return std::string(text.begin(), text.end());
  }
  void replace_text_in_range(std::optional<Utf16Range> range, std::string_view s) override {
    calls.push_back("replace " +
                    (range ? std::to_string(range->start) + ".." + std::to_string(range->end)
                           : std::string("selection")) +
                    " with " + std::string(s));
    const auto r = range.value_or(Utf16Range{caret, caret});
    text.replace(r.start, r.end - r.start, std::u16string(s.begin(), s.end()));
    caret = r.start + s.size();
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view,
                                      std::optional<Utf16Range>) override {}
  void unmark_text() override {}
  std::optional<Rect> bounds_for_range(Utf16Range r) override {
    return Rect{10 + 8 * float(r.start), 10, 1, 20};
  }
};

// A window holding one text field, brought to the front.
WindowId open_field(Hosted& h, const FocusHandle& focus, std::shared_ptr<InputHandler> field) {
  auto id = h.open(std::make_shared<Built>([focus, field](Frame& f) {
    f.begin("field");
    place(f, 0, 0, 200, 40);
    f.track_focus(focus);
    f.input_handler(focus, field);
    f.end();
  }));
  h.app.platform()->activate_window(id);
  return id;
}

TEST(HostInput, TheInputMethodFollowsTheCaretAndReplacesTheRangeItNames) {
  Hosted h;
  FocusHandle focus;
  auto field = std::make_shared<Field>();
  auto id = open_field(h, focus, field);
  ASSERT_TRUE(h.run_until([&] { return h.app.active_window() == id; }));
  int moved = 0;
  QObject::connect(QGuiApplication::inputMethod(), &QInputMethod::cursorRectangleChanged,
                   [&] { ++moved; });
  h.app.window(id)->focus(focus);
  h.app.window(id)->request_draw();
  ASSERT_TRUE(h.run_until([&] { return moved > 0; })) << "focus came to the field";
  moved = 0;
  h.host->input_method(id, "", "abcd");
  ASSERT_TRUE(h.run_until([&] { return moved > 0; })) << "the caret moved";
  EXPECT_EQ(QGuiApplication::inputMethod()->cursorRectangle().toRect().x(), 10 + 8 * 4);
  // A conversion of the two characters before the caret.
  h.host->input_method(id, "", "X", -2, 2);
  EXPECT_EQ(field->calls, (std::vector<std::string>{"replace selection with abcd",
                                                    "replace 2..4 with X"}));
  EXPECT_EQ(field->text, u"abX");
}

// A field holding "abcd" with "bc" selected, forwards or backwards, composing or not.
struct Selecting : InputHandler {
  bool reversed = false;
  bool composing = false;
  std::vector<std::string> calls;
  Utf16Range selected_text_range() override { return {1, 3}; }
  bool selection_reversed() override { return reversed; }
  std::optional<Utf16Range> marked_text_range() override {
    return composing ? std::optional<Utf16Range>(Utf16Range{1, 3}) : std::nullopt;
  }
  std::optional<std::string> text_for_range(Utf16Range, Utf16Range* used) override {
    *used = {0, 4};
    return "abcd";
  }
  void replace_text_in_range(std::optional<Utf16Range>, std::string_view s) override {
    calls.push_back("replace with '" + std::string(s) + "'");
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view s,
                                      std::optional<Utf16Range>) override {
    calls.push_back("compose '" + std::string(s) + "'");
  }
  void unmark_text() override {}
  std::optional<Rect> bounds_for_range(Utf16Range r) override {
    return Rect{10 + 8 * float(r.start), 10, 8 * (float(r.end) - float(r.start)), 20};
  }
};

TEST(HostInput, TheInputMethodSeesTheSelectionAndAnEmptyEventDropsOnlyAComposition) {
  struct Case {
    bool reversed, composing;
    int caret, anchor;
    std::vector<std::string> calls;  // after an event with neither text
  };
  for (const auto& c : std::vector<Case>{{false, false, 3, 1, {}},
                                         {true, false, 1, 3, {}},
                                         {false, true, 3, 1, {"replace with ''"}}}) {
    Hosted h;
    FocusHandle focus;
    auto field = std::make_shared<Selecting>();
    field->reversed = c.reversed;
    field->composing = c.composing;
    auto id = open_field(h, focus, field);
    ASSERT_TRUE(h.run_until([&] { return h.app.active_window() == id; }));
    h.app.window(id)->focus(focus);
    h.app.window(id)->request_draw();
    h.run_for(50ms);
    auto query = [](Qt::InputMethodQuery q) {
      return QGuiApplication::inputMethod()->queryFocusObject(q, QVariant()).toInt();
    };
    EXPECT_EQ(query(Qt::ImCursorPosition), c.caret) << c.reversed;
    EXPECT_EQ(query(Qt::ImAnchorPosition), c.anchor) << c.reversed;
    // The candidate window goes by the caret, not by the whole selection.
    const QRect caret = QGuiApplication::inputMethod()
                            ->queryFocusObject(Qt::ImCursorRectangle, QVariant())
                            .toRect();
    EXPECT_EQ(caret.x(), 10 + 8 * c.caret) << c.reversed;
    EXPECT_EQ(caret.width(), 0) << c.reversed;
    h.host->input_method(id, "", "");
    EXPECT_EQ(field->calls, c.calls) << "composing " << c.composing;
  }
}

struct Noop : UnitAction<Noop> {
  KORL_UI_ACTION_NAME("test::Noop")
};

TEST(HostMenuBar, TakesItsColoursFromThePaletteItIsGiven) {
  Hosted h;
  h.app.platform()->set_menus({Menu{"File", {MenuItem::item("Nothing", Noop{})}}},
                              h.app.keymap());
  auto id = h.open(std::make_shared<Built>([](Frame& f) {
    f.paint().background = Color::rgba(0x202020ff);
  }));
  const fs::path shot = fs::temp_directory_path() / ("korl-host-menu-bar-" + std::to_string(getpid()) + ".png");
  auto bar_pixel = [&] {
    h.host->save_screenshot(id, shot.string());
    QImage image(QString::fromStdString(shot.string()));
    return image.isNull() ? QRgb(0) : image.pixel(image.width() - 10, 4);
  };
  const QRgb light = bar_pixel();
  EXPECT_GT(qGray(light), 160) << "the system's light bar";
  MenuBarPalette dark{Color::rgba(0x1e1e1eff), Color::rgba(0xe6e6e6ff), Color::rgba(0x808080ff),
                      Color::rgba(0x3a5a8aff), Color::rgba(0xffffffff), Color::rgba(0x444444ff)};
  h.app.platform()->set_menu_bar_palette(dark);
  EXPECT_LT(qGray(bar_pixel()), 48);
  // A window opened later takes the palette too.
  auto later = h.open(std::make_shared<Built>([](Frame&) {}));
  h.host->save_screenshot(later, shot.string());
  QImage image(QString::fromStdString(shot.string()));
  EXPECT_LT(qGray(image.pixel(image.width() - 10, 4)), 48);
  fs::remove(shot);
}

TEST(HostPlatform, TheChooserSaysOpenAndHandsBackWhatWasChosen) {
  Hosted h;
  auto id = h.open(std::make_shared<Built>([](Frame&) {}));
  // Named for this process: test runs side by side on one machine share the temporary folder, and
  // one run's clean-up took away the folder another's chooser was showing.
  const fs::path folder =
      fs::temp_directory_path() / ("korl host chooser " + std::to_string(getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "one.korlrec") << "x";
  std::vector<std::optional<std::vector<std::string>>> answers;
  auto done = [&](std::optional<std::vector<std::string>> paths) { answers.push_back(paths); };

  PathPrompt folders;
  folders.files = false;
  folders.directories = true;
  h.app.platform()->prompt_for_paths(id, folders, done);
  auto view = h.host->chooser();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->accept_label, "Open");
  EXPECT_TRUE(view->folders);
  // The first chooser opens in the home folder, never in the process's working folder.
  EXPECT_EQ(fs::path(view->folder), fs::path(std::getenv("HOME")));
  ASSERT_TRUE(h.host->answer_chooser(std::vector<std::string>{folder.string()}));
  h.host->process_events();

  h.app.platform()->prompt_for_paths(id, PathPrompt{}, done);
  view = h.host->chooser();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->accept_label, "Open");
  EXPECT_FALSE(view->folders);
  // The next one opens where the last chosen path lies.
  EXPECT_EQ(fs::path(view->folder), folder.parent_path());
  ASSERT_TRUE(h.host->answer_chooser(std::nullopt));  // cancelled
  h.host->process_events();

  PathPrompt recordings;
  recordings.filter = PathPrompt::Filter{"Recordings", {"*.jsonl", "*.korlrec"}};
  h.app.platform()->prompt_for_paths(id, recordings, done);
  view = h.host->chooser();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->filters, std::vector<std::string>{"Recordings (*.jsonl *.korlrec)"});
  ASSERT_TRUE(h.host->answer_chooser(std::vector<std::string>{(folder / "one.korlrec").string()}));
  h.host->process_events();

  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(fs::path(answers[0]->at(0)), folder);
  EXPECT_FALSE(answers[1]);
  ASSERT_TRUE(answers[2]);
  EXPECT_EQ(fs::path(answers[2]->at(0)), folder / "one.korlrec");
  fs::remove_all(folder);
}

TEST(HostPlatform, RevealAndOpenHandTheirTargetToXdgOpenAsOneArgument) {
  const fs::path bin = fs::temp_directory_path() / ("korl-xdg-" + std::to_string(getpid()));
  fs::create_directories(bin / "a folder");
  const fs::path log = bin / "log";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"" << log.string()
           << "\"; done\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::ofstream(bin / "a folder" / "a file; $(touch pwned).txt") << "x";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The opener is found on this PATH, set before the host starts threads that read the
  // environment and taken back after they end.
  korl_test::ScopedEnv path("PATH", bin.string() + ":" + old_path);
  Hosted h;
  auto read_log = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto lines = [&] {
    const auto text = read_log();
    return std::count(text.begin(), text.end(), '\n');
  };
  // One at a time, so that the log keeps their order.
  auto* platform = h.app.platform();
  std::vector<OpenFailure> failures;
  auto failed = [&](const OpenFailure& f) { failures.push_back(f); };
  platform->reveal_path((bin / "a folder" / "a file; $(touch pwned).txt").string(), failed);
  ASSERT_TRUE(h.run_until([&] { return lines() == 1; }));
  platform->reveal_path((bin / "a folder").string(), failed);
  ASSERT_TRUE(h.run_until([&] { return lines() == 2; }));
  platform->open_url("https://example.com/a b?x=1&y=$(id)", failed);
  ASSERT_TRUE(h.run_until([&] { return lines() == 3; }));
  h.host->process_events();
  EXPECT_TRUE(failures.empty());
  const std::string folder = (bin / "a folder").string();
  EXPECT_EQ(read_log(), "[" + folder + "]\n[" + folder + "]\n[https://example.com/a b?x=1&y=$(id)]\n");
  EXPECT_FALSE(fs::exists(bin / "a folder" / "pwned"));
  fs::remove_all(bin);
}

// Nothing fails silently: an opener that is not installed, or one that ends unsuccessfully (as
// xdg-open does when no program takes the folder or address), is told on the main thread.
TEST(HostPlatform, AnOpenerMissingOrFailingIsTold) {
  const fs::path bin = fs::temp_directory_path() / ("korl-xdg-fails-" + std::to_string(getpid()));
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 4\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Case {
    const char* what;
    std::string path;  // the PATH the opener is looked for on
    OpenFailure told;
  };
  const Case cases[] = {
      {"not installed", (bin / "empty").string(), {"xdg-open", false, ""}},
      {"no program for it", bin.string() + ":" + old_path,
       {"xdg-open", true, "it ended with exit status: 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's PATH is set before its host starts threads that read the environment.
    korl_test::ScopedEnv path("PATH", c.path);
    Hosted h;
    std::vector<OpenFailure> failures;
    h.app.platform()->open_url("https://rustup.rs",
                               [&](const OpenFailure& f) { failures.push_back(f); });
    ASSERT_TRUE(h.run_until([&] { return !failures.empty(); }));
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].program, c.told.program);
    EXPECT_EQ(failures[0].started, c.told.started);
    if (c.told.started) {
      EXPECT_EQ(failures[0].detail, c.told.detail);
    } else {
      EXPECT_NE(failures[0].detail.find("xdg-open"), std::string::npos) << failures[0].detail;
    }
  }
  fs::remove_all(bin);
}

// The test program carries one drawing as a Qt resource, as korl-desktop carries its icons.
TEST(HostAssets, DrawingsComeFromQtsResourcesByTheirAssetPaths) {
  Hosted h;
  auto assets = std::make_shared<ResourceAssets>(":/korl-test");
  const auto square = assets->load("icons/square.svg");
  ASSERT_TRUE(square);
  EXPECT_NE(square->find("<svg"), std::string::npos);
  EXPECT_FALSE(assets->load("icons/none.svg"));
  EXPECT_FALSE(assets->load("../korl-test/icons/square.svg"));
  EXPECT_FALSE(assets->load("/korl-test/icons/square.svg"));
  h.app.set_assets(assets);
  auto id = h.open(std::make_shared<Built>([](Frame& f) {
    f.paint().background = Color::rgba(0xffffffff);
    f.begin("icon");
    place(f, 20, 20, 16, 16);
    f.svg("icons/square.svg");
    f.text_style().color = Color::rgba(0x0000ffff);
    f.end();
  }));
  IconCache icons;
  const QImage image = paint_to_image(*h.app.window(id), {100, 100}, icons);
  EXPECT_EQ(image.pixelColor(28, 28).rgb(), qRgb(0, 0, 255));
  EXPECT_EQ(image.pixelColor(50, 50).rgb(), qRgb(255, 255, 255));
}

}  // namespace
}  // namespace korl_ui::qt
