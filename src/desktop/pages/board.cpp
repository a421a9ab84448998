/*
 * Draws the page of one board and carries out what a person does on it. render reads the board,
 * its monitor and its running task from the store, chooses a header by window height and a body by
 * tab, then fills the body from section helpers. Those helpers return closures that hold their
 * content by value. Clicks take two ways: steps on the page's own state re-enter the view through
 * a weak handle, while reset, erase and info reads are dispatched as actions. render also
 * refreshes the view's output pane and its copy of the board, which carries the page while the
 * board is unplugged.
 */
#include "desktop/pages/board.hpp"

#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/catalog/boards.hpp"
#include "core/model/boot_phrase.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/list.hpp"
#include "desktop/kit/opener.hpp"
#include "desktop/kit/overlay.hpp"
#include "desktop/kit/text_field.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/pages/output.hpp"
#include "desktop/sessions/monitor.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"

namespace korl_desktop::views::board {

namespace {

using korl_ui::Length;
using ui::button::Button;
using ui::button::ButtonSize;
using ui::button::ButtonStyle;
using ui::icon::IconName;
using ui::label::Label;
using ui::label::LabelSize;
using ui::label::Tag;
using ui::label::TagKind;
using ui::layout::Tone;

// Shown in place of a value that is not known, so that the row stays and the gap is visible.
constexpr std::string_view kMissing = "—";
constexpr float kRenameWidth = 280;

// A click handler that runs one step of the view as an update of it, in the window clicked.
template <typename Step>
ui::ClickHandler on_view(korl_ui::WeakEntity<BoardView> weak, Step step) {
  // The weak handle keeps a button from holding the view alive, and a click after the view is gone
  // does nothing. step is copied into the handler, so it must own whatever it captures.
  return [weak, step](const korl_ui::MouseEvent&, korl_ui::Window& window, korl_ui::App& app) {
    if (auto view = weak.upgrade()) {
      app.update(*view, [&](BoardView& v, BoardView::Context& cx) { step(v, window, cx); });
    }
  };
}

// The board's task, whichever letter case the key it was started under has.
std::optional<store::BoardTask> task_of(const store::Store& store, std::string_view id) {
  // A walk rather than a lookup by key, because the match ignores ASCII case: a task stored under
  // "AB:01" is found for "ab:01". Were two keys to differ only in case, the first in the
  // container's order would win.
  for (const auto& [key, task] : store.board_tasks) {
    if (korl_core::text::iequals_ascii(key, id)) return task;
  }
  return std::nullopt;
}

std::string or_missing(const std::optional<std::string>& value) {
  // Only an absent value becomes the dash; a string that is there but empty passes through as it
  // is.
  return value ? *value : std::string(kMissing);
}

// The catalog board whose pins the overview shows: the port's own, else the one its USB identity
// singles out, else that of the first bound project that records one.
const korl_core::boards::Board* catalog_board(const store::Store& store, const live::Board& board) {
  // A recorded id that the catalog does not know falls through to the USB identity instead of
  // ending the search.
  if (board.port.board_id) {
    if (auto found = korl_core::boards::find(*board.port.board_id)) return *found;
  }
  if (board.port.usb) {
    if (const auto* identified = korl_core::boards::identify(*board.port.usb)) return identified;
  }
  for (const auto& project : store.projects) {
    // The project has to bind this board as well as record a catalog entry; a recorded entry of
    // some other project says nothing about the board shown. With several, the order of the
    // store's projects decides.
    if (project.recorded != nullptr && binds(project, board)) return project.recorded;
  }
  // Null makes overview leave out the Pins section.
  return nullptr;
}

// Writes both ids as four uppercase hex digits, padded with zeros: vid 0x12AB with pid 0xC gives
// "12AB:000C". Several pairs are joined by commas, and a board without any gives an empty string.
std::string usb_pairs(const korl_core::boards::Board& board) {
  std::string out;
  for (const auto& usb : board.usb) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{:04X}:{:04X}", usb.vid, usb.pid);
  }
  return out;
}

// Fills the rows here, so that the closure captures neither the store nor the board. first is true
// when no warning banner stands above the section.
ui::Element details_section(const store::Store& store, const live::Board& board, bool first) {
  const auto& usb = board.port.usb;
  ui::list::Details rows;
  rows.row("Board id", board.id).row("Port", board.port.path);
  // The dash is wrapped in std::string on purpose: a bare string_view would make the whole
  // conditional a string_view, looking into the formatted temporary string.
  rows.row("USB", usb ? fmt::format("{:04X}:{:04X} · {}", usb->vid, usb->pid, usb->describe())
                      : std::string(kMissing));
  rows.text("Manufacturer", usb ? or_missing(usb->manufacturer) : std::string(kMissing));
  rows.text("Product", usb ? or_missing(usb->product) : std::string(kMissing));
  rows.text("Model", board.model.value_or("not identified from USB"));
  rows.row("Name", or_missing(board.name));
  const auto users = store.users(board.id);
  std::string users_text;
  // The separator goes in front of a name once something has been written, so users "a" and "b"
  // read "a · b" with nothing trailing.
  for (const auto& user : users) users_text += (users_text.empty() ? "" : " · ") + user;
  rows.text("In use by", users.empty() ? "nothing right now" : users_text);
  // The age is counted up to the store's refreshed_at, not to the clock at the time of drawing.
  rows.text("Last boot",
            board.last_boot ? fmt::format("{} · {}", korl_core::boot::phrase(board.last_boot->reason),
                                          live::ago(board.last_boot->at, store.refreshed_at))
                            : "not seen yet; the monitor shows the next one");
  return [rows, first](korl_ui::Frame& f) {
    ui::layout::Section("Details").first(first).render(f);
    rows.render(f);
  };
}

ui::Element pins_section(const korl_core::boards::Board& catalog) {
  ui::list::Details rows;
  // The test is for the presence of a pin, not for its value, so an LED on GPIO0 still gets its
  // number. Without a pin the row shows led_kind alone.
  rows.text("LED", catalog.led ? fmt::format("GPIO{} · {}", *catalog.led, catalog.led_kind)
                               : std::string(catalog.led_kind));
  rows.text("Button", fmt::format("GPIO{} · BOOT, active-low", catalog.button));
  rows.text("UART", fmt::format("TX GPIO{} · RX GPIO{}", catalog.uart_tx, catalog.uart_rx));
  rows.row("USB", usb_pairs(catalog));
  rows.row("Guide", std::string(catalog.link));
  // The name and id are written into the text now, so the closure needs no reference to the
  // catalog entry.
  auto description = fmt::format(
      "The {} ({}) pins from korl's board catalog. Check them before driving a GPIO.",
      catalog.name, catalog.id);
  return [rows, description](korl_ui::Frame& f) {
    ui::layout::Section("Pins").description(description).render(f);
    rows.render(f);
  };
}

ui::Element info_section(const store::Store& store, const live::Board& board) {
  const auto task = task_of(store, board.id);
  // Null while the store has no read for this board; otherwise it holds either the values or an
  // error. The button says "Read again" in both of those cases, so a failed read can be repeated.
  const store::InfoRead* reading = store.info(board.id);
  // An empty optional compares unequal to ReadInfo, so the case of no task needs no test of its
  // own.
  const bool reading_now = task == store::BoardTask::ReadInfo;
  // Whatever task the board has disables the button, but it spins for its own alone. During an
  // erase it keeps the label "Read board info" or "Read again" and is disabled without a spinner.
  auto button = Button("board-info", reading_now ? "Reading…"
                                     : reading   ? "Read again"
                                                 : "Read board info")
                    .icon(IconName::chip)
                    .size(ButtonSize::Small)
                    .disabled(task.has_value())
                    .loading(reading_now)
                    .on_click(dispatch(ReadBoardInfo{board.id}));
  auto section = ui::layout::Section("Board info")
                     .description(
                         "What espflash board-info reads from the chip: revision, crystal, flash "
                         "size and MAC. Reading it resets the board.")
                     .trailing(ui::element(std::move(button)));
  // Stays unset when there is neither a result nor an error, which is why the closure tests it
  // before calling it.
  ui::Element below;
  if (reading && reading->has_value()) {
    const auto& info = **reading;
    ui::list::Details rows;
    // chip is a plain string where the other fields are optional, so here an empty string has to
    // count as missing.
    rows.row("Chip", info.chip.empty() ? std::string(kMissing) : info.chip)
        .row("Revision", or_missing(info.revision))
        .text("Crystal", or_missing(info.crystal))
        .row("Flash size", or_missing(info.flash_size))
        .text("Features", or_missing(info.features))
        .row("MAC", or_missing(info.mac));
    below = ui::element(std::move(rows));
  } else if (reading) {
    below = ui::element(ui::layout::Banner(Tone::Error, reading->error()));
  }
  return [section, below](korl_ui::Frame& f) {
    section.render(f);
    if (below) below(f);
  };
}

ui::Element actions_section(const store::Store& store, const live::Board& board) {
  const auto task = task_of(store, board.id);
  // Both buttons look at the same task: it disables the two of them together, while at most one
  // changes its label and spins.
  const bool resetting = task == store::BoardTask::Reset;
  const bool erasing = task == store::BoardTask::Erase;
  auto reset = Button("board-reset", resetting ? "Resetting…" : "Reset")
                   .icon(IconName::refresh)
                   .disabled(task.has_value())
                   .loading(resetting)
                   .on_click(dispatch(ResetBoard{board.id}));
  auto erase = Button("board-erase", erasing ? "Erasing…" : "Erase flash…")
                   .icon(IconName::trash)
                   .disabled(task.has_value())
                   .loading(erasing)
                   .on_click(dispatch(ConfirmErase{board.id}));
  return [reset, erase](korl_ui::Frame& f) {
    ui::layout::Section("Actions")
        .description("Reset restarts the firmware. Erase wipes the firmware and anything it stored.")
        .render(f);
    f.begin();
    ui::h_flex(f);
    f.style().gap = 8;
    reset.render(f);
    erase.render(f);
    f.end();
  };
}

ui::Element projects_section(const store::Store& store, const live::Board& board) {
  ui::list::List list;
  // Records whether a row was added, since with none the section explains how a project comes to
  // be listed instead of showing an empty list.
  bool any = false;
  for (const auto& project : store.projects) {
    if (!binds(project, board)) continue;
    any = true;
    // The row's id comes from the project's id, so two projects of the same name stay apart. The
    // description continues into agent_permissions, as in "agents may flash: allowed, reset:
    // allowed, erase: not allowed".
    list.child(ui::list::ListItem(fmt::format("bound-{}", project.id.value), project.project.name)
                   .description("Flashes here by default · agents may " +
                                agent_permissions(project, board.id))
                   .trailing(ui::element(Label(project.chip())
                                             .mono()
                                             .size(LabelSize::Small)
                                             .color(ui::Color::Muted)))
                   .on_click(dispatch(Navigate{Page(page::Project{project.id})})));
  }
  if (!any) {
    return ui::element(ui::layout::Section("Projects").description(
        "No open project flashes this board. A project flashes the board its korl.toml names "
        "under [board], and its agents may only touch boards it allows."));
  }
  return [list](korl_ui::Frame& f) {
    ui::layout::Section("Projects").render(f);
    list.render(f);
  };
}

// The strip above the monitor's output, by the monitor's state.
void monitor_strip(korl_ui::Frame& f, const store::Store& store, const live::Board& board,
                   const monitor::Watching& watching, korl_ui::WeakEntity<BoardView> weak) {
  // Built before the states are told apart because two of them offer it: idle, and the last
  // branch, where watching ended with a sentence to show.
  auto start = Button("monitor-start", "Start")
                   .icon(IconName::play)
                   .size(ButtonSize::Small)
                   .on_click(on_view(weak, [](BoardView& v, korl_ui::Window&,
                                              BoardView::Context& cx) { v.show_monitor(cx); }));
  // Shared by the two passing states, Starting and Stopping, which offer no button.
  auto spinner = ui::element(
      ui::icon::Icon(IconName::loader).color(ui::Color::Muted).size(ui::icon::IconSize::Small).spin(true));
  // The last branch takes every alternative not named before it and reads its sentence. An
  // alternative added to Watching without such a member therefore fails to compile here and has to
  // be given a branch.
  std::visit(
      [&](const auto& state) {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, monitor::watching::Starting>) {
          ui::layout::StatusStrip("Opening " + board.port.path).leading(spinner).render(f);
        } else if constexpr (std::is_same_v<S, monitor::watching::Live>) {
          // Reads the same task as the buttons of the Overview tab, so a reset begun there also
          // disables this button and makes it spin.
          const auto task = task_of(store, board.id);
          const bool resetting = task == store::BoardTask::Reset;
          auto reset = Button("monitor-reset", resetting ? "Resetting…" : "Reset")
                           .icon(IconName::refresh)
                           .size(ButtonSize::Small)
                           .disabled(task.has_value())
                           .loading(resetting)
                           .on_click(dispatch(ResetBoard{board.id}));
          auto stop = Button("monitor-stop", "Stop")
                          .icon(IconName::stop)
                          .size(ButtonSize::Small)
                          .on_click(on_view(weak, [](BoardView& v, korl_ui::Window&,
                                                     BoardView::Context& cx) { v.stop_monitor(cx); }));
          // Changes only the wording of the detail; the strip and its buttons are the same whether
          // or not a project run uses the port.
          const bool shared = store.project_on(board.id).has_value();
          ui::layout::StatusStrip("Watching " + store.live.in_sentence(board))
              .leading(ui::element(ui::icon::Indicator(ui::Color::Success)))
              .detail(fmt::format("{} · since {}",
                                  shared ? "sharing the port with a project run"
                                         : "reading the port, no reset",
                                  live::Now::system().time_of(state.since)))
              .trailing([reset, stop](korl_ui::Frame& fr) {
                fr.begin();
                ui::h_flex(fr);
                fr.style().gap = 6;
                reset.render(fr);
                stop.render(fr);
                fr.end();
              })
              .render(f);
        } else if constexpr (std::is_same_v<S, monitor::watching::Stopping>) {
          ui::layout::StatusStrip("Stopping").leading(spinner).render(f);
        } else if constexpr (std::is_same_v<S, monitor::watching::Idle>) {
          ui::layout::StatusStrip("Not watching. Start the monitor to see what the board prints.")
              .leading(ui::element(ui::icon::Indicator()))
              .trailing(ui::element(start))
              .render(f);
        } else {
          ui::layout::StatusStrip(state.sentence)
              .leading(ui::element(ui::icon::Icon(IconName::circle_x)
                                       .color(ui::Color::Error)
                                       .size(ui::icon::IconSize::Small)))
              .trailing(ui::element(start))
              .render(f);
        }
      },
      watching);
}

