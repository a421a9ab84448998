/*
 * Turns query edits, key actions and pointer events into calls on the delegate. An edit arrives
 * through the subscription made in create, is ranked first and then has its selection handed back;
 * the keyboard steps share select, which also scrolls the row into view. Drawing reads the
 * delegate's count, selection and rows afresh, and its handlers hold a weak picker and a window
 * id, so they do nothing once either is gone. Scrolling finds rows by element id, so drawing and
 * scrolling must build those ids alike.
 */
#include "desktop/kit/picker.hpp"

#include <string>

#include "desktop/kit/icon.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/text_field.hpp"

namespace korl_desktop::ui::picker {

namespace {

using korl_ui::Length;

template <typename F>
void each_action(F&& f) {
  f(SelectNext{});
  f(SelectPrevious{});
  f(SelectFirst{});
  f(SelectLast{});
  f(Cancel{});
}

constexpr std::string_view kList = "picker-matches";
// Above and below a row's words, which a one-line row's height leaves anyway: a row that wraps
// keeps its lines off the rows beside it.
constexpr float kWrappedPadding = 5;

// The full id of the list in the window's last frame: the picker is placed inside whatever its
// owner builds around it.
std::optional<std::string> list_id(const korl_ui::Window& window) {
  for (const auto& n : window.nodes()) {
    if (!n.has_id) continue;
    const std::string_view id = n.element_id;
    // Matches the whole id or its last path segment. In "page/picker-matches" the character before
    // the name sits at 19 - 14 - 1 = 4, a slash. The equality test comes first, as an exact match
    // has no character before it and the index would wrap.
    if (id == kList || (id.ends_with(kList) && id[id.size() - kList.size() - 1] == '/'))
      return n.element_id;
  }
  return std::nullopt;
}

}  // namespace

std::string row_id(size_t row) {
  return "picker-match-" + std::to_string(row);
}

korl_ui::Entity<Picker> Picker::create(std::unique_ptr<PickerDelegate> delegate,
                                       korl_ui::Window& window, korl_ui::App& app) {
  // Read before the delegate is moved into the picker, after which this pointer is null.
  auto placeholder = delegate->placeholder();
  auto query = app.make<input::TextInput>(std::move(placeholder));
  auto picker = app.make<Picker>(std::move(delegate), query);
  // The picker stores the subscription, so a strong handle in its callback would make the picker
  // keep itself alive.
  const auto weak = picker.downgrade();
  const auto window_id = window.id();
  auto subscription = app.subscribe<input::InputEvent>(
      query, [weak, window_id](korl_ui::App& app, const input::InputEvent& event) {
        auto p = weak.upgrade();
        auto* w = app.window(window_id);
        if (!p || !w) return;
        app.update(*p, [&](Picker& picker, Context& cx) { picker.on_query_event(event, *w, cx); });
      });
  // The empty query is ranked here so that the first frame has its matches; set_selected_index is
  // not called for it.
  app.update(picker, [&](Picker& p, Context&) {
    p.subscription_ = std::move(subscription);
    p.delegate_->update_matches("");
  });
  return picker;
}

void Picker::on_query_event(const input::InputEvent& event, korl_ui::Window& window, Context& cx) {
  // Enter confirms the selected match and is ignored without matches; any other event kind is
  // taken as a changed query.
  if (event.kind == input::InputEvent::Submitted) {
    if (delegate_->match_count() > 0) delegate_->confirm(window, cx);
    return;
  }
  delegate_->update_matches(event.text);
  // Read after ranking, since update_matches may choose another row. This also runs with no
  // matches, so a delegate must accept an index that names no row.
  const size_t s = delegate_->selected_index();
  delegate_->set_selected_index(s, window, cx.app());
  scroll_to(s, window);
  cx.notify();
}

void Picker::select(size_t index, korl_ui::Window& window, Context& cx) {
  delegate_->set_selected_index(index, window, cx.app());
  scroll_to(index, window);
  cx.notify();
}

void Picker::scroll_to(size_t index, const korl_ui::Window& window) {
  // The ids come from the last frame drawn, so until the list has been drawn this does nothing.
  if (auto list = list_id(window)) scroll_.scroll_into_view(*list + "/" + row_id(index));
}

void Picker::select_next(korl_ui::Window& window, Context& cx) {
  const size_t n = delegate_->match_count();
  if (n == 0) return;
  const size_t s = delegate_->selected_index();
  // Wraps at the end: with 5 matches, row 4 goes to row 0. A lone match steps to itself and is
  // left alone.
  const size_t next = (s + 1) % n;
  if (next == s) return;
  select(next, window, cx);
}

void Picker::select_previous(korl_ui::Window& window, Context& cx) {
  const size_t n = delegate_->match_count();
  if (n == 0) return;
  const size_t s = delegate_->selected_index();
  // Row 0 wraps to the last row. An index left beyond the list is not followed: with 3 matches, 9
  // would give 8, so nothing moves.
  const size_t previous = s == 0 ? n - 1 : s - 1;
  if (previous == s || previous >= n) return;
  select(previous, window, cx);
}

void Picker::select_first(korl_ui::Window& window, Context& cx) {
  if (delegate_->match_count() == 0 || delegate_->selected_index() == 0) return;
  select(0, window, cx);
}

void Picker::select_last(korl_ui::Window& window, Context& cx) {
  const size_t n = delegate_->match_count();
  // The empty test must come first, because n - 1 wraps round to a huge number when n is 0.
  if (n == 0 || delegate_->selected_index() == n - 1) return;
  select(n - 1, window, cx);
}

void Picker::cancel(Context& cx) {
  cx.emit(Dismissed{});
}

void Picker::hover_row(size_t row, korl_ui::Window& window, Context& cx) {
  // A handler from an earlier frame may carry a row the list no longer has. Leaving on the same
  // row spares the delegate a call for each small move of the pointer.
  if (row >= delegate_->match_count() || row == delegate_->selected_index()) return;
  delegate_->set_selected_index(row, window, cx.app());
  cx.notify();
}

void Picker::click_row(size_t row, korl_ui::Window& window, Context& cx) {
  // confirm takes no index, so the clicked row has to be selected first.
  hover_row(row, window, cx);
  if (delegate_->match_count() > 0) delegate_->confirm(window, cx);
}

void render(korl_ui::Frame& f, const korl_ui::Entity<Picker>& entity) {
  const auto weak = entity.downgrade();
  const auto window_id = f.window().id();
  // Each handler runs the picker's step as one update, in the window that drew it.
  auto run = [weak, window_id](korl_ui::App& app, auto step) {
    auto p = weak.upgrade();
    auto* w = app.window(window_id);
    if (!p || !w) return;
    app.update(*p, [&](Picker& picker, Picker::Context& cx) { step(picker, *w, cx); });
  };
  const Picker& picker = entity.read();
  const PickerDelegate& delegate = picker.delegate();

  f.begin();
  v_flex(f);
  // key_bindings names this same context; with another name the keys would not reach these
  // handlers.
  f.key_context("Picker");
  f.style().width = Length::percent(100);
  f.on_action<SelectNext>([run](const SelectNext&, korl_ui::App& app) {
    run(app, [](Picker& p, korl_ui::Window& w, Picker::Context& cx) { p.select_next(w, cx); });
    // Stops the action here even when the step changed nothing, so an element around the picker
    // does not act on it as well.
    return korl_ui::Propagation::Stop;
  });
  f.on_action<SelectPrevious>([run](const SelectPrevious&, korl_ui::App& app) {
    run(app, [](Picker& p, korl_ui::Window& w, Picker::Context& cx) { p.select_previous(w, cx); });
    return korl_ui::Propagation::Stop;
  });
  f.on_action<SelectFirst>([run](const SelectFirst&, korl_ui::App& app) {
    run(app, [](Picker& p, korl_ui::Window& w, Picker::Context& cx) { p.select_first(w, cx); });
    return korl_ui::Propagation::Stop;
  });
  f.on_action<SelectLast>([run](const SelectLast&, korl_ui::App& app) {
    run(app, [](Picker& p, korl_ui::Window& w, Picker::Context& cx) { p.select_last(w, cx); });
    return korl_ui::Propagation::Stop;
  });
  f.on_action<Cancel>([run](const Cancel&, korl_ui::App& app) {
    run(app, [](Picker& p, korl_ui::Window&, Picker::Context& cx) { p.cancel(cx); });
    return korl_ui::Propagation::Stop;
  });

  // A column, so that the query's field takes the picker's whole width.
  f.begin();
  v_flex(f);
  f.style().padding = korl_ui::Edges::all(8);
  input::InputField(picker.query()).icon(icon::IconName::search).id("picker-query").render(f);
  f.end();

  f.begin(kList);
  v_flex(f);
  auto& list = f.style();
  list.max_height = Length::px(kMaxHeight);
  list.overflow_y = korl_ui::Overflow::Scroll;
  // The layer draws the border over the edge without making room for it.
  list.padding = korl_ui::Edges::all(4);
  list.padding.top += 1;
  f.paint().border.top = 1;
  f.paint().border_color = to_ui(active_theme(f.app()).border);
  f.track_scroll(picker.scroll());
  const size_t n = delegate.match_count();
  if (n == 0) {
    f.begin();
    f.style().padding = {6, 8, 6, 8};
    label::Label(delegate.no_matches_text())
        .color(Color::Placeholder)
        .size(label::LabelSize::Small)
        .render(f);
    f.end();
  } else {
    const size_t s = delegate.selected_index();
    const auto selected_bg = to_ui(active_theme(f.app()).ghost_element_selected);
    for (size_t r = 0; r < n; ++r) {
      f.begin(row_id(r));
      h_flex(f);
      auto& row = f.style();
      row.align_items = korl_ui::Align::Center;
      // At least a row's height, and taller for words that wrap: a fixed height cut them off.
      row.min_height = Length::px(kRowHeight);
      row.grow = 0;
      // Rows keep their height, so eleven of 30 px, 330 in all, overflow the 320 px list and
      // scroll instead of being squeezed.
      row.shrink = 0;
      row.padding = {kWrappedPadding, 8, kWrappedPadding, 8};
      f.paint().radii = korl_ui::Corners::all(5);
      if (r == s) f.paint().background = selected_bg;
      f.cursor(korl_ui::Cursor::PointingHand);
      f.on_mouse_move([run, r](const korl_ui::MouseEvent&, korl_ui::EventContext& ecx) {
        run(ecx.app(),
            [r](Picker& p, korl_ui::Window& w, Picker::Context& cx) { p.hover_row(r, w, cx); });
      });
      f.on_click([run, r](const korl_ui::MouseEvent&, korl_ui::EventContext& ecx) {
        run(ecx.app(),
            [r](Picker& p, korl_ui::Window& w, Picker::Context& cx) { p.click_row(r, w, cx); });
      });
      // Up and Down choose the row while the query keeps the focus.
      f.pass_by_focus();
      delegate.render_match(f, r, r == s);
      f.end();
    }
  }
  f.end();
  f.end();
}

void register_actions(korl_ui::ActionRegistry& registry) {
  each_action([&](auto type) { registry.add_ignoring_data<decltype(type)>(); });
}

// Enter is absent: it arrives as the query's Submitted event and leads to confirm.
std::vector<korl_ui::KeyBinding> key_bindings() {
  auto in_picker = [](std::string_view keys, const korl_ui::Action& action) {
    return korl_ui::bind(keys, action, "Picker");
  };
  return {
      in_picker("down", SelectNext{}),    in_picker("ctrl-n", SelectNext{}),
      in_picker("up", SelectPrevious{}),  in_picker("ctrl-p", SelectPrevious{}),
      in_picker("cmd-up", SelectFirst{}), in_picker("cmd-down", SelectLast{}),
      in_picker("escape", Cancel{}),
  };
}

void bind_keys(korl_ui::KeyMap& keymap) {
  keymap.add(key_bindings());
}

}  // namespace korl_desktop::ui::picker
