// The pages over a real store: a home of its own with one pseudo-terminal board, a page
// drawn headless in a tall window, the actions the board page dispatches written down, and ways to
// read the texts and click the elements of the last frame by their element ids.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/kit/kit_test.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/pages/board.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/pages/store_window_test.hpp"
#include "desktop/store/working_store_test.hpp"

namespace korl_desktop::views::board::testing {

inline constexpr korl_ui::Size kPageSize{1000, 1600};

// The node of the last frame whose element id is `id` or ends in "/" and `id`.
inline const korl_ui::Window::Node* find_node(const korl_ui::Window& w, std::string_view id) {
  for (const auto& n : w.nodes()) {
    if (!n.has_id) continue;
    const std::string_view path = n.element_id;
    if (path == id || (path.size() > id.size() && path.ends_with(id) &&
                       path[path.size() - id.size() - 1] == '/')) {
      return &n;
    }
  }
  return nullptr;
}

// Every text under the element (all of the frame without an id), in tree order, joined by "|".
inline std::string texts(const korl_ui::Window& w, std::string_view id = {}) {
  const auto& nodes = w.nodes();
  const korl_ui::Window::Node* top = id.empty() ? nullptr : find_node(w, id);
  if (!id.empty() && top == nullptr) return "<no " + std::string(id) + ">";
  const int top_index = top ? int(top - nodes.data()) : -1;
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].text) continue;
    bool inside = top_index < 0;
    for (int at = int(i); !inside && at >= 0; at = nodes[size_t(at)].parent) {
      inside = at == top_index;
    }
    if (!inside) continue;
    if (!out.empty()) out += "|";
    out += *nodes[i].text;
  }
  return out;
}

// A click at the centre of the element; false when the frame has no such element.
inline bool click(korl_ui::Window& w, std::string_view id) {
  const auto* n = find_node(w, id);
  if (n == nullptr) return false;
  ui::testing::click_at(w, n->bounds.x + n->bounds.width / 2, n->bounds.y + n->bounds.height / 2);
  return true;
}

// A page over a real store, drawn headless in a window of its own, on a platform whose folder
// chooser answers with what the test puts there.
struct PageTest : views::testing::StoreWindow<korl_ui::testing::ChoosingPlatform> {
  PageTest() : StoreWindow(kPageSize) { platform.main_loop = &app.foreground(); }
  // A window that draws `build` on every frame, drawn once.
  void open_window(std::function<void(korl_ui::Frame&)> build) {
    show(std::move(build));
    draw();
  }
};

struct BoardPageTest : PageTest {
  std::optional<korl_ui::Entity<board::BoardView>> view;
  // The board actions the page dispatched, as "name key".
  std::vector<std::string> dispatched;

  BoardPageTest() {
    note<ResetBoard>();
    note<ConfirmErase>();
    note<ReadBoardInfo>();
    app.on_action<Navigate>([this](const Navigate& a, korl_ui::App&) {
      const auto* p = a.page.get<page::Project>();
      dispatched.push_back("korl::Navigate project " + std::to_string(p ? p->id.value : 0));
    });
  }
  ~BoardPageTest() override {
    for (const auto id : app.windows()) app.window_closed(id);
    view.reset();
  }
  template <typename A>
  void note() {
    app.on_action<A>([this](const A& a, korl_ui::App&) {
      dispatched.push_back(fmt::format("{} {}", A::kName, a.key));
    });
  }
  // The board's id as the store lists it, once a refresh has seen it.
  std::string board_id() {
    EXPECT_TRUE(until([&] { return !now().live.boards.empty(); }));
    return now().live.boards.empty() ? std::string() : now().live.boards.front().id;
  }
  // The page of the board under that key, drawn.
  void show(const std::string& key) {
    view = board::BoardView::create(*store, key, app);
    open_window([shown = *view](korl_ui::Frame& f) { board::render(f, shown); });
  }
  template <typename F>
  void on_view(F&& f) {
    app.update(*view, [&](board::BoardView& v, board::BoardView::Context& cx) { f(v, cx); });
  }
  const board::BoardView& page() const { return view->read(); }
};

}  // namespace korl_desktop::views::board::testing
