// The command palette: everything the person can do from where they stand, found by typing.
// The workspace builds the list of commands when it opens the palette; the palette lists them
// in a picker and, on confirm, gives focus back to the workspace, closes and dispatches the
// command's action there as its key binding would.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/kit/fuzzy.hpp"
#include "desktop/kit/picker.hpp"
#include "desktop/ui/action.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::store {
class Store;
}  // namespace korl_desktop::store

namespace korl_desktop::views {
struct Page;
}  // namespace korl_desktop::views

namespace korl_desktop::views::command_palette {

// One row: the text shown and matched, and the action a confirm dispatches a copy of.
struct Command {
  std::shared_ptr<const std::string> label;
  std::unique_ptr<korl_ui::Action> action;

  Command(std::string text, const korl_ui::Action& act)
      : label(std::make_shared<const std::string>(std::move(text))), action(act.clone()) {}
};

// Everything that can be done from the page shown, in a fixed order: the page's project's jobs,
// the history, opening things, the pages, projects and boards to go to, the boards' recording,
// monitors and tasks, the agent clients to connect, the window's settings, the toolchain, the
// update and quitting. Built when the palette opens; it does not follow later changes.
std::vector<Command> commands(const store::Store& store, const Page& page, bool can_go_back,
                              bool can_go_forward, const korl_ui::App& app);

class CommandPaletteDelegate final : public ui::picker::PickerDelegate {
 public:
  CommandPaletteDelegate(std::vector<Command> commands, korl_ui::FocusHandle return_focus)
      : commands_(std::move(commands)), return_focus_(std::move(return_focus)) {}

  std::string placeholder() const override { return "Search commands"; }
  std::string no_matches_text() const override { return "No matching commands"; }
  size_t match_count() const override { return matches_.size(); }
  size_t selected_index() const override { return selected_; }
  void set_selected_index(size_t index, korl_ui::Window&, korl_ui::App&) override {
    selected_ = index;
  }
  // Ranks the labels; the selection goes back to the first row.
  void update_matches(std::string_view query) override;
  // The label with its matched characters, then the key hint of the action as bound where focus
  // returns to.
  void render_match(korl_ui::Frame& frame, size_t index, bool selected) const override;
  // Focus back, the picker dismissed, then the action dispatched once the dismissal is out.
  void confirm(korl_ui::Window& window, korl_ui::EntityContext<ui::picker::Picker>& cx) override;

  const std::vector<Command>& commands() const { return commands_; }
  const std::vector<fuzzy::Match>& matches() const { return matches_; }

 private:
  std::vector<Command> commands_;
  std::vector<fuzzy::Match> matches_;
  korl_ui::FocusHandle return_focus_;
  size_t selected_ = 0;
};

// Opens the content of a row: one line that fills the row, its parts 12 px apart. The caller
// ends it.
void begin_match(korl_ui::Frame& frame);

// The palette's container: a raised card of that width in the key context, which keeps the
// presses inside it from the layer behind it (that layer closes it on a press).
void card(korl_ui::Frame& frame, float width, std::string context);

class CommandPalette {
 public:
  using Context = korl_ui::EntityContext<CommandPalette>;

  // The picker over the commands; the palette emits picker::Dismissed when its picker does.
  static korl_ui::Entity<CommandPalette> create(std::vector<Command> commands,
                                                korl_ui::FocusHandle return_focus,
                                                korl_ui::Window& window, korl_ui::App& app);

  explicit CommandPalette(korl_ui::Entity<ui::picker::Picker> picker)
      : picker_(std::move(picker)) {}
  const korl_ui::Entity<ui::picker::Picker>& picker() const { return picker_; }
  // The query's: focusing the palette puts the caret in its search field.
  korl_ui::FocusHandle focus_handle() const { return picker_.read().focus_handle(); }

 private:
  korl_ui::Entity<ui::picker::Picker> picker_;
  korl_ui::Subscription dismissed_;
};

void render(korl_ui::Frame& frame, const korl_ui::Entity<CommandPalette>& palette);

}  // namespace korl_desktop::views::command_palette
