/*
 * Creates a new firmware project in the background while the interface stays responsive.
 * Creation::start runs the blocking run() on a background task and reads its progress from a
 * channel with a repeating timer on the app's side. The task's completion handler, not the
 * progress channel, decides how the phase ends: Idle with a Created event, Idle after a cancel, or
 * Failed. Cancelling goes through an atomic flag that the task and the Creation share, so the
 * phase stays Creating until the task has returned.
 */
#include "desktop/sessions/creation.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/catalog/boards.hpp"
#include "core/catalog/chips.hpp"
#include "core/firmware/backtrace.hpp"
#include "core/project/scaffold.hpp"
#include "core/sys/exec.hpp"
#include "desktop/shell/wording/wording.hpp"

namespace korl_desktop::creation {
namespace {

using namespace std::chrono_literals;
namespace scaffold = korl_core::scaffold;

// Only the latest line is shown, so a chatty generator costs one update per period.
constexpr auto kDrainPeriod = 80ms;

constexpr std::string_view kBacktraceKeys[] = {"esp-backtrace"};
constexpr std::string_view kDefmtKeys[] = {"defmt"};
// One tick can stand for several generator options; this one passes both keys together.
constexpr std::string_view kEmbassyKeys[] = {"unstable-hal", "embassy"};
constexpr std::string_view kAllocKeys[] = {"alloc"};

}  // namespace

// The position in this array ties a tick to its keys: options() pairs ticks[i] with OPTIONS[i].
// Reordering the entries changes what a caller's existing ticks mean.
const std::array<TemplateOption, 4> OPTIONS = {{
    {"Panic backtraces",
     "esp-backtrace prints a panic with its frames, so korl can point at the line.", kBacktraceKeys,
     true},
    {"defmt logging", "Compact log frames decoded on the host instead of text lines.", kDefmtKeys,
     false},
    {"Embassy", "Async tasks on the embassy executor. Turns on esp-hal's unstable features.",
     kEmbassyKeys, false},
    {"Heap allocation", "A global allocator from esp-alloc, for Vec, String and Box.", kAllocKeys,
     false},
}};

// Ticks for the first and third options give "esp-backtrace", "unstable-hal", "embassy", in table
// order. A span shorter than the table leaves the remaining options off, and extra ticks are
// ignored. A key shared by two options would be listed once.
std::vector<std::string> options(std::span<const bool> ticks) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < OPTIONS.size() && i < ticks.size(); ++i) {
    if (!ticks[i]) continue;
    for (std::string_view key : OPTIONS[i].keys) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
    }
  }
  return keys;
}

// Blocks until the generator ends, so start() calls it from a background task. Name, location and
// target are checked before Generating is sent, so a request that fails there reports its error
// without ever showing generation as begun.
korl_core::Result<std::filesystem::path> run(const ProjectRequest& request,
                                             const korl_core::Sender<Update>& progress,
                                             const std::shared_ptr<std::atomic<bool>>& cancel) {
  KORL_CHECK(scaffold::check_name(request.name));
  KORL_CHECK(scaffold::check_location(request.location, request.name));
  // A null chip or board becomes an empty optional, leaving it to resolve to work out the target
  // from whichever was given.
  std::optional<std::string_view> chip;
  if (request.chip != nullptr) chip = request.chip->id;
  std::optional<std::string_view> board;
  if (request.board != nullptr) board = request.board->id;
  auto target = KORL_TRY(scaffold::resolve(chip, board));
  progress.send(Generating{});

  scaffold::NewProject project;
  project.name = request.name;
  project.dir = request.location;
  project.options = request.options;
  // The board to bind comes from its own request field; request.board serves to resolve the
  // target.
  project.board_id = request.bind;
  auto step = [&progress](std::string line) {
    // The generator's output may be coloured and padded. Lines that are blank once stripped are
    // not sent, so they cannot replace a useful line on screen.
    std::string plain = korl_core::backtrace::without_ansi(line);
    std::string_view shown = korl_core::text::trim(plain);
    if (!shown.empty()) progress.send(Line{std::string(shown)});
  };
  return scaffold::create(*target.chip, target.board, project,
                          korl_core::exec::Stoppable{step, cancel});
}

