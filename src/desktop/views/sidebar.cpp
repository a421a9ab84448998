/*
 * Draws the sidebar afresh on each call from the current page, the store and the settings, keeping
 * no state of its own. The outermost call works out the width and opens a box, then draws the
 * panel of rows and the drag handle as siblings in it. The panel gathers a short list of trailing
 * elements per row from the store and hands them to a common row type, whose click dispatches a
 * navigation action. Trailing elements are callables run later, when their row is drawn, so they
 * must own what they show. Times are measured against the store's last refresh rather than a clock
 * read here.
 */
#include "desktop/views/sidebar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "core/base/text.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/store/connections.hpp"
#include "desktop/store/recordings.hpp"
#include "desktop/store/store.hpp"
#include "desktop/views/workspace.hpp"

namespace korl_desktop::views::sidebar {

namespace {

using korl_ui::Length;
using ui::label::Label;
using ui::label::LabelSize;

// An agent's tool call this recent counts as the agents being at work.
constexpr std::uint64_t kActiveMs = 60'000;

ui::Element status_label(std::string text, ui::Color color) {
  return ui::element(Label(std::move(text)).size(LabelSize::Tiny).color(color));
}

// The last part of a port's path ("ttyACM0", "cu.usbmodem1101" as "usbmodem1101").
std::string port_file(std::string_view path) {
  // The directory has to go first, since the "cu." test looks only at the start:
  // "/dev/cu.usbmodem1101" becomes "cu.usbmodem1101", then "usbmodem1101". A path without a slash
  // is kept whole.
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  if (path.starts_with("cu.")) path.remove_prefix(3);
  return korl_core::text::isolated(path);
}

ui::Element loader() {
  return ui::element(ui::icon::Icon(ui::icon::IconName::loader)
                         .size(ui::icon::IconSize::XSmall)
                         .color(ui::Color::ChromePlaceholder)
                         .spin(true));
}

// The order of the tests sets what wins: a setup that is running or has failed hides any toolchain
// result already held. A known result in turn hides a pending check, so the lone spinner shows
// only while there is nothing to report yet.
std::vector<ui::Element> toolchain_status(const store::Store& store) {
  if (std::holds_alternative<store::setup_state::Running>(store.setup))
    return {loader(), status_label("Installing", ui::Color::ChromeMuted)};
  if (std::holds_alternative<store::setup_state::Failed>(store.setup))
    return {status_label("Failed", ui::Color::Error)};
  if (store.toolchain) {
    const auto missing = store.toolchain->missing().size();
    if (missing > 0) return {status_label(fmt::format("Missing {}", missing), ui::Color::Warning)};
    return {status_label("Ready", ui::Color::ChromePlaceholder)};
  }
  if (store.checking.pending()) return {loader()};
  return {status_label("Not checked", ui::Color::ChromePlaceholder)};
}

std::vector<ui::Element> agents_status(const store::Store& store) {
  std::size_t connected = 0;
  // Without a connections object the count stays 0, and the row reads "Connect" just as it does
  // when no agent is connected.
  if (store.connections) connected = store.connections->read().connected().size();
  std::vector<ui::Element> out{status_label(
      connected > 0 ? fmt::format("{} connected", connected) : "Connect",
      ui::Color::ChromePlaceholder)};
  const auto& entries = store.live.entries;
  // Only the last entry is looked at, so this relies on the newest call being at the back. Adding
  // to the timestamp avoids an unsigned subtraction that would wrap when the call is later than
  // the refresh. A call at 100,000 ms lights the dot while refreshed_at is below 160,000.
  if (!entries.empty() && entries.back().ts + kActiveMs > store.refreshed_at)
    out.push_back(ui::element(ui::icon::Indicator(ui::Color::Accent)));
  return out;
}

std::vector<ui::Element> recordings_status(const store::Store& store) {
  const auto now = store.recordings_now();
  if (now.empty()) return {};
  // A single recording shows its running time, several show only their number: started at 10,000
  // ms and refreshed at 85,000 gives "01:15", two recordings give "2 on".
  const std::string text = now.size() == 1 ? running_time(now.front()->started, store.refreshed_at)
                                           : fmt::format("{} on", now.size());
  // The text is captured by value because the element runs after this function has returned.
  return {[text](korl_ui::Frame& f) { recording_mark(f, text); }};
}

void project_rows(korl_ui::Frame& f, const Page& page, const store::Store& store) {
  if (store.projects.empty()) {
    f.begin();
    f.style().padding = {2, 6, 2, 6};
    Label("No projects yet").size(LabelSize::XSmall).color(ui::Color::ChromePlaceholder).render(f);
    f.end();
    return;
  }
  for (const auto& p : store.projects) {
    std::vector<ui::Element> trailing;
    // A project with no entry in the running map gets no glyph, and one with an entry gets it only
    // if session_glyph returns one for its session.
    const auto running = store.running.find(p.id);
    if (running != store.running.end()) {
      if (auto glyph = session_glyph(&running->second.session.read())) trailing.push_back(*glyph);
    }
    Item{fmt::format("project-{}", p.id.value), ui::icon::IconName::folder, p.project.name,
         page == Page(page::Project{p.id}), false, std::move(trailing),
         dispatch(Navigate(page::Project{p.id}))}
        .render(f);
  }
}

void board_rows(korl_ui::Frame& f, const Page& page, const store::Store& store) {
  const auto& boards = store.live.boards;
  if (boards.empty()) {
    // With no boards the row still leads to the board page, with no key. Any board page marks it
    // selected, even one whose key names a board that is no longer plugged in.
    Item{"board-none", ui::icon::IconName::usb, "No board plugged in",
         page.get<page::Board>() != nullptr, true, {}, dispatch(Navigate(page::Board{}))}
        .render(f);
    return;
  }
  // Empty when the page selects no listed board; comparing an empty optional with an id is false,
  // so no row is marked then.
  const auto selected = selected_board(page, store);
  // Boards known by their ports alone read "Board on <path>", which a narrow row cuts before two
  // paths differ.
  const auto by_port_alone =
      std::ranges::count_if(boards, [](const auto& o) { return !o.named(); });
  for (std::size_t i = 0; i < boards.size(); ++i) {
    const auto& b = boards[i];
    std::vector<ui::Element> trailing;
    // Another board of the same label, or another known by its port alone: the port tells this
    // one apart, beside the label where cutting the label short cannot hide it.
    if (store.live.told_apart(b) != b.label() || (!b.named() && by_port_alone > 1))
      trailing.push_back(status_label(port_file(b.port.path), ui::Color::ChromePlaceholder));
    // The recording mark takes the place of the green dot, after the port's name if there is one.
    if (store.recording(b.id)) {
      trailing.push_back([](korl_ui::Frame& fr) { recording_mark(fr, "REC"); });
    } else {
      trailing.push_back(ui::element(ui::icon::Indicator(ui::Color::Success)));
    }
    // The element id comes from the position in the list, unlike a project row's, which comes from
    // the project's own id. The click carries the board's id, so the page stays with that board if
    // the order changes.
    Item{fmt::format("board-{}", i), ui::icon::IconName::chip, b.label(), selected == b.id, false,
         std::move(trailing), dispatch(Navigate(page::Board{b.id}))}
        .render(f);
  }
}

void panel(korl_ui::Frame& f, Workspace& workspace, bool navigation, float width) {
  const auto& store = workspace.store().read();
  const auto& page = workspace.page();
  f.begin("sidebar");
  ui::v_flex(f);
  ui::rigid(f);
  f.style().width = Length::px(width);
  f.style().padding = {0, 6, 8, 8};
  f.style().set_overflow(korl_ui::Overflow::Hidden);

  f.begin("sidebar-strip");
  ui::h_flex(f);
  ui::rigid(f);
  // The strip keeps its height without the navigation buttons too, so the rows start at the same
  // place either way.
  f.style().height = Length::px(42);
  f.style().justify = korl_ui::Justify::End;
  if (navigation) workspace.navigation_buttons(f);
  f.end();

  // The rows scroll under the strip when the window is too short for them all: by the wheel, the
  // page keys while a row has focus, and Tab bringing the focused row into view.
  f.begin("sidebar-rows");
  ui::v_flex(f);
  ui::fill_height(f);
  f.style().overflow_y = korl_ui::Overflow::Scroll;

  // The page of a single recording has no row of its own, so it keeps this one selected.
  const bool recordings = page == Page::Recordings || page.get<page::Recording>() != nullptr;
  Item{"home", ui::icon::IconName::home, "Home", page == Page::Home, false, {},
       dispatch(Navigate(Page::Home))}
      .render(f);
  Item{"toolchain", ui::icon::IconName::wrench, "Toolchain", page == Page::Toolchain, false,
       toolchain_status(store), dispatch(Navigate(Page::Toolchain))}
      .render(f);
  Item{"agents", ui::icon::IconName::sparkle, "AI agents", page == Page::Agents, false,
       agents_status(store), dispatch(Navigate(Page::Agents))}
      .render(f);
  Item{"recordings", ui::icon::IconName::record, "Recordings", recordings, false,
       recordings_status(store), dispatch(Navigate(Page::Recordings))}
      .render(f);

  heading(f, "Projects", ui::element(ui::button::IconButton("open-folder", ui::icon::IconName::plus)
                                         .style(ui::button::ButtonStyle::Ghost)
                                         .size(ui::button::ButtonSize::Small)
                                         .width(ui::button::ButtonWidth::Square)
                                         .color(ui::Color::ChromePlaceholder)
                                         .on_click(dispatch(OpenFolder{}))));
  project_rows(f, page, store);
  heading(f, store.live.boards.size() > 1 ? "Boards" : "Board");
  board_rows(f, page, store);
  f.end();
  f.end();
}

// The handle straddles the sidebar's inner edge, the right one when the sidebar is on the left: 6
// px wide and pushed out by 3. With a sidebar 240 px wide at the window's left, it covers 237 to
// 243.
void handle(korl_ui::Frame& f, Workspace& workspace, Side side) {
  f.begin("sidebar-resize");
  auto& s = f.style();
  s.absolute = true;
  s.top = Length::px(0);
  s.height = Length::percent(100);
  s.width = Length::px(6);
  if (side == Side::Left) s.right = Length::px(-3);
  else s.left = Length::px(-3);
  f.cursor(korl_ui::Cursor::ResizeLeftRight);
  f.occlude();
  // Over the main column's edge, which is drawn after the sidebar: the handle must stay on top.
  f.deferred();
  f.on_drag(DraggedSidebar{});
  f.on_mouse_down(korl_ui::MouseButton::Left,
                  [](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
                    cx.stop_propagation();
                  });
  // The handlers are kept beyond this call, so they hold the workspace weakly: they neither keep
  // it alive nor touch it once it is gone.
  auto weak = workspace.weak_from_this();
  f.on_mouse_up(korl_ui::MouseButton::Left,
                [weak](const korl_ui::MouseEvent& e, korl_ui::EventContext& cx) {
                  // Only a double click resets the width. Any other release returns before
                  // propagation is stopped, so it goes on to other handlers.
                  if (e.click_count != 2) return;
                  cx.stop_propagation();
                  if (auto w = weak.lock()) w->reset_sidebar_width();
                });
  f.on_drop<DraggedSidebar>(
      [weak](const DraggedSidebar&, const korl_ui::MouseEvent& e, korl_ui::EventContext& cx) {
        cx.stop_propagation();
        if (auto w = weak.lock()) w->finish_sidebar_resize(e.x, cx.window().viewport().width);
      });
  f.end();
}

}  // namespace

void render(korl_ui::Frame& f, Workspace& workspace, Side side, bool navigation,
            float window_width) {
  const auto& settings = store::Store::settings_of(f.app());
  // A width being dragged takes precedence over the saved one, so the sidebar follows the drag
  // before anything is stored. The second argument is what the window has left after 400 px: 320
  // for a window 720 wide.
  const float width = settings::sidebar_width_for(
      workspace.sidebar_drag().value_or(settings.layout.sidebar_width), window_width - 400);
  f.begin(side == Side::Left ? "sidebar-left" : "sidebar-right");
  ui::h_flex(f);
  ui::rigid(f);
  f.style().align_items = korl_ui::Align::Stretch;
  panel(f, workspace, navigation, width);
  // Drawn beside the panel, not inside it, because the panel hides its overflow and the handle
  // reaches 3 px past the edge.
  handle(f, workspace, side);
  f.end();
}

// The label grows to fill the row and is the part that gets truncated, which pushes the trailing
// elements to the right end in the order given. Being selected overrides being dimmed, so the "No
// board plugged in" row has the normal colour while its page is open.
void Item::render(korl_ui::Frame& f) const {
  auto row = ui::button::ButtonLike(id)
                 .style(ui::button::ButtonStyle::Ghost)
                 .size(ui::button::ButtonSize::Large)
                 .width(ui::button::ButtonWidth::Full)
                 .selected(selected)
                 .on_click(on_click);
  row.child(ui::element(
      ui::icon::Icon(icon).size(ui::icon::IconSize::Medium).color(ui::Color::ChromeMuted)));
  auto text = Label(label)
                  .size(LabelSize::Small)
                  .grow()
                  .wrap(ui::label::LabelWrap::Truncate)
                  .color(dimmed && !selected ? ui::Color::ChromePlaceholder : ui::Color::Chrome);
  if (selected) text.weight(500);
  row.child(ui::element(std::move(text)));
  for (const auto& e : trailing) row.child(e);
  row.render(f);
}

void heading(korl_ui::Frame& f, const std::string& text, const ui::Element& end) {
  f.begin();
  ui::h_flex(f);
  ui::rigid(f);
  f.style().justify = korl_ui::Justify::SpaceBetween;
  f.style().padding = {12, 6, 4, 6};
  Label(text).size(LabelSize::Tiny).weight(500).color(ui::Color::ChromePlaceholder).render(f);
  // The default `end` is empty and must not be called; the text then stands alone at the left.
  if (end) end(f);
  f.end();
}

// Opens no box of its own, so the dot and text become children of whatever box is open, such as a
// row. The monospaced font keeps the width steady as the digits of a running time change.
void recording_mark(korl_ui::Frame& f, const std::string& text) {
  ui::icon::Indicator(ui::Color::Error).pulse(true).render(f);
  Label(text).mono().size(LabelSize::Tiny).color(ui::Color::Error).render(f);
}

std::string running_time(std::uint64_t started_ms, std::uint64_t now_ms) {
  // The comparison comes first because the unsigned subtraction would wrap to a huge time. Part
  // seconds are dropped: 3,725,999 ms is 3,725 s, shown as "62:05".
  const std::uint64_t seconds = now_ms > started_ms ? (now_ms - started_ms) / 1000 : 0;
  return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

// A board page without a key stands for the first board in the list, whichever that is at the
// moment. A key is matched without regard to ASCII case, and the board's own spelling is returned,
// so that callers can compare ids exactly. A key that matches no board gives nothing rather than
// falling back to the first.
std::optional<std::string> selected_board(const Page& page, const store::Store& store) {
  const auto* board = page.get<page::Board>();
  if (!board) return std::nullopt;
  const auto& boards = store.live.boards;
  if (!board->key) {
    if (boards.empty()) return std::nullopt;
    return boards.front().id;
  }
  for (const auto& b : boards)
    if (korl_core::text::iequals_ascii(b.id, *board->key)) return b.id;
  return std::nullopt;
}

}  // namespace korl_desktop::views::sidebar