// The strip of an unplugged board's page: the monitor, if it watches, carries on when the board
// comes back, and can be stopped meanwhile.
void unplugged_strip(korl_ui::Frame& f, bool watching, korl_ui::WeakEntity<BoardView> weak) {
  auto strip = ui::layout::StatusStrip("Unplugged. Plug the board back in to see it here.")
                   .leading(ui::element(ui::icon::Icon(IconName::usb)
                                            .color(ui::Color::Warning)
                                            .size(ui::icon::IconSize::Small)));
  // Without a running monitor there is nothing to stop, so the strip keeps only its sentence. The
  // button may reuse the id "monitor-stop" because render draws either this strip or monitor_strip
  // in a frame, not both.
  if (watching) {
    strip.detail("The monitor goes on reading once it is back.");
    strip.trailing(ui::element(
        Button("monitor-stop", "Stop")
            .icon(IconName::stop)
            .size(ButtonSize::Small)
            .on_click(on_view(weak, [](BoardView& v, korl_ui::Window&,
                                       BoardView::Context& cx) { v.stop_monitor(cx); }))));
  }
  strip.render(f);
}

// Makes the element take the room its parent has left. The zero minimums let it become smaller
// than its content, so that a long overview or log scrolls inside it rather than stretching the
// page past the window.
void fill(korl_ui::Frame& f) {
  auto& s = f.style();
  s.width = Length::percent(100);
  s.grow = 1;
  s.min_height = Length::px(0);
  s.min_width = Length::px(0);
}

}  // namespace

