// A connection's lines: one request written, one reply read, each within its wait, and the
// connection given up for good once an exchange on it failed, so that a late answer is never
// taken for the next one. What a lost connection and an error reply become is said here once for
// the client, the handle and the link.
#include "core/hub/connection.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#ifdef __APPLE__
#include <sys/un.h>
#endif

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/hub/serve.hpp"
#include "core/hub/wire.hpp"

namespace korl_core::hub::client {
namespace {

LineStream::Deadline deadline(Connection::Wait wait) {
  if (!wait) return std::nullopt;
  return LineStream::within(*wait);
}

using wire::Request;
using wire::Response;

// What poll reports when the other end has shut down its sending side; a late answer still
// waiting to be read does not count.
#ifdef POLLRDHUP
constexpr short kPeerClosed = POLLRDHUP;
#else
constexpr short kPeerClosed = POLLHUP;
#endif

}  // namespace

Error unreachable_at(const std::filesystem::path& socket, std::string detail) {
  return Error{error::HubUnreachable{socket.string(), std::move(detail)}};
}

std::string no_answer(std::chrono::milliseconds wait) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return fmt::format("the serving process did not answer within {} second{}", seconds,
                     seconds == 1 ? "" : "s");
}

Result<Response> answer_of(Response reply) {
  if (auto* error = std::get_if<Response::Error>(&reply.value)) {
    return fail(from_reply(std::move(error->error)));
  }
  return reply;
}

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

Result<Response> Connection::receive(Wait wait, const OnSilent& on_silent,
                                     const std::atomic<bool>* stop) {
  if (lost_) return fail(unreachable_at(socket_, *lost_));
  if (!wait && !on_silent && stop == nullptr) {
    for (;;) {
      auto line = stream_.read_line(std::nullopt);
      if (!line) return fail(lose(line.error(), wait));
      auto got = reply(std::move(*line));
      if (!got || !keep_ended(*got)) return got;
    }
  }
  // A stopped holder is named within a quiet spell, whatever the wait; the wait itself bounds
  // only a peer that holds no lock, which is not the hub.
  const auto spell = wait ? std::min(*wait, kQuietWait) : kQuietWait;
  const auto until = wait ? std::optional(std::chrono::steady_clock::now() + *wait) : std::nullopt;
  bool silent = false;
  // The requester gave the exchange up: its answer will never be read, and the hang-up is how
  // the serving process learns that the work asked for is not wanted any more.
  auto given_up = [&] {
    if (stop == nullptr || !stop->load(std::memory_order_acquire)) return false;
    if (!lost_) lost_ = "the request was given up";
    stream_.shut();
    return true;
  };
  for (;;) {
    const auto look_until = LineStream::Clock::now() + (silent ? kSilentLook : spell);
    LineStream::Outcome<std::optional<std::string>> line;
    // In short pieces while there is a stop to look at.
    for (;;) {
      if (given_up()) return fail(Error{error::Interrupted{}});
      const auto now = LineStream::Clock::now();
      line = stream_.read_line(stop != nullptr ? std::min(look_until, now + kStopLook) : look_until);
      if (line || line.error().failure != LineStream::Failure::TimedOut ||
          LineStream::Clock::now() >= look_until) {
        break;
      }
    }
    if (line) {
      auto got = reply(std::move(*line));
      if (!got || !keep_ended(*got)) return got;
      continue;
    }
    // A read that timed out is taken up again where it stopped.
    if (line.error().failure != LineStream::Failure::TimedOut)
      return fail(lose(line.error(), wait));
    auto serving = still_serving();
    if (serving) {
      silent = on_silent != nullptr;
      if (on_silent && !on_silent(*serving)) return fail(give_up(*serving, spell));
      if (!on_silent && serving->stopped) return fail(give_up(*serving, spell));
      continue;
    }
    // A process that answered and then ended, between the read above and that look at its
    // lock, has answered: its answer is here before its lock goes, and is read before its end
    // is taken for its death. A cut that a stopping server made is told so, not flashed again.
    if (auto late = stream_.read_line(LineStream::Clock::now()); late && *late) {
      auto got = reply(std::move(*late));
      if (!got || !keep_ended(*got)) return got;
      continue;
    }
    if (until && std::chrono::steady_clock::now() >= *until) return fail(lose(no_answer(*wait)));
  }
}

Result<Response> Connection::await(const OnSilent& on_silent, const std::atomic<bool>* stop) {
  return receive(kQuietWait, on_silent, stop);
}

Error Connection::give_up(const serve::Holder& holder, std::chrono::milliseconds waited) {
  if (!holder.stopped) {
    return lose(fmt::format("{} (process {}), which holds its lock, did not answer within {} s",
                            holder.name, holder.pid,
                            std::chrono::ceil<std::chrono::seconds>(waited).count()));
  }
  // Its answer comes when it is continued, and must not be taken for a later one.
  (void)lose(fmt::format("{} (process {}) was stopped", holder.name, holder.pid));
  return serve::stopped_holder(socket_, holder);
}

Result<serve::Holder> Connection::still_serving() {
  auto holder = serve::holder(socket_);
  auto reached = server_pid();
  // A process that serves the socket since the one reached went holds nothing of this client's.
  if (!holder || (holder->pid > 0 && reached && *reached != holder->pid)) {
    return fail(unreachable_at(socket_, "nobody holds its lock"));
  }
  return std::move(*holder);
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

bool Connection::keep_ended(const Response& line) {
  const auto* ended = std::get_if<Response::Ended>(&line.value);
  if (ended) ended_.insert_or_assign(ended->session, SessionEnd{ended->ends_at, ended->unread_from});
  return ended != nullptr;
}

std::optional<SessionEnd> Connection::ended(std::uint64_t session) {
  // The process has gone, or is going: only lines already here are read.
  for (;;) {
    auto line = stream_.read_line(LineStream::Clock::now());
    if (!line || !*line) break;
    auto got = wire::read_response(**line);
    if (got) (void)keep_ended(*got);
  }
  auto it = ended_.find(session);
  if (it == ended_.end()) return std::nullopt;
  return it->second;
}

bool Connection::closed() const {
  pollfd watched{stream_.fd(), kPeerClosed, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (kPeerClosed | POLLHUP | POLLERR)) != 0;
}

bool Connection::sent_unread() const {
#ifdef TIOCOUTQ
  // For a local stream socket, what was sent and the other end has not read yet.
  int queued = 0;
  return ::ioctl(stream_.fd(), TIOCOUTQ, &queued) == 0 && queued > 0;
#else
  return false;
#endif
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

Result<Response> Connection::call(const Request& request, Wait wait,
                                  const OnSilent& on_silent) {
  KORL_CHECK(send(request, wait));
  return answer_of(KORL_TRY(receive(wait, on_silent)));
}

Result<std::string> Connection::call_unread(const Request& request, Wait wait) {
  KORL_CHECK(send(request, wait));
  auto line = stream_.read_line(deadline(wait));
  if (!line) return fail(lose(line.error(), wait));
  if (!*line) return fail(lose("the serving process closed the connection"));
  return std::move(**line);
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

}  // namespace korl_core::hub::client
