#include "core/hub/client.hpp"

#include <sys/socket.h>
#ifdef __APPLE__
#include <sys/un.h>
#endif

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/base/heap.hpp"
#include "core/device/recover.hpp"
#include "core/hub/backend.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/ring.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/share.hpp"
#include "core/hub/wire.hpp"
#include "core/model/event.hpp"
#include "core/monitor/monitor.hpp"
#include "core/project/cargo.hpp"
#include "core/sys/paths.hpp"
#include "core/toolchain/env.hpp"

namespace korl_core::hub::client {
namespace {

LineStream::Deadline deadline(Connection::Wait wait) {
  if (!wait) return std::nullopt;
  return LineStream::within(*wait);
}

using wire::Request;
using wire::Response;

using wire::kLongestWait;
using Wait = Connection::Wait;
// What the follower asks for in one read.
constexpr std::size_t kFollowMax = 512;
constexpr std::chrono::milliseconds kFollowWait{100};
// After a read that caught up with the board the follower lets events gather this long before it
// reads again. A board sending flat out then wakes the follower and the watch once per few
// hundred events instead of once per piece the port gives (about fifty lines), and each wake
// costs both sides a switch of threads: about a fifth of korl monitor's processor time. A line
// after a quiet spell still shows at once; one close behind another waits at most this long.
constexpr std::chrono::milliseconds kFollowGather{2};
// How many events the follower hands on that the command has not taken yet. A command that
// prints more slowly than the board sends holds the follower back, and the follower holds the
// board back through the ring, rather than the events piling up here without bound.
constexpr std::size_t kFollowAhead = 4096;

Error unreachable_at(const std::filesystem::path& socket, std::string detail) {
  return Error{error::HubUnreachable{socket.string(), std::move(detail)}};
}

std::string no_answer(std::chrono::milliseconds wait) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return fmt::format("the serving process did not answer within {} second{}", seconds,
                     seconds == 1 ? "" : "s");
}

bool is_unreachable(const Error& error) {
  return error.is<error::HubUnreachable>();
}

template <typename T>
bool is_unreachable(const Result<T>& result) {
  return !result && is_unreachable(result.error());
}

Error out_of_turn(const std::filesystem::path& socket, const Response& reply) {
  return unreachable_at(socket, fmt::format("it answered `{}` out of turn",
                                            wire::response_name(reply.value.index())));
}

// The mapped errors that name what the caller asked about rather than what the hub wrote.
template <typename T>
Result<T> session_closed_as(Result<T> result, SessionId session) {
  if (result) return result;
  if (const auto* remote = result.error().template get<error::Remote>();
      remote && remote->value.code == ErrorCode::SessionClosed) {
    return fail(Error{error::SessionClosed{session}});
  }
  return result;
}

template <typename T>
Result<T> board_not_attached_as(Result<T> result, std::string_view board) {
  if (result) return result;
  if (const auto* remote = result.error().template get<error::Remote>();
      remote && remote->value.code == ErrorCode::BoardNotAttached) {
    return fail(Error{error::BoardNotAttached{std::string(board)}});
  }
  return result;
}

Result<void> expect_done(const std::filesystem::path& socket, const Response& reply) {
  if (std::holds_alternative<Response::Done>(reply.value)) return {};
  return fail(out_of_turn(socket, reply));
}

// The reply's payload of kind R, or the out-of-turn failure.
template <typename R>
Result<R> expect(const std::filesystem::path& socket, Response reply) {
  if (auto* value = std::get_if<R>(&reply.value)) return std::move(*value);
  return fail(out_of_turn(socket, reply));
}

// An error reply as the local error it stands for; any other reply as it is.
Result<Response> answer_of(Response reply) {
  if (auto* error = std::get_if<Response::Error>(&reply.value)) {
    return fail(from_reply(std::move(error->error)));
  }
  return reply;
}

Result<Connection> dial_at(const std::filesystem::path& socket) {
  auto fd = connect_unix(socket, LineStream::within(kGreetWait));
  if (!fd) {
    if (fd.error().errno_value == ETIMEDOUT)
      return fail(unreachable_at(socket, no_answer(kGreetWait)));
    return fail(unreachable_at(socket, std::move(fd.error().text)));
  }
  return Connection(std::move(*fd), socket);
}

}  // namespace

