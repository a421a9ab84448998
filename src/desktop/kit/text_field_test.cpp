// The text input drawn, headless on the layer's test clock with a text system whose characters
// are 10 px wide: the sideways scroll that keeps the caret in view, the selection's rectangle,
// the composition's underline, the caret's blink and the field box.
#include "desktop/kit/text_field.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/kit/fixed_line_test.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/ui/placed_test.hpp"
#include "desktop/ui/quiet_platform_test.hpp"

namespace korl_desktop::ui::input {
namespace {

using korl_ui::Rect;
using std::chrono::milliseconds;
using testing::FixedLine;

constexpr Rect kBox{10, 20, 200, 20};

// One input drawn in a 200 px box of a window, or in a field box when `boxed`.
struct Desk : korl_ui::View {
  testing::KitHome home;
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock};
  korl_ui::testing::QuietPlatform platform;
  korl_ui::Entity<TextInput> input = app.make<TextInput>("Search");
  korl_ui::Window* window = nullptr;
  bool boxed = false;
  bool invalid = false;

  explicit Desk(bool boxed_ = false) : boxed(boxed_) {
    app.set_platform(&platform);
    app.set_text_system(std::make_shared<testing::FixedText>());
    testing::install_shell(app);
    register_actions(app.actions());
    bind_keys(app.keymap());
    auto self = std::shared_ptr<Desk>(this, [](Desk*) {});
    window = app.window(*app.open_window(korl_ui::WindowOptions::titled("t"),
                                         [self](korl_ui::App&, korl_ui::Window&) { return self; }));
    app.set_active_window(window->id());
    window->focus(input.read().focus_handle());
    draw();
  }
  ~Desk() override { app.set_platform(nullptr); }

  void render(korl_ui::Frame& f) override {
    f.begin("box");
    korl_ui::testing::place(f, kBox.x, kBox.y, kBox.width, boxed ? kFieldHeight : kBox.height);
    // A column stretches the field box to the width, as the views' forms do.
    if (boxed) f.style().direction = korl_ui::Direction::Column;
    if (boxed)
      InputField(input).icon(icon::IconName::search).invalid(invalid).render(f);
    else
      input::render(f, input);
    f.end();
  }
  void draw() { window->draw({400, 300}); }
  void at(milliseconds t) {
    clock->advance(t);
    app.foreground().run_until_idle();
    draw();
  }
  void type(const std::string& text) {
    window->input_handler()->replace_text_in_range(std::nullopt, text);
    draw();
  }
  void press(const char* keys) {
    app.dispatch_keystroke(window->id(), *korl_ui::Keystroke::parse(keys));
    draw();
  }
  void set(std::string text, ByteRange selection) {
    app.update(input,
               [&](TextInput& t, TextInput::Context& cx) { t.set_content(text, selection, cx); });
    draw();
  }

