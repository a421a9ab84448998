/*
 * Builds the status bar's popovers from the store's current state. `of` reads the store and picks
 * a builder, which returns a finished Popover with its title, description, rows and footer
 * buttons. The elements are closures drawn later, so they own the text and ids they show rather
 * than pointing into the store. Buttons act in one of two ways: most dispatch an action for other
 * code to handle, while Install and "Stop all" change the store directly through its entity, which
 * is why those two builders take the entity as well.
 */
#include "desktop/views/popovers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "core/sys/paths.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/icon.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/pages/agents.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"

namespace korl_desktop::views::popovers {

namespace {

using korl_ui::Length;
using ui::Color;
using ui::button::Button;
using ui::button::ButtonSize;
using ui::button::ButtonStyle;
using ui::icon::Icon;
using ui::icon::IconName;
using ui::icon::IconSize;
using ui::label::Label;
using ui::label::LabelSize;
using ui::label::Tag;
using ui::label::TagKind;
using Kind = ToolchainState::Kind;

// Gives the shared look of the footer and row buttons. Callers chain further settings onto the
// result, as Install does to replace the secondary style with the primary one.
Button footer_button(std::string id, std::string label) {
  return Button(std::move(id), std::move(label))
      .size(ButtonSize::Small)
      .style(ButtonStyle::Secondary);
}

// Pushes what follows it in a footer to the footer's right end.
ui::Element spacer() {
  return [](korl_ui::Frame& f) {
    f.begin();
    f.style().grow = 1;
    f.style().shrink = 1;
    f.style().basis = Length::px(0);
    f.end();
  };
}

Label value_label(std::string text) {
  return Label(std::move(text)).mono().color(Color::Muted).size(LabelSize::Tiny);
}

// A row of its own elements, spaced as the popover's label and value rows are.
ui::Element entry_row(std::vector<ui::Element> parts) {
  // The parts are moved into the closure because it is drawn after the caller's vector is gone.
  return [parts = std::move(parts)](korl_ui::Frame& f) {
    f.begin();
    ui::h_flex(f);
    f.style().gap = 10;
    ui::render_all(f, parts);
    f.end();
  };
}

// A line above a smaller one, taking the row's free width and cut rather than wrapped.
ui::Element stacked(Label top, Label below) {
  return [top = std::move(top), below = std::move(below)](korl_ui::Frame& f) {
    f.begin();
    ui::v_flex(f);
    f.style().grow = 1;
    f.style().shrink = 1;
    f.style().basis = Length::px(0);
    // A minimum width of zero lets the column become narrower than its text. Without it a long
    // label could push the tag or button beside it out of the row instead of being cut.
    f.style().min_width = Length::px(0);
    top.render(f);
    below.render(f);
    f.end();
  };
}

// The version a check found, without the build details some tools add in parentheses.
std::string short_version(const std::string& text) {
  // "1.2.3 (abc 2024)" becomes "1.2.3". Without " (" in the text, find returns npos and substr
  // keeps the whole string.
  return text.substr(0, text.find(" ("));
}

// Any status other than Ok and Outdated is shown as missing. The shortened version is copied into
// the closure, so drawing does not depend on `check` still being there.
ui::Element check_value(const korl_core::doctor::Check& check) {
  using namespace korl_core::doctor;
  if (const auto* ok = std::get_if<status::Ok>(&check.status)) {
    return [version = short_version(ok->detail)](korl_ui::Frame& f) {
      f.begin();
      ui::h_flex(f);
      f.style().gap = 6;
      value_label(version).render(f);
      Icon(IconName::circle_check).size(IconSize::XSmall).color(Color::Success).render(f);
      f.end();
    };
  }
  // Shows the version that can be had, not the installed one: a `latest` of "2.0" reads "2.0
  // available".
  if (const auto* old = std::get_if<status::Outdated>(&check.status))
    return ui::element(Tag(old->latest + " available").kind(TagKind::Warning));
  return ui::element(Tag("missing").kind(TagKind::Error));
}

Tag outcome_tag(const korl_core::audit::Outcome& outcome) {
  using K = korl_core::audit::Outcome::Kind;
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added. Until it has a case, such a kind shows its plain name with no colour
  // kind set.
  switch (outcome.kind()) {
    case K::Ok: return Tag("ok").kind(TagKind::Success);
    case K::Denied: return Tag("denied").kind(TagKind::Error);
    case K::Failed: return Tag("failed").kind(TagKind::Warning);
  }
  return Tag(std::string(outcome.name()));
}

}  // namespace

// The order of the tests is the rule: a setup that is running or has failed outranks any check
// result, and the result counts once neither applies. The counts stay zero in the two setup states
// even if an earlier check found tools missing.
ToolchainState toolchain_state(const store::Store& store) {
  if (const auto* running = std::get_if<store::setup_state::Running>(&store.setup))
    return {Kind::SettingUp, running->line, 0, 0};
  if (const auto* failed = std::get_if<store::setup_state::Failed>(&store.setup))
    return {Kind::SetupFailed, failed->sentence, 0, 0};
  // Without a result, a pending check tells Checking from Unchecked. With an earlier result this
  // line is passed, so checking again keeps the old findings on show until new ones arrive.
  if (!store.toolchain) return {store.checking.pending() ? Kind::Checking : Kind::Unchecked, {}, 0, 0};
  const auto missing = store.toolchain->missing().size();
  const auto outdated = store.toolchain->outdated().size();
  // Outdated tools do not make the state Incomplete: 0 missing and 2 outdated is Ready with an
  // outdated count of 2, while 1 missing is Incomplete.
  return {missing > 0 ? Kind::Incomplete : Kind::Ready, {}, missing, outdated};
}

// Part seconds are dropped and minutes do not roll over into hours: 59,999 ms is "00:59" and
// 3,725,000 ms is "62:05".
std::string clock_text(std::uint64_t elapsed_ms) {
  const auto seconds = elapsed_ms / 1000;
  return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

std::string size_text(std::uint64_t bytes) {
  // Rounds up, so a file with a single byte shows "1 KB" and an empty one "0 KB"; 1,025 bytes give
  // 2 KB. Adding the remainder's 1 after the division avoids the overflow that adding 1,023 first
  // could cause.
  const auto kb = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  // The switch to MB uses the rounded count: 1,047,552 bytes are exactly "1023 KB", and one byte
  // more makes 1,024, shown as "1.0 MB". MB is the largest unit.
  if (kb <= 1023) return fmt::format("{} KB", kb);
  return fmt::format("{:.1f} MB", static_cast<double>(kb) / 1024.0);
}

std::string recording_text(std::uint64_t started_ms, std::uint64_t bytes, std::uint64_t now_ms) {
  // The values are unsigned, so a start later than `now_ms` would wrap to a huge time; it counts
  // as zero instead. Started at 10,000 and seen at 75,000 with 2,048 bytes, the text is "01:05 · 2
  // KB".
  const auto elapsed = now_ms > started_ms ? now_ms - started_ms : 0;
  return clock_text(elapsed) + " · " + size_text(bytes);
}

ui::overlay::Popover toolchain(const store::Store& store, korl_ui::Entity<store::Store> entity) {
  const auto state = toolchain_state(store);
  ui::overlay::Popover popover("Toolchain");
  switch (state.kind) {
    case Kind::SettingUp:
      popover.description(fmt::format("Installing in the background: {}.", state.text));
      break;
    case Kind::SetupFailed: popover.description("Setup failed: " + state.text); break;
    case Kind::Checking: popover.description("Checking what is installed…"); break;
    case Kind::Unchecked:
      popover.description("Not checked yet. Check to see what is installed.");
      break;
    case Kind::Incomplete:
      // The count is not worth a singular here: the sentence reads as a tally.
      popover.description(fmt::format("{} tools are missing.", state.missing));
      break;
    case Kind::Ready:
      // KORL_HOME may put the home anywhere: name the folder the tools really went to.
      popover.description(fmt::format("Everything korl needs is installed in {}.",
                                      live::abbreviate(korl_core::paths::home())));
      break;
  }
  // Asked of the check result again rather than taken from `state.missing`, which is zero while
  // setup runs or after it failed. This keeps the install button in the popover in both of those
  // states.
  const bool missing = store.toolchain && !store.toolchain->missing().empty();
  // The rows depend on there being a result, not on the state, so they also stay visible during a
  // setup. Optional tools are left out.
  if (store.toolchain) {
    for (const auto& check : store.toolchain->checks)
      if (!check.optional) popover.row(check.name, check_value(check));
  }
  popover.footer(footer_button("popover-check", "Check again").on_click(dispatch(CheckToolchain{})));
  popover.footer(spacer());
  popover.footer(
      footer_button("popover-toolchain", "Details").on_click(dispatch(Navigate{Page::Toolchain})));
  std::optional<Button> install;
  if (missing) {
    // While setup runs the button stays but shows its loading state and "Installing…". After a
    // failed setup it reads "Install" again, which lets the person start another attempt.
    const bool busy = state.kind == Kind::SettingUp;
    install = footer_button("popover-install", busy ? "Installing…" : "Install")
                  .style(ButtonStyle::Primary)
                  .loading(busy)
                  .on_click(on_store(std::move(entity), [](store::Store& s, store::Store::Context& cx) {
                    s.install(cx);
                  }));
  }
  // This footer item is added whether or not there is a button, and draws an empty row when
  // nothing is missing. The optional is moved in because the closure is drawn after this function
  // returns.
  popover.footer([install = std::move(install)](korl_ui::Frame& f) {
    f.begin();
    ui::h_flex(f);
    if (install) install->render(f);
    f.end();
  });
  return popover;
}

// Details and buttons concern the first board in the store's list; the others appear as a count.
// With no board it returns early, since front() on an empty list is undefined.
ui::overlay::Popover board(const store::Store& store) {
  const auto& boards = store.live.boards;
  if (boards.empty()) {
    ui::overlay::Popover popover("No board plugged in");
    popover.leading(ui::element(Icon(IconName::usb).size(IconSize::Small).color(Color::Muted)));
    popover.description(
        "Connect an ESP32 dev board with a USB cable. korl notices it within a second.");
    return popover;
  }
  const auto& b = boards.front();
  ui::overlay::Popover popover(b.label());
  popover.leading(ui::element(ui::icon::Indicator(Color::Success)));
  // Takes the best description there is: the model if known, else what the USB port says of
  // itself, else "serial port".
  const std::string kind =
      b.model ? *b.model : b.port.usb ? b.port.usb->describe() : std::string("serial port");
  popover.description(kind + " · connected");
  popover.row("Port", value_label(b.port.path));
  popover.row("Board id", value_label(b.id));
  // The board described above is not counted, so three boards give "2 more" and a single board
  // gets no row.
  if (boards.size() >= 2)
    popover.row("Also attached", value_label(fmt::format("{} more", boards.size() - 1)));

  // Stays empty when the board has no task. Comparing an empty optional with a value gives false,
  // so both flags below are then false without a separate test.
  std::optional<store::BoardTask> task;
  if (auto found = store.board_tasks.find(b.id); found != store.board_tasks.end())
    task = found->second;
  const bool resetting = task == store::BoardTask::Reset;
  const bool erasing = task == store::BoardTask::Erase;
  // A task of either kind disables both buttons, so a reset cannot be started from here during an
  // erase or the other way round. The loading state and the changed label appear on the button
  // whose task is running.
  popover.footer(footer_button("popover-reset", resetting ? "Resetting…" : "Reset")
                     .icon(IconName::refresh)
                     .loading(resetting)
                     .disabled(task.has_value())
                     .on_click(dispatch(ResetBoard{b.id})));
  // Nothing is erased by this click itself: it dispatches ConfirmErase with the board's id.
  popover.footer(footer_button("popover-erase", erasing ? "Erasing…" : "Erase…")
                     .color(Color::Error)
                     .loading(erasing)
                     .disabled(task.has_value())
                     .on_click(dispatch(ConfirmErase{b.id})));
  popover.footer(spacer());
  popover.footer(
      footer_button("popover-board", "Details").on_click(dispatch(Navigate{page::Board{b.id}})));
  return popover;
}

ui::overlay::Popover agents(const store::Store& store) {
  ui::overlay::Popover popover("AI agents");
  popover.description(
      "Optional. Lets your coding agent build, flash and read logs, only on boards you allow.");
  // Without connections the client rows are left out, and the activity below is still listed.
  if (store.connections) {
    const auto& all = store.connections->read();
    const auto& rows = all.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      const auto client = row.state.client;
      auto busy = all.busy().find(client);
      const bool connecting = busy != all.busy().end() && busy->second == connections::Work::Connect;
      ui::Element state;
      // `connecting` is tested too so that the button stays in place with its loading state during
      // the attempt, even if can_connect no longer holds by then. In other cases a tag shows how
      // the connection stands.
      if (all.can_connect(row) || connecting) {
        state = ui::element(
            footer_button(fmt::format("popover-connect-{}", i), connecting ? "Connecting…" : "Connect")
                .loading(connecting)
                .on_click(dispatch(ConnectClient{client})));
      } else {
        state = views::agents::connection_tag(row, all);
      }
      popover.child(entry_row(
          {ui::element(Label(std::string(korl_core::clients::display_name(client)))
                           .size(LabelSize::XSmall)
                           .color(Color::Placeholder)
                           .grow()),
           std::move(state)}));
    }
  }
  const auto& entries = store.live.entries;
  // At most four entries. An empty list gives zero, so the loop is not entered and the subtraction
  // in its index cannot wrap.
  const std::size_t shown = std::min<std::size_t>(entries.size(), 4);
  for (std::size_t k = 0; k < shown; ++k) {
    // Counts back from the end of the list: with six entries the indexes are 5, 4, 3 and 2, so the
    // last entry comes first.
    const auto& entry = entries[entries.size() - 1 - k];
    popover.child(entry_row(
        {stacked(Label(fmt::format("{} · {}", entry.client, entry.tool))
                     .size(LabelSize::XSmall)
                     .color(Color::Default)
                     .wrap(ui::label::LabelWrap::Truncate),
                 Label(live::ago(entry.ts, store.refreshed_at))
                     .mono()
                     .color(Color::Placeholder)
                     .size(LabelSize::Tiny)),
         ui::element(outcome_tag(entry.outcome))}));
  }
  popover.footer(spacer());
  popover.footer(footer_button("popover-agents", "Permissions and activity")
                     .on_click(dispatch(Navigate{Page::Agents})));
  return popover;
}

ui::overlay::Popover recordings(const store::Store& store, korl_ui::Entity<store::Store> entity) {
  // Taken once, so the title, the rows and the choice to offer "Stop all" agree on the same
  // recordings.
  const auto now = store.recordings_now();
  ui::overlay::Popover popover(now.size() == 1 ? std::string("Recording")
                                               : fmt::format("Recording {} boards", now.size()));
  popover.leading(ui::element(ui::icon::Indicator(Color::Error).pulse(true)));
  popover.description(
      "Everything the board prints goes into a file until you stop, or until its run or monitor "
      "ends.");
  for (std::size_t i = 0; i < now.size(); ++i) {
    const auto& r = *now[i];
    // The elapsed time is measured up to the store's last refresh, not the clock, so it moves on
    // when the store does. A recording that began after that refresh reads "00:00".
    popover.child(entry_row(
        {stacked(Label(store.live.label(r.board))
                     .size(LabelSize::XSmall)
                     .color(Color::Default)
                     .wrap(ui::label::LabelWrap::Truncate),
                 value_label(recording_text(r.started, r.bytes, store.refreshed_at))),
         ui::element(footer_button(fmt::format("popover-stop-recording-{}", i), "Stop")
                         .icon(IconName::stop)
                         .color(Color::Error)
                         .loading(store.recording_changing(r.board))
                         .on_click(dispatch(StopRecording{r.board})))}));
  }
  // With one recording its own Stop button is enough. This one stops them through the store in a
  // single update, while the buttons in the rows dispatch an action for their board.
  if (now.size() >= 2) {
    popover.footer(footer_button("popover-stop-all", "Stop all")
                       .on_click(on_store(std::move(entity),
                                          [](store::Store& s, store::Store::Context& cx) {
                                            s.stop_all_recordings(cx);
                                          })));
  }
  popover.footer(spacer());
  popover.footer(footer_button("popover-recordings", "All recordings")
                     .on_click(dispatch(Navigate{Page::Recordings})));
  return popover;
}

// The builders get a reference for reading now, and those whose buttons change the store later
// also get their own copy of the entity. A value outside the enumerators ends up at the board's
// popover.
ui::overlay::Popover of(StatusPopover kind, const korl_ui::Entity<store::Store>& entity) {
  const auto& store = entity.read();
  switch (kind) {
    case StatusPopover::Toolchain: return toolchain(store, entity);
    case StatusPopover::Board: return board(store);
    case StatusPopover::Agents: return agents(store);
    case StatusPopover::Recordings: return recordings(store, entity);
  }
  return board(store);
}

}  // namespace korl_desktop::views::popovers
