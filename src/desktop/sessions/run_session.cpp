/*
 * Runs a project's cargo jobs on a worker thread and folds the worker's reports into session state
 * on the main thread. Starting a job raises the previous job's stop flag, makes a fresh flag and
 * channel, and spawns a worker that owns the sending end. The worker resolves the board where one
 * is needed, builds, flashes or cleans, and sends ports, phases, console entries and problems as
 * they occur, with its ending phase last. A pump hands these over in batches, and applying a batch
 * is how the main thread learns of progress. The two threads otherwise share just the stop flag
 * and the hub.
 */
#include "desktop/sessions/run_session.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/hub/espflash.hpp"
#include "core/hub/hub.hpp"
#include "core/project/cargo.hpp"
#include "core/project/config/choice.hpp"
#include "core/project/config/config.hpp"
#include "core/toolchain/tools.hpp"
#include "desktop/shell/wording/wording.hpp"

namespace korl_desktop::session {
namespace {

namespace event = korl_core::event;
namespace recover = korl_core::recover;
using console::Entry;
using console::NoteKind;
using korl_core::Error;
using korl_core::Result;
using korl_core::fail;
using korl_core::cargo::Project;
using korl_core::hub::Hub;

constexpr std::string_view kHolder = "korl desktop";

int64_t now() { return static_cast<int64_t>(event::now_ms()); }

// Measured on the steady clock, so a change of the system time during a job cannot distort the
// reported duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Lowers ASCII letters only and leaves other bytes as they are, so the result does not depend on
// the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What a job addresses.
struct Target {
  std::string port;
  std::optional<uint32_t> baud;  // the project's flashing speed
};

// A job that ends without an error is either Stopped or Finished; a failure travels beside them as
// the Error of the Result.
struct Stopped {};
struct Finished {
  std::string summary;
};
using Ending = std::variant<Finished, Stopped>;

// Lives on the job's thread for one job. The steps leave two things behind for the failure report:
// step_, the name of what was running, and need_, what the flash asked of a person. A new step
// that can fail should set step_ first, or a failure may be worded with the previous step's name.
class Worker {
 public:
  Worker(Job job, Project project, std::shared_ptr<Hub> hub, uint32_t monitor_baud,
         stream::StopFlag stop, korl_core::Sender<Update> updates)
      : job_(job),
        project_(std::move(project)),
        hub_(std::move(hub)),
        monitor_baud_(monitor_baud),
        stop_(std::move(stop)),
        updates_(std::move(updates)) {}

  void run() {
    // The ending is decided here alone, so each path sends one final phase. A stop can arrive in
    // two forms: as a Stopped ending, when the job saw the flag itself, or as an Interrupted
    // error, when a child was ended because of it. Both give the same note and phase.
    Result<Ending> ending = body();
    if (ending && std::holds_alternative<Finished>(*ending)) {
      send(Phase{phase::Done{std::get<Finished>(*ending).summary}});
    } else if (ending || stopped_by_us(ending.error())) {
      note(NoteKind::Stopped, std::string(stopped_text(job_)));
      send(Phase{phase::Stopped{}});
    } else {
      failed(ending.error());
    }
  }

 private:
  // A failed send means the pump is gone; the job goes on to its own end.
  void send(Update update) { updates_.send(std::move(update)); }
  void note(NoteKind kind, std::string title, std::optional<std::string> detail = std::nullopt) {
    send(Entry::note(kind, std::move(title), std::move(detail)));
  }
  bool stopped() const { return stop_->load(); }
  // Interrupted is a stop only when this job's own flag asked for it: a child killed by the
  // system (out of memory, a crash) is a failure.
  // So is a flash the hub refused because the application quits.
  bool stopped_by_us(const Error& error) const {
    return error.is<korl_core::error::Interrupted>() && (stopped() || hub_->refuses_flashes());
  }

  Result<Ending> body() {
    switch (job_) {
      case Job::Run: return run_job();
      case Job::Build: {
        auto built = KORL_TRY(build());
        return Ending{Finished{std::move(built)}};
      }
      case Job::Flash: return flash_job();
      case Job::Clean: return clean_job();
    }
    // Reached only by a Job value outside the enumerators; each case above returns.
    return Ending{Stopped{}};
  }

