/*
 * Draws the confirm dialog, the palette's layer, the popover backdrop and the need banners from
 * what the workspace and its store hold at the moment of the call, and keeps no state between
 * calls. For a dialog, confirm_of turns the open variant into a Confirm, and dialog_layer makes a
 * modal of it whose buttons act on the workspace. Needs go from the store through needs_layer to
 * need_banner, whose buttons act on the store. Click handlers run after the drawing function has
 * returned, so they hold a weak pointer or the store's entity, plus copies of the ids they need.
 */
#include "desktop/views/layers.hpp"

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/text.hpp"
#include "core/project/config/config.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/overlay.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/views/command_palette.hpp"
#include "desktop/views/theme_selector.hpp"
#include "desktop/views/workspace.hpp"

namespace korl_desktop::views::layers {

namespace {

using korl_ui::Length;
using ui::button::Button;
using ui::button::ButtonSize;
using ui::button::ButtonStyle;

// A click that runs `f` on the workspace while it still exists.
template <typename F>
ui::ClickHandler with_workspace(Workspace& workspace, F f) {
  // The handler may outlive the workspace, so it holds a weak pointer: a click that comes too late
  // finds nothing to lock and does nothing. The lambda is not mutable, so `f` must be callable as
  // const.
  return [weak = workspace.weak_from_this(), f = std::move(f)](
             const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&) {
    if (auto w = weak.lock()) f(*w);
  };
}

// The project as the dialog names it: its folder's last component, else the whole folder.
std::string folder_name(const std::filesystem::path& folder) {
  // A path with a trailing slash has an empty filename, so its parent is asked: "/work/blink/"
  // gives "" and then "blink". For "/" both are empty and the whole path is used, which keeps the
  // name from being blank in the dialog's sentences.
  auto name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();
  return korl_core::text::lossy_utf8(name.empty() ? folder.native() : name.native());
}

// `word` fits the title and the button, as in "Allow flash"; `effect` completes the description's
// "it adds the board ... and ...". Both view string literals, so they stay valid after agent_words
// returns.
struct AgentWords {
  std::string_view word, effect;
};
// Reset leaves the switch and shares the final return, so a value outside the three cases would
// also be worded as a reset. Its effect text differs because allowing a reset turns no further
// setting on.
AgentWords agent_words(korl_core::config::Action action) {
  switch (action) {
    case korl_core::config::Action::Flash:
      return {"flash", "turns on flash"};
    case korl_core::config::Action::Erase:
      return {"erase", "turns on erase"};
    case korl_core::config::Action::Reset:
      break;
  }
  return {"reset", "changes nothing else"};
}

// The dialog's texts and its confirming button, which closes the dialog before it acts.
struct Confirm {
  // Confirm is filled by position in the functions below, so the order of the fields matters: two
  // strings swapped here would still compile and put the wrong text on a button.
  std::string title, description, cancel_id, confirm_id, confirm_label;
  ButtonStyle style;
  // Runs after the dialog has been cleared, so it must own what it uses. The cases in confirm_of
  // therefore capture copies of the key, path or permission instead of references into the dialog.
  std::function<void(Workspace&)> act;
  // The cases that stop before this field get "Cancel" and no default button; the quit question
  // sets both this and the flag below.
  std::string cancel_label = "Cancel";
  // The cancel button is the default, which Enter presses (it has the dialog's focus).
  bool cancel_is_default = false;
};

// The quit question, or, once nothing writes a board any more, word that quitting loses nothing.
Confirm quit_confirm(const std::optional<store::QuitQuestion>& question) {
  // Both forms use the same button ids, so the buttons keep their identity if the write ends while
  // the question is up and the text changes under it.
  if (!question) {
    return {"Nothing is being written to a board now. Quit?",
            "The write has finished, so quitting leaves every board as it is.",
            "quit-wait",
            "quit-anyway",
            "Quit",
            ButtonStyle::Primary,
            [](Workspace& w) { w.quit_anyway(); },
            "Wait",
            true};
  }
  // The confirming button is styled as destructive when the question's `cuts` is set and as
  // secondary otherwise; Wait is the default either way.
  return {question->title,
          question->description,
          "quit-wait",
          "quit-anyway",
          "Quit",
          question->cuts ? ButtonStyle::Destructive : ButtonStyle::Secondary,
          [](Workspace& w) { w.quit_anyway(); },
          "Wait",
          true};
}

// Picks the words and the action by the type of the open dialog. The store is read for the quit
// question alone; the other cases draw on what the dialog itself carries.
Confirm confirm_of(const Dialog& dialog, const store::Store& store) {
  return std::visit(
      [&store](const auto& d) -> Confirm {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, dialog::Erase>) {
          return {fmt::format("Erase all flash on {}?", d.label),
                  "This removes the firmware and anything it stored. The board runs nothing "
                  "until you flash it again.",
                  "erase-cancel", "erase-confirm", "Erase flash", ButtonStyle::Destructive,
                  [key = d.key](Workspace& w) {
                    // The change goes through the app's update, which hands the closure the store
                    // together with the context that erase_board needs.
                    w.window().app().update(w.store(),
                                            [&](store::Store& s, store::Store::Context& cx) {
                                              s.erase_board(key, cx);
                                            });
                  }};
        } else if constexpr (std::is_same_v<D, dialog::AllowAgent>) {
          // For a flash permission on a board labelled "C3" in /work/blink, the title reads "Let
          // agents flash C3 in blink?" and the button "Allow flash". The description gives the
          // path of the config file that will be edited, so the person sees where the change
          // lands.
          const auto words = agent_words(d.allow.action);
          const auto project = folder_name(d.allow.project);
          return {fmt::format("Let agents {} {} in {}?", words.word, d.label, project),
                  fmt::format("This edits [agent] in {}: it adds the board to the allowed boards "
                              "if it is not listed and {}. Every agent working in {} gets the "
                              "same permission; the rest of the file stays as it is.",
                              live::abbreviate(korl_core::config::ProjectConfig::path(
                                  d.allow.project)),
                              words.effect, project),
                  "allow-cancel", "allow-confirm", fmt::format("Allow {}", words.word),
                  ButtonStyle::Primary, [allow = d.allow](Workspace& w) {
                    w.window().app().update(w.store(),
                                            [&](store::Store& s, store::Store::Context& cx) {
                                              s.allow_agent(allow.project, allow.action,
                                                            allow.board, cx);
                                            });
                  }};
        } else if constexpr (std::is_same_v<D, dialog::Quit>) {
          // What writes now, not what wrote when it was asked: an erase may have ended, or
          // another begun, while it was up.
          return quit_confirm(store.quit_question());
        } else {
          // This branch takes whatever the tests above did not, which is a recording identified by
          // path and title. A new dialog type needs a branch of its own before it; without a
          // `title` and a `path` it would fail to compile here.
          return {fmt::format("Delete {}?", d.title),
                  fmt::format("The recording is removed from {} for good, with its name. "
                              "Recordings being played are closed first.",
                              wording::system_words().computer),
                  "delete-recording-cancel", "delete-recording-confirm", "Delete recording",
                  ButtonStyle::Destructive,
                  [path = d.path, title = d.title](Workspace& w) { w.delete_recording(path, title); }};
        }
      },
      dialog);
}

}  // namespace

