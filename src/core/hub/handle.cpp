// HubHandle: one set of board operations over either form of the hub, another process's through
// the Client or this process's own, so that callers never branch on the form. The composite
// operations that attach and then follow (from boot, after a flash) are built on them here.
#include "core/hub/client.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/device/recover.hpp"
#include "core/hub/backend.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/ring.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/share.hpp"
#include "core/hub/wire.hpp"
#include "core/monitor/monitor.hpp"
#include "core/project/cargo.hpp"
#include "core/sys/paths.hpp"

namespace korl_core::hub::client {

struct HubHandle::Sessions {
  std::mutex mutex;  // guards map; held only to insert or remove
  std::unordered_map<SessionId, share::Attachment> map;
};

Result<HubHandle> HubHandle::open(std::string_view client, const OnSilent& on_silent) {
  return open_at(paths::hub_socket(), client, std::make_shared<System>(), on_silent);
}

Result<HubHandle> HubHandle::open_at(const std::filesystem::path& socket, std::string_view client,
                                     std::shared_ptr<Backend> backend,
                                     const OnSilent& on_silent) {
  std::optional<std::chrono::steady_clock::time_point> refused_since;
  // A holder that the caller gave up on is not dialled again.
  bool gave_up = false;
  OnSilent asked;
  if (on_silent) {
    asked = [&](const serve::Holder& holder) {
      gave_up = !on_silent(holder);
      return !gave_up;
    };
  }
  for (;;) {
    auto connected = Client::connect(socket, std::string(client), asked);
    if (connected) return HubHandle(std::move(*connected));
    // A stopped holder is named; any other failure but a lost hub is the hub's answer.
    if (!connected.error().is<error::HubUnreachable>() || gave_up) {
      return fail(std::move(connected).error());
    }
    auto holder = serve::holder(socket);
    if (!holder) {
      return local(Hub::with_backend(std::move(backend), kRingEvents, kRingBytes),
                   std::string(client));
    }
    if (holder->stopped) return fail(serve::stopped_holder(socket, *holder));
    // Asking again would be refused the same way, and waiting would end in a wrong word.
    if (serve::refuses_this_user(socket)) return fail(serve::refused_holder(socket, *holder));
    // It holds the lock but took no connection: it is starting to serve, or stopping and about
    // to let go, or its socket file is gone, and with it every way to reach it.
    const auto now = std::chrono::steady_clock::now();
    if (!refused_since) refused_since = now;
    if (now - *refused_since >= Link::kTakeOver) {
      return fail(serve::unreachable_holder(socket, *holder));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

HubHandle::HubHandle(std::variant<Local, Client> form) : form_(std::move(form)) {}
HubHandle::HubHandle(HubHandle&&) noexcept = default;
HubHandle& HubHandle::operator=(HubHandle&&) noexcept = default;
HubHandle::~HubHandle() = default;

HubHandle HubHandle::local(std::shared_ptr<Hub> hub, std::string client) {
  return HubHandle(Local{std::move(hub), std::make_unique<Sessions>(), std::move(client)});
}

std::optional<std::string> HubHandle::server() const {
  if (const auto* remote = std::get_if<Client>(&form_)) return remote->server();
  return std::nullopt;
}

std::optional<pid_t> HubHandle::server_pid() const {
  if (const auto* remote = std::get_if<Client>(&form_)) return remote->server_pid();
  return std::nullopt;
}

std::optional<std::filesystem::path> HubHandle::socket() const {
  if (const auto* remote = std::get_if<Client>(&form_)) return remote->socket();
  return std::nullopt;
}

Result<serve::Server> HubHandle::serve(const std::filesystem::path& socket, std::string name) {
  if (is_remote()) return fail(Error{error::HubServed{socket.string()}});
  return serve::serve(std::get<Local>(form_).hub, socket, std::move(name));
}

Result<serve::Server> HubHandle::serve_default(std::string name) {
  paths::mark_home();
  return serve(paths::hub_socket(), std::move(name));
}

bool HubHandle::alive() {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->alive();
  return true;
}

Result<std::vector<BoardState>> HubHandle::boards() {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->boards();
  return std::get<Local>(form_).hub->boards();
}

Result<wire::Attached> HubHandle::attach(std::string_view board, const MonitorOptions& options) {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->attach(board, options);
  auto& local = std::get<Local>(form_);
  auto attachment = KORL_TRY(Hub::share(local.hub, board, options));
  wire::Attached attached = attachment.attached();
  std::lock_guard lock(local.sessions->mutex);
  local.sessions->map.insert_or_assign(attached.session, std::move(attachment));
  return attached;
}

void HubHandle::detach(SessionId session) {
  if (auto* remote = std::get_if<Client>(&form_)) {
    (void)remote->detach(session);
    return;
  }
  auto& sessions = *std::get<Local>(form_).sessions;
  std::optional<share::Attachment> removed;
  {
    std::lock_guard lock(sessions.mutex);
    auto it = sessions.map.find(session);
    if (it == sessions.map.end()) return;
    removed.emplace(std::move(it->second));
    sessions.map.erase(it);
  }
  // Detaching may join the board's reader thread: never under the map's lock.
  removed.reset();
}

void HubHandle::on_silent_reads(OnSilent on_silent) {
  if (auto* remote = std::get_if<Client>(&form_)) remote->on_silent_reads(std::move(on_silent));
}

void HubHandle::say_waits(Say say) {
  if (auto* remote = std::get_if<Client>(&form_)) remote->say_waits(std::move(say));
}

Result<Rest> HubHandle::take_rest(SessionId session, std::uint64_t cursor,
                                  std::uint64_t ends_at) {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->take_rest(session, cursor, ends_at);
  const auto rest = std::max<std::uint64_t>(ends_at - std::min(cursor, ends_at), 1);
  auto batch = std::make_shared<ring::Batch>(KORL_TRY(read(
      session, wire::Filtering{}, cursor, static_cast<std::size_t>(rest), std::chrono::milliseconds(0))));
  return Rest([batch]() -> Result<ring::Batch> { return std::move(*batch); });
}

std::optional<SessionEnd> HubHandle::told_end(SessionId session) {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->told_end(session);
  return std::nullopt;
}

Result<std::uint64_t> HubHandle::end(SessionId session) {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->end(session);
  return std::get<Local>(form_).hub->end(session);
}

Result<ring::Batch> HubHandle::read(SessionId session, const wire::Filtering& filter,
                                    std::uint64_t cursor, std::size_t max,
                                    std::chrono::milliseconds wait) {
  return read(session, filter, cursor, max, wait, {});
}

Result<ring::Batch> HubHandle::read(SessionId session, const wire::Filtering& filter,
                                    std::uint64_t cursor, std::size_t max,
                                    std::chrono::milliseconds wait,
                                    std::vector<ring::Sequenced> room) {
  return read(session, filter, cursor, max, wait, std::move(room), nullptr);
}

Result<ring::Batch> HubHandle::read(SessionId session, const wire::Filtering& filter,
                                    std::uint64_t cursor, std::size_t max,
                                    std::chrono::milliseconds wait,
                                    std::vector<ring::Sequenced> room,
                                    const std::atomic<bool>* stop) {
  if (auto* remote = std::get_if<Client>(&form_)) {
    return remote->read(session, filter, cursor, max, wait);
  }
  auto ring_filter = KORL_TRY(filter.filter());
  return std::get<Local>(form_).hub->read(session, cursor, max, wait, ring_filter,
                                          std::move(room), stop);
}

Result<ring::Batch> HubHandle::lend(SessionId session, std::uint64_t cursor, std::size_t max,
                                    std::chrono::milliseconds wait, ring::Batch room,
                                    const std::atomic<bool>* stop) {
  if (auto* remote = std::get_if<Client>(&form_)) {
    return remote->read(session, wire::Filtering{}, cursor, max, wait);
  }
  return std::get<Local>(form_).hub->lend(session, cursor, max, wait, std::move(room), stop);
}

void HubHandle::wake_readers(SessionId session) {
  if (auto* local = std::get_if<Local>(&form_)) local->hub->wake_readers(session);
}

Result<void> HubHandle::write(std::string_view board, std::span<const std::uint8_t> bytes) {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->write(board, bytes);
  return std::get<Local>(form_).hub->write(board, bytes);
}

Result<void> HubHandle::reset(std::string_view board, std::optional<std::string_view> holder) {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->reset(board, holder);
  const Local& local = std::get<Local>(form_);
  return local.hub->reset(board, local.holder_for(holder));
}

Result<void> HubHandle::record(std::string_view board,
                               const std::optional<std::filesystem::path>& path, Since since) {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->record(board, path, since);
  return std::get<Local>(form_).hub->record_since(board, path, since);
}

Result<void> HubHandle::flash(std::string_view board, const std::filesystem::path& project,
                              const FlashOptions& options, const Progress& progress) {
  if (auto* remote = std::get_if<Client>(&form_)) {
    return remote->flash(board, project, options, progress);
  }
  // The serving side opens the project the same way, so both forms refuse the same folders.
  auto opened = KORL_TRY(cargo::Project::open(project));
  const Local& local = std::get<Local>(form_);
  FlashOptions named = options;
  if (auto holder = local.holder_for(options.holder)) named.holder = std::string(*holder);
  return local.hub->flash(board, opened, named, progress);
}

void HubHandle::stop_flashes() {
  if (auto* local = std::get_if<Local>(&form_)) local->hub->stop_flashes();
}

std::optional<std::string> HubHandle::holder(std::string_view board) {
  if (auto* remote = std::get_if<Client>(&form_))
    return remote->holder(board).value_or(std::nullopt);
  return std::get<Local>(form_).hub->holder(board);
}

Result<void> HubHandle::borrow(std::string_view board, std::optional<std::string_view> holder,
                               const OnLoan& use, LoanFailure order, const Say& say,
                               const Say& warn, std::shared_ptr<std::atomic<bool>> stop) {
  return borrow(
      board, holder, [&](const espflash::Port& port, const Fd&) { return use(port); }, order, say,
      warn, std::move(stop));
}

Result<void> HubHandle::borrow(std::string_view board, std::optional<std::string_view> holder,
                               const OnLockedLoan& use, LoanFailure order, const Say& say,
                               const Say& warn, std::shared_ptr<std::atomic<bool>> stop) {
  if (auto* remote = std::get_if<Client>(&form_)) {
    return remote->borrow(board, holder, use, order, say, warn, std::move(stop));
  }
  const auto& local = std::get<Local>(form_);
  if (!stop) return local.hub->borrow(board, local.holder_for(holder), use);
  // A stop while the loan waits for the board's turn ends the wait, as through another process's
  // hub, and no write starts for it.
  const auto named = local.holder_for(holder);
  Write write("loan", std::string(named.value_or("the board hub")), std::move(stop));
  return local.hub->borrow(board, named, use, &write);
}

Result<monitor::Session> HubHandle::attach_from_boot(const std::shared_ptr<HubHandle>& handle,
                                                     std::string_view board,
                                                     const MonitorOptions& options,
                                                     Following following) {
  std::shared_ptr<HubHandle> through = handle;
  auto tried = through->attach(board, options);
  // A serving process that hands the boards over while this attach opens the board refuses it,
  // or drops the connection: whoever serves next opens it, recording and all, as asked.
  if (!tried && following.link &&
      (tried.error().is<error::HubUnreachable>() || refused_by_hand_over(tried.error()))) {
    tried = attach_after_loss(*following.link, through, board, options,
                              std::chrono::steady_clock::now(),
                              [&](std::shared_ptr<HubHandle> now) { through = std::move(now); });
  }
  auto attached = KORL_TRY(std::move(tried));
  // A session that was already open kept its own recording and was not reset by this attach.
  if (options.record && attached.joined) {
    KORL_CHECK(through->record(board, options.record, Since::now));
  }
  if (options.reset && attached.joined) KORL_CHECK(through->reset(board, std::nullopt));
  return hub::stream(through, attached.session, attached.start, std::move(following));
}

namespace {

// The lost process's flashing tool may hold the board's port a while longer, until its group is
// ended: that is waited for here, where a stop of the requester ends the wait (Interrupted), and
// not in the attach, whose open of the port waits on regardless. Whatever else keeps the port is
// left to the attach to meet as it would.
Result<void> lost_tool_gone(HubHandle& now, std::string_view board, const exec::StopFlag& stop) {
  if (!stop) return {};
  for (const auto& state : KORL_TRY(now.boards())) {
    if (state.id.text() != board && state.port.path != board) continue;
    auto free = flash_lock::wait_free(state.port.path, flash_lock::kFlasherWait, stop);
    if (!free && free.error().is<error::Interrupted>()) return free;
    return {};
  }
  return {};
}

}  // namespace

Result<monitor::Session> HubHandle::flash_following(const std::shared_ptr<HubHandle>& handle,
                                                    std::string_view board,
                                                    const std::filesystem::path& project,
                                                    const FlashOptions& options,
                                                    const Progress& progress, const Notice& notice,
                                                    std::optional<recover::NeedsHuman>& diagnosis,
                                                    Following following) {
  std::shared_ptr<HubHandle> through = handle;
  auto attached = KORL_TRY(through->attach(board, MonitorOptions{}));
  SessionId session = attached.session;
  // Taken before flashing, so that everything the board prints afterwards is followed; the
  // flash's own progress in between was shown as it happened.
  auto cursor = KORL_TRY(through->end(session));
  Survival survival;
  if (following.link) {
    // A flash that starts again through whoever serves next is followed there, from just before.
    survival.go_on = [&](const std::shared_ptr<HubHandle>& lost)
        -> Result<std::shared_ptr<HubHandle>> {
      auto now = KORL_TRY(following.link->reconnect(lost));
      if (now == lost) return now;
      // Opening the port waits for the lost process's flashing tool to let go of it.
      KORL_CHECK(lost_tool_gone(*now, board, options.stop));
      auto again = KORL_TRY(now->attach(board, MonitorOptions{}));
      session = again.session;
      cursor = KORL_TRY(now->end(session));
      return now;
    };
    survival.say = following.say;
  }
  KORL_CHECK(
      flash_with_retry(through, board, project, options, progress, notice, diagnosis, survival));
  following.after_flash = true;
  return hub::stream(through, session, cursor, std::move(following));
}

}  // namespace korl_core::hub::client
