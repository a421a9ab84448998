#include "mcp/tools.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/thread_name.hpp"
#include "core/catalog/boards.hpp"
#include "core/catalog/chips.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/hub.hpp"
#include "core/sys/paths.hpp"
#include "mcp/pool.hpp"
#include "mcp/replay.hpp"
#include "mcp/server.hpp"

namespace korl_mcp::tools {

using korl_core::Result;
using Json = nlohmann::ordered_json;

Shared::Shared(std::filesystem::path dir, std::shared_ptr<replay::Recordings> replays,
               std::shared_ptr<pool::Pool> pool)
    : dir(std::move(dir)), replays(std::move(replays)), pool(std::move(pool)) {}

namespace {

// The private hub for recordings, beside another process's hub.
std::shared_ptr<HubHandle> recordings_hub(const std::shared_ptr<replay::Recordings>& replays) {
  auto hub = korl_core::hub::Hub::with_backend(replays);
  hub->sessions_from(kReplaySessions);
  return std::make_shared<HubHandle>(HubHandle::local(std::move(hub)));
}

}  // namespace

std::shared_ptr<Shared> Shared::create(std::filesystem::path dir,
                                       std::shared_ptr<pool::Pool> pool) {
  auto replays = std::make_shared<replay::Recordings>(std::make_shared<korl_core::hub::System>());
  std::shared_ptr<Shared> shared(new Shared(std::move(dir), replays, std::move(pool)));
  // The thread ends before the state does (end_first), so it may keep a plain pointer.
  try {
    shared->first_ = std::thread([raw = shared.get()] { raw->connect_first(); });
  } catch (const std::system_error&) {
    shared->connect_first();
  }
  return shared;
}

Shared::~Shared() {
  end_first();
}

void Shared::connect_first() {
  korl_core::thread_name::set("korl mcp hub");
  // A holder that takes the connection and does not answer may be slow, not hung: the connection
  // waits for it, so that it serves the agent once it answers, and this process serves the
  // boards once it ends. The calls meanwhile name it rather than wait.
  auto connected = server::connect_hub(replays, [this](const korl_core::hub::serve::Holder& h) {
    {
      std::lock_guard lock(first_mutex_);
      if (!replay_hub_) replay_hub_ = recordings_hub(replays);
      silent_ = h;
    }
    first_changed_.notify_all();
    return !stopping->load();
  });
  // A hub that another process serves, stopped in its terminal for now, is its hub all the same:
  // the tools name that process until it goes on.
  const bool beside_another = !connected || connected->first->is_remote();
  if (connected) {
    {
      std::unique_lock lock(hub_mutex_);
      hub_ = std::move(connected->first);
    }
    std::lock_guard server_lock(hub_server_mutex_);
    if (connected->second) hub_server_.emplace(std::move(*connected->second));
  }
  {
    std::lock_guard lock(first_mutex_);
    if (!replay_hub_ && beside_another) replay_hub_ = recordings_hub(replays);
    settled_ = true;
    silent_.reset();
  }
  first_changed_.notify_all();
}

std::optional<korl_core::hub::serve::Holder> Shared::first_known() const {
  std::unique_lock lock(first_mutex_);
  first_changed_.wait(lock, [&] { return settled_ || silent_; });
  if (settled_) return std::nullopt;
  return silent_;
}

void Shared::end_first() {
  stopping->store(true);
  if (first_.joinable()) first_.join();
}

std::shared_ptr<HubHandle> Shared::replay_hub() const {
  (void)first_known();
  std::lock_guard lock(first_mutex_);
  return replay_hub_;
}

Result<std::shared_ptr<HubHandle>> Shared::hub() {
  if (auto silent = first_known()) {
    // It may have been stopped in its terminal since: then it is named so.
    auto socket = korl_core::paths::hub_socket();
    auto now = korl_core::hub::serve::holder(socket);
    if (now && now->stopped) {
      return korl_core::fail(korl_core::hub::serve::stopped_holder(socket, *now));
    }
    return korl_core::fail(korl_core::hub::serve::silent_holder(socket, *silent));
  }
  auto recordings = replay_hub();
  std::shared_ptr<HubHandle> current;
  {
    std::shared_lock lock(hub_mutex_);
    current = hub_;
  }
  // A hub served by another process is alive while that process holds the hub's lock, also
  // when it answers slowly or is stopped: another hub here would fight it for the ports.
  if (current && current->alive()) return current;
  std::unique_lock lock(hub_mutex_);
  if (hub_ && hub_ != current && hub_->alive()) return hub_;
  auto [handle, server] = KORL_TRY(server::connect_hub(replays));
  hub_ = std::move(handle);
  {
    std::lock_guard server_lock(hub_server_mutex_);
    hub_server_.reset();
    if (server) hub_server_.emplace(std::move(*server));
  }
  {
    // The new hub numbers its sessions afresh: an entry of the gone hub would lend its board,
    // port and cursor to whatever session gets the same number there.
    std::lock_guard sessions_lock(sessions_mutex);
    std::erase_if(sessions, [&](const auto& entry) {
      const bool gone = !(recordings && entry.second.board.starts_with(replay::kPrefix));
      if (gone) went_with_hub.insert(entry.first);
      return gone;
    });
  }
  return hub_;
}

Result<std::shared_ptr<HubHandle>> Shared::hub_for(std::string_view board) {
  // Recordings play on the private hub, also while the holder of the boards does not answer.
  if (board.starts_with(replay::kPrefix)) {
    if (auto recordings = replay_hub()) return recordings;
  }
  return hub();
}

std::filesystem::path Shared::project_dir(const std::optional<std::string>& given) const {
  std::filesystem::path joined = given ? dir / *given : dir;
  return korl_core::paths::absolute(joined);
}

std::vector<SessionEntry> Shared::session_list() const {
  std::vector<SessionEntry> list;
  {
    std::lock_guard lock(sessions_mutex);
    for (const auto& [id, meta] : sessions) list.push_back(SessionEntry{id, meta});
  }
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.session < b.session; });
  return list;
}