std::string agent_permissions(const live::Opened& project, std::string_view board) {
  // Has to come first, because word below dereferences the policy.
  if (!project.policy) return "flash, reset or erase: unreadable korl.toml";
  // Reset is allowed on every listed board whatever the flags say, so each action gets its own
  // answer: one word for flash and reset together would misstate one of them.
  auto word = [&](korl_core::config::Action action) {
    return project.policy->allows(action, board) ? "allowed" : "not allowed";
  };
  using korl_core::config::Action;
  // For a listed board that the flags open to neither flashing nor erasing, this gives "flash: not
  // allowed, reset: allowed, erase: not allowed".
  return fmt::format("flash: {}, reset: {}, erase: {}", word(Action::Flash), word(Action::Reset),
                     word(Action::Erase));
}

bool binds(const live::Opened& project, const live::Board& board) {
  // A project without a config, or whose config names no board, binds nothing; the id is
  // dereferenced only after both tests.
  if (!project.config) return false;
  auto id = project.config->board_id();
  if (!id) return false;
  // bound_to takes a list of bindings, so the single id is wrapped in a local Bound and passed as
  // a span of length one. The result is only compared with null, so no pointer to this local
  // leaves the function.
  const live::Bound bound{*id, std::nullopt, std::nullopt};
  std::optional<std::string_view> name;
  // A view of the board's own string, which outlives the call. A board without a name passes an
  // empty optional, not an empty name.
  if (board.name) name = *board.name;
  return live::bound_to(std::span(&bound, 1), board.id, name, board.port.path) != nullptr;
}