  Result<Ending> run_job() {
    // The tool, the board and the settings are checked before the build, so a missing board is
    // reported at once and not after a long compile.
    Target target = KORL_TRY(this->target());
    KORL_CHECK(build());
    // A stop raised just as cargo finishes still leaves build() with a success, so the flag is
    // read again before the board is touched.
    if (stopped()) return Ending{Stopped{}};
    send(Phase{phase::Flashing{}});
    korl_core::hub::MonitorOptions options;
    options.baud = monitor_baud_;
    step_ = "attaching to the board";
    auto attachment = KORL_TRY(Hub::share(hub_, target.port, options));
    // From before the flash, so that following begins with the flash's own events and the boot
    // after it.
    uint64_t cursor = KORL_TRY(hub_->end(attachment.session()));
    // The tool's lines are not used in a Run; flash_job is the one that searches them for a size.
    KORL_CHECK(flash(target));
    send(Phase{phase::Running{now()}});
    step_ = "following the board";
    // A board's output goes to the pump a read at a time: one lock for up to 400 events.
    std::vector<Update> pending;
    auto followed = stream::follow(
        *hub_, attachment.session(), cursor, *stop_,
        [&](korl_core::hub::ring::Sequenced item) { follow_one(std::move(item), pending); },
        [&] {
          // Without a pump to take them the events are dropped, as a single send drops them.
          updates_.send_all(pending);
          // The vector is reused for the next read, so it has to be empty again or its events
          // would be mixed with the following ones.
          pending.clear();
        });
    if (!followed) return fail(std::move(followed).error());
    // Following that ends without an error counts as stopped, whatever ended it; a Run has no
    // Finished ending.
    return Ending{Stopped{}};
  }

  // One panic or exception can give two updates: a problem with a location and a console entry.
  // The problem has to be made first, because the pointers refer into the item and Entry::of takes
  // the item over.
  void follow_one(korl_core::hub::ring::Sequenced item, std::vector<Update>& out) {
    if (auto* panic = std::get_if<event::Panic>(&item.event)) {
      out.emplace_back(Problem{crash(panic->message, panic->frames)});
    } else if (auto* exception = std::get_if<event::Exception>(&item.event)) {
      out.emplace_back(Problem{crash(fmt::format("Exception: {}", exception->kind), exception->frames)});
    }
    if (auto entry = Entry::of(std::move(item))) out.emplace_back(std::move(*entry));
  }

  Result<Ending> flash_job() {
    Target target = KORL_TRY(this->target());
    KORL_CHECK(build());
    if (stopped()) return Ending{Stopped{}};
    send(Phase{phase::Flashing{}});
    // Starts after the build, but covers the whole of flash(): waiting for the board's turn and a
    // second, slower attempt count towards the time.
    auto started = std::chrono::steady_clock::now();
    auto lines = KORL_TRY(flash(target));
    double took = seconds_since(started);
    std::optional<uint64_t> size;
    for (const auto& line : lines) {
      // The first line that holds a size wins. Each miss resets size to empty, so without a match
      // the detail is only the time, such as "in 4.2 s", and the summary "Flashed in 4.2 s".
      if ((size = korl_core::espflash::flash_size(line))) break;
    }
    std::string detail = size ? fmt::format("{} in {:.1f} s", console::kilobytes(*size), took)
                              : fmt::format("in {:.1f} s", took);
    note(NoteKind::Flash, "Flashed", detail);
    return Ending{Finished{fmt::format("Flashed {}", detail)}};
  }

  Result<Ending> clean_job() {
    std::optional<std::string> removed;
    step_ = "cargo clean";
    KORL_CHECK(korl_core::cargo::clean(
        project_, korl_core::exec::Stoppable{[&](std::string line) {
                                                // Cargo indents its status words, so the line is
                                                // trimmed before the comparison. The view points
                                                // into the callback's own line, hence the copy into
                                                // removed. If several lines match, the last is kept;
                                                // if none does, the note has no detail.
                                                auto trimmed = korl_core::text::trim(line);
                                                if (trimmed.starts_with("Removed")) {
                                                  removed = std::string(trimmed);
                                                }
                                              },
                                              stop_}));
    note(NoteKind::Clean, "Cleaned", removed);
    return Ending{Finished{"Build artifacts removed"}};
  }

  Result<Target> target() {
    static constexpr std::array kTools = {korl_core::tools::Tool::CargoEspflash};
    KORL_CHECK(korl_core::tools::ensure(kTools));
    auto chosen = KORL_TRY(korl_core::config::resolve_board(project_.dir, std::nullopt));
    // Sent before the configuration is loaded, so the session knows the port and the board even
    // when a later step fails. The port is copied here because the return below moves it.
    send(Port{chosen.port, chosen.id});
    auto config = KORL_TRY(korl_core::config::ProjectConfig::load(project_.dir));
    auto baud = KORL_TRY(config.flash_speed(project_.dir));
    return Target{std::move(chosen.port), baud};
  }

