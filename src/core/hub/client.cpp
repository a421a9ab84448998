#include "core/hub/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/model/event.hpp"
#include "core/project/cargo.hpp"
#include "core/sys/paths.hpp"

namespace korl_core::hub::client {
namespace {

using wire::Request;
using wire::Response;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// The hub answers a read within this however long the client may wait, so a longer wait is
// asked for in pieces of this size.
constexpr std::chrono::milliseconds kLongestWait{5000};
// What the follower asks for in one read.
constexpr std::size_t kFollowMax = 512;
constexpr std::chrono::milliseconds kFollowWait{100};

constexpr std::size_t kRequestRoom = 128;

Error unreachable_at(const std::filesystem::path& socket, std::string detail) {
  return Error{error::HubUnreachable{socket.string(), std::move(detail)}};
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

Result<Connection> dial_at(const std::filesystem::path& socket) {
  auto unreachable = [&](std::string detail) { return unreachable_at(socket, std::move(detail)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  if (path.size() >= sizeof(addr.sun_path))
    return fail(unreachable(IoError::from_errno(ENAMETOOLONG).text));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int reader = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (reader < 0) return fail(unreachable(IoError::last().text));
  int connected;
  do {
    connected = ::connect(reader, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    auto e = IoError::last();
    ::close(reader);
    return fail(unreachable(std::move(e.text)));
  }
  int writer = ::fcntl(reader, F_DUPFD_CLOEXEC, 0);
  if (writer < 0) {
    auto e = IoError::last();
    ::close(reader);
    return fail(unreachable(std::move(e.text)));
  }
  return Connection(reader, writer, socket);
}

}  // namespace

// ---- Connection ----

Connection::Connection(int reader, int writer, std::filesystem::path socket)
    : reader_(reader), writer_(writer), socket_(std::move(socket)) {}

Connection::Connection(Connection&& other) noexcept
    : reader_(std::exchange(other.reader_, -1)),
      writer_(std::exchange(other.writer_, -1)),
      socket_(std::move(other.socket_)),
      buffer_(std::move(other.buffer_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    reader_ = std::exchange(other.reader_, -1);
    writer_ = std::exchange(other.writer_, -1);
    socket_ = std::move(other.socket_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  if (reader_ >= 0) ::close(reader_);
  if (writer_ >= 0) ::close(writer_);
  reader_ = writer_ = -1;
}

Error Connection::unreachable(std::string detail) const {
  return unreachable_at(socket_, std::move(detail));
}

Result<void> Connection::send(const Request& request) {
  std::string line;
  line.reserve(kRequestRoom);
  auto json = wire::write_request(request);
  if (!json) return fail(Error{error::CommandFailed{json.error().message()}});
  line += *json;
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t put = ::send(writer_, rest.data(), rest.size(), kSendFlags);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(unreachable(IoError::last().text));
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

Result<Response> Connection::receive() {
  std::size_t scanned = 0;
  std::size_t feed;
  while ((feed = buffer_.find('\n', scanned)) == std::string::npos) {
    scanned = buffer_.size();
    char chunk[kBuffer];
    ssize_t got = ::recv(reader_, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(unreachable(IoError::last().text));
    if (got == 0) {
      if (buffer_.empty()) return fail(unreachable("the serving process closed the connection"));
      // A last line without its line feed is still read as a reply.
      feed = buffer_.size();
      buffer_.push_back('\n');
      break;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  std::string line = buffer_.substr(0, feed + 1);
  buffer_.erase(0, feed + 1);
  auto reply = wire::read_response(line);
  if (!reply) {
    return fail(unreachable(fmt::format("its answer was not hub protocol {} ({})", wire::kVersion,
                                        reply.error().message())));
  }
  return reply;
}

Result<Response> Connection::call(const Request& request) {
  KORL_CHECK(send(request));
  auto reply = KORL_TRY(receive());
  if (auto* error = std::get_if<Response::Error>(&reply.value)) {
    return fail(from_reply(std::move(error->error)));
  }
  return reply;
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
      return Error{error::Interrupted{}};
    default:
      return Error::from_report(std::move(report));
  }
}

// ---- Client ----

Client::Client(std::filesystem::path socket, std::string name, Connection first)
    : socket_(std::move(socket)),
      name_(std::move(name)),
      connections_(std::make_unique<Connections>()) {
  connections_->first.emplace(std::move(first));
}

Result<Client> Client::connect(std::filesystem::path socket, std::string name) {
  auto first = KORL_TRY(dial_at(socket));
  auto reply = KORL_TRY(first.call(Request{Request::Hello{name, wire::kVersion}}));
  if (!std::holds_alternative<Response::Hello>(reply.value)) {
    return fail(out_of_turn(socket, reply));
  }
  return Client(std::move(socket), std::move(name), std::move(first));
}

Error Client::unreachable(std::string detail) const {
  return unreachable_at(socket_, std::move(detail));
}

std::string Client::holder_for(std::optional<std::string_view> holder) const {
  return holder ? std::string(*holder) : name_;
}

Result<Connection> Client::dial() const {
  return dial_at(socket_);
}

Result<Connection> Client::take() {
  std::lock_guard lock(connections_->pool_mutex);
  auto& pool = connections_->pool;
  if (pool.empty()) return dial();
  Connection connection = std::move(pool.back());
  pool.pop_back();
  return connection;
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

Result<Response> Client::call_first(const Request& request) {
  std::lock_guard lock(connections_->first_mutex);
  return connections_->first->call(request);
}

bool Client::alive() {
  auto reply = call_first(Request{Request::Hello{name_, wire::kVersion}});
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
  auto batch = pooled([&](Connection& c) -> Result<ring::Batch> {
    for (;;) {
      std::chrono::milliseconds piece = kLongestWait;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        piece = std::clamp(left, std::chrono::milliseconds(0), kLongestWait);
      }
      Request::Read request{session, cursor, max, static_cast<std::uint64_t>(piece.count()),
                            filter};
      auto reply = KORL_TRY(c.call(Request{std::move(request)}));
      auto got = KORL_TRY(expect<Response::Batch>(socket_, std::move(reply))).batch;
      if (max == 0 || !got.events.empty() || got.dropped > 0 ||
          (deadline && Clock::now() >= *deadline)) {
        return got;
      }
    }
  });
  return session_closed_as(std::move(batch), session);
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

Result<void> Client::flash(std::string_view board, const std::filesystem::path& project,
                           FlashOptions options, const Progress& progress) {
  options.holder = holder_for(options.holder);
  auto flashed = pooled([&](Connection& c) -> Result<void> {
    KORL_CHECK(c.send(Request{Request::Flash{std::string(board), project, std::move(options)}}));
    for (;;) {
      auto reply = KORL_TRY(c.receive());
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

// ---- HubHandle ----

HubHandle HubHandle::open(std::string_view client) {
  return open_at(paths::hub_socket(), client, std::make_shared<System>());
}

HubHandle HubHandle::open_at(const std::filesystem::path& socket, std::string_view client,
                             std::shared_ptr<Backend> backend) {
  auto connected = Client::connect(socket, std::string(client));
  if (connected) return HubHandle(std::move(*connected));
  return local(Hub::with_backend(std::move(backend), kRingEvents, kRingBytes));
}

HubHandle HubHandle::local(std::shared_ptr<Hub> hub) {
  return HubHandle(Local{std::move(hub), std::make_unique<Sessions>()});
}

Result<serve::Server> HubHandle::serve(const std::filesystem::path& socket, std::string name) {
  if (is_remote()) return fail(Error{error::HubServed{socket.string()}});
  return serve::serve(std::get<Local>(form_).hub, socket, std::move(name));
}

Result<serve::Server> HubHandle::serve_default(std::string name) {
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
  if (auto* remote = std::get_if<Client>(&form_)) {
    return remote->read(session, filter, cursor, max, wait);
  }
  auto ring_filter = KORL_TRY(filter.filter());
  return std::get<Local>(form_).hub->read(session, cursor, max, wait, ring_filter);
}

Result<void> HubHandle::write(std::string_view board, std::span<const std::uint8_t> bytes) {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->write(board, bytes);
  return std::get<Local>(form_).hub->write(board, bytes);
}

Result<void> HubHandle::reset(std::string_view board, std::optional<std::string_view> holder) {
  if (auto* remote = std::get_if<Client>(&form_)) return remote->reset(board, holder);
  return std::get<Local>(form_).hub->reset(board, holder);
}

Result<void> HubHandle::flash(std::string_view board, const std::filesystem::path& project,
                              const FlashOptions& options, const Progress& progress) {
  if (auto* remote = std::get_if<Client>(&form_)) {
    return remote->flash(board, project, options, progress);
  }
  // The serving side opens the project the same way, so both forms refuse the same folders.
  auto opened = KORL_TRY(cargo::Project::open(project));
  return std::get<Local>(form_).hub->flash(board, opened, options, progress);
}

std::optional<std::string> HubHandle::holder(std::string_view board) {
  if (auto* remote = std::get_if<Client>(&form_))
    return remote->holder(board).value_or(std::nullopt);
  return std::get<Local>(form_).hub->holder(board);
}

Result<monitor::Session> HubHandle::attach_from_boot(const std::shared_ptr<HubHandle>& handle,
                                                     std::string_view board,
                                                     const MonitorOptions& options) {
  auto attached = KORL_TRY(handle->attach(board, options));
  // A session that was already open was not reset by this attach.
  if (options.reset && attached.joined) KORL_CHECK(handle->reset(board, std::nullopt));
  return hub::stream(handle, attached.session, attached.start);
}

Result<monitor::Session> HubHandle::flash_following(const std::shared_ptr<HubHandle>& handle,
                                                    std::string_view board,
                                                    const std::filesystem::path& project,
                                                    const FlashOptions& options,
                                                    const Progress& progress, const Notice& notice,
                                                    std::optional<recover::NeedsHuman>& diagnosis) {
  auto attached = KORL_TRY(handle->attach(board, MonitorOptions{}));
  // Taken before flashing, so that everything the board prints afterwards is followed.
  auto cursor = KORL_TRY(handle->end(attached.session));
  KORL_CHECK(flash_with_retry(*handle, board, project, options, progress, notice, diagnosis));
  return hub::stream(handle, attached.session, cursor);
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

}  // namespace korl_core::hub::client

namespace korl_core::hub {

monitor::Session stream(std::shared_ptr<client::HubHandle> handle, SessionId session,
                        std::uint64_t cursor) {
  return monitor::Session::spawn([handle = std::move(handle), session, cursor](
                                     const Sender<event::Event>& events,
                                     const std::atomic<bool>& stop) mutable -> Result<void> {
    while (!stop.load()) {
      auto batch =
          handle->read(session, wire::Filtering{}, cursor, client::kFollowMax, client::kFollowWait);
      if (!batch) {
        if (batch.error().is<error::SessionClosed>()) return {};
        return fail(std::move(batch).error());
      }
      if (batch->dropped > 0) {
        auto warning =
            fmt::format("{} events were dropped because this reader fell behind", batch->dropped);
        if (!events.send(event::Warning{std::move(warning)})) return {};
      }
      for (auto& item : batch->events) {
        if (!events.send(std::move(item.event))) return {};
      }
      cursor = batch->next;
    }
    return {};
  });
}

}  // namespace korl_core::hub