// The pointer leads into the store's own list, so use it at once and do not keep it across an
// update of the store. render copies the board into seen_ for what has to last longer.
const live::Board* find_board(const store::Store& store, std::string_view key) {
  for (const auto& board : store.live.boards) {
    if (korl_core::text::iequals_ascii(board.id, key)) return &board;
  }
  return nullptr;
}

ui::Element no_board() {
  return [](korl_ui::Frame& f) {
    ui::layout::Page()
        .child(ui::layout::EmptyState(IconName::usb, "No board plugged in",
                                      "Connect an ESP32 dev board with a USB cable. korl notices "
                                      "it within a second, no setup needed."))
        .render(f);
  };
}

ui::Element overview(const store::Store& store, const live::Board& board,
                     const korl_ui::ScrollHandle& scroll) {
  std::vector<ui::Element> parts;
  const auto& warning = board.port.warning;
  if (warning) {
    // Copied out of the warning because the click comes after this call has returned, when the
    // reference to the board may no longer hold.
    const std::string link = warning->driver;
    parts.push_back(ui::element(
        ui::layout::Banner(Tone::Warning,
                           "This board's USB serial chip is on the Mac's built-in driver, which "
                           "corrupts large transfers, so flashing will most likely fail. Install "
                           "WCH's driver for the chip and turn it on in System Settings, under "
                           "General, Login Items & Extensions, Driver Extensions, or plug the "
                           "cable into the board's other USB port, labelled USB.")
            .title("Flashing will probably fail")
            .trailing(ui::element(
                Button("driver-page", "Get the driver")
                    .size(ButtonSize::Small)
                    .on_click([link](const korl_ui::MouseEvent&, korl_ui::Window& w,
                                     korl_ui::App& app) {
                      ui::opener::address(app, w.id(), link);
                    })))));
  }
  // Without a banner above it, Details opens the page and is marked as the first section.
  parts.push_back(details_section(store, board, !warning));
  if (const auto* catalog = catalog_board(store, board)) parts.push_back(pins_section(*catalog));
  parts.push_back(info_section(store, board));
  parts.push_back(actions_section(store, board));
  parts.push_back(projects_section(store, board));
  // The parts are moved into the closure and added to a fresh Page at each run, so the element can
  // be drawn again without the store or the board.
  return [parts = std::move(parts), scroll](korl_ui::Frame& f) {
    f.begin("board-overview");
    ui::v_flex(f);
    fill(f);
    f.style().overflow_y = korl_ui::Overflow::Scroll;
    f.track_scroll(scroll);
    ui::layout::Page page;
    for (const auto& part : parts) page.child(part);
    page.render(f);
    f.end();
  };
}