void Shared::shutdown(const FinishOthers& finish_others) {
  // Raised first, so that a job its end cuts knows who cut it.
  stopping->store(true);
  // Every step stops, a flash through another process's hub too: a write this process asked for
  // is its own, and it ends with this process, cut part-way and said so, rather than be cut
  // unrecorded when the connection closes at exit.
  jobs.end_all();
  end_first();
  // The writes this process's hub runs for other processes (a terminal's flash through it) are
  // theirs: they end first, rather than with the agent's session.
  std::shared_ptr<korl_core::hub::serve::Works> others;
  {
    std::lock_guard lock(hub_server_mutex_);
    if (hub_server_) others = hub_server_->works();
  }
  if (others) {
    others->close();
    if (finish_others) finish_others(*others);
    while (!others->wait_idle(std::chrono::seconds(1))) {
    }
  }
  std::shared_ptr<HubHandle> current;
  {
    std::shared_lock lock(hub_mutex_);
    current = hub_;
  }
  if (current) current->stop_flashes();
  if (auto recordings = replay_hub()) recordings->stop_flashes();
  for (const auto& entry : session_list()) {
    if (auto hub = hub_for(entry.meta.board)) (*hub)->detach(entry.session);
  }
  std::lock_guard lock(hub_server_mutex_);
  hub_server_.reset();
}

bool Shared::serving() const {
  (void)first_known();
  std::lock_guard lock(hub_server_mutex_);
  return hub_server_.has_value();
}

std::vector<std::string> stable_chip_ids() {
  std::vector<std::string> ids;
  for (const auto& chip : korl_core::chips::catalog()) {
    if (chip.stable) ids.emplace_back(chip.id);
  }
  return ids;
}

reply::Reply chips() {
  auto catalog = korl_core::chips::catalog();
  return reply::Reply(fmt::format("korl supports {} chips; stable: {}. The default is {}.",
                                  catalog.size(), fmt::join(stable_chip_ids(), ", "), "esp32c6"),
                      Json{{"chips", Json(catalog)}});
}

Result<reply::Reply> board_catalog(const params::BoardCatalog& record) {
  if (!record.board) {
    auto catalog = korl_core::boards::catalog();
    std::vector<std::string_view> ids;
    for (const auto& b : catalog) ids.push_back(b.id);
    return reply::Reply(fmt::format("korl knows {} boards: {}. Pass one as `board` for its pins.",
                                    catalog.size(), fmt::join(ids, ", ")),
                        Json{{"boards", Json(catalog)}});
  }
  const auto* b = KORL_TRY(korl_core::boards::find(*record.board));
  std::string led = b->led ? fmt::format("LED on GPIO{} ({})", *b->led, b->led_kind)
                           : fmt::format("no user LED ({})", b->led_kind);
  return reply::Reply(
      fmt::format("{} ({}, chip {}): {}, button on GPIO{}, UART TX GPIO{} / RX GPIO{}. Docs: {}",
                  b->name, b->id, b->chip, led, b->button, b->uart_tx, b->uart_rx, b->link),
      Json{{"board", *b}});
}

void feed_line(jobs::Job& job, std::vector<std::string>& lines, std::string line) {
  static constexpr std::string_view kSteps[] = {"Compiling", "Finished",   "Building",
                                                "Flashing",  "Connecting", "Chip type"};
  std::string_view text(line);
  text.remove_prefix(std::min(text.find_first_not_of(" \t\r\n\v\f"), text.size()));
  for (auto step : kSteps) {
    if (text.starts_with(step)) {
      job.set_progress(std::string(text), std::nullopt);
      break;
    }
  }
  job.push_line(line);
  lines.push_back(std::move(line));
}

void feed_flash_output(jobs::Job& job, std::vector<std::string>& lines,
                       const korl_core::espflash::FlashOutput& output) {
  if (const auto* w = std::get_if<korl_core::espflash::Written>(&output)) {
    std::uint64_t percent =
        w->total == 0 ? 100 : std::uint64_t{std::min(w->done, w->total)} * 100 / w->total;
    job.set_progress(
        fmt::format("Writing {:#x}: {}/{} blocks ({}%)", w->offset, w->done, w->total, percent),
        std::nullopt);
    return;
  }
  feed_line(job, lines, std::string(std::get<korl_core::espflash::OutputLine>(output).text));
}

Result<void> reset_board(Shared& server, HubHandle& hub, const std::string& board,
                         std::string_view port, const std::string& holder, std::string_view tool) {
  auto hold = KORL_TRY(server.boards.for_call(board, tool));
  // A reset would toggle the port's lines under the write of a korl that flashes the board
  // outside the hub.
  if (!port.starts_with(replay::kPrefix)) {
    auto flasher = korl_core::hub::flash_lock::holder(port);
    if (flasher && *flasher != holder) {
      return korl_core::fail(
          korl_core::Error{korl_core::error::BoardLeased{board, std::move(*flasher)}});
    }
  }
  return hub.reset(board, holder);
}

}  // namespace korl_mcp::tools