// ---- Connection ----

Connection::Connection(Fd socket, std::filesystem::path socket_path)
    : stream_(std::move(socket), kLongestReply), socket_(std::move(socket_path)) {}

Error Connection::lose(std::string detail) {
  if (!lost_) lost_ = detail;
  return unreachable_at(socket_, std::move(detail));
}

Error Connection::lose(const LineStream::Fault& fault, Wait wait) {
  switch (fault.failure) {
    case LineStream::Failure::TimedOut:
      return lose(no_answer(wait.value_or(std::chrono::milliseconds(0))));
    case LineStream::Failure::TooLong:
      return lose(fmt::format("its answer was not hub protocol {} (a line longer than {} bytes)",
                              wire::kVersion, kLongestReply));
    case LineStream::Failure::Io:
      break;
  }
  return lose(fault.error.text);
}

Result<void> Connection::send(const Request& request, Wait wait) {
  if (lost_) return fail(unreachable_at(socket_, *lost_));
  auto json = wire::write_request(request);
  if (!json) return fail(Error{error::CommandFailed{json.error().message()}});
  auto sent = stream_.write_line(*json, deadline(wait));
  if (!sent) return fail(lose(sent.error(), wait));
  return {};
}

Result<Response> Connection::receive(Wait wait) {
  if (lost_) return fail(unreachable_at(socket_, *lost_));
  auto line = stream_.read_line(deadline(wait));
  if (!line) return fail(lose(line.error(), wait));
  return reply(std::move(*line));
}

Result<Response> Connection::await(const std::function<bool()>& alive) {
  if (lost_) return fail(unreachable_at(socket_, *lost_));
  for (;;) {
    auto line = stream_.read_line(LineStream::within(kQuietWait));
    if (line) return reply(std::move(*line));
    // A read that timed out is taken up again where it stopped.
    if (line.error().failure != LineStream::Failure::TimedOut) return fail(lose(line.error(), {}));
    if (!alive()) return fail(lose(no_answer(kGreetWait)));
  }
}

Result<Response> Connection::reply(std::optional<std::string> line) {
  if (!line) return fail(lose("the serving process closed the connection"));
  auto reply = wire::read_response(*line);
  if (!reply) {
    return fail(lose(fmt::format("its answer was not hub protocol {} ({})", wire::kVersion,
                                 reply.error().message())));
  }
  return reply;
}