korl_ui::Entity<BoardView> BoardView::create(korl_ui::Entity<store::Store> store, std::string key,
                                             korl_ui::App& app) {
  auto input = app.make<ui::input::TextInput>("Send a line to the board");
  auto view = app.make<BoardView>(std::move(store), std::move(key), input);
  // The view will own the subscription, so a strong handle in its handler would make the view keep
  // itself alive.
  const auto weak = view.downgrade();
  auto subscription = app.subscribe<ui::input::InputEvent>(
      input, [weak](korl_ui::App& a, const ui::input::InputEvent& event) {
        if (event.kind != ui::input::InputEvent::Submitted) return;
        if (auto v = weak.upgrade()) {
          a.update(*v, [&](BoardView& b, Context& cx) { b.send_line(event.text, cx); });
        }
      });
  // The subscription can be handed over only now: its handler needs the view's weak handle, so the
  // view had to be made first.
  app.update(view, [&](BoardView& b, Context&) { b.subscription_ = std::move(subscription); });
  return view;
}

BoardView::BoardView(korl_ui::Entity<store::Store> store, std::string key,
                     korl_ui::Entity<ui::input::TextInput> input)
    : key_(std::move(key)), store_(std::move(store)), input_(std::move(input)) {}

// Defined here because the header only declares the store, the board and the output view, whose
// full types are known in this file.
BoardView::~BoardView() = default;

// The store comes first, so a change to a present board shows here even before render has
// refreshed seen_. The pointer is good until the store's boards change or render replaces the
// copy.
const live::Board* BoardView::last_seen() const {
  if (const auto* board = find_board(store_.read(), key_)) return board;
  return seen_.get();
}

std::optional<std::string> BoardView::label() const {
  if (const auto* board = last_seen()) return board->label();
  return std::nullopt;
}

bool BoardView::shows_send_line() const {
  const auto& store = store_.read();
  // The presence of the board is tested apart from the monitor's state, because a monitor stays in
  // the store when its board is unplugged and so does not prove that the board is there.
  const auto monitor = store.monitor(key_);
  return tab_ == BoardTab::Monitor && monitor && find_board(store, key_) &&
         std::holds_alternative<monitor::watching::Live>(monitor->read().watching());
}

void BoardView::show_monitor(Context& cx) {
  tab_ = BoardTab::Monitor;
  // The store holds the monitors, so the start is an update of the store made within that of the
  // view. The notify after it is for the tab, which is the view's own state.
  cx.app().update(store_, [&](store::Store& s, store::Store::Context& scx) {
    s.start_monitor(key_, scx);
  });
  cx.notify();
}

// Leaves the monitor alone: it goes on reading, and the Monitor tab keeps its dot.
void BoardView::show_overview(Context& cx) {
  tab_ = BoardTab::Overview;
  cx.notify();
}

// Touches neither the tab nor the output pane, so the lines already printed stay in view.
void BoardView::stop_monitor(Context& cx) {
  cx.app().update(store_, [&](store::Store& s, store::Store::Context& scx) {
    s.stop_monitor(key_, scx);
  });
}

void BoardView::send_line(const std::string& text, Context& cx) {
  auto monitor = store_.read().monitor(key_);
  // Tested here again although the field shows only while the monitor watches, as that can end
  // between the last drawing and the Enter key. Returning before the clear is what keeps the typed
  // text.
  if (!monitor || !std::holds_alternative<monitor::watching::Live>(monitor->read().watching())) {
    return;
  }
  auto& app = cx.app();
  app.update(*monitor, [&](monitor::BoardMonitor& m, monitor::BoardMonitor::Context& mcx) {
    m.send(text, mcx);
  });
  app.update(input_, [](ui::input::TextInput& i, ui::input::TextInput::Context& icx) {
    i.clear(icx);
  });
}

