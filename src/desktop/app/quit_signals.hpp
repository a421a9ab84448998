// korl-desktop asked to end by a signal: SIGTERM from a logout, a shutdown or a service manager,
// SIGINT from a terminal's Ctrl+C, SIGHUP from a terminal that closed. It quits as a person does
// who answers the quit question "Wait": at once when no board is being written, else once every
// write has finished. The wait is bounded, since whoever sent the signal ends the process
// outright later; when it runs out, or a second signal comes, the app cuts what still writes,
// and the processes it wrote for are told who cut them. Each step is said once on standard error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/app.hpp"

namespace korl_desktop::quit_signals {

// How long a quit asked by a signal waits for the writes to boards. A service manager ends a
// process that has not gone 90 seconds after its SIGTERM; a whole flash takes well under this.
inline constexpr std::chrono::seconds kWait{60};

// What a caught signal does, on the main thread.
class SignalQuit {
 public:
  // `writes` gives what writes a board now (none when nothing does); `say` takes each line for
  // standard error.
  SignalQuit(korl_ui::App& app, std::chrono::milliseconds wait,
             std::function<std::vector<std::string>()> writes,
             std::function<void(const std::string&)> say,
             std::function<void()> refuse_new_writes = {});
  void signalled(int signal);

 private:
  void look(korl_ui::App& app);
  void cut(korl_ui::App& app, const std::string& why);

  korl_ui::App& app_;
  std::chrono::milliseconds wait_;
  std::function<std::vector<std::string>()> writes_;
  std::function<void(const std::string&)> say_;
  std::function<void()> refuse_new_writes_;  // from the first signal on: the wait covers only
                                             // the writes that ran when it came
  bool waiting_ = false;
  bool quitting_ = false;
  korl_ui::Task looking_;
  korl_ui::Task deadline_;
};

// Catches SIGTERM, SIGINT and SIGHUP for as long as it lives, each one the program was not
// started with ignored, and hands each to a SignalQuit of the app on its main thread. The
// handler only writes the signal's number to a pipe; a thread of its own reads it there.
class Catcher {
 public:
  explicit Catcher(korl_ui::App& app, std::chrono::milliseconds wait = kWait);
  ~Catcher();
  Catcher(const Catcher&) = delete;
  Catcher& operator=(const Catcher&) = delete;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korl_desktop::quit_signals