std::optional<pid_t> Connection::server_pid() const {
  pid_t pid = 0;
#ifdef __APPLE__
  socklen_t size = sizeof(pid);
  if (::getsockopt(stream_.fd(), SOL_LOCAL, LOCAL_PEERPID, &pid, &size) != 0) return std::nullopt;
#else
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(stream_.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  pid = cred.pid;
#endif
  if (pid <= 0) return std::nullopt;
  return pid;
}

Result<Response> Connection::call(const Request& request, Wait wait) {
  KORL_CHECK(send(request, wait));
  return answer_of(KORL_TRY(receive(wait)));
}

Result<Response> Connection::call(const Request& request) {
  return call(request, kAnswerWait);
}

Error from_reply(ErrorReport report) {
  switch (report.code) {
    case ErrorCode::RustNotFound:
      return Error{error::RustNotFound{}};
    case ErrorCode::NothingSelected:
      return Error{error::NothingSelected{}};
    case ErrorCode::MonitorExtraArgs:
      return Error{error::MonitorExtraArgs{}};
    case ErrorCode::Interrupted:
      // A program that a signal killed under the serving process comes back as its sentence;
      // taken back out of it, it reads here too as a failure and not a stop.
      return Error{interruption_of(report.message)};
    default:
      return Error::from_report(std::move(report));
  }
}

// ---- Client ----

Client::Client(std::filesystem::path socket, std::string name, std::string server,
               Connection first)
    : socket_(std::move(socket)),
      name_(std::move(name)),
      server_(std::move(server)),
      server_pid_(first.server_pid()),
      connections_(std::make_unique<Connections>()) {
  connections_->first.emplace(std::move(first));
}

Result<Client> Client::connect(std::filesystem::path socket, std::string name) {
  auto first = KORL_TRY(dial_at(socket));
  auto reply = KORL_TRY(first.call(Request{Request::Hello{name, wire::kVersion}}, kGreetWait));
  const auto* hello = std::get_if<Response::Hello>(&reply.value);
  if (hello == nullptr) return fail(out_of_turn(socket, reply));
  return Client(std::move(socket), std::move(name), hello->server, std::move(first));
}

Error Client::unreachable(std::string detail) const {
  return unreachable_at(socket_, std::move(detail));
}

std::string Client::holder_for(std::optional<std::string_view> holder) const {
  return holder ? std::string(*holder) : name_;
}

Result<Connection> Client::dial() const {
  auto connection = KORL_TRY(dial_at(socket_));
  // A process that serves the socket since the one greeted went away holds none of this
  // client's sessions and leases, and may hold its own under the same session numbers.
  auto pid = connection.server_pid();
  if (server_pid_ && pid && *pid != *server_pid_) {
    return fail(unreachable("another process serves it now"));
  }
  return connection;
}

std::optional<Connection> Client::take_idle() {
  std::lock_guard lock(connections_->pool_mutex);
  auto& pool = connections_->pool;
  if (pool.empty()) return std::nullopt;
  Connection connection = std::move(pool.back());
  pool.pop_back();
  return connection;
}

Result<Connection> Client::take() {
  if (auto idle = take_idle()) return std::move(*idle);
  return dial();
}

void Client::give_back(Connection connection) {
  std::lock_guard lock(connections_->pool_mutex);
  if (connections_->pool.size() >= kIdleConnections) return;  // closed on leaving
  connections_->pool.push_back(std::move(connection));
}

std::size_t Client::idle() const {
  std::lock_guard lock(connections_->pool_mutex);
  return connections_->pool.size();
}

template <typename F>
auto Client::pooled(F&& use) -> std::invoke_result_t<F, Connection&> {
  auto connection = take();
  if (!connection) return fail(std::move(connection).error());
  auto outcome = std::forward<F>(use)(*connection);
  // A broken or confused connection is never handed out again.
  if (!is_unreachable(outcome)) give_back(std::move(*connection));
  return outcome;
}

Result<Response> Client::call(const Request& request) {
  return pooled([&](Connection& c) { return c.call(request); });
}

Result<Response> Client::call_first(const Request& request, std::chrono::milliseconds wait) {
  std::lock_guard lock(connections_->first_mutex);
  return connections_->first->call(request, wait);
}

bool Client::alive() {
  auto reply = call_first(Request{Request::Hello{name_, wire::kVersion}}, kGreetWait);
  return reply && std::holds_alternative<Response::Hello>(reply->value);
}

Result<std::vector<BoardState>> Client::boards() {
  return pooled([&](Connection& c) -> Result<std::vector<BoardState>> {
    auto reply = KORL_TRY(c.call(Request{Request::Boards{}}));
    return KORL_TRY(expect<Response::Boards>(socket_, std::move(reply))).boards;
  });
}

Result<wire::Attached> Client::attach(std::string_view board, const MonitorOptions& options) {
  auto attached = [&]() -> Result<wire::Attached> {
    auto reply = KORL_TRY(call_first(Request{Request::Attach{std::string(board), options}}));
    return KORL_TRY(expect<Response::Attached>(socket_, std::move(reply))).attached;
  }();
  return board_not_attached_as(std::move(attached), board);
}

Result<void> Client::detach(SessionId session) {
  auto reply = KORL_TRY(call_first(Request{Request::Detach{session}}));
  return expect_done(socket_, reply);
}

Result<std::uint64_t> Client::end(SessionId session) {
  return session_closed_as(
      pooled([&](Connection& c) -> Result<std::uint64_t> {
        auto reply = KORL_TRY(c.call(Request{Request::End{session}}));
        return KORL_TRY(expect<Response::Cursor>(socket_, std::move(reply))).cursor;
      }),
      session);
}

Result<ring::Batch> Client::read(SessionId session, const wire::Filtering& filter,
                                 std::uint64_t cursor, std::size_t max,
                                 std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  // A wait too long to count to has no deadline: the read then waits for an event.
  std::optional<Clock::time_point> deadline;
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (wait < room) deadline = now + std::max(wait, std::chrono::milliseconds(0));
  auto ask = [&](Connection& c) -> Result<ring::Batch> {
    for (;;) {
      std::chrono::milliseconds piece = kLongestWait;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        piece = std::clamp(left, std::chrono::milliseconds(0), kLongestWait);
      }
      Request::Read request{session, cursor, max, static_cast<std::uint64_t>(piece.count()),
                            filter};
      // The hub holds the answer for up to the wait asked for.
      auto reply = KORL_TRY(c.call(Request{std::move(request)}, piece + kAnswerWait));
      auto got = KORL_TRY(expect<Response::Batch>(socket_, std::move(reply))).batch;
      if (max == 0 || !got.events.empty() || got.dropped > 0 || got.handed_over ||
          (deadline && Clock::now() >= *deadline)) {
        return got;
      }
    }
  };
  std::optional<Connection> idle = take_idle();
  const bool reused = idle.has_value();
  auto connection = reused ? Result<Connection>(std::move(*idle)) : dial();
  std::optional<Result<ring::Batch>> own;
  if (connection) {
    own = ask(*connection);
    // A broken or confused connection is never handed out again.
    if (!is_unreachable(*own)) give_back(std::move(*connection));
    // One the serving process took up before fails only with that process, and its first
    // connection with it; a new one may have been dropped unanswered, as below.
    if (!is_unreachable(*own) || reused) return session_closed_as(std::move(*own), session);
  }
  // A serving process that hands its boards over takes no new connection (it refuses it, or
  // drops one it had queued or just taken), yet keeps this client's first one, which holds its
  // sessions, until the client has read them to their end: a session attached just before the
  // hand-over is read there.
  std::lock_guard lock(connections_->first_mutex);
  auto first = ask(*connections_->first);
  // A process that is gone fails both: the read's own connection says best how.
  if (is_unreachable(first) && own) return std::move(*own);
  return session_closed_as(std::move(first), session);
}

