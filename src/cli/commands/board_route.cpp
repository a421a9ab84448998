// Kept out of any one command's file: flash, run, monitor and the board commands serve and follow
// through the hub, and name the board in their status lines, the same way.
#include "cli/commands/board_route.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "core/base/text.hpp"
#include "core/hub/serve.hpp"
#include "core/monitor/watch.hpp"
#include "core/sys/paths.hpp"

namespace korl_cli {

namespace client = korl_core::hub::client;

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

// How a command waits for a process that holds the boards and takes its connection but does not
// answer: said once, naming it, for as long as the command is not stopped and, with a time limit,
// until the limit counted from the wait's making. A stopped holder is refused at once, named.
class SilentHolderWait {
 public:
  // `stops` ends the wait: the command's stop, or for a write a stop signal alone.
  explicit SilentHolderWait(std::optional<std::uint64_t> limit_seconds,
                            std::shared_ptr<std::atomic<bool>> stops);
  korl_core::hub::client::OnSilent on_silent() const;
  // The opening's failure as the command reports it: its time limit or its stop, when one of them
  // ended the wait; else the failure as it is.
  korl_core::Error failure(korl_core::Error error) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct SilentHolderWait::State {
  std::optional<std::chrono::steady_clock::time_point> until;
  std::optional<std::uint64_t> limit_seconds;
  std::atomic<bool> told{false};
  std::atomic<bool> ran_out{false};
  std::shared_ptr<std::atomic<bool>> stops;
};

SilentHolderWait::SilentHolderWait(std::optional<std::uint64_t> limit_seconds,
                                   std::shared_ptr<std::atomic<bool>> stops)
    : state_(std::make_shared<State>()) {
  state_->limit_seconds = limit_seconds;
  state_->stops = std::move(stops);
  if (limit_seconds) {
    state_->until = std::chrono::steady_clock::now() + std::chrono::seconds(*limit_seconds);
  }
}

client::OnSilent SilentHolderWait::on_silent() const {
  return [state = state_](const korl_core::hub::serve::Holder& holder) {
    if (holder.stopped || state->stops->load()) return false;
    // Said even when the limit ran out before the first quiet spell ended: a time limit shorter
    // than that spell must not leave the user with "timed out" and no word of whom it waited for.
    if (!state->told.exchange(true)) {
      output::status(fmt::format(
          "{} (process {}) holds the boards but does not answer; waiting for it (end it and this "
          "one serves)",
          korl_core::text::in_sentence(holder.name), holder.pid));
    }
    if (state->until && std::chrono::steady_clock::now() >= *state->until) {
      state->ran_out.store(true);
      return false;
    }
    return true;
  };
}

korl_core::Error SilentHolderWait::failure(korl_core::Error error) const {
  if (state_->ran_out.load() && state_->limit_seconds) {
    return korl_core::error::Timeout{korl_core::watch::duration_text(*state_->limit_seconds),
                                     std::nullopt};
  }
  if (state_->stops->load()) return korl_core::error::Interrupted{};
  return error;
}

korl_core::Result<std::shared_ptr<client::Link>> open_link(
    std::string client, std::optional<std::uint64_t> limit_seconds,
    std::shared_ptr<std::atomic<bool>> stops) {
  const SilentHolderWait silent(limit_seconds, stops ? std::move(stops) : stop::flag());
  auto opened = client::Link::open(std::move(client), silent.on_silent());
  if (!opened) return korl_core::fail(silent.failure(std::move(opened).error()));
  return std::move(*opened);
}

void hub_notice(client::HubHandle& handle) {
  if (auto server = handle.server()) {
    output::status(fmt::format("{} holds the boards; going through it", *server));
  }
  handle.say_waits([](const std::string& text) { output::status(text); });
}

std::string target_text(const korl_core::config::ChosenBoard& target,
                        std::optional<uint32_t> baud) {
  // The name comes from boards.toml, the port perhaps from the project's korl.toml.
  std::string text = " " + korl_core::text::isolated(target.port);
  if (target.name) text += fmt::format(" ({})", korl_core::text::isolated(*target.name));
  if (baud) text += fmt::format(" at {} baud", *baud);
  return text;
}

std::string trimmed_end(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

namespace {

using korl_core::hub::serve::Works;

// Waits for the writes to boards that `works` runs for other processes, saying each once.
void finish_others_writes(const std::shared_ptr<Works>& works) {
  std::vector<Works::Work> said;
  std::optional<stop::Hold> hold;
  for (;;) {
    auto now = works->now();
    if (now.empty()) return;
    // Held before the line that invites the Ctrl+C: one typed at once must cut, not end korl.
    // The cut runs on the stop thread, which may still run it as the hold goes.
    if (!hold) {
      hold.emplace([works] {
        for (const auto& work : works->cut_all()) output::status(work.cut_line());
      });
    }
    for (const auto& work : now) {
      if (std::ranges::find(said, work) != said.end()) continue;
      said.push_back(work);
      output::status(work.waiting_line(stop::cut_hint()));
    }
    (void)works->wait_idle(std::chrono::milliseconds(200));
  }
}

}  // namespace

namespace {

// The writes a hub serves for others once it is serving, after `link` was asked to serve.
std::shared_ptr<Works> serve_now(const std::shared_ptr<client::Link>& link) {
  if (auto served = link->serve(); !served) {
    output::warn("other programs cannot share the board while this runs: " +
                 served.error().message());
  }
  return link->works();
}

}  // namespace

Serving::Serving(const std::shared_ptr<client::Link>& link)
    : link_(link),
      gone_([weak = std::weak_ptr<client::Link>(link)] {
        if (auto held = weak.lock(); held && held->serving()) {
          ::unlink(korl_core::paths::hub_socket().c_str());
        }
      }),
      // A stopping server waits only for what ran when it was asked: a write asked for later is
      // refused at once, naming this process, rather than run before it may end.
      closing_([works = serve_now(link)] {
        if (works) works->close();
      }) {}

Serving::~Serving() {
  auto link = link_.lock();
  if (!link) return;
  // A process that serves others owns none of their work: stopping to serve now would cut it.
  if (auto works = link->works()) {
    works->close();
    finish_others_writes(works);
  }
}

Serving serve_while_running(const std::shared_ptr<client::Link>& link) {
  return Serving(link);
}

client::Following following(const std::shared_ptr<client::Link>& link, std::string board,
                            korl_core::hub::MonitorOptions options) {
  client::Following follow;
  follow.interrupt = stop::flag();
  follow.link = link;
  follow.board = std::move(board);
  follow.options = std::move(options);
  follow.say = [](const std::string& text) { output::status(text); };
  return follow;
}

}  // namespace korl_cli