  // The build's summary: how long it took, its warnings and the firmware's size.
  Result<std::string> build() {
    auto started = std::chrono::steady_clock::now();
    uint32_t warnings = 0;
    uint64_t compiled = 0;
    step_ = "cargo build";
    auto on_line = [&](std::string line) {
      std::string_view rest = line;
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      // Traced for "   Compiling serde v1.0": the indent goes, then the 10 characters of
      // "Compiling ", and the text up to the next space gives "serde". Without a further space the
      // whole rest is taken. The count rises by one per such line, so crates that cargo finds
      // already built are not in it.
      if (!rest.starts_with("Compiling ")) return;
      rest.remove_prefix(10);
      ++compiled;
      send(Phase{phase::Building{std::string(rest.substr(0, rest.find(' '))), compiled}});
    };
    auto on_event = [&](event::Event e) {
      if (auto* warning = std::get_if<event::Warning>(&e)) {
        note(NoteKind::Failed, std::move(warning->message));
      } else if (auto* boxed = std::get_if<event::Diagnostic>(&e)) {
        auto& diagnostic = **boxed;
        // Summaries are dropped before the count, so they neither raise the number of warnings nor
        // appear as problems.
        if (diagnostic.is_summary()) return;
        // The level is read before the diagnostic is moved away. Other levels are sent as problems
        // too, but not counted.
        if (diagnostic.level == "warning") ++warnings;
        send(Problem{std::move(diagnostic)});
      }
    };
    // A failed build returns here without the "Built" note; the problems sent by the callbacks up
    // to then stay with the session.
    auto size = KORL_TRY(korl_core::cargo::build(
        project_, {}, false, korl_core::exec::Stoppable{on_line, stop_}, on_event));
    double took = seconds_since(started);
    // With 12.34 seconds and one warning this gives "Built in 12.3 s, 1 warning"; with none, the
    // part after the comma is left out.
    std::string built = warnings == 0   ? fmt::format("Built in {:.1f} s", took)
                        : warnings == 1 ? fmt::format("Built in {:.1f} s, 1 warning", took)
                                        : fmt::format("Built in {:.1f} s, {} warnings", took,
                                                      warnings);
    std::optional<std::string> size_text;
    // The size may be unknown, or known without the partition it has to fit in. The note then has
    // no detail, or the firmware's size alone.
    if (size && size->app_partition) {
      size_text = fmt::format("{} of {}", console::kilobytes(size->flash),
                              console::kilobytes(*size->app_partition));
    } else if (size) {
      size_text = console::kilobytes(size->flash);
    }
    note(NoteKind::Build, built, size_text);
    if (size_text) return fmt::format("{} · {}", built, *size_text);
    return built;
  }

  // Flashes through the hub, which takes the board's turn for "korl desktop": a board task or a
  // second job of this application waits for it rather than start a second tool on the port.
  Result<std::vector<std::string>> flash(const Target& target) {
    step_ = "cargo espflash";
    // Only the hub raises this flag, when the application quits: a person's Stop never cuts a
    // flash short, but no flashing tool may outlive the application.
    auto tool_stop = stream::new_stop_flag();
    auto report = [this](std::string_view sentence) {
      note(NoteKind::Failed, std::string(sentence));
    };
    // One try at flashing. The speed and the list of lines are parameters because flash_with_retry
    // supplies them for each try; the holder, the project and the tool's stop flag stay the same.
    auto attempt = [&](std::optional<uint32_t> baud, std::vector<std::string>& lines) {
      korl_core::hub::FlashOptions options;
      options.baud = baud;
      options.holder = std::string(kHolder);
      options.stop = tool_stop;
      return hub_->flash(target.port, project_, options,
                         [&](const korl_core::espflash::FlashOutput& output) {
                           if (auto* line = std::get_if<korl_core::espflash::OutputLine>(&output)) {
                             lines.emplace_back(line->text);
                           }
                         });
    };
    // The person's flag goes to the retry logic and tool_stop to the tool itself; swapping them
    // would let Stop interrupt a write to the board.
    auto flashed = recover::flash_with_retry(target.baud, *stop_, report, attempt);
    // Kept before the error is returned, because only the Error passes through the Result and
    // failed() needs both.
    need_ = flashed.needs_human();
    if (!flashed.result) return fail(std::move(flashed.result).error());
    return std::move(flashed.lines);
  }

