/*
 * Runs the dialog that creates a new esp-generate project: it collects a name, a folder, a chip,
 * an optional board, a board to bind and template switches, then hands them to a
 * creation::Creation that does the work. open() builds the entities and wires their events back to
 * the dialog through weak handles. Edits go through validate(), whose two error strings decide
 * what render() shows and whether can_create() lets create() go ahead. The creation's phase is the
 * shared state for progress: it locks the inputs, turns Cancel into Stop, and on success the
 * project folder is opened and the dialog dismissed.
 */
#include "desktop/pages/new_project.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/catalog/boards.hpp"
#include "core/catalog/chips.hpp"
#include "core/project/scaffold.hpp"
#include "core/sys/paths.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/overlay.hpp"
#include "desktop/kit/select.hpp"
#include "desktop/kit/text_field.hpp"
#include "desktop/kit/toggle.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/sessions/creation.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"

namespace korl_desktop::views::new_project {

namespace {

namespace fs = std::filesystem;
using korl_ui::Length;
using ui::button::Button;
using ui::icon::IconName;
using ui::label::Label;
using ui::label::LabelSize;
using ui::layout::Tone;

// How far focus may travel looking for a stop inside the dialog before it gives up.
constexpr int kFocusTries = 32;

// A step of the dialog, as one update of it.
template <typename Step>
void update_dialog(const korl_ui::WeakEntity<NewProjectDialog>& weak, korl_ui::App& app,
                   Step&& step) {
  // Callbacks can outlive the dialog, so they hold a weak handle; once the dialog is gone the
  // upgrade fails and the step is skipped.
  if (auto dialog = weak.upgrade()) {
    app.update(*dialog,
               [&](NewProjectDialog& d, NewProjectDialog::Context& cx) { step(d, cx); });
  }
}

// The first board present whose port names a catalog board, or that its USB identity singles
// out.
const korl_core::boards::Board* default_board(const store::Store& store) {
  // The order of live.boards decides between several boards. Within one board the port's board_id
  // is tried before the USB identity, and an id the catalog doesn't know falls through to the USB
  // check.
  for (const auto& board : store.live.boards) {
    if (board.port.board_id) {
      if (auto found = korl_core::boards::find(*board.port.board_id)) return *found;
    }
    if (board.port.usb) {
      if (const auto* identified = korl_core::boards::identify(*board.port.usb)) return identified;
    }
  }
  // Null is a normal result: the Board select then shows "None".
  return nullptr;
}

// Falls back in three steps: the board's own chip, then esp32c6, then the first chip in the
// catalog. The last step needs a catalog that isn't empty.
const korl_core::chips::Chip* default_chip(const korl_core::boards::Board* board) {
  if (board != nullptr) {
    if (const auto* chip = korl_core::chips::find(board->chip)) return chip;
  }
  if (const auto* chip = korl_core::chips::find("esp32c6")) return chip;
  return &korl_core::chips::catalog().front();
}

bool is_running(const creation::Creation& creation) {
  return std::holds_alternative<creation::Creating>(creation.phase());
}

// The Xtensa toolchain note: installed once the latest check found "esp toolchain" present.
ui::Element xtensa_note(const store::Store& store, const korl_core::chips::Chip& chip) {
  // Stays false when no check has run yet or the list has no such entry, so an unknown state gives
  // the warning rather than the reassurance.
  bool installed = false;
  if (store.toolchain) {
    for (const auto& check : store.toolchain->checks) {
      if (check.name == "esp toolchain") {
        // Any status other than Missing counts as installed, including one that reports some other
        // problem.
        installed = !std::holds_alternative<korl_core::doctor::status::Missing>(check.status);
        break;
      }
    }
  }
  if (installed) {
    return ui::element(ui::layout::Callout(
        Tone::Info, fmt::format("The {} is an Xtensa chip. It builds with Espressif's Rust fork, "
                                "which is installed.",
                                chip.name)));
  }
  return ui::element(ui::layout::Callout(
      Tone::Warning, fmt::format("The {} is an Xtensa chip and needs Espressif's Rust fork. "
                                 "Install it first with Install Xtensa toolchain on the "
                                 "Toolchain page.",
                                 chip.name)));
}

// The creation's progress or failure, when there is one to show.
ui::Element status_callout(const creation::Creation& creation) {
  if (const auto* failed = std::get_if<creation::Failed>(&creation.phase())) {
    return ui::element(ui::layout::Callout(Tone::Error, failed->sentence));
  }
  const auto* creating = std::get_if<creation::Creating>(&creation.phase());
  // Neither failed nor creating gives an empty element, which render() tests for before adding it
  // to the modal.
  if (creating == nullptr) return {};
  // Stopping is tested first because the phase is still Creating while a stop is under way;
  // otherwise the text would go on announcing the generation.
  const std::string text = creation.stopping() ? "Stopping esp-generate"
                           : creating->generating
                               ? fmt::format("Creating {} with esp-generate", creating->name)
                               : "Checking esp-generate and the toolchain";
  ui::layout::Callout callout(Tone::Info, text);
  callout.icon(ui::element(
      ui::icon::Icon(IconName::loader).color(ui::Color::Accent).size(ui::icon::IconSize::Small).spin(true)));
  if (creating->line) callout.detail(*creating->line);
  return ui::element(std::move(callout));
}

}  // namespace

std::string chip_label(const korl_core::chips::Chip& chip) {
  return chip.stable ? std::string(chip.name) : fmt::format("{} (preview)", chip.name);
}

std::string bind_label(const live::Board& board) {
  // Without a name or a model the plain label is used alone; the port is added just for boards
  // that have one of them, which tells two boards of the same model apart.
  if (!board.name && !board.model) return board.label();
  std::string_view port = board.port.path;
  // The longer prefix has to be tested first, since "/dev/cu." also starts with "/dev/". For
  // example "/dev/cu.usbmodem101" becomes "usbmodem101", and "/dev/ttyACM0" becomes "ttyACM0".
  if (port.starts_with("/dev/cu.")) {
    port.remove_prefix(8);
  } else if (port.starts_with("/dev/")) {
    port.remove_prefix(5);
  }
  return fmt::format("{} · {}", board.label(), port);
}

// Joins the two for display without touching the disk or expanding "~". " ~/code// " and "blinky"
// give "~/code/blinky"; a location of "/" is trimmed to nothing and gives "/blinky".
std::string path_preview(std::string_view location, std::string_view name) {
  std::string_view trimmed = korl_core::text::trim(location);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return fmt::format("{}/{}", trimmed, name);
}

// Creates the two inputs and the creation first, since the dialog's constructor takes them, then
// subscribes to them and moves the subscriptions into the dialog. The handlers capture a weak
// handle, so the dialog doesn't keep itself alive through its own subscriptions.
korl_ui::Entity<NewProjectDialog> NewProjectDialog::open(korl_ui::Entity<store::Store> store,
                                                         korl_ui::App& app) {
  auto name = app.make<ui::input::TextInput>("blinky");
  auto location = app.make<ui::input::TextInput>("~/code");
  auto made = app.make<creation::Creation>();
  auto dialog = app.make<NewProjectDialog>(store, name, location, made);
  const auto weak = dialog.downgrade();

  // Replaces the "~/code" given above with the store's default folder in its short form, and puts
  // the caret at the end. location_path() later expands a leading "~" again.
  const auto folder = live::abbreviate(store.read().default_location());
  app.update(location, [&](ui::input::TextInput& i, ui::input::TextInput::Context& cx) {
    i.set_content(folder, {folder.size(), folder.size()}, cx);
  });

  std::vector<korl_ui::Subscription> subscriptions;
  // Typing in either field validates and takes a failure's callout away; Enter creates.
  for (const auto& input : {name, location}) {
    subscriptions.push_back(app.subscribe<ui::input::InputEvent>(
        input, [weak](korl_ui::App& a, const ui::input::InputEvent& event) {
          update_dialog(weak, a, [&](NewProjectDialog& d, Context& cx) {
            // Enter returns early because create() validates and notifies by itself; the lines
            // below are for the other input events.
            if (event.kind == ui::input::InputEvent::Submitted) {
              d.create(cx);
              return;
            }
            d.validate();
            a.update(d.creation_, [](creation::Creation& c, creation::Creation::Cx& ccx) {
              c.clear_failure(ccx);
            });
            cx.notify();
          });
        }));
  }
  // On success the store opens the new folder before the dialog announces its dismissal.
  subscriptions.push_back(app.subscribe<creation::Created>(
      made, [weak](korl_ui::App& a, const creation::Created& created) {
        update_dialog(weak, a, [&](NewProjectDialog& d, Context& cx) {
          a.update(d.store_, [&](store::Store& s, store::Store::Context& scx) {
            s.open_dir(created.folder, scx);
          });
          cx.emit(Dismissed{});
        });
      }));
  // Follows the creation's changes, so both text fields are locked when it starts and unlocked
  // again when it fails or stops. The notify redraws the buttons and the callout, which depend on
  // the same phase.
  subscriptions.push_back(app.observe(made, [weak](korl_ui::App& a) {
    update_dialog(weak, a, [&](NewProjectDialog& d, Context& cx) {
      const bool running = d.running();
      for (const auto& input : {d.name_, d.location_}) {
        a.update(input, [&](ui::input::TextInput& i, ui::input::TextInput::Context& icx) {
          i.set_disabled(running, icx);
        });
      }
      cx.notify();
    });
  }));
  app.update(dialog, [&](NewProjectDialog& d, Context&) {
    // The dialog owns the subscriptions from here on, so they last as long as it does.
    d.subscriptions_ = std::move(subscriptions);
    // Checks the prefilled name and folder at once, so a problem such as an existing project of
    // that name is visible before the first keystroke.
    d.validate();
  });
  return dialog;
}

NewProjectDialog::NewProjectDialog(korl_ui::Entity<store::Store> store,
                                   korl_ui::Entity<ui::input::TextInput> name,
                                   korl_ui::Entity<ui::input::TextInput> location,
                                   korl_ui::Entity<creation::Creation> creation)
    : store_(std::move(store)),
      name_(std::move(name)),
      location_(std::move(location)),
      creation_(std::move(creation)) {
  // The board has to be set before the chip, because the default chip is derived from it.
  board_ = default_board(store_.read());
  chip_ = default_chip(board_);
  // options_ runs parallel to creation::OPTIONS: index i here is the switch for OPTIONS[i].
  // render() and create() rely on that order.
  for (const auto& option : creation::OPTIONS) options_.push_back(option.on_by_default);
}

NewProjectDialog::~NewProjectDialog() = default;

// The name is returned as typed, without trimming, unlike the location; stray spaces therefore
// reach check_name().
const std::string& NewProjectDialog::project_name() const {
  return name_.read().content();
}

bool NewProjectDialog::running() const {
  return is_running(creation_.read());
}

// Turns the typed location into an absolute path or a sentence to show under the field. With a
// home of /home/me, "~" gives /home/me and "~/code" gives /home/me/code. "~other/x" isn't expanded
// and is refused as relative, and so is "~/code" when no home folder is known.
std::expected<fs::path, std::string> NewProjectDialog::location_path() const {
  const std::string_view text = korl_core::text::trim(location_.read().content());
  if (text.empty()) return std::unexpected("Choose a folder to create the project in.");
  fs::path path{std::string(text)};
  if (auto home = korl_core::paths::user_home()) {
    if (text == "~") {
      path = *home;
    } else if (text.starts_with("~/")) {
      path = *home / std::string(text.substr(2));
    }
  }
  if (!path.is_absolute()) return std::unexpected("Use a full path, like ~/code.");
  return path;
}

// Recomputes both errors from scratch, so a corrected field loses its old message. It changes the
// state without notifying; callers that need a redraw do that themselves.
void NewProjectDialog::validate() {
  name_error_.reset();
  location_error_.reset();
  const std::string& name = project_name();
  // An empty name gets no message here, so clearing the field doesn't raise a complaint while the
  // user is still typing. can_create() still refuses it, and create() adds the message.
  if (!name.empty()) {
    if (auto checked = korl_core::scaffold::check_name(name); !checked) {
      name_error_ = wording::error(checked.error());
    }
  }
  const auto location = location_path();
  if (!location) {
    location_error_ = location.error();
    return;
  }
  // The check below looks at folder and name together, so it needs both to be good on their own
  // first.
  if (name.empty() || name_error_) return;
  if (auto checked = korl_core::scaffold::check_location(*location, name); !checked) {
    // A folder of that name already there is the name's problem: another name fixes it.
    auto& error = checked.error().code() == korl_core::ErrorCode::ProjectExists ? name_error_
                                                                                 : location_error_;
    error = wording::error(checked.error());
  }
}

bool NewProjectDialog::can_create() const {
  return !running() && !project_name().empty() && !name_error_ && !location_error_;
}

void NewProjectDialog::create(Context& cx) {
  validate();
  // This must come after validate(), which clears name_error_ and leaves an empty name without a
  // message.
  if (project_name().empty()) name_error_ = "Give the project a name.";
  // Notifies before the early return, so that the errors found just now are drawn even when
  // nothing is started.
  cx.notify();
  if (!can_create()) return;
  auto location = location_path();
  if (!location) return;
  creation::ProjectRequest request;
  request.name = project_name();
  request.location = std::move(*location);
  request.chip = chip_;
  request.board = board_;
  request.bind = bind_;
  // creation::options() reads the ticks through a span, which needs contiguous bool objects. A
  // std::vector<bool> packs its bits and can't provide that, so the values are copied into a plain
  // array, in the order of creation::OPTIONS.
  auto ticks = std::make_unique<bool[]>(options_.size());
  std::copy(options_.begin(), options_.end(), ticks.get());
  request.options = creation::options(std::span<const bool>(ticks.get(), options_.size()));
  // A folder chooser still open would change the Location away from where the project is made.
  choosing_.reset();
  cx.app().update(creation_, [&](creation::Creation& c, creation::Creation::Cx& ccx) {
    c.start(std::move(request), ccx);
  });
}

// Serves both Cancel and Stop. With nothing running it closes the dialog; during a creation it
// asks the creation to stop and leaves the dialog open.
void NewProjectDialog::cancel(Context& cx) {
  if (!running()) {
    cx.emit(Dismissed{});
    return;
  }
  cx.app().update(creation_, [](creation::Creation& c, creation::Creation::Cx& ccx) {
    c.cancel(ccx);
  });
}

void NewProjectDialog::choose_location(korl_ui::Window& window, Context& cx) {
  auto* platform = cx.app().platform();
  if (platform == nullptr) return;
  // A fresh token marks this chooser as the current one. The dialog holds the sole lasting
  // reference, so replacing it with a second chooser, resetting it in create() or destroying the
  // dialog makes the earlier weak token expire.
  choosing_ = std::make_shared<char>();
  std::weak_ptr<char> token = choosing_;
  const auto weak = cx.weak();
  korl_ui::PathPrompt prompt;
  prompt.files = false;
  prompt.directories = true;
  prompt.multiple = false;
  prompt.prompt = "Choose";
  korl_ui::App& app = cx.app();
  platform->prompt_for_paths(
      window.id(), prompt,
      [&app, weak, token](std::optional<std::vector<std::string>> chosen) {
        // Drops a late answer from an outdated chooser, as well as a cancelled or empty choice;
        // the location then stays as it was.
        if (token.expired() || !chosen || chosen->empty()) return;
        update_dialog(weak, app, [&](NewProjectDialog& d, Context&) {
          // Only the chooser this token was given for, and never during a creation.
          if (d.choosing_ != token.lock() || d.running()) return;
          // The answer has been used, so the token is given up before the field is filled in.
          d.choosing_.reset();
          const auto folder = live::abbreviate(fs::path(chosen->front()));
          app.update(d.location_, [&](ui::input::TextInput& i, ui::input::TextInput::Context& icx) {
            i.set_content(folder, {folder.size(), folder.size()}, icx);
          });
        });
      });
}

// Keeps keyboard focus inside the dialog. The window's focus order may also hold stops outside it,
// so focus is moved on until it lands on something within focus_. If the window has nowhere to go,
// or 32 moves don't get there, the name field takes the focus.
void NewProjectDialog::cycle_focus(korl_ui::Window& window, bool forward) const {
  for (int i = 0; i < kFocusTries; ++i) {
    if (forward ? !window.focus_next() : !window.focus_previous()) break;
    if (focus_.contains_focused(window)) return;
  }
  window.focus(name_.read().focus_handle());
}

// Chip and board must agree, and the latest choice wins: with an esp32c6 board selected, picking
// another chip sets the board back to "None", while picking esp32c6 again keeps it.
void NewProjectDialog::choose_chip(const korl_core::chips::Chip* chip, Context& cx) {
  chip_ = chip;
  if (board_ != nullptr && chip != nullptr && board_->chip != chip->id) board_ = nullptr;
  cx.notify();
}

// The reverse of choose_chip(): a board brings its own chip along. Choosing "None", or a board
// whose chip isn't in the catalog, leaves the current chip selected.
void NewProjectDialog::choose_board(const korl_core::boards::Board* board, Context& cx) {
  board_ = board;
  if (board != nullptr) {
    if (const auto* chip = korl_core::chips::find(board->chip)) chip_ = chip;
  }
  cx.notify();
}

// Binding is independent of the chip and board choices: it names an attached board by id, and
// nullopt means no binding.
void NewProjectDialog::choose_bind(std::optional<std::string> id, Context& cx) {
  bind_ = std::move(id);
  cx.notify();
}

void NewProjectDialog::set_option(std::size_t row, bool on, Context& cx) {
  // A row beyond the list is ignored rather than growing options_, which would break its match
  // with creation::OPTIONS.
  if (row < options_.size()) options_[row] = on;
  cx.notify();
}

// Builds the whole modal from the current state on each call. Handlers don't touch the state read
// here; they go back through the weak handle, and the notify in the dialog's methods asks for the
// next drawing.
void render(korl_ui::Frame& f, const korl_ui::Entity<NewProjectDialog>& entity) {
  const NewProjectDialog& d = entity.read();
  const auto& store = d.store_.read();
  const auto& made = d.creation_.read();
  const auto weak = entity.downgrade();
  const bool running = is_running(made);
  // Each control's handler runs one step of the dialog as an update of it.
  auto on = [weak](auto step) {
    return [weak, step](const korl_ui::MouseEvent&, korl_ui::Window& window, korl_ui::App& app) {
      update_dialog(weak, app,
                    [&](NewProjectDialog& dialog, NewProjectDialog::Context& cx) {
                      step(dialog, window, cx);
                    });
    };
  };
  // The counterpart of the helper above for select options, whose callbacks carry no mouse event
  // and whose steps don't need the window.
  auto menu = [weak](auto step) {
    return [weak, step](korl_ui::Window&, korl_ui::App& app) {
      update_dialog(weak, app, [&](NewProjectDialog& dialog, NewProjectDialog::Context& cx) {
        step(dialog, cx);
      });
    };
  };

  f.begin();
  auto& root = f.style();
  root.absolute = true;
  root.left = root.top = Length::px(0);
  root.width = root.height = Length::percent(100);
  f.key_context("NewProjectDialog");
  f.track_focus(d.focus_);
  // The actions keep the window's id instead of a reference and look it up when they fire, since
  // the window may be gone by then.
  const auto window_id = f.window().id();
  f.on_action<new_project::FocusNext>([weak, window_id](const new_project::FocusNext&,
                                                        korl_ui::App& app) {
    auto dialog = weak.upgrade();
    auto* window = app.window(window_id);
    if (dialog && window) dialog->read().cycle_focus(*window, true);
    // Stops the action here even when focus couldn't be moved, so no outer handler moves it out of
    // the dialog.
    return korl_ui::Propagation::Stop;
  });
  f.on_action<new_project::FocusPrevious>([weak, window_id](const new_project::FocusPrevious&,
                                                            korl_ui::App& app) {
    auto dialog = weak.upgrade();
    auto* window = app.window(window_id);
    if (dialog && window) dialog->read().cycle_focus(*window, false);
    return korl_ui::Propagation::Stop;
  });

  ui::overlay::Modal modal("New project");
  modal.wide().description(
      "esp-generate creates a bare-metal Rust project for the chip, and korl adds a README and "
      "an AGENTS.md.");
  modal.on_dismiss([weak](korl_ui::Window&, korl_ui::App& app) {
    update_dialog(weak, app, [](NewProjectDialog& dialog, NewProjectDialog::Context& cx) {
      // A dismissal from the overlay is ignored during a creation; the Stop button is the way to
      // interrupt it.
      if (!dialog.running()) cx.emit(Dismissed{});
    });
  });

  modal.child(ui::form::FormField("Name")
                  .hint("Letters, digits, - and _, starting with a letter.")
                  .error(d.name_error_)
                  .child(ui::input::InputField(d.name_).invalid(d.name_error_.has_value())));

  auto choose = Button("new-project-choose", "Choose…")
                    .disabled(running)
                    .on_click(on([](NewProjectDialog& dialog, korl_ui::Window& window,
                                    NewProjectDialog::Context& cx) {
                      dialog.choose_location(window, cx);
                    }));
  auto location_field = ui::input::InputField(d.location_)
                            .icon(IconName::folder)
                            .invalid(d.location_error_.has_value());
  modal.child(ui::form::FormField("Location")
                  .error(d.location_error_)
                  .child([location_field, choose](korl_ui::Frame& fr) {
                    fr.begin();
                    ui::h_flex(fr);
                    fr.style().gap = 8;
                    fr.begin();
                    ui::v_flex(fr);
                    fr.style().grow = 1;
                    // A zero basis with grow 1 gives the field the width left beside the button,
                    // and the zero minimum lets it shrink below its content when the dialog is
                    // narrow.
                    fr.style().basis = Length::px(0);
                    fr.style().min_width = Length::px(0);
                    location_field.render(fr);
                    fr.end();
                    choose.render(fr);
                    fr.end();
                  }));

  ui::select::Select chip_select("new-project-chip", d.chip_ ? chip_label(*d.chip_) : "");
  chip_select.disabled(running).full_width();
  for (const auto& chip : korl_core::chips::catalog()) {
    // Options are matched with d.chip_ by address, so chip_ has to point into this catalog; a copy
    // of a chip would not show as selected. The handler keeps the pointer as well, so the catalog
    // entries must stay in place.
    const auto* option = &chip;
    chip_select.option(chip_label(chip), option == d.chip_,
                       menu([option](NewProjectDialog& dialog, NewProjectDialog::Context& cx) {
                         dialog.choose_chip(option, cx);
                       }));
  }
  ui::select::Select board_select("new-project-board",
                                  d.board_ ? std::string(d.board_->name) : "None");
  board_select.disabled(running).full_width();
  board_select.option("None", d.board_ == nullptr,
                      menu([](NewProjectDialog& dialog, NewProjectDialog::Context& cx) {
                        dialog.choose_board(nullptr, cx);
                      }));
  for (const auto& board : korl_core::boards::catalog()) {
    // Same rule as for the chips: board_ is compared by address and must point into the board
    // catalog.
    const auto* option = &board;
    board_select.option(std::string(board.name), option == d.board_,
                        menu([option](NewProjectDialog& dialog, NewProjectDialog::Context& cx) {
                          dialog.choose_board(option, cx);
                        }));
  }
  modal.child([chip_select, board_select](korl_ui::Frame& fr) {
    fr.begin();
    ui::h_flex(fr);
    fr.style().gap = 12;
    fr.style().align_items = korl_ui::Align::Start;
    for (const auto& column : {ui::element(ui::form::FormField("Chip").child(chip_select)),
                               ui::element(ui::form::FormField("Board").optional().child(
                                   board_select))}) {
      fr.begin();
      ui::v_flex(fr);
      fr.style().grow = 1;
      // Equal grow from a zero basis makes the two columns the same width, whatever the length of
      // the selected labels.
      fr.style().basis = Length::percent(0);
      fr.style().min_width = Length::px(0);
      column(fr);
      fr.end();
    }
    fr.end();
  });

  std::string bind_value = "Don't bind";
  if (d.bind_) {
    // The raw id is the fallback for a bound board that is no longer among the live ones; if it is
    // present, its readable label replaces the id.
    bind_value = *d.bind_;
    for (const auto& board : store.live.boards) {
      if (korl_core::text::iequals_ascii(board.id, *d.bind_)) bind_value = bind_label(board);
    }
  }
  ui::select::Select bind_select("new-project-bind", bind_value);
  bind_select.disabled(running).full_width();
  bind_select.option("Don't bind", !d.bind_,
                     menu([](NewProjectDialog& dialog, NewProjectDialog::Context& cx) {
                       dialog.choose_bind(std::nullopt, cx);
                     }));
  for (const auto& board : store.live.boards) {
    // The id is copied into the handler, because the list of live boards may have changed by the
    // time the option is clicked.
    bind_select.option(bind_label(board), d.bind_ == board.id,
                       menu([id = board.id](NewProjectDialog& dialog,
                                            NewProjectDialog::Context& cx) {
                         dialog.choose_bind(id, cx);
                       }));
  }
  modal.child(ui::form::FormField("Bind to")
                  .optional()
                  .hint("Writes the board to korl.toml: Run and Flash pick this board, and the "
                        "project's agents may flash it.")
                  .child(bind_select));

  // The note informs but doesn't block: can_create() doesn't look at the toolchain.
  if (d.chip_ && d.chip_->arch == korl_core::chips::Arch::xtensa) {
    modal.child(xtensa_note(store, *d.chip_));
  }

  ui::form::FormField templates("Template");
  for (std::size_t row = 0; row < creation::OPTIONS.size(); ++row) {
    const auto& option = creation::OPTIONS[row];
    templates.child(
        ui::toggle::SwitchField(fmt::format("new-project-template-{}", row),
                                std::string(option.label), row < d.options_.size() && d.options_[row])
            .description(std::string(option.text))
            .disabled(running)
            .on_toggle([weak, row](bool value, korl_ui::Window&, korl_ui::App& app) {
              update_dialog(weak, app, [&](NewProjectDialog& dialog, NewProjectDialog::Context& cx) {
                // Checks again at the time of the toggle, since the disabled state above dates
                // from the last drawing and a creation may have started since.
                if (!dialog.running()) dialog.set_option(row, value, cx);
              });
            }));
  }
  modal.child(std::move(templates));

  if (auto callout = status_callout(made)) modal.child(std::move(callout));

  // The path preview appears once both fields pass, so it doesn't show a folder that couldn't be
  // created. It uses the location as typed, with "~" left short.
  if (!d.project_name().empty() && !d.name_error_ && !d.location_error_) {
    modal.footer_start(ui::element(Label(path_preview(d.location_.read().content(), d.project_name()))
                                       .mono()
                                       .size(LabelSize::Small)
                                       .color(ui::Color::Placeholder)
                                       .wrap(ui::label::LabelWrap::Truncate)));
  }
  modal.action(Button("new-project-cancel", running ? "Stop" : "Cancel")
                   .on_click(on([](NewProjectDialog& dialog, korl_ui::Window&,
                                   NewProjectDialog::Context& cx) { dialog.cancel(cx); })));
  // Pressing Enter in a text field doesn't go through this button: it reaches create() by the
  // Submitted event subscribed to in open(). create() therefore checks can_create() itself and
  // doesn't rely on the disabled state.
  modal.action(Button("new-project-create", "Create project")
                   .disabled(!d.can_create())
                   .key_hint(ui::label::KeyHint("enter"))
                   .on_click(on([](NewProjectDialog& dialog, korl_ui::Window&,
                                   NewProjectDialog::Context& cx) { dialog.create(cx); })));
  modal.render(f);
  f.end();
}

}  // namespace korl_desktop::views::new_project