void BoardView::start_rename(korl_ui::Window& window, Context& cx) {
  std::string current;
  // The name comes from the store and not from seen_, so for an unplugged or unnamed board current
  // stays empty.
  if (const auto* board = find_board(store_.read(), key_); board && board->name) {
    current = *board->name;
  }
  // The member pointers tell the helper which rename and which save step of this view to work
  // with. Assigning the result drops a rename that is already open.
  rename_ = open_rename_field(&BoardView::rename_, &BoardView::save_rename, "kitchen-c6", current,
                              window, cx);
  cx.notify();
}

void BoardView::save_rename(korl_ui::Window& window, Context& cx) {
  // The second test keeps a repeated Enter from starting another save while one is under way.
  if (!rename_ || rename_->is_saving()) return;
  // Trimmed before the checks, so a name made of blanks counts as empty. The text in the field
  // stays as typed.
  const std::string name(korl_core::text::trim(rename_->input.read().content()));
  if (name.empty()) {
    rename_->error = "Type a name, or press Escape to keep the current one.";
    cx.notify();
    return;
  }
  const auto* board = find_board(store_.read(), key_);
  // An exact comparison: a change of letter case alone, such as "Lamp" to "lamp", is still saved.
  // With the board unplugged there is no name to compare, and the save goes ahead.
  if (board && board->name && *board->name == name) {
    close_rename(window, cx);
    return;
  }
  const auto weak = cx.weak();
  // The window is remembered by id, not by reference, since it may be closed before the save is
  // answered.
  const auto window_id = window.id();
  // What name_board returns is stored in the rename itself, so close_rename lets go of it together
  // with the field.
  rename_->saving = cx.app().update(store_, [&](store::Store& s, store::Store::Context& scx) {
    return s.name_board(
        key_, name, scx, [weak, window_id](korl_ui::App& a, const store::Naming& named) {
          auto view = weak.upgrade();
          if (!view) return;
          a.update(*view, [&](BoardView& b, Context& vcx) {
            // The outcome travels as an optional error, empty when the name was saved. The error
            // is spelled out as an optional so that both arms of the conditional share a type with
            // nullopt.
            settle_rename(b, &BoardView::rename_, &BoardView::close_rename,
                          named ? std::nullopt
                                : std::optional<std::string>(wording::error(named.error())),
                          a, window_id, vcx);
          });
        });
  });
  cx.notify();
}

void BoardView::cancel_rename(korl_ui::Window& window, Context& cx) {
  close_rename(window, cx);
}

void BoardView::close_rename(korl_ui::Window& window, Context& cx) {
  rename_.reset();
  // The field that had the focus goes with rename_, so the focus returns to the handle that render
  // tracks on the page's outermost element.
  window.focus(focus_);
  cx.notify();
}