// A second start during a creation is ignored, which keeps one task and one timer chain per
// Creation. The phase changes before the task is spawned, so observers see Creating at once.
void Creation::start(ProjectRequest request, Cx& cx) {
  if (std::holds_alternative<Creating>(phase_)) return;
  // Each run gets a fresh flag; reusing the old one would start the new run already cancelled
  // after an earlier cancel.
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  phase_ = Creating{request.name, std::nullopt, false};
  cx.notify();

  auto [tx, rx] = korl_core::channel<Update>();
  // std::function needs a copyable target, and the shared pointer lets every copy read from the
  // same channel.
  auto receiver = std::make_shared<korl_core::Receiver<Update>>(std::move(rx));
  // Both callbacks hold the entity weakly, so a running task does not keep a closed Creation
  // alive; they return early once it is gone.
  auto weak = cx.weak();
  korl_ui::App& app = cx.app();

  // Takes what arrived, applies it in one update and comes back after the period, until the
  // work has dropped its end of the channel or the creation is gone.
  auto drain = std::make_shared<std::function<void(korl_ui::App&)>>();
  *drain = [weak, receiver, weak_drain = std::weak_ptr(drain)](korl_ui::App& app) {
    auto entity = weak.upgrade();
    if (!entity) return;
    std::vector<Update> batch;
    bool closed = false;
    for (;;) {
      Update update;
      auto got = receiver->try_recv(update);
      if (got != korl_core::RecvStatus::Value) {
        // An empty channel and a closed one both end the loop, but only the closed one ends the
        // polling.
        closed = got == korl_core::RecvStatus::Closed;
        break;
      }
      batch.push_back(std::move(update));
    }
    // The function refers to itself weakly, as a strong reference would form a cycle and never be
    // freed. The strong pointer taken here is handed to the next timer.
    auto again = weak_drain.lock();
    app.update(*entity, [&](Creation& c, Cx& ccx) {
      if (!batch.empty()) {
        // The result can arrive before the last drain. Updates left over by then are discarded, so
        // they cannot disturb a phase that is already Idle or Failed.
        if (auto* creating = std::get_if<Creating>(&c.phase_)) {
          for (auto& update : batch) {
            if (auto* line = std::get_if<Line>(&update)) {
              // Later lines overwrite earlier ones, so a batch of fifty still costs one
              // notification and shows the last.
              creating->line = std::move(line->text);
            } else {
              creating->generating = true;
            }
          }
          ccx.notify();
        }
      }
      if (closed || !again) {
        c.progress_.detach();
      } else {
        c.progress_ = app.after(kDrainPeriod, [again](korl_ui::App& a) { (*again)(a); });
      }
    });
  };
  // The drain's own timers hold it; the entity holds the latest timer.
  progress_ = app.after(kDrainPeriod, [drain](korl_ui::App& a) { (*drain)(a); });

  // The closures keep this run's own flag, because cancel_ is replaced by a later start.
  auto cancel = cancel_;
  result_ = app.spawn_background<korl_core::Result<std::filesystem::path>>(
      [request = std::move(request), tx = std::move(tx), cancel]() mutable {
        auto made = run(request, tx, cancel);
        // Dropping the sender closes the channel, which is the drain's signal to stop setting
        // timers.
        tx.reset();
        return made;
      },
      [weak, cancel](korl_ui::App& app, korl_core::Result<std::filesystem::path> made) {
        auto entity = weak.upgrade();
        if (!entity) return;
        app.update(*entity, [&](Creation& c, Cx& ccx) {
          c.result_.detach();
          // Success is tested before the cancel flag: a cancel that came too late to stop the
          // generator still ends in Created, since the project exists.
          if (made) {
            c.phase_ = Idle{};
            ccx.emit(Created{*made});
          } else if (made.error().code() == korl_core::ErrorCode::Interrupted &&
                     cancel->load(std::memory_order_acquire)) {
            // Our own cancel: the half-made folder is gone and nothing is wrong.
            c.phase_ = Idle{};
          } else if (auto* ended = made.error().get<korl_core::error::Interrupted>();
                     ended && !ended->signal) {
            c.phase_ = Failed{"esp-generate ended without being cancelled."};
          } else {
            // Also a signal nobody here sent (the OOM killer, a crash), which is no cancel.
            c.phase_ = Failed{wording::error(made.error())};
          }
          ccx.notify();
        });
      });
}

// Sets the flag and leaves the phase alone; the completion handler moves it on when the task
// returns. Until then stopping() is true and start() is still refused.
void Creation::cancel(Cx& cx) {
  if (!std::holds_alternative<Creating>(phase_)) return;
  cancel_->store(true, std::memory_order_release);
  cx.notify();
}

bool Creation::stopping() const {
  // The phase is checked first because cancel_ has a flag to point at only once start() has run,
  // and a flag left set by an earlier run must not count.
  return std::holds_alternative<Creating>(phase_) && cancel_->load(std::memory_order_acquire);
}

// Does nothing in any phase but Failed, so dismissing an old message cannot reset a creation that
// is under way.
void Creation::clear_failure(Cx& cx) {
  if (!std::holds_alternative<Failed>(phase_)) return;
  phase_ = Idle{};
  cx.notify();
}

}  // namespace korl_desktop::creation