Result<void> Client::write(std::string_view board, std::span<const std::uint8_t> bytes) {
  auto written = pooled([&](Connection& c) -> Result<void> {
    auto reply = KORL_TRY(c.call(Request{Request::Write{std::string(board), event::hex(bytes)}}));
    return expect_done(socket_, reply);
  });
  return board_not_attached_as(std::move(written), board);
}

Result<void> Client::reset(std::string_view board, std::optional<std::string_view> holder) {
  auto reset = pooled([&](Connection& c) -> Result<void> {
    auto reply = KORL_TRY(c.call(Request{Request::Reset{std::string(board), holder_for(holder)}}));
    return expect_done(socket_, reply);
  });
  return board_not_attached_as(std::move(reset), board);
}

Result<void> Client::record(std::string_view board,
                            const std::optional<std::filesystem::path>& path, Since since) {
  auto recorded = pooled([&](Connection& c) -> Result<void> {
    auto reply = KORL_TRY(c.call(Request{Request::Record{std::string(board), path, since}}));
    return expect_done(socket_, reply);
  });
  return board_not_attached_as(std::move(recorded), board);
}

Result<void> Client::flash(std::string_view board, const std::filesystem::path& project,
                           FlashOptions options, const Progress& progress) {
  options.holder = holder_for(options.holder);
  // The flash builds the project: it runs with this process's folder, tools and environment, as
  // a flash of its own would; the serving process only lends the port.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(project, ec);
  if (ec) folder = project;
  if (!options.env) options.env = *KORL_TRY(env::get());
  auto flashed = pooled([&](Connection& c) -> Result<void> {
    KORL_CHECK(c.send(Request{Request::Flash{std::string(board), folder, std::move(options)}},
                      kAnswerWait));
    for (;;) {
      // A flash streams the tool's lines for as long as the tool runs.
      auto reply = KORL_TRY(c.await([this] { return alive(); }));
      if (auto* line = std::get_if<Response::Line>(&reply.value)) {
        progress(espflash::OutputLine{line->text});
      } else if (auto* written = std::get_if<Response::Written>(&reply.value)) {
        progress(written->written);
      } else if (std::holds_alternative<Response::Done>(reply.value)) {
        return {};
      } else if (auto* error = std::get_if<Response::Error>(&reply.value)) {
        return fail(from_reply(std::move(error->error)));
      } else {
        return fail(out_of_turn(socket_, reply));
      }
    }
  });
  return board_not_attached_as(std::move(flashed), board);
}