// The order matters: the pane is prepared before the first element begins, and seen_ is refreshed
// before board falls back to it. Every begin needs its end on each way out, the early return
// included.
void render(korl_ui::Frame& f, const korl_ui::Entity<BoardView>& entity) {
  const BoardView& view = entity.read();
  const auto& store = view.store_.read();
  const auto weak = entity.downgrade();

  auto monitor = store.monitor(view.key_);
  // A board without a monitor counts as idle. The state is copied once, so the recording controls
  // and the strip agree within a frame.
  const monitor::Watching watching =
      monitor ? monitor->read().watching() : monitor::Watching(monitor::watching::Idle{});
  // One pane for the page, given the record controls only while the board is watched.
  ui::Element pane;
  if (view.tab_ == BoardTab::Monitor && monitor) {
    // Passes the monitor's current console at each render, so the one pane follows the monitor the
    // store has now.
    pane = output::OutputView::reuse(view.output_, monitor->read().console(),
                                     "Waiting for the board to print something", f.app());
    std::optional<output::Recorder> recorder;
    if (std::holds_alternative<monitor::watching::Live>(watching)) {
      recorder = output::recorder(view.store_, view.key_);
    }
    // Called even with an empty recorder, as that is what takes the controls away once the monitor
    // no longer watches.
    output::OutputView::set_recorder(view.output_, std::move(recorder), f.app());
  }

  f.begin();
  ui::v_flex(f);
  fill(f);
  f.style().height = Length::percent(100);
  f.track_focus(view.focus_);
  f.key_context("BoardView");
  const live::Board* board = find_board(store, view.key_);
  const bool present = board != nullptr;
  // Copies only when something in the board differs, so an unchanged board costs a comparison per
  // frame and no allocation. The copy is const, so a change makes a new one instead of editing the
  // old.
  if (present && (!view.seen_ || !(*view.seen_ == *board)))
    view.seen_ = std::make_shared<const live::Board>(*board);
  // Unplugged, the page stays with what it knew of the board until the person leaves it, so
  // that the monitor's last lines and its "unplugged" row can be read.
  if (!present) board = view.seen_.get();
  // Reached when the key matches no present board and the page has never shown one. The outer
  // element is already open, so it has to be ended before leaving.
  if (board == nullptr) {
    no_board()(f);
    f.end();
    return;
  }

  // Not the same test as the Live state above. This one drives the dot on the tab, the
  // "monitoring" tag and the Stop button of an unplugged page.
  const bool live_monitor = monitor && monitor->read().alive();
  // The tabs are built ahead of the header because their place depends on it: inside its line when
  // folded, in a bar of their own below it otherwise.
  auto overview_tab = ui::element(
      ui::layout::Tab("board-tab-overview", "Overview")
          .selected(view.tab_ == BoardTab::Overview)
          .on_click(on_view(weak, [](BoardView& v, korl_ui::Window&, BoardView::Context& cx) {
            v.show_overview(cx);
          })));
  auto monitor_tab = [tab = ui::layout::Tab("board-tab-monitor", "Monitor")
                                .selected(view.tab_ == BoardTab::Monitor)
                                .on_click(on_view(weak, [](BoardView& v, korl_ui::Window&,
                                                           BoardView::Context& cx) {
                                  v.show_monitor(cx);
                                })),
                      live_monitor](korl_ui::Frame& fr) {
    fr.begin();
    ui::h_flex(fr);
    fr.style().gap = 2;
    tab.render(fr);
    if (live_monitor) ui::icon::Indicator(ui::Color::Success).render(fr);
    fr.end();
  };

  // The header: the title (or the rename block) and what kind of link the board is on, above
  // the tabs. In a short window it folds into one line that ends in the tabs, so that the
  // monitor keeps room for its log.
  const bool folded = f.window().viewport().height < kFoldedHeaderBelow;
  f.begin();
  // The limit itself does not fold: with kFoldedHeaderBelow at 600, a window 599 high gets the
  // single line and one 600 high the full header.
  if (folded) {
    ui::h_flex(f);
    f.style().padding = {6, 24, 0, 24};
    f.style().gap = 12;
    f.paint().border.bottom = 1;
    f.paint().border_color = ui::to_ui(ui::active_theme(f.app()).border);
  } else {
    ui::v_flex(f);
    f.style().padding = {20, 24, 12, 24};
    f.style().gap = 6;
  }
  ui::rigid(f);
  if (view.rename_) {
    const Rename& rename = *view.rename_;
    f.begin();
    ui::v_flex(f);
    f.style().gap = 4;
    f.key_context("BoardRename");
    // The view and the window are both looked up when the action arrives, and if either is gone
    // nothing is cancelled.
    f.on_action<CancelRename>([weak, window_id = f.window().id()](const CancelRename&,
                                                                  korl_ui::App& app) {
      auto v = weak.upgrade();
      auto* w = app.window(window_id);
      if (v && w) {
        app.update(*v, [&](BoardView& b, BoardView::Context& cx) { b.cancel_rename(*w, cx); });
      }
      // Stops the action in either case, so that a cancel meant for the rename does not reach the
      // elements around it.
      return korl_ui::Propagation::Stop;
    });
    render_rename_field(
        f, rename, kRenameHint, {.width = kRenameWidth},
        on_view(weak, [](BoardView& v, korl_ui::Window& w, BoardView::Context& cx) {
          v.save_rename(w, cx);
        }),
        on_view(weak, [](BoardView& v, korl_ui::Window& w, BoardView::Context& cx) {
          v.cancel_rename(w, cx);
        }));
    f.end();
  } else {
    // Folded, the title and Rename stand in the header's line itself, so that only the title
    // gives way to the tags and the tabs.
    if (!folded) {
      // Opened only when not folded; the matching end after the Rename button stands under the
      // same condition, and the two must change together.
      f.begin();
      ui::h_flex(f);
      f.style().gap = 8;
    }
    f.begin("board-title");
    // A long label (a board known by its port path, a long name) keeps one line and is cut
    // rather than broken inside a word or pushing the tags and the tabs out of the window; the
    // tooltip has the whole of it.
    f.style().min_width = Length::px(0);
    f.style().overflow_x = korl_ui::Overflow::Hidden;
    f.text_style().wrap = korl_ui::TextWrap::Truncate;
    f.tooltip(ui::overlay::Tooltip::text(board->label()));
    f.cursor(korl_ui::Cursor::PointingHand);
    // Does not use on_view, because this handler is given an EventContext instead of a window and
    // an app. It starts the same rename as the button beside it.
    f.on_click([weak](const korl_ui::MouseEvent&, korl_ui::EventContext& ecx) {
      if (auto v = weak.upgrade()) {
        ecx.app().update(*v, [&](BoardView& b, BoardView::Context& cx) {
          b.start_rename(ecx.window(), cx);
        });
      }
    });
    ui::label::Headline(board->label()).render(f);
    f.end();
    auto rename = on_view(weak, [](BoardView& v, korl_ui::Window& w, BoardView::Context& cx) {
      v.start_rename(w, cx);
    });
    if (folded) {
      ui::button::IconButton("rename-board", IconName::pencil)
          .style(ButtonStyle::Ghost)
          .size(ButtonSize::Small)
          .width(ui::button::ButtonWidth::Square)
          .on_click(std::move(rename))
          .render(f);
    } else {
      Button("rename-board", "Rename")
          .icon(IconName::pencil)
          .style(ButtonStyle::Ghost)
          .size(ButtonSize::Small)
          .on_click(std::move(rename))
          .render(f);
    }
    if (!folded) f.end();
  }
  // Folded, the header gives the title the room of what the page says elsewhere: the kind of
  // link (the Overview), that the board is connected (its page) and monitored (the Monitor
  // tab's dot); what needs the person's eye stays.
  f.begin();
  ui::h_flex(f);
  ui::rigid(f);
  f.style().gap = 6;
  if (!folded) {
    // Takes the model if known, then "serial port" for a link without USB, then the USB
    // description. The order also guards the last arm, which dereferences usb.
    const std::string link = board->model       ? *board->model
                             : !board->port.usb ? std::string("serial port")
                                                : board->port.usb->describe();
    Label(link).size(LabelSize::Small).color(ui::Color::Muted).render(f);
    Label("·").size(LabelSize::Small).color(ui::Color::Disabled).render(f);
  }
  if (!present) Tag("unplugged").kind(TagKind::Warning).render(f);
  else if (!folded) Tag("connected").kind(TagKind::Success).render(f);
  if (live_monitor && !folded) Tag("monitoring").kind(TagKind::Accent).render(f);
  // present is tested because board may be the remembered copy here, and its holder tells only who
  // used the board before it was unplugged.
  if (present && board->holder) {
    if (auto who = wording::holder_name(*board->holder)) {
      Tag("in use by " + *who).kind(TagKind::Warning).render(f);
    }
  }
  f.end();
  if (folded) {
    // An empty element that grows takes the spare width and so pushes the tabs to the far end of
    // the line.
    f.begin();
    f.style().grow = 1;
    f.end();
    f.begin();
    ui::h_flex(f);
    ui::rigid(f);
    f.style().gap = 2;
    overview_tab(f);
    monitor_tab(f);
    f.end();
  }
  f.end();

  if (!folded) ui::layout::TabBar().child(overview_tab).child(monitor_tab).render(f);

  // The tab's body.
  if (!present && view.tab_ == BoardTab::Overview) {
    // The sections would offer to read, reset or erase a board that is not there, so the strip
    // stands alone. It still lets a running monitor be stopped from this tab.
    unplugged_strip(f, live_monitor, weak);
  } else if (view.tab_ == BoardTab::Overview) {
    // board is the store's own entry here, as the branch before has taken the unplugged case.
    overview(store, *board, view.overview_scroll_)(f);
  } else {
    f.begin();
    ui::v_flex(f);
    fill(f);
    if (present) monitor_strip(f, store, *board, watching, weak);
    else unplugged_strip(f, live_monitor, weak);
    // Set whenever this tab has a monitor in the store, in whatever state, so the output stays
    // readable after a stop. The invitation below is for a board that has none.
    if (pane) {
      f.begin();
      ui::v_flex(f);
      fill(f);
      pane(f);
      if (view.shows_send_line()) {
        f.begin("send-line");
        ui::h_flex(f);
        ui::rigid(f);
        // The height is fixed because the workspace places its toasts by the same constant. Of the
        // 45, the top border takes 1 and the padding 8 + 8, which leaves 28 for the field.
        f.style().height = Length::px(kSendLineHeight);
        f.style().padding = {8, 24, 8, 24};
        f.paint().border.top = 1;
        f.paint().border_color = ui::to_ui(ui::active_theme(f.app()).border);
        f.begin();
        ui::v_flex(f);
        // Growing from a basis of zero with no minimum width, the field gets its width from the
        // row and not from its text, so a long line does not widen it.
        f.style().grow = 1;
        f.style().basis = Length::px(0);
        f.style().min_width = Length::px(0);
        ui::input::InputField(view.input_)
            .icon(IconName::terminal)
            .suffix([](korl_ui::Frame& fr) { ui::label::KeyHint("enter").render(fr); })
            .render(f);
        f.end();
        f.end();
      }
      f.end();
    } else {
      ui::layout::Page()
          .child(ui::layout::EmptyState(IconName::terminal, "Watch the board",
                                        "The monitor reads the board's serial port and shows what "
                                        "the firmware prints, without a project."))
          .render(f);
    }
    f.end();
  }
  f.end();
}

}  // namespace korl_desktop::views::board