void dialog_layer(korl_ui::Frame& f, Workspace& workspace) {
  const auto& open = workspace.dialog();
  if (!open) return;
  // Built again on each call rather than stored with the dialog, so the wording follows the store
  // while the dialog stays open.
  auto confirm = confirm_of(*open, workspace.store().read());
  auto close = [](Workspace& w) { w.set_dialog(std::nullopt); };
  auto cancel = Button(confirm.cancel_id, confirm.cancel_label)
                    .style(confirm.cancel_is_default ? ButtonStyle::Primary : ButtonStyle::Secondary)
                    .on_click(with_workspace(workspace, close));
  // The button is made anew here, while the focus handle belongs to the workspace. Tracking it is
  // what ties the dialog's focus to this button; dialogs without a default leave the handle alone.
  if (confirm.cancel_is_default) cancel.track_focus(workspace.dialog_focus());
  ui::overlay::Modal(confirm.title)
      .description(confirm.description)
      .action(std::move(cancel))
      .action(Button(confirm.confirm_id, confirm.confirm_label)
                  .style(confirm.style)
                  .on_click(with_workspace(workspace,
                                           [act = std::move(confirm.act)](Workspace& w) {
                                             // The dialog is cleared before the action runs, so a
                                             // dialog that the action itself opens is not wiped
                                             // out afterwards. `act` was moved into this handler
                                             // and does not depend on the cleared dialog.
                                             w.set_dialog(std::nullopt);
                                             act(w);
                                           })))
      .on_dismiss([weak = workspace.weak_from_this()](korl_ui::Window&, korl_ui::App&) {
        // Dismissing has the same effect as the cancel button: the dialog is cleared and `act` is
        // not run.
        if (auto w = weak.lock()) w->set_dialog(std::nullopt);
      })
      .render(f);
}

void palette_layer(korl_ui::Frame& f, Workspace& workspace) {
  // One layer serves both the palette and the theme selector, so either being open is enough to
  // draw it.
  if (!workspace.palette_open() && !workspace.theme_selector_open()) return;
  f.begin("palette-layer");
  auto& s = f.style();
  s.absolute = true;
  s.left = s.top = Length::px(0);
  s.width = s.height = Length::percent(100);
  s.direction = korl_ui::Direction::Row;
  s.justify = korl_ui::Justify::Center;
  s.align_items = korl_ui::Align::Start;
  s.padding.top = 48;
  // Besides covering what lies beneath, this layer is marked modal, which popover_backdrop does
  // not do.
  f.occlude();
  f.modal();
  // The palette's card keeps its own presses, so a press that gets here fell outside it.
  f.on_mouse_down(korl_ui::MouseButton::Left,
                  [weak = workspace.weak_from_this()](const korl_ui::MouseEvent&,
                                                      korl_ui::EventContext& cx) {
                    // Stopped here so that the press which closes the palette does not also reach
                    // a handler further out.
                    cx.stop_propagation();
                    if (auto w = weak.lock()) w->close_command_palette();
                  });
  // Drawn between begin and end so that the card becomes a child of the layer and takes its
  // centring and its 48 px offset from the top.
  workspace.render_palette(f);
  f.end();
}

