// What the application asks of the system it runs on: windows, the menu bar, quitting, the front,
// the system's appearance. The Qt host implements it; the model above it knows no Qt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/ui/action.hpp"

namespace korl_ui {

class KeyMap;
class Window;
struct MenuBarPalette;  // menu_palette.hpp
using WindowId = std::uint64_t;

// Why the desktop's opener did not open a folder or an address: it could not be started at all
// (most often, it is not installed), or it ran and ended unsuccessfully.
struct OpenFailure {
  std::string program;   // the opener, as a person would install or run it
  bool started = false;  // it ran; else it could not be started
  std::string detail;    // why it could not start, or how it ended
  bool operator==(const OpenFailure&) const = default;
};
using OpenFailed = std::function<void(const OpenFailure&)>;

struct Size {
  float width = 0;
  float height = 0;
  bool operator==(const Size&) const = default;
};

struct WindowOptions {
  std::string title;
  Size size{800, 600};  // logical pixels
  std::optional<Size> min_size;
  bool centered = true;  // on the primary display
  // The application's menus, in a bar along the window's top; a secondary window (settings, a
  // tool window) goes without, as its keys are its own.
  bool menu_bar = true;

  static WindowOptions titled(std::string title) {
    WindowOptions o;
    o.title = std::move(title);
    return o;
  }
};

// A menu item is an action item with a title, or a separator (no action).
struct MenuItem {
  std::string title;
  std::shared_ptr<const Action> action;

  static MenuItem separator() { return {}; }
  static MenuItem item(std::string title, const Action& action) {
    return {std::move(title), std::shared_ptr<const Action>(action.clone())};
  }
  bool is_separator() const { return action == nullptr; }
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

enum class Appearance { Light, Dark };

// What the system's chooser of files and folders offers; its accept button says `prompt`.
struct PathPrompt {
  bool files = true;
  bool directories = false;
  bool multiple = false;
  std::string prompt = "Open";
  // When choosing files: only those matching one of `patterns` ("*.jsonl"), offered under
  // `name`; none offers every file.
  struct Filter {
    std::string name;
    std::vector<std::string> patterns;
  };
  std::optional<Filter> filter;
};

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Ends the run loop once the current event has been handled.
  virtual void quit() = 0;
  // Brings the application's windows to the front, taking focus from other applications.
  virtual void activate() = 0;
  virtual Appearance appearance() const = 0;
  // Shows a system window for the model window (its options and root view are set).
  virtual korl_core::Result<void> open_window(Window& window) = 0;
  // Replaces the menu bar; each item shows the keystroke that the key map binds to its action.
  virtual void set_menus(std::vector<Menu> menus, const KeyMap& keymap) = 0;
  // Asks every window to draw again.
  virtual void refresh_windows() = 0;
  // Asks for one frame of the window, drawn on a later turn of the run loop. The window's frame
  // clock paces and coalesces these; the platform only schedules the paint.
  virtual void request_frame(WindowId window) = 0;
  // The system clipboard's plain text.
  virtual void write_clipboard(const std::string& text) = 0;
  virtual std::optional<std::string> read_clipboard() const = 0;

  // Shows the system's chooser over the window; `done` runs on the main thread with the chosen
  // paths, or nothing when the person cancelled.
  virtual void prompt_for_paths(
      std::optional<WindowId> parent, const PathPrompt& prompt,
      std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // Shows a file's folder, or a folder, in the file manager; `failed` runs on the main thread
  // when that did not happen.
  virtual void reveal_path(const std::string& path, OpenFailed failed) = 0;
  // Opens a web address in the default browser; `failed` as for reveal_path.
  virtual void open_url(const std::string& url, OpenFailed failed) = 0;
  // Asks for the person's attention to a window that is not in front (the task bar flashes).
  virtual void request_attention(WindowId window) = 0;
  // Brings one window to the front and gives it the keyboard.
  virtual void activate_window(WindowId window) = 0;
  // Closes the window as its close button would; the application hears of it as usual.
  virtual void close_window(WindowId window) = 0;
  // Where the pointer is, in the window's coordinates (it may lie outside the window).
  virtual std::optional<Point> pointer_position(WindowId window) const = 0;
  virtual void set_menu_bar_palette(const MenuBarPalette& palette) = 0;
};

}  // namespace korl_ui
