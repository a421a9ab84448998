// The Qt host of the framework layer: a platform made of Qt widgets, with the foreground executor
// driven by Qt's event loop. No Qt header appears here, so the application's code compiles
// without them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/app.hpp"

namespace korl_ui::qt {

// What a window's menu bar shows: each menu's title and its items as displayed ("" for a
// separator; an item with a bound key shows it after a tab, "Quit korl\tCtrl+Q").
struct MenuBarView {
  std::string title;
  std::vector<std::string> items;
};

struct WindowView {
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;  // the client area, logical pixels
  int min_width = 0, min_height = 0;
  bool visible = false;
};

class Host {
 public:
  // Creates the Qt application (one per process) and installs the platform into `app`.
  Host(App& app, int& argc, char** argv);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs `launched` once the event loop runs, then the loop until the application quits; the
  // program's exit status.
  int run(std::function<void(App&)> launched);

  // For tests: handle the events that are waiting, and look at windows the way the person sees
  // them, by the model's window id.
  void process_events();
  bool quit_requested() const;
  std::optional<WindowView> window_view(WindowId id) const;
  std::vector<MenuBarView> menu_bar(WindowId id) const;
  // Sends a real key press (the keystroke's text, "ctrl-q") to the window; whether it was taken.
  bool press(WindowId id, const std::string& keystroke);
  // Chooses a menu item by its menu's and its own title, as a click would.
  bool choose_menu_item(WindowId id, const std::string& menu, const std::string& item);
  // Asks the window to close, as its close button does.
  void request_close(WindowId id);
  // Presses and releases a mouse button (0 left, 1 right, 2 middle) at a point of the window's
  // surface (below its menu bar), as the person would; whether the surface took it.
  bool click(WindowId id, float x, float y, int button = 0);
  // A left double click: press, release, the second press, release, as Qt reports them.
  void double_click(WindowId id, float x, float y);
  void move_pointer(WindowId id, float x, float y);
  // An input method's event: the text it is composing, and the text it commits in place of
  // `replace_length` UTF-16 units from `replace_from` (relative to the caret, or to the start of
  // the composition).
  void input_method(WindowId id, const std::string& preedit, const std::string& commit,
                    int replace_from = 0, int replace_length = 0);
  // The window system's activation events, as when another application takes the keyboard.
  void send_activation(WindowId id, bool active);
  // The open file chooser: its accept button's label and whether it picks folders; answering
  // it (nothing cancels) as the person would.
  struct ChooserView {
    std::string accept_label;
    bool folders = false;
    bool multiple = false;
    std::vector<std::string> filters;  // the name filters offered, as the chooser shows them
    std::string folder;                // the folder it shows
  };
  std::optional<ChooserView> chooser() const;
  bool answer_chooser(const std::optional<std::vector<std::string>>& paths);
  // Whether the window's surface has painted a frame.
  bool painted(WindowId id) const;
  // Saves what the window shows as a PNG file.
  bool save_screenshot(WindowId id, const std::string& path) const;

  struct Impl;  // the Qt side, known only to the host's source

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korl_ui::qt