  // The sentence of a failure that is no stop of ours.
  std::string worded(const Error& error) const {
    auto* interrupted = error.get<korl_core::error::Interrupted>();
    if (!interrupted) return wording::error(error);
    if (interrupted->signal) {
      // The core names the program it ran; the step names one that it did not.
      return wording::error(korl_core::error::Interrupted{
          interrupted->signal, interrupted->label.empty() ? step_ : interrupted->label});
    }
    return fmt::format("The job ended while {} without being stopped.", step_);
  }

  void failed(const Error& error) {
    std::optional<recover::NeedsHuman> need = need_;
    // What the flash itself found takes precedence. Without it, a Run or Flash is diagnosed from
    // the error alone, which covers failures before flashing, such as in target(). Build and Clean
    // address no board, so they ask nothing of a person here.
    if (!need && (job_ == Job::Run || job_ == Job::Flash)) need = recover::diagnose(error, {}, false);
    std::string title;
    std::optional<std::string> detail;
    if (need && need->action == recover::HumanAction::DownloadMode) {
      title = "The board's bootloader did not answer, so nothing was flashed.";
      detail =
          "The bootloader did not answer, also at the slower 115200 baud. Hold the BOOT button, "
          "tap RESET, then let go of BOOT.";
    } else if (need && need->action == recover::HumanAction::Replug) {
      title = "The board is not plugged in, so nothing was flashed.";
      detail =
          "The board is not on the USB bus. Plug it in, or unplug it and plug it back in, with a "
          "data cable.";
    } else {
      // A need with another action also comes here: its title is the worded error, and its message
      // still reaches the phase below.
      title = worded(error);
    }
    note(NoteKind::Failed, title, detail);
    phase::Failed phase{title, std::nullopt, std::nullopt};
    // The message and the action are set together or not at all; board_back and resolve_need
    // depend on the pair.
    if (need) {
      phase.need = need->message;
      phase.action = need->action;
    }
    send(Phase{std::move(phase)});
  }