Result<std::optional<std::string>> Client::holder(std::string_view board) {
  return pooled([&](Connection& c) -> Result<std::optional<std::string>> {
    auto reply = KORL_TRY(c.call(Request{Request::Holder{std::string(board)}}));
    return KORL_TRY(expect<Response::Holder>(socket_, std::move(reply))).holder;
  });
}

Result<void> Client::borrow(std::string_view board, std::optional<std::string_view> holder,
                            const OnLoan& use, LoanFailure order) {
  auto connection = take();
  if (!connection) return fail(std::move(connection).error());
  auto lent = [&]() -> Result<espflash::Port> {
    KORL_CHECK(connection->send(Request{Request::Borrow{std::string(board), holder_for(holder)}},
                                kAnswerWait));
    // The hub lends the port when the board's turn comes, after whatever holds it now.
    auto reply = KORL_TRY(answer_of(KORL_TRY(connection->await([this] { return alive(); }))));
    return KORL_TRY(expect<Response::Borrowed>(socket_, std::move(reply))).port;
  }();
  Result<void> outcome;
  bool confused = is_unreachable(lent);
  if (!lent) {
    outcome = fail(std::move(lent).error());
  } else {
    auto used = use(*lent);
    // The exchange's own failure (a broken connection or the hub's error answer) and an answer
    // of the wrong kind are told apart: the orders rank them differently.
    auto answer = connection->call(Request{Request::Return{}});
    Result<void> returned = answer ? expect_done(socket_, *answer) : fail(answer.error());
    confused = is_unreachable(returned);
    if (order == LoanFailure::return_first) {
      outcome = answer && !used ? std::move(used) : std::move(returned);
    } else if (is_unreachable(returned) || used) {
      outcome = std::move(returned);
    } else {
      outcome = std::move(used);
    }
  }
  if (!confused && !is_unreachable(outcome)) give_back(std::move(*connection));
  return board_not_attached_as(std::move(outcome), board);
}

// ---- HubHandle ----

struct HubHandle::Sessions {
  std::mutex mutex;  // guards map; held only to insert or remove
  std::unordered_map<SessionId, share::Attachment> map;
};

HubHandle HubHandle::open(std::string_view client) {
  return open_at(paths::hub_socket(), client, std::make_shared<System>());
}

HubHandle HubHandle::open_at(const std::filesystem::path& socket, std::string_view client,
                             std::shared_ptr<Backend> backend) {
  auto connected = Client::connect(socket, std::string(client));
  if (connected) return HubHandle(std::move(*connected));
  return local(Hub::with_backend(std::move(backend), kRingEvents, kRingBytes), std::string(client));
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
  if (auto* remote = std::get_if<Client>(&form_)) {
    return remote->read(session, filter, cursor, max, wait);
  }
  auto ring_filter = KORL_TRY(filter.filter());
  return std::get<Local>(form_).hub->read(session, cursor, max, wait, ring_filter,
                                          std::move(room));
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
                               const OnLoan& use, LoanFailure order) {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->borrow(board, holder, use, order);
  const auto& local = std::get<Local>(form_);
  return local.hub->borrow(board, local.holder_for(holder), use);
}

