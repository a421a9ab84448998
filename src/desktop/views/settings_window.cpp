/*
 * Opens, drives and draws the settings window. open_at() brings an already open settings window
 * forward or has create() build a new view, which subscribes to the search field and the settings
 * store so that either one changing leads to a redraw. The search text is the hub: query()
 * normalises it, visible() turns it into the categories that have matching rows, and the
 * selection, the category list and the page are all worked out from that. An empty query shows one
 * category's rows; any other query shows the matches of every category on a single scrolling page.
 * Key presses arrive as actions, which render() binds to the view's methods again on each frame.
 */
#include "desktop/views/settings_window.hpp"

#include <algorithm>

#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/list.hpp"
#include "desktop/kit/opener.hpp"
#include "desktop/kit/text_field.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/ui/platform.hpp"
#include "desktop/views/settings_rows.hpp"

namespace korl_desktop::settings_ui {

namespace {

using korl_ui::Length;
using ui::Color;
using ui::label::Label;
using ui::label::LabelSize;
using ui::label::LabelWrap;

// Calls `f` once with a value of each action type this window registers. register_actions() reads
// only the type, so an action left off this list has a key binding but no entry in the registry
// from here.
template <typename F>
void each_action(F&& f) {
  f(FocusSearch{});
  f(ClearSearch{});
  f(FocusNext{});
  f(FocusPrevious{});
  f(NextCategory{});
  f(PreviousCategory{});
  f(CloseWindow{});
}

// Null for a null window and for one whose root is some other view. open_at() relies on this to
// pick the settings window out of all the open ones.
SettingsWindow* settings_view(korl_ui::Window* window) {
  return window ? dynamic_cast<SettingsWindow*>(window->root()) : nullptr;
}

// Where the sections of the search results begin: each category's heading, a child of the page.
constexpr const char* kPage = "settings-page";

}  // namespace

// select() scrolls to this id and pages() puts it on the category's heading, so both must build it
// here. Being made from the label, it is unique only as long as no two categories share one.
std::string section_id(Category category) {
  return "category-" + std::string(page_data::label(category));
}

void register_actions(korl_ui::ActionRegistry& registry) {
  each_action([&](auto type) { registry.add_ignoring_data<decltype(type)>(); });
}

// The third argument limits a binding to a key context. render() sets "SettingsWindow" on the
// whole window, while navigation() sets "SettingsNavigation" on both the search field's container
// and the category list, so up and down change the category from either. The binding that opens
// the settings has no context, since it has to work outside this window.
std::vector<korl_ui::KeyBinding> key_bindings() {
  using korl_ui::bind;
  return {
      bind("cmd-,", views::OpenSettings{}),
      bind("cmd-f", FocusSearch{}, "SettingsWindow"),
      bind("escape", ClearSearch{}, "SettingsWindow"),
      bind("tab", FocusNext{}, "SettingsWindow"),
      bind("shift-tab", FocusPrevious{}, "SettingsWindow"),
      bind("cmd-w", CloseWindow{}, "SettingsWindow"),
      bind("down", NextCategory{}, "SettingsNavigation"),
      bind("up", PreviousCategory{}, "SettingsNavigation"),
  };
}

void bind_keys(korl_ui::KeyMap& keymap) {
  keymap.add(key_bindings());
}

// Opens the settings at `category`, reusing the window if there is one. Without a category, a
// reused window keeps its search and its selection, and a new one starts at Appearance. Fails only
// when a new window can't be opened.
korl_core::Result<void> open_at(std::optional<Category> category, korl_ui::App& app) {
  // Runs ahead of both paths below, so a window that is already open gets the reload as well.
  if (app.has_global<theme::GlobalTheme>()) {
    app.update_global<theme::GlobalTheme>([](theme::GlobalTheme& t, korl_ui::App&) { t.reload(); });
  }
  for (auto id : app.windows()) {
    auto* window = app.window(id);
    auto* view = settings_view(window);
    if (!view) continue;
    app.batch([&] {
      if (auto* platform = app.platform()) platform->activate_window(id);
      view->focus_search();
      // show() also empties the search, so that the requested category appears as a page of its
      // own and not as a section of old results.
      if (category) view->show(*category);
    });
    return {};
  }
  korl_ui::WindowOptions options;
  options.title = "korl settings";
  options.size = {760, 560};
  options.min_size = korl_ui::Size{620, 400};
  options.centered = true;
  options.menu_bar = false;
  auto opened = app.open_window(options, [category](korl_ui::App& a, korl_ui::Window& window) {
    return SettingsWindow::create(category, window, a);
  });
  if (!opened) return korl_core::fail(std::move(opened).error());
  return {};
}

// Builds the view first and then its subscriptions, because their callbacks need the view's
// address.
std::shared_ptr<SettingsWindow> SettingsWindow::create(std::optional<Category> category,
                                                       korl_ui::Window& window, korl_ui::App& app) {
  auto search = app.make<ui::input::TextInput>("Search settings");
  auto view =
      std::make_shared<SettingsWindow>(window, search, category.value_or(Category::Appearance));
  // The subscriptions live in the view and end with it, so they may hold it plainly.
  SettingsWindow* self = view.get();
  auto& subscriptions = view->subscriptions_;
  subscriptions.push_back(app.subscribe<ui::input::InputEvent>(
      search, [self](korl_ui::App&, const ui::input::InputEvent& e) {
        if (e.kind == ui::input::InputEvent::Changed) self->query_changed();
      }));
  subscriptions.push_back(
      app.observe_global<settings::SettingsStore>([self](korl_ui::App&) { self->redraw(); }));
  // The updater is looked for just this once: if it is missing when the window is created, its
  // later changes do not redraw this window.
  if (app.has_global<updater::GlobalUpdater>()) {
    subscriptions.push_back(app.observe(app.global<updater::GlobalUpdater>().updater,
                                        [self](korl_ui::App&) { self->redraw(); }));
  }
  view->toasts_ = ui::toast::ToastManager::create(window, app);
  view->focus_search();
  return view;
}

// The table is built once per window. Positions in `items_` therefore stay valid while the view
// lives, and page() passes them to row(); text worked out while the table is built stays as it was
// then.
SettingsWindow::SettingsWindow(korl_ui::Window& window,
                               korl_ui::Entity<ui::input::TextInput> search, Category selected)
    : window_(window), items_(page_data::items()), search_(std::move(search)), selected_(selected) {
  navigation_focus_.tab_stop(true);
}

std::string SettingsWindow::query() const {
  return page_data::query_of(search_.read().content());
}

// Pairs each category with its number of matching rows, in table order, leaving out those with
// none. For the query "uart", which only the "Monitor speed" row matches, the result is a single
// pair with count 1.
std::vector<std::pair<Category, size_t>> SettingsWindow::visible() const {
  const auto q = query();
  std::vector<std::pair<Category, size_t>> out;
  for (auto category : page_data::kCategories) {
    const auto n = std::ranges::count_if(
        items_, [&](const SettingItem& i) { return i.category == category && i.matches(q); });
    if (n > 0) out.emplace_back(category, size_t(n));
  }
  return out;
}

size_t SettingsWindow::match_count() const {
  const auto q = query();
  return size_t(std::ranges::count_if(items_, [&](const SettingItem& i) { return i.matches(q); }));
}

// With no query the page holds only the selected category, so it starts from the top. In search
// results the sections share one page, so the category's heading is scrolled to instead; a
// category with no match has no heading, and the scroll position is left alone.
void SettingsWindow::select(Category category) {
  selected_ = category;
  if (query().empty()) {
    page_scroll_.scroll_to_top();
  } else {
    const auto shown = visible();
    if (std::ranges::any_of(shown, [&](const auto& v) { return v.first == category; }))
      page_scroll_.scroll_to_element(std::string(kPage) + "/" + section_id(category));
  }
  redraw();
}

// Moves the selection among the categories shown and stops at either end. With three shown and the
// last selected, p is 2 and forward gives min(3, 2) = 2, so it stays there.
void SettingsWindow::step(bool forward) {
  const auto shown = visible();
  auto at = std::ranges::find_if(shown, [&](const auto& v) { return v.first == selected_; });
  // Also covers the empty list, for which shown.size() - 1 below would wrap around.
  if (at == shown.end()) return;
  const auto p = size_t(at - shown.begin());
  const size_t next = forward ? std::min(p + 1, shown.size() - 1) : (p == 0 ? 0 : p - 1);
  select(shown[next].first);
}

// Keeps the selection while its category still has a match, and otherwise moves it to the first
// category that has one. When nothing matches at all the selection stays, so emptying the search
// returns to that category.
void SettingsWindow::query_changed() {
  const auto shown = visible();
  if (!shown.empty() &&
      std::ranges::none_of(shown, [&](const auto& v) { return v.first == selected_; }))
    selected_ = shown.front().first;
  page_scroll_.scroll_to_top();
  redraw();
}

void SettingsWindow::focus_search() {
  window_.focus(search_.read().focus_handle());
}

// The search is emptied before select() runs, because select() reads the query to decide between
// showing a page and scrolling to a section.
void SettingsWindow::show(Category category) {
  window_.app().update(search_, [](ui::input::TextInput& t, ui::input::TextInput::Context& cx) {
    t.set_content("", {}, cx);
  });
  select(category);
}

// Returns whether there was text to remove, which tells the Escape handler whether to close the
// window. It tests the raw text and not the query: a field holding only spaces has an empty query,
// yet the first Escape still just clears it.
bool SettingsWindow::clear_search() {
  if (search_.read().content().empty()) return false;
  window_.app().update(
      search_, [](ui::input::TextInput& t, ui::input::TextInput::Context& cx) { t.clear(cx); });
  focus_search();
  return true;
}

void SettingsWindow::close() {
  if (auto* platform = window_.app().platform()) platform->close_window(window_.id());
}

void SettingsWindow::redraw() {
  window_.request_draw();
}

// Rebuilds the whole element tree from the current state. Every f.begin() needs its f.end(), and
// whatever is set on `f` in between applies to the innermost open element.
void SettingsWindow::render(korl_ui::Frame& f) {
  auto& app = f.app();
  // The rows read this copy, so that one frame shows one state of the settings.
  const settings::Settings settings = app.global<settings::SettingsStore>().settings();
  // Set before any element is described, so that this frame already uses the chosen font size.
  window_.set_rem_size(settings::root_unit(settings.appearance.ui_font_size));
  const auto& t = ui::active_theme(app);
  const auto q = query();
  const auto shown = visible();
  const auto matches = match_count();

  f.key_context("SettingsWindow");
  f.track_focus(focus_handle_);
  window_.set_focus_ring(ui::to_ui(t.border_focused));
  ui::h_flex(f);
  f.style().align_items = korl_ui::Align::Start;
  f.style().width = Length::percent(100);
  f.style().height = Length::percent(100);
  f.paint().background = ui::to_ui(t.surface);
  f.text_style().family = korl_ui::kSystemFamily;
  f.text_style().color = ui::to_ui(t.text);
  // Binds an action on the window's root element. The calls must therefore come before
  // navigation() and the first f.begin(), so that actions from both columns reach these handlers.
  // The `type` argument serves only to name the action's type.
  auto bubble = [&](auto type, auto run) {
    using A = decltype(type);
    f.on_action<A>([run](const A&, korl_ui::App&) { return run(); });
  };
  using P = korl_ui::Propagation;
  bubble(FocusSearch{}, [this] {
    focus_search();
    return P::Stop;
  });
  // Escape empties the search first; with nothing left to empty it closes the window, as
  // Escape closes a dialog.
  bubble(ClearSearch{}, [this] {
    if (!clear_search()) close();
    return P::Stop;
  });
  bubble(FocusNext{}, [this] {
    window_.focus_next();
    return P::Stop;
  });
  bubble(FocusPrevious{}, [this] {
    window_.focus_previous();
    return P::Stop;
  });
  bubble(NextCategory{}, [this] {
    step(true);
    return P::Stop;
  });
  bubble(PreviousCategory{}, [this] {
    step(false);
    return P::Stop;
  });
  bubble(CloseWindow{}, [this] {
    close();
    return P::Stop;
  });
  // F6 into this window's own toasts and back, as in the main window.
  bubble(ui::toast::FocusToasts{}, [this] {
    // Without toasts the action is passed on instead of being swallowed here.
    if (!toasts_) return P::Continue;
    window_.app().update(*toasts_, [&](ui::toast::ToastManager& m,
                                       ui::toast::ToastManager::Context&) {
      m.toggle_focus(window_);
    });
    return P::Stop;
  });

  // Comes before the content column because the root lays its children out in a row, which puts
  // the navigation on the left.
  navigation(f, shown);

  // The content column.
  f.begin();
  ui::v_flex(f);
  f.style().grow = 1;
  f.style().shrink = 1;
  // A flex item does not shrink below its content by default; zero lets long rows shrink or
  // truncate instead of widening the column past the window.
  f.style().min_width = Length::px(0);
  f.style().height = Length::percent(100);

  // The header.
  f.begin();
  ui::h_flex(f);
  ui::rigid(f);
  f.style().height = Length::px(56);
  f.style().padding = {0, 24, 6, 24};
  f.style().gap = 8;
  f.style().align_items = korl_ui::Align::End;
  if (q.empty()) {
    ui::label::Headline(std::string(page_data::label(selected_))).render(f);
  } else {
    ui::label::Headline("Search results").render(f);
    f.begin();
    f.style().padding.bottom = 2;
    // Shows the normalised query, not the text as typed: "  Toast" with three matching rows reads
    // 3 settings match “toast”.
    Label(matches == 1 ? "1 setting matches “" + q + "”"
                       : std::to_string(matches) + " settings match “" + q + "”")
        .size(LabelSize::XSmall)
        .color(Color::Muted)
        .render(f);
    f.end();
  }
  f.end();

  problems(f);

  // This id is the first part of the path that select() scrolls to, and track_scroll() below ties
  // the element to the same `page_scroll_`.
  f.begin(kPage);
  ui::v_flex(f);
  f.style().grow = 1;
  f.style().shrink = 1;
  // Lets the page become shorter than its rows; otherwise it would grow with them and have nothing
  // to scroll.
  f.style().min_height = Length::px(0);
  f.style().overflow_y = korl_ui::Overflow::Scroll;
  f.style().padding = {6, 24, 32, 24};
  f.track_scroll(page_scroll_);
  // The body keeps its whole height, which the page scrolls through.
  f.begin();
  ui::v_flex(f);
  ui::rigid(f);
  if (items_.empty() || matches == 0) {
    ui::layout::EmptyState(ui::icon::IconName::search, "No settings found",
                           "Nothing matches “" + q + "”. Try another word.")
        .render(f);
  } else if (q.empty()) {
    page(f, settings, selected_, q);
  } else {
    pages(f, settings, shown, q);
  }
  f.end();
  f.end();

  f.end();

  // Placed absolutely against the window's corner, so toasts take no room from the two columns.
  if (toasts_) {
    f.begin("toast-area");
    f.style().absolute = true;
    f.style().right = Length::px(12);
    f.style().bottom = Length::px(12);
    ui::toast::render(f, *toasts_);
    f.end();
  }
}

// Draws the search field and, below it, the categories in `shown`, which render() has already
// filtered by the query.
void SettingsWindow::navigation(korl_ui::Frame& f,
                                const std::vector<std::pair<Category, size_t>>& shown) {
  const auto& t = ui::active_theme(f.app());
  // Goes by the query and not the raw text, so typing only spaces does not bring up the match
  // counts.
  const bool searching = !query().empty();
  f.begin();
  ui::v_flex(f);
  ui::rigid(f);
  f.style().width = Length::px(208);
  f.style().height = Length::percent(100);
  f.style().padding = {0, 8, 8, 8};
  f.paint().background = ui::to_ui(t.background);
  f.paint().border.right = 1;
  f.paint().border_color = ui::to_ui(t.border_chrome);

  f.begin();
  ui::rigid(f);
  f.style().height = Length::px(40);
  f.end();

  f.begin();
  ui::v_flex(f);
  f.key_context("SettingsNavigation");
  ui::input::InputField(search_).icon(ui::icon::IconName::search).render(f);
  f.end();

  f.begin("settings-navigation");
  f.key_context("SettingsNavigation");
  f.track_focus(navigation_focus_);
  ui::v_flex(f);
  f.style().grow = 1;
  f.style().shrink = 1;
  f.style().min_height = Length::px(0);
  f.style().gap = 1;
  f.style().margin.top = 8;
  f.style().padding = korl_ui::Edges::all(1);
  f.paint().radii = korl_ui::Corners::all(7);
  // The border is there at all times and only its colour follows the focus, so gaining focus does
  // not shift the list by a pixel.
  f.paint().border = korl_ui::Edges::all(1);
  f.paint().border_color =
      navigation_focus_.is_focused(window_) ? ui::to_ui(t.border_focused) : ui::transparent();
  // Choosing a category leaves the keyboard where it was.
  f.on_mouse_down(
      korl_ui::MouseButton::Left,
      [](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) { cx.prevent_focus_change(); });
  if (shown.empty()) {
    f.begin();
    f.style().padding = {4, 8, 4, 8};
    Label("No matches").size(LabelSize::XSmall).color(Color::ChromePlaceholder).render(f);
    f.end();
  }
  for (const auto& [category, count] : shown) {
    const bool selected = category == selected_;
    const std::string name(page_data::label(category));
    ui::button::ButtonLike item(name);
    item.style(ui::button::ButtonStyle::Ghost)
        .size(ui::button::ButtonSize::Large)
        .width(ui::button::ButtonWidth::Full)
        .selected(selected)
        .pass_by_focus()
        .on_click([this, category](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&) {
          // `category` is captured by value, as the click comes after the loop and its list are
          // gone.
          select(category);
        })
        .child([name, selected](korl_ui::Frame& fr) {
          Label(name)
              .size(LabelSize::Small)
              .color(Color::Chrome)
              .weight(selected ? 500 : 400)
              .grow()
              .wrap(LabelWrap::Truncate)
              .render(fr);
        });
    if (searching) {
      item.child([count](korl_ui::Frame& fr) {
        Label(std::to_string(count))
            .size(LabelSize::Tiny)
            .color(Color::ChromePlaceholder)
            .render(fr);
      });
    }
    item.render(f);
  }
  f.end();

  f.end();
}

// Draws one category's matching rows as a group. row() gets the position in the whole table, not
// within the group, so a row keeps the same number whether or not a search is on.
void SettingsWindow::page(korl_ui::Frame& f, const settings::Settings& settings, Category category,
                          const std::string& q) {
  ui::list::SettingGroup group;
  for (size_t p = 0; p < items_.size(); ++p) {
    if (items_[p].category == category && items_[p].matches(q))
      group.child(row(p, items_[p], settings));
  }
  group.render(f);
}

void SettingsWindow::pages(korl_ui::Frame& f, const settings::Settings& settings,
                           const std::vector<std::pair<Category, size_t>>& shown,
                           const std::string& q) {
  for (const auto& [category, count] : shown) {
    f.begin();
    ui::v_flex(f);
    f.style().padding.bottom = 16;
    // Only the heading carries the id, without the rows below it. The containers between it and
    // the page are unnamed, matching the path in select(), which has just the page's id and this
    // one.
    f.begin(section_id(category));
    f.style().padding.top = 12;
    Label(std::string(page_data::label(category)))
        .size(LabelSize::XSmall)
        .weight(500)
        .color(Color::Placeholder)
        .render(f);
    f.end();
    page(f, settings, category, q);
    f.end();
  }
}

// Lists what is wrong with the settings file and then with the themes, one banner each, with a
// button that shows the file concerned. With no problems the container is empty and, having no
// vertical padding, takes up no height.
void SettingsWindow::problems(korl_ui::Frame& f) {
  auto& app = f.app();
  struct Shown {
    std::string text;
    std::filesystem::path file;
  };
  std::vector<Shown> all;
  const auto& store = app.global<settings::SettingsStore>();
  for (const auto& p : store.problems()) all.push_back({settings::sentence(p), store.path()});
  if (app.has_global<theme::GlobalTheme>()) {
    for (const auto& p : app.global<theme::GlobalTheme>().problems()) {
      // A theme the settings name but nobody made is the settings file's doing.
      const bool missing = p.kind == theme::Problem::Kind::Missing;
      all.push_back({theme::sentence(p), missing ? store.path() : p.path});
    }
  }
  f.begin();
  ui::v_flex(f);
  ui::rigid(f);
  f.style().padding = {0, 24, 0, 24};
  for (size_t i = 0; i < all.size(); ++i) {
    // The index keeps the button ids apart when several banners are shown.
    ui::button::Button reveal("reveal-settings-" + std::to_string(i), "Show file");
    reveal.on_click(
        [file = all[i].file](const korl_ui::MouseEvent&, korl_ui::Window& w, korl_ui::App& a) {
          ui::opener::reveal(a, w.id(), file);
        });
    ui::layout::Banner(ui::layout::Tone::Warning, all[i].text)
        .trailing(ui::element(std::move(reveal)))
        .render(f);
  }
  f.end();
}

}  // namespace korl_desktop::settings_ui