  const korl_ui::Window::Node& line() const {
    for (const auto& n : window->nodes())
      if (n.paint_hook) return n;
    ADD_FAILURE() << "no line";
    return window->nodes().front();
  }
  const FixedLine& shaped() const {
    auto* text = dynamic_cast<const FixedLine*>(input.read().last_layout().get());
    EXPECT_TRUE(text);
    return *text;
  }
  float scroll() const { return input.read().scroll_x(); }
  const theme::Theme& theme() const { return *app.global<theme::GlobalTheme>().active(); }
  korl_ui::Color ui(const theme::Hsla& c) const { return {c.h, c.s, c.l, c.a}; }
  // The painted rectangles of the line: the selection's and the caret's.
  std::vector<korl_ui::PaintContext::Item> fills() const {
    std::vector<korl_ui::PaintContext::Item> out;
    for (const auto& item : line().painted)
      if (!item.text) out.push_back(item);
    return out;
  }
  std::optional<Rect> caret() const {
    for (const auto& item : fills())
      if (item.color == ui(theme().text_accent)) return item.rect;
    return std::nullopt;
  }
};

TEST(TextField, TheCaretStaysInViewWhileTypingMovingAndDeleting) {
  Desk d;
  ASSERT_EQ(d.line().bounds, kBox);
  // Each step and the scroll after it; a 10 px character, a 200 px line and a 1.5 px caret.
  struct Step {
    const char* what;
    std::function<void(Desk&)> act;
    float scroll;
  };
  const std::vector<Step> steps = {
      {"19 characters fit", [](Desk& d) { d.type(std::string(19, 'a')); }, 0},
      {"the 20th puts the caret's right edge past the line", [](Desk& d) { d.type("b"); }, 1.5f},
      {"ten more", [](Desk& d) { d.type(std::string(10, 'c')); }, 101.5f},
      {"left inside the view stays", [](Desk& d) { d.press("left"); }, 101.5f},
      {"home: the caret at the left edge", [](Desk& d) { d.press("home"); }, 0},
      {"end", [](Desk& d) { d.press("end"); }, 101.5f},
      {"five to the left of the view's left edge",
       [](Desk& d) {
         for (int i = 0; i < 25; ++i) d.press("left");
       },
       50},
      {"deleting at the end shrinks the line under the scroll",
       [](Desk& d) {
         d.press("end");
         for (int i = 0; i < 8; ++i) d.press("backspace");
       },
       21.5f},
      {"a short text scrolls back to 0",
       [](Desk& d) {
         d.set("short", {5, 5});
       },
       0},
  };
  for (const auto& step : steps) {
    step.act(d);
    EXPECT_FLOAT_EQ(d.scroll(), step.scroll) << step.what;
    const auto caret = d.caret();
    ASSERT_TRUE(caret) << step.what;
    EXPECT_GE(caret->x, kBox.x) << step.what;
    EXPECT_LE(caret->x + kCaretWidth, kBox.x + kBox.width + 0.001f) << step.what;
    EXPECT_EQ(caret->width, kCaretWidth);
    EXPECT_EQ(caret->height, kBox.height);
    // The text is painted scrolled by as much.
    for (const auto& item : d.line().painted)
      if (item.text) {
        EXPECT_FLOAT_EQ(item.rect.x, kBox.x - step.scroll) << step.what;
      }
  }
}

TEST(TextField, ScrollIsTheLeastThatShowsTheCaretWithinTheLine) {
  struct Case {
    float scroll, caret_x, line_width;
    bool empty;
    float expected;
  };
  for (const auto& c : std::vector<Case>{
           {0, 50, 100, false, 0},          // inside
           {80, 50, 300, false, 50},        // left of the view
           {0, 250, 300, false, 51.5f},     // right of it
           {200, 50, 100, false, 0},        // an old scroll past a shorter line
           {120, 300, 300, false, 101.5f},  // at the end
           {40, 0, 0, true, 0},             // the placeholder never scrolls
       })
    EXPECT_FLOAT_EQ(scroll_for(c.scroll, 200, c.caret_x, c.line_width, c.empty), c.expected)
        << c.scroll << " " << c.caret_x << " " << c.line_width;
}

TEST(TextField, ASelectionDrawsItsRectangleFocusedOrNotAndTheCaretOnlyWithFocus) {
  Desk d;
  d.set("hello world", {6, 11});
  const auto selection = d.ui(d.theme().text_accent).with_alpha_factor(0.25f);
  auto fills = d.fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].rect, (Rect{kBox.x + 60, kBox.y, 50, kBox.height}));
  EXPECT_EQ(fills[0].color, selection);
  d.window->blur();
  d.draw();
  fills = d.fills();
  ASSERT_EQ(fills.size(), 1u) << "still drawn without focus";
  EXPECT_EQ(fills[0].color, selection);
  d.set("hello world", {3, 3});
  EXPECT_TRUE(d.fills().empty()) << "no caret without focus";
  d.window->focus(d.input.read().focus_handle());
  d.draw();
  EXPECT_EQ(d.caret(), (Rect{kBox.x + 30, kBox.y, kCaretWidth, kBox.height}));
}

