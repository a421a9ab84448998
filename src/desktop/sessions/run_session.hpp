// A project's run session: the desktop's record of its build, flash, run or clean job. The entity
// lives on the main thread with its own bounded console; while a job runs, one named worker
// thread does it and streams updates back through the 50 ms pump. A Run checks the flashing
// tool, resolves the board, builds, attaches to the board's session and takes its read position,
// flashes (once more at 115200 baud when the bootloader does not answer) and then follows the
// board's decoded output until stopped; panics and exceptions become problems with a source
// location. Build only builds, Flash builds and flashes without watching, Clean runs cargo clean.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/channel.hpp"
#include "core/device/recover.hpp"
#include "core/model/diagnostic.hpp"
#include "desktop/sessions/console.hpp"
#include "desktop/sessions/worker.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::cargo {
struct Project;
}

namespace korl_desktop::session {

enum class Job { Run, Build, Flash, Clean };
// "Run", "Build", "Flash", "Clean"; the worker thread is named "korl-{}-{}" with it in lower case
// and the project's name.
std::string_view display_name(Job job);

namespace phase {
struct Idle {
  bool operator==(const Idle&) const = default;
};
// cargo is working: "Starting cargo" at first, then the crate being compiled.
struct Building {
  std::string current;
  uint64_t compiled = 0;
  bool operator==(const Building&) const = default;
};
struct Flashing {
  bool operator==(const Flashing&) const = default;
};
// Following the board's output since `since` (milliseconds since the Unix epoch).
struct Running {
  int64_t since = 0;
  bool operator==(const Running&) const = default;
};
struct Cleaning {
  bool operator==(const Cleaning&) const = default;
};
struct Done {
  std::string summary;
  bool operator==(const Done&) const = default;
};
// Stopped by the person, or a Run whose board session ended.
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
// A job failed for want of its board, and the board is back.
struct BoardBack {
  bool operator==(const BoardBack&) const = default;
};
// `need` (with its `action`) is present while a person must act before trying again.
struct Failed {
  std::string message;
  std::optional<std::string> need;
  std::optional<korl_core::recover::HumanAction> action;
  bool operator==(const Failed&) const = default;
};
}  // namespace phase

using Phase = std::variant<phase::Idle, phase::Building, phase::Flashing, phase::Running,
                           phase::Cleaning, phase::Done, phase::Stopped, phase::BoardBack,
                           phase::Failed>;
// Building, flashing, running and cleaning: a worker is busy.
bool working(const Phase& phase);

// A panic or an exception the board reported; `location` is "file:line", or the file alone.
struct Crash {
  std::string message;
  std::optional<std::string> location;
  bool operator==(const Crash&) const = default;
};
using Problem = std::variant<korl_core::cargo::Diagnostic, Crash>;

// The crash a panic or an exception makes: located at the first frame that names a file.
Crash crash(std::string message, const std::vector<korl_core::event::Frame>& frames);

// What a job's thread sends, in the order it happened.
struct Port {
  std::string path;  // the port the job resolved
  // The board's id (for a port that is no board's, its path): a board that comes back on
  // another path is still the one the job follows. Empty when not known.
  std::string board;
  bool operator==(const Port&) const = default;
};
using Update = std::variant<Port, Phase, console::Entry, Problem>;

// The note a stopped job leaves, one per job.
std::string_view stopped_text(Job job);

class RunSession {
 public:
  // A session in the Idle phase with a new bounded console, no port, no problems and job Run.
  explicit RunSession(korl_ui::App& app);

  Job job() const { return job_; }
  const Phase& phase() const { return phase_; }
  const std::vector<Problem>& problems() const { return problems_; }
  // The port the most recent Run or Flash resolved; kept across jobs.
  const std::optional<std::string>& port() const { return port_; }
  // The board behind that port, by its id; kept across jobs.
  const std::optional<std::string>& board() const { return board_; }
  const korl_ui::Entity<console::Console>& console() const { return console_; }

  // Stops the job still running from an earlier start, then starts `job` of `project` on a
  // worker thread. `monitor_baud` is the speed the board's session opens at; `clear` empties
  // the console first (it is emptied anyway when it holds nothing, to move its time origin).
  void start(Job job, korl_core::cargo::Project project,
             std::shared_ptr<korl_core::hub::Hub> hub, uint32_t monitor_baud, bool clear,
             korl_ui::EntityContext<RunSession>& cx);
  // Asks the job to end at its next check; the phase changes when the worker says so. A flash
  // under way is not cut short.
  void stop(korl_ui::EntityContext<RunSession>& cx);
  // The board a job failed for want of is connected again.
  void board_back(korl_ui::EntityContext<RunSession>& cx);
  // A person has done what a failed job asked for; the failure stays, without its need.
  void resolve_need(korl_ui::EntityContext<RunSession>& cx);
  // The pump's step: one batch of the worker's updates.
  void apply(std::vector<Update> batch, korl_ui::EntityContext<RunSession>& cx);

 private:
  korl_ui::Task pump_;
  std::vector<Problem> problems_;
  std::optional<std::string> port_;
  std::optional<std::string> board_;
  Phase phase_ = phase::Idle{};
  korl_ui::Entity<console::Console> console_;
  stream::StopFlag stop_ = stream::new_stop_flag();
  Job job_ = Job::Run;
};

// The body of a job's worker thread: does the job and sends its updates, the last of them its
// ending. The job counts as stopped only when `stop` was raised; a child that something else
// ended is a failure that says what ended it.
void work(Job job, korl_core::cargo::Project project, std::shared_ptr<korl_core::hub::Hub> hub,
          uint32_t monitor_baud, stream::StopFlag stop, korl_core::Sender<Update> updates);

}  // namespace korl_desktop::session
