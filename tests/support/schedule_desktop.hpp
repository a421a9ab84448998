// korl-desktop as the random schedules run it: the built program on an X server of its own
// (Xvfb), in the schedule's home and environment, reached only as a person reaches it (keys
// through xdotool, signals from outside) and read back only as a person sees it (its window, by
// korl_screen_grab's hashes, and what it writes to standard error).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace korl_test::schedule {

class DesktopApp {
 public:
  // Starts the display and the program; `why_not()` says what failed when it did not start.
  DesktopApp(const RunOptions& program, const std::filesystem::path& pictures);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Whether the program is up with its main window shown.
  bool started() const { return !window_.empty(); }
  const std::string& why_not() const { return why_not_; }
  pid_t pid() const;
  // What it has written to standard error so far.
  std::string err() const;

  // Presses keys as xdotool names them ("ctrl+u") in its main window; false when they could not
  // be given (the window is gone).
  bool keys(const std::string& chord) const;
  // Clicks a point of the main window until `area` (x, y, width, height of the window) shows
  // something else than before, as a person clicks a row that is not there yet; whether it did.
  bool click_until_changed(int x, int y, const std::vector<int>& area) const;
  // How the foot of the sidebar looks, where nothing is drawn but the scrim a dialog spreads over
  // the window; `asked(before)` whether a dialog has come up since that look was taken. A
  // question is answered only once it shows: keys typed before it would reach the page.
  std::optional<std::string> quiet_look() const;
  bool asked(const std::string& before) const;

 private:
  RunOptions x_env() const;
  std::optional<std::string> look(const std::vector<int>& area) const;
  std::string stuck() const;

  std::unique_ptr<Running> xserver_;
  std::unique_ptr<Running> program_;
  // Reaps the program as soon as it ends, as the session that starts it does: a korl-desktop
  // left a zombie would look alive to nobody but a test.
  std::thread reaper_;
  std::filesystem::path pictures_;
  std::string display_;
  std::string window_;
  int x_ = 0, y_ = 0, height_ = 0;
  std::string why_not_;
};

// Whether the schedules can start korl-desktop: it and the screen reader are built.
std::optional<std::string> desktop_missing();

}  // namespace korl_test::schedule