TEST(TextField, TheEmptyInputShowsItsPlaceholderUnscrolledWithTheCaretAtItsLeftEdge) {
  Desk d;
  EXPECT_EQ(d.shaped().text, "Search");
  ASSERT_EQ(d.shaped().runs.size(), 1u);
  EXPECT_EQ(d.shaped().runs[0].color, d.ui(d.theme().text_placeholder));
  EXPECT_EQ(d.scroll(), 0);
  EXPECT_EQ(d.caret(), (Rect{kBox.x, kBox.y, kCaretWidth, kBox.height}));
  d.type("x");
  EXPECT_EQ(d.shaped().text, "x");
  EXPECT_EQ(d.shaped().runs[0].color, d.ui(d.theme().text));
}

TEST(TextField, ACompositionIsUnderlinedAndItsCommitReplacesIt) {
  Desk d;
  d.set("ab", {1, 1});
  // The handler of the frame drawn last: each frame registers its own.
  auto system = [&] { return d.window->input_handler(); };
  ASSERT_TRUE(system());
  system()->replace_and_mark_text_in_range(std::nullopt, "ni", std::nullopt);
  d.draw();
  EXPECT_EQ(d.shaped().text, "anib");
  struct Run {
    size_t length;
    bool underline;
    bool operator==(const Run&) const = default;
  };
  auto runs = [&] {
    std::vector<Run> out;
    for (const auto& r : d.shaped().runs) {
      out.push_back({r.length, r.underline});
      EXPECT_EQ(r.color, d.ui(d.theme().text));
    }
    return out;
  };
  EXPECT_EQ(runs(), (std::vector<Run>{{1, false}, {2, true}, {1, false}}));
  system()->replace_text_in_range(std::nullopt, "\xe4\xbd\xa0");
  d.draw();
  EXPECT_EQ(d.shaped().text,
            "a\xe4\xbd\xa0"
            "b");
  EXPECT_EQ(runs(), (std::vector<Run>{{5, false}}));
  EXPECT_EQ(d.caret(), (Rect{kBox.x + 20, kBox.y, kCaretWidth, kBox.height}));
  // A composition at the start leaves out the empty run before it.
  d.set("", {0, 0});
  system()->replace_and_mark_text_in_range(std::nullopt, "k", std::nullopt);
  d.draw();
  EXPECT_EQ(runs(), (std::vector<Run>{{1, true}}));
}

TEST(TextField, TheCaretBlinksEvery500MsOnlyWhileItShould) {
  // One desk at a time: each has a home of its own, which is the process's environment.
  {
    Desk d;
    auto shown = [&] { return d.caret().has_value(); };
    EXPECT_TRUE(shown());
    d.at(milliseconds(499));
    EXPECT_TRUE(shown());
    d.at(milliseconds(1));
    EXPECT_FALSE(shown()) << "the first off phase";
    d.at(milliseconds(500));
    EXPECT_TRUE(shown());
    d.at(milliseconds(500));
    EXPECT_FALSE(shown());
    // A keystroke shows the caret at once and the next off phase comes a whole 500 ms later.
    d.type("a");
    EXPECT_TRUE(shown());
    d.at(milliseconds(499));
    EXPECT_TRUE(shown());
    d.at(milliseconds(1));
    EXPECT_FALSE(shown());
  }

  // Each of these holds the caret steady, shown when the input is focused.
  struct Case {
    const char* what;
    std::function<void(Desk&)> make;
    bool caret;
  };
  const std::vector<Case> cases = {
      {"the window inactive", [](Desk& d) { d.app.set_active_window(std::nullopt); }, true},
      {"motion reduced", [](Desk& d) { testing::set_reduce_motion(d.app, true); }, true},
      {"disabled",
       [](Desk& d) {
         d.app.update(d.input,
                      [](TextInput& t, TextInput::Context& cx) { t.set_disabled(true, cx); });
       },
       true},
      {"focus elsewhere", [](Desk& d) { d.window->blur(); }, false},
  };
  for (const auto& c : cases) {
    Desk e;
    e.at(milliseconds(500));
    ASSERT_FALSE(e.caret()) << c.what << ": hidden before";
    c.make(e);
    e.draw();
    EXPECT_EQ(e.caret().has_value(), c.caret) << c.what;
    EXPECT_FALSE(e.input.read().blinking()) << c.what;
    for (int i = 0; i < 4; ++i) {
      e.at(milliseconds(500));
      EXPECT_EQ(e.caret().has_value(), c.caret) << c.what << " after " << (i + 1) * 500 << " ms";
    }
  }
  // Back in front, it blinks again.
  Desk again;
  again.app.set_active_window(std::nullopt);
  again.at(milliseconds(1000));
  again.app.set_active_window(again.window->id());
  again.draw();
  EXPECT_TRUE(again.caret());
  again.at(milliseconds(500));
  EXPECT_FALSE(again.caret());
}