Result<monitor::Session> HubHandle::attach_from_boot(const std::shared_ptr<HubHandle>& handle,
                                                     std::string_view board,
                                                     const MonitorOptions& options,
                                                     Following following) {
  auto attached = KORL_TRY(handle->attach(board, options));
  // A session that was already open kept its own recording and was not reset by this attach.
  if (options.record && attached.joined) {
    KORL_CHECK(handle->record(board, options.record, Since::now));
  }
  if (options.reset && attached.joined) KORL_CHECK(handle->reset(board, std::nullopt));
  return hub::stream(handle, attached.session, attached.start, std::move(following));
}

Result<monitor::Session> HubHandle::flash_following(const std::shared_ptr<HubHandle>& handle,
                                                    std::string_view board,
                                                    const std::filesystem::path& project,
                                                    const FlashOptions& options,
                                                    const Progress& progress, const Notice& notice,
                                                    std::optional<recover::NeedsHuman>& diagnosis,
                                                    Following following) {
  auto attached = KORL_TRY(handle->attach(board, MonitorOptions{}));
  // Taken before flashing, so that everything the board prints afterwards is followed; the
  // flash's own progress in between was shown as it happened.
  auto cursor = KORL_TRY(handle->end(attached.session));
  KORL_CHECK(flash_with_retry(*handle, board, project, options, progress, notice, diagnosis));
  following.after_flash = true;
  return hub::stream(handle, attached.session, cursor, std::move(following));
}

// ---- Link ----

Link::Link(std::filesystem::path socket, std::string client, std::shared_ptr<Backend> backend)
    : socket_(std::move(socket)), client_(std::move(client)), backend_(std::move(backend)) {}

Link::~Link() {
  std::lock_guard lock(mutex_);
  // Said first: the socket path is another process's as soon as the boards are handed over.
  serving_.store(false);
  server_.reset();  // stops serving before the hub it serves goes
}

std::shared_ptr<Link> Link::open(std::string client) {
  return open_at(paths::hub_socket(), std::move(client), std::make_shared<System>());
}

std::shared_ptr<Link> Link::open_at(std::filesystem::path socket, std::string client,
                                    std::shared_ptr<Backend> backend) {
  std::shared_ptr<Link> link(new Link(std::move(socket), std::move(client), std::move(backend)));
  link->handle_ =
      std::make_shared<HubHandle>(HubHandle::open_at(link->socket_, link->client_, link->backend_));
  return link;
}

std::shared_ptr<HubHandle> Link::handle() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

Result<void> Link::serve() {
  std::lock_guard lock(mutex_);
  if (server_ || handle_->is_remote()) return {};
  auto served = handle_->serve(socket_, client_);
  if (!served) {
    if (served.error().is<error::HubServed>()) return {};
    return fail(std::move(served.error()));
  }
  server_ = std::make_unique<serve::Server>(std::move(*served));
  serving_.store(true);
  return {};
}

Result<std::shared_ptr<HubHandle>> Link::reconnect(const std::shared_ptr<HubHandle>& lost) {
  std::lock_guard lock(mutex_);
  if (handle_ != lost) return handle_;
  const auto until = std::chrono::steady_clock::now() + kTakeOver;
  for (;;) {
    auto fresh = std::make_shared<HubHandle>(HubHandle::open_at(socket_, client_, backend_));
    if (fresh->is_remote()) {
      server_.reset();
      serving_.store(false);
      handle_ = std::move(fresh);
      return handle_;
    }
    auto served = fresh->serve(socket_, client_);
    // Another process holds the socket's lock: it is taking over and will answer shortly.
    if (!served && served.error().is<error::HubServed>() &&
        std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!served && served.error().is<error::HubServed>()) {
      return fail(unreachable_at(socket_, no_answer(kTakeOver)));
    }
    // Whatever else keeps this process from serving, it still reaches the boards itself.
    server_.reset();
    if (served) server_ = std::make_unique<serve::Server>(std::move(*served));
    serving_.store(server_ != nullptr);
    handle_ = std::move(fresh);
    return handle_;
  }
}

