// What the output view's tests share: an application with the shell installed and a text system
// that lays every line out 20 px high, a console, and a host window whose page is the output view
// over that console, as the project, board and recording pages embed it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/event.hpp"
#include "desktop/kit/fixed_line_test.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/pages/output.hpp"
#include "desktop/pages/page_test.hpp"
#include "desktop/sessions/console.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/pages/store_window_test.hpp"
#include "desktop/store/working_store_test.hpp"

namespace korl_desktop::views::testing {

namespace kt = ui::testing;

inline console::Entry line(std::string text, std::optional<korl_core::event::Level> level = {},
                           std::int64_t time = 0) {
  korl_core::event::Line l;
  l.text = std::move(text);
  l.level = level;
  return console::Entry{console::Event{korl_core::event::Event{std::move(l)}, time}};
}
inline console::Entry event(korl_core::event::Event e, std::int64_t time = 0) {
  return console::Entry{console::Event{std::move(e), time}};
}
inline console::Entry note(console::NoteKind kind, std::string title,
                           std::optional<std::string> detail = {}, std::int64_t time = 0) {
  return console::Entry{console::Note{std::move(title), std::move(detail), time, kind}};
}

// The element of the last frame whose id ends with `suffix` ("level/2" finds
// "page/output/toolbar/level/2").
inline const korl_ui::Window::Node* find(const korl_ui::Window& w, std::string_view suffix) {
  for (const auto& n : w.nodes()) {
    if (!n.has_id) continue;
    const std::string_view id = n.element_id;
    if (id == suffix || (id.size() > suffix.size() && id.ends_with(suffix) &&
                         id[id.size() - suffix.size() - 1] == '/'))
      return &n;
  }
  return nullptr;
}
// Every text of the last frame in building order: the elements' own and those a paragraph
// painted.
inline std::vector<std::string> texts(const korl_ui::Window& w) {
  std::vector<std::string> out;
  for (const auto& n : w.nodes()) {
    if (n.text) out.push_back(*n.text);
    for (const auto& item : n.painted)
      if (const auto* line = dynamic_cast<const kt::FixedLine*>(item.text.get())) out.push_back(line->text);
  }
  return out;
}
inline bool shows(const korl_ui::Window& w, std::string_view text) {
  for (const auto& t : texts(w))
    if (t == text) return true;
  return false;
}

struct OutputDesk {
  kt::KitHome home;
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock};
  korl_ui::testing::QuietPlatform platform;
  korl_ui::Window* window = nullptr;
  std::optional<korl_ui::Entity<console::Console>> console;
  std::optional<korl_ui::Entity<OutputView>> slot;
  korl_ui::Size size{640, 300};
  float banner = 0;  // the height of a banner above the page, as a host shows one

  explicit OutputDesk(bool bounded = true) {
    app.set_platform(&platform);
    app.set_text_system(std::make_shared<kt::FixedText>());
    kt::install_shell(app);
    console = app.make<console::Console>(bounded);
    auto host = std::make_shared<kt::Built>([this](korl_ui::Frame& f) {
      ui::v_flex(f);
      if (banner > 0) {
        f.begin("banner");
        ui::rigid(f);
        f.style().height = korl_ui::Length::px(banner);
        f.end();
      }
      f.begin("page");
      ui::v_flex(f);
      f.style().grow = 1;
      f.style().min_height = korl_ui::Length::px(0);
      OutputView::reuse(slot, *console, "Nothing matches this filter", f.app())(f);
      f.end();
    });
    window = app.window(*app.open_window(korl_ui::WindowOptions::titled("output"),
                                         [host](korl_ui::App&, korl_ui::Window&) { return host; }));
    draw();
  }
  ~OutputDesk() {
    slot.reset();
    app.set_platform(nullptr);
  }
  void draw() { window->draw(size); }
  void settings(const std::function<void(settings::Settings&)>& change) {
    app.update_global<settings::SettingsStore>(
        [&](settings::SettingsStore& s, korl_ui::App&) { settings::update(s, change); });
  }
  void append(std::vector<console::Entry> batch) {
    app.update(*console, [&](console::Console& c, korl_ui::EntityContext<console::Console>& cx) {
      c.extend(std::move(batch), cx);
    });
  }
  void lines(int count, std::string_view prefix = "line") {
    std::vector<console::Entry> batch;
    for (int i = 0; i < count; ++i) batch.push_back(line(std::string(prefix) + std::to_string(i)));
    append(std::move(batch));
  }
  const OutputView& view() const { return slot->read(); }
  // Scrolls the list as the wheel would: the window draws its views anew.
  void scroll_to(korl_ui::ListState::Offset top) {
    view().list()->scroll_to(top);
    window->request_draw();
  }
  void scroll_by(float dy) {
    view().list()->scroll_by(dy);
    window->request_draw();
  }
  template <typename F>
  void act(F&& f) {
    app.update(*slot, [&](OutputView& v, OutputView::Context& cx) { f(v, cx); });
  }
  bool click(std::string_view suffix) {
    const auto* n = find(*window, suffix);
    if (!n) return false;
    kt::click_at(*window, n->bounds.x + n->bounds.width / 2, n->bounds.y + n->bounds.height / 2);
    return true;
  }
  // Whether the last shown row is laid out at the bottom of the list's viewport.
  bool at_end() const {
    const auto& list = *view().list();
    if (view().shown().empty()) return true;
    const auto last = list.bounds_for_item(view().shown().size() - 1);
    const auto port = list.viewport();
    return last && port && last->y + last->height <= port->y + port->height + 0.5f &&
           last->y + last->height > port->y + port->height - 20.5f;
  }
};

// A page over a real store at work (a home of its own, one pseudo-terminal board, the fake
// tools), in a window whose text lays out 20 px a line.
struct StorePage : StoreWindow<RecordingPlatform> {
  StorePage() : StoreWindow({900, 700}) { app.set_text_system(std::make_shared<kt::FixedText>()); }
  void open_page(std::function<void(korl_ui::Frame&)> build) {
    show([build = std::move(build)](korl_ui::Frame& f) {
      ui::v_flex(f);
      build(f);
    });
    draw();
  }
  bool click(std::string_view suffix) {
    const auto* n = find(*window, suffix);
    if (!n) return false;
    kt::click_at(*window, n->bounds.x + n->bounds.width / 2, n->bounds.y + n->bounds.height / 2);
    return true;
  }
  // Draws on each pump step until the frame shows the text.
  bool until_shown(std::string_view text) {
    return until([&] {
      draw();
      return shows(*window, text);
    });
  }
};

}  // namespace korl_desktop::views::testing