TEST(TextField, TheBoxShowsFocusOrErrorInItsBorderAndFadesWhenDisabled) {
  struct Case {
    const char* what;
    bool invalid, focused, disabled;
    theme::Hsla theme::Theme::*border;
    float opacity;
  };
  const std::vector<Case> cases = {
      {"resting", false, false, false, &theme::Theme::border_strong, 1},
      {"focused", false, true, false, &theme::Theme::border_focused, 1},
      {"invalid and focused", true, true, false, &theme::Theme::error, 1},
      {"invalid", true, false, false, &theme::Theme::error, 1},
      {"disabled", false, false, true, &theme::Theme::border_strong, 0.45f},
  };
  for (const auto& c : cases) {
    Desk d(true);
    d.invalid = c.invalid;
    if (!c.focused) d.window->blur();
    if (c.disabled)
      d.app.update(d.input, [](TextInput& t, TextInput::Context& cx) { t.set_disabled(true, cx); });
    d.draw();
    const korl_ui::Window::Node* box = nullptr;
    for (const auto& n : d.window->nodes())
      if (n.paint.border.left == 1 && n.style.height == korl_ui::Length::px(kFieldHeight)) box = &n;
    ASSERT_TRUE(box) << c.what;
    EXPECT_EQ(box->paint.border_color, d.ui(d.theme().*c.border)) << c.what;
    EXPECT_EQ(box->paint.opacity, c.opacity) << c.what;
    EXPECT_EQ(box->bounds.height, kFieldHeight);
    EXPECT_EQ(box->paint.background, d.ui(d.theme().surface));
    // The icon 13 px from the left edge of the box's padding, the line in the rest.
    ASSERT_EQ(box->children.size(), 2u);
    const auto& leading = d.window->nodes()[size_t(box->children[0])];
    EXPECT_EQ(leading.svg, std::string(icon::asset_path(icon::IconName::search)));
    EXPECT_EQ(leading.resolved.color, d.ui(d.theme().text_placeholder));
    EXPECT_EQ(leading.bounds, (Rect{kBox.x + 8, kBox.y + 7.5f, 13, 13}));
    EXPECT_EQ(d.line().bounds.x, kBox.x + 8 + 13 + 8);
    EXPECT_EQ(d.line().bounds.width, kBox.width - 8 - 13 - 8 - 8);
    // An I-beam over the text while it takes input, the arrow while it does not.
    const auto& element = d.window->nodes()[size_t(box->children[1])];
    EXPECT_EQ(element.cursor, c.disabled ? korl_ui::Cursor::Arrow : korl_ui::Cursor::IBeam);
  }
}

}  // namespace
}  // namespace korl_desktop::ui::input
