// One stream connection to the board hub's socket and the waits its exchanges keep. A client
// holds several; what a lost connection and an error reply become is said here for all of them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"
#include "core/base/line_stream.hpp"

namespace korl_core::hub::serve {
struct Holder;
}
namespace korl_core::hub::wire {
struct Request;
struct Response;
}  // namespace korl_core::hub::wire

namespace korl_core::hub::client {

// How long a connection is given to be taken and hello answered before the client looks at who
// holds the hub's lock. A process that holds it serves, however slowly: a busy machine, a
// sanitizer or a long piece of work make it slow, not gone. One that is stopped in its terminal
// holds the boards but answers nothing until it is continued, and is named; one whose lock is
// free, or held by another process than the one reached, has gone.
inline constexpr std::chrono::milliseconds kGreetWait{2000};
// The same for any other answer, beyond the wait a read asks for: the hub's slowest ordinary
// work (a reset waits up to 10 seconds for a board to come back) is not looked into before.
inline constexpr std::chrono::milliseconds kAnswerWait{30000};
// A request whose answer comes when the hub's work is done (a flash's lines, a loan that waits
// for the board's turn) has no answer deadline: after each spell this long without a word the
// client looks at who holds the hub's lock, as above.
inline constexpr std::chrono::milliseconds kQuietWait{2000};
// Once the serving process was found silent, how often the client looks again: whoever waits
// for it (a follower told to stop, a command's time limit) is answered soon.
inline constexpr std::chrono::milliseconds kSilentLook{200};
// How often a reply's wait looks at its requester's stop flag: a stop ends it about as soon as
// the same wait for the port's lock without a serving process.
inline constexpr std::chrono::milliseconds kStopLook{50};
// The longest answer line read: a whole ring's events in one batch fit many times over.
inline constexpr std::size_t kLongestReply = 64 * 1024 * 1024;

// Asked after each quiet spell in which the process holding the hub's lock did not answer an
// exchange that waits for it, with that process (stopped in its terminal, or running): true waits
// on, false gives the exchange up. Without one a stopped holder is given up on at once and a
// running one waited for.
using OnSilent = std::function<bool(const serve::Holder&)>;

// Where a session ended, as the serving process said when it let its client go
// (wire::Response::Ended).
struct SessionEnd {
  std::uint64_t ends_at = 0;
  // When that process stopped reading the board, on the events' clock, where it said.
  std::optional<std::uint64_t> unread_from;
};

// One stream connection to the hub socket, read through a buffer. Once an exchange on it failed
// with HubUnreachable (the process went, did not answer in time, or answered something else) it
// is lost: a late answer would be taken for the next one, so every later exchange fails the same
// way at once.
class Connection {
 public:
  // How long an exchange may take; none: as long as the serving process takes.
  using Wait = std::optional<std::chrono::milliseconds>;

  Connection(Fd socket, std::filesystem::path socket_path);
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept = default;

  // The request as one compact JSON line.
  Result<void> send(const wire::Request& request, Wait wait);
  // The next reply line. HubUnreachable for a failed read, the end of the stream and a line that
  // is not a reply; after the wait without a reply, and each kQuietWait after it, the client
  // looks at who serves: HubUnreachable when nobody holds the lock or another process does,
  // HubServed naming a stopped holder; a holder that runs is waited for. `on_silent`, when given,
  // decides instead whether a holder that is there, stopped or not, is waited for; one given up
  // on loses the connection with HubServed when it is stopped, else HubUnreachable.
  // A raised `stop` gives the exchange up at once (Interrupted) and hangs up, which tells the
  // serving process that its requester is gone.
  Result<wire::Response> receive(Wait wait, const OnSilent& on_silent = {},
                                 const std::atomic<bool>* stop = nullptr);
  // The next reply, however long the hub's work takes: receive, looking at who serves after
  // every kQuietWait without a word, and waiting for it as `on_silent` says.
  Result<wire::Response> await(const OnSilent& on_silent = {},
                               const std::atomic<bool>* stop = nullptr);
  // Whether an exchange failed on this connection, so that it is never used again.
  bool lost() const { return lost_.has_value(); }
  // Where the serving process said, unasked, as it let this client go, that the session ended
  // (wire::Response::Ended): looks only at what has arrived, without waiting.
  std::optional<SessionEnd> ended(std::uint64_t session);
  // The descriptors the serving process passed along with what has been read (the port's lock
  // with a lent port), the caller's from now on.
  std::vector<Fd> take_passed() { return stream_.take_passed(); }
  // Whether the serving process closed its end, as the system tells without reading.
  bool closed() const;
  // The process at the other end, as the system tells it; nothing where it does not.
  std::optional<pid_t> server_pid() const;
  // Whether what this client sent still waits, unread, for the serving process: a request it has
  // not taken up yet. False where the system does not tell.
  bool sent_unread() const;
  // send, then receive; an error reply becomes the local error it stands for. The kind of any
  // other reply is the caller's to judge.
  Result<wire::Response> call(const wire::Request& request, Wait wait,
                              const OnSilent& on_silent = {});
  // The same within kAnswerWait.
  Result<wire::Response> call(const wire::Request& request);
  // send, then the reply line as it came, not yet read as a reply: for a caller that lets the
  // serving process go on before it spends the time reading a large answer.
  Result<std::string> call_unread(const wire::Request& request, Wait wait);

 private:
  // The line as a reply; a line that is not one loses the connection.
  Result<wire::Response> reply(std::optional<std::string> line);
  // The error for `fault`, which also loses the connection.
  Error lose(const LineStream::Fault& fault, Wait wait);
  Error lose(std::string detail);
  // Loses the connection to a holder that did not answer within `waited`: HubServed naming it
  // when it is stopped, else HubUnreachable.
  Error give_up(const serve::Holder& holder, std::chrono::milliseconds waited);
  // After a spell without a reply: the process reached, while it still holds the hub's lock;
  // else HubUnreachable.
  Result<serve::Holder> still_serving();

  // Keeps what an Ended line says; true when the line was one, and so no reply.
  bool keep_ended(const wire::Response& line);

  LineStream stream_;
  std::filesystem::path socket_;
  std::optional<std::string> lost_;  // why the connection was given up
  std::unordered_map<std::uint64_t, SessionEnd> ended_;  // by session, where each ended
};

// The hub's error reply as this process's error: the errors that carry no data are rebuilt as
// themselves, every other code becomes Remote with the hub's code and sentence.
Error from_reply(ErrorReport report);

// HubUnreachable for the socket, with why.
Error unreachable_at(const std::filesystem::path& socket, std::string detail);
// Why a serving process was given up on after `wait` without an answer.
std::string no_answer(std::chrono::milliseconds wait);
// An error reply as the local error it stands for; any other reply as it is.
Result<wire::Response> answer_of(wire::Response reply);

}  // namespace korl_core::hub::client