Result<void> flash_with_retry(HubHandle& handle, std::string_view board,
                              const std::filesystem::path& project, const FlashOptions& options,
                              const Progress& progress, const Notice& notice,
                              std::optional<recover::NeedsHuman>& diagnosis) {
  const std::atomic<bool> never_cancelled{false};
  auto flashed = recover::flash_with_retry(
      options.baud, never_cancelled, [&](std::string_view) { notice(); },
      [&](std::optional<std::uint32_t> baud, std::vector<std::string>& lines) {
        FlashOptions attempt = options;
        attempt.baud = baud;
        return handle.flash(board, project, attempt, [&](const espflash::FlashOutput& output) {
          if (const auto* line = std::get_if<espflash::OutputLine>(&output)) {
            lines.emplace_back(line->text);
          }
          progress(output);
        });
      });
  diagnosis = flashed.needs_human();
  return std::move(flashed.result);
}

Result<espflash::BoardInfo> board_info_via_hub(HubHandle& handle, std::string_view board,
                                               std::optional<std::string_view> holder,
                                               LoanFailure order) {
  std::optional<espflash::BoardInfo> info;
  KORL_CHECK(handle.borrow(
      board, holder,
      [&](const espflash::Port& port) -> Result<void> {
        info = KORL_TRY(espflash::board_info(port.path));
        return {};
      },
      order));
  return std::move(*info);
}

Result<void> erase_via_hub(HubHandle& handle, std::string_view board,
                           std::optional<std::string_view> holder, const exec::Output& output,
                           LoanFailure order) {
  return handle.borrow(
      board, holder,
      [&](const espflash::Port& port) { return espflash::erase_flash(port.path, output); }, order);
}

}  // namespace korl_core::hub::client

namespace korl_core::hub {

namespace {

// One follower's state between reads.
struct Follower {
  std::shared_ptr<client::HubHandle> handle;
  SessionId session = 0;
  std::uint64_t cursor = 0;
  client::Following following;
  // After a resume: the ring time from which events are new to this follower, and whether the
  // next read starts at the ring's oldest event (what left the ring before is no loss of ours).
  std::optional<std::uint64_t> newer_from;
  bool from_oldest = false;
  std::uint64_t last_read_ms = event::now_ms();

  // The hub went away under a read, or handed the boards over after the last event it read:
  // reconnect, attach again and start where the new session's events are new. Gives the failure
  // that ends the follower instead.
  Result<void> resume(bool handed_over) {
    const auto lost_at = std::chrono::steady_clock::now();
    const std::string was = handle->server().value_or("the process serving it");
    if (handed_over) {
      // Let go at once, so that the process handing over need not wait for this one.
      handle->detach(session);
    }
    MonitorOptions again = following.options;
    again.reset = false;
    again.record.reset();
    // A serving process on its way out may still take a connection and then drop it, and holds
    // the board's port until its reader has ended: ask again until whoever serves next has it.
    const auto until = lost_at + client::Link::kTakeOver;
    Result<wire::Attached> attached = fail(error::Interrupted{});
    bool lost = true;
    for (;;) {
      if (lost) handle = KORL_TRY(following.link->reconnect(handle));
      attached = handle->attach(following.board, again);
      if (attached || std::chrono::steady_clock::now() >= until) break;
      lost = attached.error().is<error::HubUnreachable>();
      // The serving process's hub may also not have the port yet; its refusal comes as its code.
      if (attached.error().code() == ErrorCode::BoardUnreachable) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else if (!lost) {
        break;
      }
    }
    if (!attached) return fail(std::move(attached).error());
    session = attached->session;
    // A session that someone else opened first has read the board since: the ring's older events
    // that came after the last read are the board's output in the gap. After a hand-over the new
    // session's every event is new: the board was not read between the two.
    cursor = attached->joined ? 0 : attached->start;
    from_oldest = attached->joined;
    if (handed_over) {
      newer_from.reset();
    } else {
      newer_from = last_read_ms;
    }
    if (following.say) {
      auto server = handle->server();
      std::string now =
          server ? fmt::format("going through {} now", *server) : "serving them here now";
      if (handed_over) {
        following.say(fmt::format("{} stopped serving the boards and handed them over; {}", was,
                                  now));
      } else {
        const double gap =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count();
        following.say(fmt::format(
            "{} stopped serving the boards; {}. Following again after a gap of {:.1f}s in which "
            "board output may be missing",
            was, now, gap));
      }
    }
    return {};
  }

