// The Client and its pool: the first connection, the only one that says hello, carries attach
// and detach; every other request takes a pooled connection and gives it back unless the
// exchange broke it. The replies' kinds are checked here, and the hub's errors that name what the
// caller asked about are put back in the caller's terms.
#include "core/hub/client.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/ring.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/wire.hpp"
#include "core/hub/write.hpp"
#include "core/model/event.hpp"
#include "core/toolchain/env.hpp"

namespace korl_core::hub::client {
namespace {

using wire::Request;
using wire::Response;

using wire::kLongestWait;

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

Result<Connection> dial_at(const std::filesystem::path& socket) {
  auto fd = connect_unix(socket, LineStream::within(kGreetWait));
  if (!fd) {
    if (fd.error().errno_value == ETIMEDOUT)
      return fail(unreachable_at(socket, no_answer(kGreetWait)));
    return fail(unreachable_at(socket, std::move(fd.error().text)));
  }
  return Connection(std::move(*fd), socket);
}

// How a write of this client's waits for the serving process while it does not answer: for as
// long as it holds the boards, stopped in its terminal or not. A flash goes on there (its tool
// does not stop with it), and a loan's write is done here; giving the connection up would have
// the serving process cut the flash once continued, and this client report a failure it never
// had. A stop is said once, with what goes on (`meanwhile`, asked as it is said) and how to go on.
OnSilent waits_for_stopped(std::shared_ptr<const Say> say,
                           std::function<std::string_view()> meanwhile) {
  auto told = std::make_shared<bool>(false);
  return [say = std::move(say), told,
          meanwhile = std::move(meanwhile)](const serve::Holder& holder) {
    if (holder.stopped && say && *say && !std::exchange(*told, true)) {
      (*say)(fmt::format(
          "{} (process {}) that serves the boards is stopped in its terminal; {} (fg it there)",
          text::in_sentence(holder.name), holder.pid, meanwhile()));
    }
    return true;
  };
}

// The warning of a loan whose run finished after the serving process went away.
std::string hub_went_away(std::string_view server, std::optional<pid_t> pid) {
  const std::string who =
      pid ? fmt::format("{} (process {})", server, *pid) : std::string(server);
  return fmt::format("{}, which served the board hub, went away while this command had the "
                     "board's port; the command's own work on the board finished all the same",
                     who);
}

}  // namespace

Client::Client(std::filesystem::path socket, std::string name, std::string server,
               Connection first)
    : socket_(std::move(socket)),
      name_(std::move(name)),
      server_(std::move(server)),
      server_pid_(first.server_pid()),
      connections_(std::make_unique<Connections>()) {
  connections_->first.emplace(std::move(first));
}

Result<Client> Client::connect(std::filesystem::path socket, std::string name,
                               const OnSilent& on_silent) {
  auto first = KORL_TRY(dial_at(socket));
  auto reply = KORL_TRY(
      first.call(Request{Request::Hello{name, wire::kVersion}}, kGreetWait, on_silent));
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
  if (!is_unreachable(outcome) && !connection->lost()) give_back(std::move(*connection));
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
  {
    std::lock_guard lock(connections_->first_mutex);
    if (connections_->first->lost() || connections_->first->closed()) return false;
  }
  // Asked of the lock rather than with a hello: a hello that a busy or stopped process answers
  // late would lose the first connection, and with it every session of this client.
  auto holder = serve::holder(socket_);
  return holder && (holder->pid == 0 || !server_pid_ || holder->pid == *server_pid_);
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

std::optional<SessionEnd> Client::told_end(SessionId session) {
  std::lock_guard lock(connections_->first_mutex);
  if (!connections_->first) return std::nullopt;
  return connections_->first->ended(session);
}

Result<std::uint64_t> Client::end(SessionId session) {
  return session_closed_as(
      pooled([&](Connection& c) -> Result<std::uint64_t> {
        auto reply = KORL_TRY(c.call(Request{Request::End{session}}));
        return KORL_TRY(expect<Response::Cursor>(socket_, std::move(reply))).cursor;
      }),
      session);
}

void Client::on_silent_reads(OnSilent on_silent) {
  auto shared = on_silent ? std::make_shared<const OnSilent>(std::move(on_silent)) : nullptr;
  std::lock_guard lock(connections_->silent_mutex);
  connections_->on_silent_reads = std::move(shared);
}

void Client::say_waits(Say say) {
  auto shared = say ? std::make_shared<const Say>(std::move(say)) : nullptr;
  std::lock_guard lock(connections_->silent_mutex);
  connections_->say_waits = std::move(shared);
}

std::shared_ptr<const Say> Client::said_waits() const {
  std::lock_guard lock(connections_->silent_mutex);
  return connections_->say_waits;
}

Result<ring::Batch> Client::read(SessionId session, const wire::Filtering& filter,
                                 std::uint64_t cursor, std::size_t max,
                                 std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<const OnSilent> on_silent;
  {
    std::lock_guard lock(connections_->silent_mutex);
    on_silent = connections_->on_silent_reads;
  }
  static const OnSilent kNone;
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
      auto reply = KORL_TRY(
          c.call(Request{std::move(request)}, piece + kAnswerWait, on_silent ? *on_silent : kNone));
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
    if (!is_unreachable(*own) && !connection->lost()) give_back(std::move(*connection));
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

Result<Rest> Client::take_rest(SessionId session, std::uint64_t cursor, std::uint64_t ends_at) {
  const auto rest = std::max<std::uint64_t>(ends_at - std::min(cursor, ends_at), 1);
  const Request request{Request::Read{session, cursor, static_cast<std::size_t>(rest), 0, {}}};
  // An idle connection the serving process took before its hand-over, else the first, which it
  // keeps for a client that holds a session: it takes no new one now.
  Result<std::string> line = fail(unreachable("it took no connection"));
  if (std::optional<Connection> idle = take_idle()) {
    line = idle->call_unread(request, kAnswerWait);
    if (line) give_back(std::move(*idle));
  }
  if (!line) {
    std::lock_guard lock(connections_->first_mutex);
    line = connections_->first->call_unread(request, kAnswerWait);
  }
  if (!line) return fail(std::move(line).error());
  (void)detach(session);
  return Rest([socket = socket_, line = std::move(*line), session]() -> Result<ring::Batch> {
    auto reply = wire::read_response(line);
    if (!reply) {
      return fail(unreachable_at(socket, fmt::format("its answer was not hub protocol {} ({})",
                                                     wire::kVersion, reply.error().message())));
    }
    auto batch = [&]() -> Result<ring::Batch> {
      auto answered = KORL_TRY(answer_of(std::move(*reply)));
      return KORL_TRY(expect<Response::Batch>(socket, std::move(answered))).batch;
    }();
    return session_closed_as(std::move(batch), session);
  });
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
    KORL_CHECK(c.send(Request{Request::Reset{std::string(board), holder_for(holder)}}, kAnswerWait));
    // The hub resets when the board's turn comes, after the holder's operation under way: a hub
    // busy with it still answers a hello, and is not given up on.
    auto reply = KORL_TRY(answer_of(KORL_TRY(c.await())));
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
  // The requester's side of the write: a stop while it waits for its turn, or while it runs,
  // ends the wait at once, and the hang-up that follows tells the serving process, which then
  // never starts it or cuts it, as a flash of this process's own would be.
  const bool stoppable = options.stop || options.write;
  const auto write = options.write ? options.write
                                   : std::make_shared<Write>("flash", *options.holder, options.stop);
  if (!write->wanted()) return fail(Error{error::Interrupted{}});
  const std::atomic<bool>* stop = stoppable ? write->stop().get() : nullptr;
  const Request request{Request::Flash{std::string(board), folder, std::move(options)}};
  KORL_CHECK(fits_a_request(request));
  // Whether the serving process may have begun the write when a stop gave it up: it took the
  // request up and did not say that the flash waits for its turn. The tool may write before its
  // progress reaches this process, or before the hang-up reaches the serving one.
  bool taken_up = false;
  auto flashed = pooled([&](Connection& c) -> Result<void> {
    KORL_CHECK(c.send(request, kAnswerWait));
    // A process stopped before it read the request runs no tool: nothing writes the board.
    const auto waits = waits_for_stopped(said_waits(), [&c]() -> std::string_view {
      if (c.sent_unread()) {
        return "it stopped before it took this flash up, so nothing is written to the board; the "
               "flash begins once it goes on, and this waits for it";
      }
      return "the flash goes on there and this waits for its end";
    });
    bool heard = false;
    bool waits_its_turn = false;
    for (;;) {
      // A flash streams the tool's lines for as long as the tool runs.
      auto got = c.await(waits, stop);
      if (!got) {
        if (stop != nullptr && stop->load() && !waits_its_turn) {
          // What was sent and not read yet is never taken up: the hang-up is read first.
          taken_up = heard || !c.sent_unread();
        }
        return fail(std::move(got).error());
      }
      auto reply = std::move(*got);
      heard = true;
      if (auto* line = std::get_if<Response::Line>(&reply.value)) {
        waits_its_turn = write->state() == Write::State::waiting &&
                         flash_lock::says_waiting(line->text);
        progress(espflash::OutputLine{line->text});
      } else if (auto* written = std::get_if<Response::Written>(&reply.value)) {
        // Blocks reach the board: the write runs, on a port the serving process holds.
        if (write->state() == Write::State::waiting) (void)write->start(server_pid_.value_or(0));
        waits_its_turn = false;
        progress(written->written);
      } else if (std::holds_alternative<Response::Done>(reply.value)) {
        write->end(true);
        return {};
      } else if (auto* error = std::get_if<Response::Error>(&reply.value)) {
        return fail(from_reply(std::move(error->error)));
      } else {
        return fail(out_of_turn(socket_, reply));
      }
    }
  });
  if (!flashed && stop != nullptr && stop->load()) {
    return fail(Error{error::Interrupted{.taken_up = taken_up}});
  }
  return board_not_attached_as(std::move(flashed), board);
}

Result<void> Client::fits_a_request(const Request& request) const {
  auto line = wire::write_request(request);
  if (!line || line->size() < serve::Wire::kLongestLine) return {};
  // Only the environment grows without bound: the rest of a flash request is a few names.
  const auto* flash = std::get_if<Request::Flash>(&request.value);
  std::size_t total = 0;
  std::pair<std::string_view, std::size_t> largest{"", 0};
  if (flash && flash->options.env) {
    for (const auto& [name, value] : *flash->options.env) {
      total += name.size() + value.size() + 2;
      if (value.size() > largest.second) largest = {name, value.size()};
    }
  }
  const std::string who = server_pid_
                              ? fmt::format("{} (process {})", text::in_sentence(server_),
                                            *server_pid_)
                              : text::in_sentence(server_);
  std::string text = fmt::format(
      "this flash cannot go through {}, which serves the boards: it builds with this process's "
      "environment, which the request carries, and its environment of {} bytes makes the request "
      "longer than the {} bytes a serving korl takes",
      who, total, serve::Wire::kLongestLine);
  if (largest.second > 0) {
    text += fmt::format("; unset its largest variables (such as {}, of {} bytes) and flash again",
                        text::isolated(largest.first), largest.second);
  }
  return fail(Error{error::CommandFailed{std::move(text)}});
}

Result<std::optional<std::string>> Client::holder(std::string_view board) {
  return pooled([&](Connection& c) -> Result<std::optional<std::string>> {
    auto reply = KORL_TRY(c.call(Request{Request::Holder{std::string(board)}}));
    return KORL_TRY(expect<Response::Holder>(socket_, std::move(reply))).holder;
  });
}

Result<void> Client::borrow(std::string_view board, std::optional<std::string_view> holder,
                            const OnLoan& use, LoanFailure order, const Say& say,
                            const Say& warn, std::shared_ptr<std::atomic<bool>> stop) {
  return borrow(
      board, holder, [&](const espflash::Port& port, const Fd&) { return use(port); }, order, say,
      warn, std::move(stop));
}

Result<void> Client::borrow(std::string_view board, std::optional<std::string_view> holder,
                            const OnLockedLoan& use, LoanFailure order, const Say& say,
                            const Say& warn, std::shared_ptr<std::atomic<bool>> stop) {
  // The requester's side of the loan: a stop while it waits for the board's turn ends the wait
  // at once, and the hang-up that goes with it has the serving process drop the loan unstarted.
  const bool stoppable = stop != nullptr;
  Write write("loan", holder_for(holder), std::move(stop));
  if (!write.wanted()) return fail(Error{error::Interrupted{}});
  const std::atomic<bool>* stop_flag = stoppable ? write.stop().get() : nullptr;
  auto connection = take();
  if (!connection) return fail(std::move(connection).error());
  auto lent = [&]() -> Result<espflash::Port> {
    KORL_CHECK(connection->send(
        Request{Request::Borrow{std::string(board), holder_for(holder), /*reads_lines=*/true}},
        kAnswerWait));
    // The hub lends the port when the board's turn comes, after whatever holds it now, which it
    // names first.
    for (;;) {
      auto reply = KORL_TRY(answer_of(KORL_TRY(connection->await({}, stop_flag))));
      if (const auto* line = std::get_if<Response::Line>(&reply.value)) {
        if (say) say(line->text);
        continue;
      }
      return KORL_TRY(expect<Response::Borrowed>(socket_, std::move(reply))).port;
    }
  }();
  Result<void> outcome;
  bool confused = is_unreachable(lent);
  if (!lent) {
    outcome = fail(std::move(lent).error());
  } else {
    // The port's lock comes with the port: this process writes the board, so it holds the lock
    // until it is done, whatever becomes of the serving process meanwhile.
    Fd lock;
    for (Fd& passed : connection->take_passed()) {
      if (!lock) lock = std::move(passed);
    }
    flash_lock::adopt(lock);
    // A stop that came as the port was lent starts nothing on it: the port goes straight back.
    Result<void> used =
        write.start(::getpid()) ? use(*lent, lock) : fail(Error{error::Interrupted{}});
    write.end(static_cast<bool>(used));
    flash_lock::let_go(lock);
    lock.reset();
    // The exchange's own failure (a broken connection or the hub's error answer) and an answer
    // of the wrong kind are told apart: the orders rank them differently.
    // The write on the port is done: a serving process stopped meanwhile takes the port back
    // once continued, and the write is not reported as failed for it.
    auto answer = connection->call(
        Request{Request::Return{}}, kAnswerWait,
        waits_for_stopped(said_waits(), [] {
          return std::string_view(
              "the write on its port is done and this waits for it to take it back");
        }));
    Result<void> returned = answer ? expect_done(socket_, *answer) : fail(answer.error());
    confused = is_unreachable(returned);
    if (!answer && is_unreachable(answer)) {
      // The serving process went away while the caller had the port: the run on it is the
      // caller's own, and its outcome is what happened to the board. The end of the connection
      // gave the port back.
      if (warn) warn(hub_went_away(server_, server_pid_));
      outcome = std::move(used);
    } else if (order == LoanFailure::return_first) {
      outcome = answer && !used ? std::move(used) : std::move(returned);
    } else if (is_unreachable(returned) || used) {
      outcome = std::move(returned);
    } else {
      outcome = std::move(used);
    }
  }
  if (!confused && !is_unreachable(outcome) && !connection->lost()) {
    give_back(std::move(*connection));
  }
  return board_not_attached_as(std::move(outcome), board);
}

}  // namespace korl_core::hub::client