  Job job_;
  Project project_;
  std::shared_ptr<Hub> hub_;
  uint32_t monitor_baud_;
  stream::StopFlag stop_;
  korl_core::Sender<Update> updates_;
  std::optional<recover::NeedsHuman> need_;  // what the flash asked of a person
  std::string step_ = "the job";             // what was running, for a failure's sentence
};

}  // namespace

std::string_view display_name(Job job) {
  switch (job) {
    case Job::Run: return "Run";
    case Job::Build: return "Build";
    case Job::Flash: return "Flash";
    case Job::Clean: return "Clean";
  }
  return "Run";
}

std::string_view stopped_text(Job job) {
  switch (job) {
    case Job::Run: return "Stopped watching. The board keeps running its firmware.";
    case Job::Build: return "Build stopped.";
    case Job::Flash: return "Stopped before flashing.";
    case Job::Clean: return "Clean stopped.";
  }
  return "Build stopped.";
}

// A phase added to the variant counts as not working until it is listed here.
bool working(const Phase& phase) {
  return std::holds_alternative<phase::Building>(phase) ||
         std::holds_alternative<phase::Flashing>(phase) ||
         std::holds_alternative<phase::Running>(phase) ||
         std::holds_alternative<phase::Cleaning>(phase);
}

Crash crash(std::string message, const std::vector<event::Frame>& frames) {
  for (const auto& frame : frames) {
    if (!frame.file) continue;
    if (frame.line) return Crash{std::move(message), fmt::format("{}:{}", *frame.file, *frame.line)};
    return Crash{std::move(message), *frame.file};
  }
  return Crash{std::move(message), std::nullopt};
}

RunSession::RunSession(korl_ui::App& app) : console_(app.make<console::Console>(true)) {}

void RunSession::start(Job job, Project project, std::shared_ptr<Hub> hub, uint32_t monitor_baud,
                       bool clear, korl_ui::EntityContext<RunSession>& cx) {
  // The old flag is raised and then replaced, not reset: the earlier worker holds the same flag
  // and must go on seeing it raised, while the new job needs one that is down.
  stop_->store(true);
  stop_ = stream::new_stop_flag();
  // A Clean compiles nothing that could report the problems anew, so the earlier ones stay listed.
  if (job != Job::Clean) problems_.clear();
  if (clear || console_.read().entries().empty()) {
    cx.app().update(console_, [](console::Console& c, auto& ccx) { c.clear(ccx); });
  }
  // The job and its first phase are set before the thread exists, so the session shows as working
  // at once and not only when the first update arrives.
  job_ = job;
  if (job == Job::Clean) {
    phase_ = phase::Cleaning{};
  } else {
    phase_ = phase::Building{"Starting cargo", 0};
  }
  // Each job has its own channel, so an earlier worker that is still ending cannot put its updates
  // among the new job's.
  auto [tx, rx] = korl_core::channel<Update>();
  // Built before the project is moved into the thread's closure. A Run of a project named "blinky"
  // gives "korl-run-blinky".
  std::string name = fmt::format("korl-{}-{}", lower(display_name(job)), project.name);
  auto spawned = stream::spawn(
      std::move(name), [job, project = std::move(project), hub = std::move(hub), monitor_baud,
                        stop = stop_, tx = std::move(tx)]() mutable {
        Worker(job, std::move(project), std::move(hub), monitor_baud, std::move(stop),
               std::move(tx))
            .run();
      });
  if (spawned) {
    // The pump gets a weak handle to the session, so a running job does not by itself keep the
    // session alive.
    pump_ = stream::pump(cx.app(), cx.weak(), std::move(rx),
                         [](RunSession& s, std::vector<Update> batch,
                            korl_ui::EntityContext<RunSession>& scx) {
                           s.apply(std::move(batch), scx);
                         });
  } else {
    // No worker will send an ending, so the failure is set here. It has no need or action, which
    // makes board_back and resolve_need leave it alone.
    pump_ = {};
    const auto* io = spawned.error().source();
    phase_ = phase::Failed{
        fmt::format("Could not start: {}", io ? io->text : spawned.error().message()),
        std::nullopt, std::nullopt};
  }
  cx.notify();
}

void RunSession::stop(korl_ui::EntityContext<RunSession>& cx) {
  // Without a running job this has no lasting effect, since start() makes a new flag for the next
  // one.
  stop_->store(true);
  cx.notify();
}

void RunSession::board_back(korl_ui::EntityContext<RunSession>& cx) {
  auto* failed = std::get_if<phase::Failed>(&phase_);
  // Only a failure that still waits for a replug changes. After resolve_need the need is empty, so
  // a board that appears later leaves the phase as it is. The assignment below destroys what
  // failed points to, so it must not be used after it.
  if (!failed || !failed->need || failed->action != korl_core::recover::HumanAction::Replug) return;
  phase_ = phase::BoardBack{};
  cx.notify();
}

void RunSession::resolve_need(korl_ui::EntityContext<RunSession>& cx) {
  auto* failed = std::get_if<phase::Failed>(&phase_);
  if (!failed || !failed->need) return;
  failed->need.reset();
  failed->action.reset();
  cx.notify();
}

// Ports, phases and problems are applied one by one, and the last phase in a batch wins. Console
// entries are gathered in their order and added in one step, so a batch of hundreds costs a single
// console update.
void RunSession::apply(std::vector<Update> batch, korl_ui::EntityContext<RunSession>& cx) {
  bool changed = false;
  std::vector<Entry> entries;
  entries.reserve(batch.size());
  for (auto& update : batch) {
    if (auto* port = std::get_if<Port>(&update)) {
      port_ = std::move(port->path);
      // An empty id clears the board of an earlier job, so port_ and board_ always come from the
      // same update.
      board_ = port->board.empty() ? std::nullopt : std::optional(std::move(port->board));
      changed = true;
    } else if (auto* phase = std::get_if<Phase>(&update)) {
      phase_ = std::move(*phase);
      changed = true;
    } else if (auto* entry = std::get_if<Entry>(&update)) {
      entries.push_back(std::move(*entry));
    } else if (auto* problem = std::get_if<Problem>(&update)) {
      problems_.push_back(std::move(*problem));
      changed = true;
    }
  }
  bool was_empty = false;
  if (!entries.empty()) {
    // Read before the entries are added. Entries alone do not notify the session's observers,
    // except when they are the first in an empty console.
    was_empty = console_.read().entries().empty();
    cx.app().update(console_, [&](console::Console& c, auto& ccx) {
      c.extend(std::move(entries), ccx);
    });
  }
  if (changed || was_empty) cx.notify();
}

}  // namespace korl_desktop::session