  // A session handed over with no link to follow it on: a follower of this process's own hub ends
  // as with a closed session; one of another process's hub has lost that hub.
  Result<void> handed_over_end() const {
    auto socket = handle->socket();
    if (!socket) return {};
    return fail(Error{error::HubUnreachable{
        socket->string(), "the serving process stopped and handed its boards over"}});
  }

  Result<void> run(const Sender<event::Event>& events, const std::atomic<bool>& stop) {
    // Each line read is copied here and freed where it is printed, and up to kFollowAhead of them
    // wait in between.
    heap::reserve_for_thread();
    bool in_flash = following.after_flash;
    bool taking_back = false;  // the flash has ended and the reader has not reopened the port
    std::vector<event::Event> handing;
    // The last batch's storage, which the next read fills again.
    std::vector<ring::Sequenced> room;
    while (!stop.load()) {
      if (following.interrupt && following.interrupt->load()) return fail(error::Interrupted{});
      auto batch = handle->read(session, wire::Filtering{}, cursor, client::kFollowMax,
                                client::kFollowWait, std::move(room));
      if (!batch) {
        if (batch.error().is<error::SessionClosed>()) return {};
        if (!following.link || !batch.error().is<error::HubUnreachable>()) {
          return fail(std::move(batch).error());
        }
        if (!resume(false)) return fail(std::move(batch).error());
        continue;
      }
      last_read_ms = event::now_ms();
      if (batch->dropped > 0 && !from_oldest) {
        auto warning =
            fmt::format("{} events were dropped because this reader fell behind", batch->dropped);
        if (!events.send(event::Warning{std::move(warning)})) return {};
      }
      from_oldest = false;
      // The batch goes on in one piece: a board sending flat out gives hundreds of events per
      // read, and waking the receiver for each one slows both sides enough to fall behind.
      handing.clear();
      // The vector the channel gave back may be one the command has not yet emptied, or none:
      // growing it event by event would move the batch's events again at each step.
      handing.reserve(batch->events.size());
      for (auto& item : batch->events) {
        if (newer_from && item.ts < *newer_from) continue;
        if (in_flash) {
          if (std::holds_alternative<event::Flashing>(item.event)) continue;
          if (std::holds_alternative<event::Flashed>(item.event)) {
            in_flash = false;
            taking_back = true;
            continue;
          }
        }
        // The reader opening the port again once the flashing tool is done is the end of the
        // flash, not a board that came back.
        if (std::exchange(taking_back, false) &&
            std::holds_alternative<event::Reconnected>(item.event)) {
          continue;
        }
        handing.push_back(std::move(item.event));
      }
      if (!handing.empty() && !events.send_all_within(handing, client::kFollowAhead, stop)) {
        return {};
      }
      cursor = batch->next;
      if (batch->handed_over) {
        if (!following.link) return handed_over_end();
        KORL_CHECK(resume(true));
        continue;
      }
      const bool caught_up = !batch->events.empty() && batch->events.size() < client::kFollowMax;
      room = std::move(batch->events);
      if (caught_up) std::this_thread::sleep_for(client::kFollowGather);
    }
    return {};
  }
};

}  // namespace

monitor::Session stream(std::shared_ptr<client::HubHandle> handle, SessionId session,
                        std::uint64_t cursor, client::Following following) {
  auto follower = std::make_shared<Follower>();
  follower->handle = std::move(handle);
  follower->session = session;
  follower->cursor = cursor;
  follower->following = std::move(following);
  return monitor::Session::spawn(
      [follower](const Sender<event::Event>& events, const std::atomic<bool>& stop) {
        return follower->run(events, stop);
      });
}

}  // namespace korl_core::hub
