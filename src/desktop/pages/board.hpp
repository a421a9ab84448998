// The page of one plugged-in board: its label (which a click turns into a rename field), what
// kind of link it is and who uses it, an overview of what the application knows about it, and a
// monitor of its serial output with a line to send. The view keeps only the board key, the tab,
// a rename in progress and the output view; everything else is read from the store at each
// render, so the view outlives the board being unplugged and plugged in again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/kit/icon.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/pages/rename_field.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::store {
class Store;
}
namespace korl_desktop::live {
struct Board;
struct Opened;
}  // namespace korl_desktop::live
namespace korl_desktop::views::output {
class OutputView;
}

namespace korl_desktop::views::board {

enum class BoardTab { Overview, Monitor };

// The height of the send line along the bottom of a watched board's page, its top border
// included: the workspace keeps its toasts above it.
inline constexpr float kSendLineHeight = 45;

// Below this window height the page's header is one line: the title, the link and the tags.
inline constexpr float kFoldedHeaderBelow = 600;

// A rename of the board in progress.
using Rename = RenameField;

// The hint under the rename field.
inline constexpr std::string_view kRenameHint =
    "ASCII letters, digits, -, _ and ., up to 64 characters, starting with a letter or digit. "
    "Saved in ~/.korl/boards.toml, where the korl command-line tool reads names too.";

class BoardView {
 public:
  using Context = korl_ui::EntityContext<BoardView>;

  // The view of the board with that key, on the Overview tab, with an empty send-line field
  // whose submitted lines go to send_line.
  static korl_ui::Entity<BoardView> create(korl_ui::Entity<store::Store> store, std::string key,
                                           korl_ui::App& app);
  BoardView(korl_ui::Entity<store::Store> store, std::string key,
            korl_ui::Entity<ui::input::TextInput> input);
  ~BoardView();
  BoardView(const BoardView&) = delete;
  BoardView& operator=(const BoardView&) = delete;

  // Shows the Monitor tab and asks the store to start the board's monitor (one that watches
  // carries on).
  void show_monitor(Context& cx);
  void show_overview(Context& cx);
  // The monitor goes to stopping; it stays in the store, so its console stays on screen.
  void stop_monitor(Context& cx);
  // Sends the line as typed while the monitor watches and empties the field; in every other
  // state nothing happens and the text stays.
  void send_line(const std::string& text, Context& cx);

  // Opens the rename field with the board's name selected, replacing a rename in progress.
  void start_rename(korl_ui::Window& window, Context& cx);
  // Saves the trimmed name; an empty one asks for a name, the current one just closes.
  void save_rename(korl_ui::Window& window, Context& cx);
  // Closes the rename, abandoning a save in flight, and takes the focus back.
  void cancel_rename(korl_ui::Window& window, Context& cx);

  const std::string& key() const { return key_; }
  BoardTab tab() const { return tab_; }
  const std::optional<Rename>& rename() const { return rename_; }
  const korl_ui::Entity<ui::input::TextInput>& input() const { return input_; }
  const korl_ui::FocusHandle& focus_handle() const { return focus_; }
  const korl_ui::Entity<store::Store>& store() const { return store_; }
  // The monitor's output pane, made the first time the Monitor tab shows a monitor.
  const std::optional<korl_ui::Entity<output::OutputView>>& output() const { return output_; }
  // The board as the page last showed it plugged in; none before the page has shown it.
  const live::Board* last_seen() const;
  // The label the page goes by: the present board's, else the one it had when last seen.
  std::optional<std::string> label() const;
  // Whether the page ends in the send line: the Monitor tab of a present board whose monitor
  // watches it.
  bool shows_send_line() const;

 private:
  friend void render(korl_ui::Frame& frame, const korl_ui::Entity<BoardView>& view);
  void close_rename(korl_ui::Window& window, Context& cx);

  std::optional<Rename> rename_;
  std::string key_;
  korl_ui::Subscription subscription_;
  korl_ui::FocusHandle focus_;
  korl_ui::Entity<store::Store> store_;
  korl_ui::Entity<ui::input::TextInput> input_;
  // A cache of the render: one pane for the page, kept across monitor starts and stops.
  mutable std::optional<korl_ui::Entity<output::OutputView>> output_;
  // What an unplugged board's page still shows of it: its label and link.
  mutable std::shared_ptr<const live::Board> seen_;
  BoardTab tab_ = BoardTab::Overview;
  // Where the Overview tab was scrolled to, kept while the Monitor tab is shown.
  korl_ui::ScrollHandle overview_scroll_;
};

// The page: the header, the tabs and the tab's body. A board unplugged since the page showed it
// keeps its page, marked unplugged, with its monitor's output; no_board's page when the board was
// never seen.
void render(korl_ui::Frame& frame, const korl_ui::Entity<BoardView>& view);

// What the board page shows when the board it should show is not plugged in.
ui::Element no_board();

// The Overview tab's body for a present board, as the store knows it now, scrolled where the
// handle keeps it.
ui::Element overview(const store::Store& store, const live::Board& board,
                     const korl_ui::ScrollHandle& scroll = {});

// The present board whose id is the key, ASCII letters compared without case.
const live::Board* find_board(const store::Store& store, std::string_view key);

// What the project's agents may do to the board, after "agents may ": flash, reset and erase
// each answered on its own, or the sentence of a korl.toml that could not be read.
std::string agent_permissions(const live::Opened& project, std::string_view board);

// Whether the open project flashes the board by default: its korl.toml names under [board] the
// board's id (ASCII letters compared without case), its name or its port, exactly.
bool binds(const live::Opened& project, const live::Board& board);

}  // namespace korl_desktop::views::board
