// The new-project dialog: a modal form for a project's name, the folder that will hold it, its
// chip, an optional catalog board, a present board to bind it to and the template's options.
// Create hands the request to the dialog's own project creation and shows its progress or its
// failure in place; once the project exists the store opens it and the dialog asks to close.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/kit/text_input.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/window.hpp"

namespace korl_core::chips {
struct Chip;
}
namespace korl_core::boards {
struct Board;
}
namespace korl_desktop::creation {
class Creation;
}
namespace korl_desktop::store {
class Store;
}
namespace korl_desktop::live {
struct Board;
}

namespace korl_desktop::views::new_project {

// The dialog wants to be closed: cancelled while idle, dismissed by a press beside it, or done.
struct Dismissed {
  bool operator==(const Dismissed&) const = default;
};

class NewProjectDialog {
 public:
  using Context = korl_ui::EntityContext<NewProjectDialog>;

  // The dialog with its defaults (the first known board present, the folder new projects go to,
  // that board's chip or the ESP32-C6), validated once.
  static korl_ui::Entity<NewProjectDialog> open(korl_ui::Entity<store::Store> store,
                                                korl_ui::App& app);
  NewProjectDialog(korl_ui::Entity<store::Store> store,
                   korl_ui::Entity<ui::input::TextInput> name,
                   korl_ui::Entity<ui::input::TextInput> location,
                   korl_ui::Entity<creation::Creation> creation);
  ~NewProjectDialog();
  NewProjectDialog(const NewProjectDialog&) = delete;
  NewProjectDialog& operator=(const NewProjectDialog&) = delete;

  // Works both errors out again from the two fields.
  void validate();
  // Validates and starts the creation when the form allows it; an empty name asks for one.
  void create(Context& cx);
  // Closes the dialog while idle; asks a running creation to stop.
  void cancel(Context& cx);
  bool can_create() const;
  bool running() const;
  const std::string& project_name() const;
  // The folder the Location field names ("~" is the home folder), or the sentence why it names
  // none.
  std::expected<std::filesystem::path, std::string> location_path() const;
  // Asks the system for a folder; its answer becomes the Location, unless a creation has started
  // by then.
  void choose_location(korl_ui::Window& window, Context& cx);
  // Moves focus to the next or previous tab stop inside the dialog.
  void cycle_focus(korl_ui::Window& window, bool forward) const;

  // What the selects and switches set.
  void choose_chip(const korl_core::chips::Chip* chip, Context& cx);
  void choose_board(const korl_core::boards::Board* board, Context& cx);
  void choose_bind(std::optional<std::string> id, Context& cx);
  void set_option(std::size_t row, bool on, Context& cx);

  const korl_core::chips::Chip* chip() const { return chip_; }
  const korl_core::boards::Board* board() const { return board_; }
  const std::optional<std::string>& bind() const { return bind_; }
  const std::vector<bool>& options() const { return options_; }
  const std::optional<std::string>& name_error() const { return name_error_; }
  const std::optional<std::string>& location_error() const { return location_error_; }
  const korl_ui::Entity<ui::input::TextInput>& name() const { return name_; }
  const korl_ui::Entity<ui::input::TextInput>& location() const { return location_; }
  const korl_ui::Entity<creation::Creation>& creation() const { return creation_; }
  const korl_ui::Entity<store::Store>& store() const { return store_; }
  const korl_ui::FocusHandle& focus_handle() const { return focus_; }
  bool choosing() const { return choosing_ != nullptr; }

 private:
  friend void render(korl_ui::Frame& frame, const korl_ui::Entity<NewProjectDialog>& dialog);

  korl_ui::Entity<store::Store> store_;
  korl_ui::Entity<ui::input::TextInput> name_;
  korl_ui::Entity<ui::input::TextInput> location_;
  korl_ui::Entity<creation::Creation> creation_;
  const korl_core::chips::Chip* chip_ = nullptr;
  const korl_core::boards::Board* board_ = nullptr;
  std::optional<std::string> bind_;
  std::vector<bool> options_;
  std::optional<std::string> name_error_;
  std::optional<std::string> location_error_;
  korl_ui::FocusHandle focus_;
  // The pending folder chooser: its answer counts only while this token is the one it was given.
  std::shared_ptr<char> choosing_;
  std::vector<korl_ui::Subscription> subscriptions_;
};

// The dialog as the top layer of its window: a scrim over everything and the modal form on it.
void render(korl_ui::Frame& frame, const korl_ui::Entity<NewProjectDialog>& dialog);

// "ESP32-C6", or "ESP32-C5 (preview)" for a chip whose support is not stable yet.
std::string chip_label(const korl_core::chips::Chip& chip);
// A present board in the Bind to select: "{label} · {port}" when it has a name or a known model,
// else its label; the port without "/dev/cu." or "/dev/".
std::string bind_label(const live::Board& board);
// "{location}/{name}": the location as typed, trimmed, without trailing slashes.
std::string path_preview(std::string_view location, std::string_view name);

}  // namespace korl_desktop::views::new_project