void popover_backdrop(korl_ui::Frame& f, Workspace& workspace) {
  // An invisible full-window element with no children. The popover is not drawn inside it, so the
  // two have to be ordered by the caller, with the popover on top.
  f.begin("popover-backdrop");
  auto& s = f.style();
  s.absolute = true;
  s.left = s.top = Length::px(0);
  s.width = s.height = Length::percent(100);
  f.occlude();
  // A right press closes the popover just as a left one does. Both stop there, so the press does
  // not also act on something behind the backdrop.
  for (const auto button : {korl_ui::MouseButton::Left, korl_ui::MouseButton::Right}) {
    f.on_mouse_down(button, [weak = workspace.weak_from_this()](const korl_ui::MouseEvent&,
                                                                korl_ui::EventContext& cx) {
      cx.stop_propagation();
      if (auto w = weak.lock()) w->set_popover(std::nullopt);
    });
  }
  f.end();
}

void needs_layer(korl_ui::Frame& f, const Workspace& workspace) {
  const auto needs = workspace.store().read().all_needs();
  // Leaves before begin, so that without needs there is no empty padded element in the page.
  if (needs.empty()) return;
  f.begin("needs");
  ui::v_flex(f);
  ui::rigid(f);
  f.style().padding.left = f.style().padding.right = 24;
  // The index becomes part of the button ids. After the first of three needs is dismissed the
  // others move down, so "need-dismiss-0" then belongs to what was the second need.
  for (std::size_t i = 0; i < needs.size(); ++i) need_banner(f, i, needs[i], workspace);
  f.end();
}

std::string need_text(const live::Need& need, const store::Store& store) {
  using korl_core::recover::HumanAction;
  // The first part depends on what the person has to do, and the second, appended below, on who
  // asked. Anything other than DownloadMode gets the text about the USB cable.
  std::string text =
      need.action == HumanAction::DownloadMode
          ? "The bootloader did not answer, also at the slower 115200 baud. Hold the BOOT "
            "button, tap RESET, then let go of BOOT."
          : "The board is not on the USB bus. Plug it in, or unplug it and plug it back in, with "
            "a data cable. This clears once it is back.";
  // A string requester is a client's name, and the person is told to ask that client. Otherwise
  // the sentence names the job to repeat, lowercased to fit mid-sentence: a display name of
  // "Flash" gives " Then flash again."
  if (const auto* client = std::get_if<std::string>(&need.requester)) {
    text += fmt::format(" Then ask {} to flash again.", *client);
  } else {
    text += fmt::format(" Then {} again.",
                        korl_core::text::to_lower_ascii(
                            std::string(session::display_name(store.need_mode(need)))));
  }
  return text;
}

void need_banner(korl_ui::Frame& f, std::size_t position, const live::Need& need,
                 const Workspace& workspace) {
  const auto& store = workspace.store().read();
  const auto entity = workspace.store();
  // Points into `need` and is null when a client asked. The footer reads it while the banner
  // renders, so the caller's need must stay alive until then.
  const auto* project = std::get_if<live::ProjectId>(&need.requester);
  const auto job = store.need_mode(need);
  ui::layout::Banner(ui::layout::Tone::Warning, need_text(need, store))
      .title(store.need_title(need))
      .footer([=](korl_ui::Frame& frame) {
        frame.begin();
        ui::h_flex(frame);
        frame.style().gap = 6;
        // A project's job can be started again from here. A need raised by a client has no such
        // button, and its text sends the person back to that client instead.
        if (project) {
          Button(fmt::format("need-run-{}", position),
                 fmt::format("{} again", session::display_name(job)))
              .style(ButtonStyle::Secondary)
              .size(ButtonSize::Small)
              .on_click(on_store(entity, [id = *project, job](store::Store& s,
                                                              store::Store::Context& cx) {
                s.start(id, job, cx);
              }))
              .render(frame);
        }
        // The handler holds a copy of the whole need rather than its position, so it dismisses the
        // right one even if the list has changed since the banner was drawn.
        Button(fmt::format("need-dismiss-{}", position), "Dismiss")
            .style(ButtonStyle::Ghost)
            .size(ButtonSize::Small)
            .on_click(on_store(entity, [need](store::Store& s, store::Store::Context& cx) {
              s.dismiss_need(need, cx);
            }))
            .render(frame);
        frame.end();
      })
      .render(f);
}

}  // namespace korl_desktop::views::layers
