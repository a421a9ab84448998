#include "core/hub/serve.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/heap.hpp"
#include "core/base/text.hpp"
#include "core/base/thread_name.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/write.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/wire.hpp"
#include "core/model/event.hpp"
#include "core/project/cargo.hpp"
#include "core/sys/process_stat.hpp"

namespace korl_core::hub::serve {
namespace {

constexpr auto kRetry = std::chrono::milliseconds(50);
// How many descriptors serving asks for at most: enough for thousands of idle clients, few
// enough that a child that closes every descriptor up to its limit does not crawl.
constexpr rlim_t kWantedDescriptors = 65536;
// How long stopping waits for the wake-up connection.
constexpr std::chrono::milliseconds kWakeWait{1000};

// How often a stopping server looks whether the readers it waits for are stopped.
constexpr std::chrono::milliseconds kStoppedLook{100};

// What a connection keeps free in its socket for the answers that end a request, whatever
// progress went before: those answers are a few short lines.
constexpr std::size_t kAnswerRoom = 16 * 1024;
// How often a line of progress looks for room while its client does not read.
constexpr std::chrono::milliseconds kRoomLook{20};

std::int64_t steady_ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Which process holds a flock on the file `st` describes, as the system's lock table tells it
// without anyone taking the lock: nothing when nobody does, 0 when someone does but the table
// cannot be read. Testing by taking the lock for a moment would make a server that starts at
// that moment fail as if another served.
std::optional<pid_t> lock_table_holder(const struct stat& st, const std::filesystem::path& file) {
  std::ifstream table("/proc/locks");
  if (!table) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;
    return errno == EWOULDBLOCK ? std::optional<pid_t>(0) : std::nullopt;
  }
  // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953190 0 EOF"; a waiter's line has "->" after the
  // number and holds nothing.
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, type, kind, mode, device;
    long pid = 0;
    if (!(fields >> number >> type) || type != "FLOCK") continue;
    if (!(fields >> kind >> mode >> pid >> device)) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
      continue;
    }
    if (inode == st.st_ino && major_number == major(st.st_dev) &&
        minor_number == minor(st.st_dev) && mode == "WRITE") {
      return static_cast<pid_t>(pid);
    }
  }
  return std::nullopt;
}

// The lock file's record, "<pid> <name>", as written by the server that holds the lock.
std::optional<std::pair<pid_t, std::string>> lock_file_record(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char buffer[256];
  ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got <= 0) return std::nullopt;
  std::string record(buffer, static_cast<std::size_t>(got));
  auto space = record.find(' ');
  auto end = record.find('\n');
  if (space == std::string::npos || end == std::string::npos || space > end) return std::nullopt;
  long pid = 0;
  if (std::sscanf(record.substr(0, space).c_str(), "%ld", &pid) != 1 || pid <= 0) {
    return std::nullopt;
  }
  std::string name = record.substr(space + 1, end - space - 1);
  // Anyone could have written the file: only a plain name is shown.
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return std::nullopt;
  }
  return std::pair{static_cast<pid_t>(pid), std::move(name)};
}

// Whether every one of these processes is stopped in its terminal: none of them takes anything
// until it is continued. A process the system does not name may be anything, and is waited for.
bool all_stopped(const std::vector<pid_t>& pids) {
  return !pids.empty() && std::all_of(pids.begin(), pids.end(), [](pid_t pid) {
    return pid > 0 && process_stat::stopped(pid);
  });
}

Error write_failed(const std::filesystem::path& path, IoError source) {
  return Error{error::WriteFailed{path.string(), std::move(source)}};
}

// Each client holds a descriptor of the server's for as long as it stays connected; the usual
// soft limit of 1,024 would let a few hundred idle clients lock every new one out.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = std::min(limit.rlim_max, kWantedDescriptors);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Who runs the peer, as the system tells it; nothing where it does not.
struct PeerIdentity {
  uid_t uid = 0;
  pid_t pid = 0;  // 0 where the system does not tell
};
std::optional<PeerIdentity> peer_identity(int fd) {
#ifdef __APPLE__
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return PeerIdentity{uid, 0};
#else
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return PeerIdentity{cred.uid, cred.pid};
#endif
}

// Whether the peer runs as this process's user. The socket's mode already keeps other users
// out, but a peer can flash any project folder (which runs its build scripts) and write any file
// through a recording, so a socket whose mode or folder someone loosened must not widen that.
bool same_user(int fd) {
  auto peer = peer_identity(fd);
  return peer && peer->uid == ::geteuid();
}

// Binds a listening socket at `path`, never reachable by another user at any moment: the socket
// is made inside a fresh folder of mode 0700 beside `path` (the socket path, a full stop and the
// process id), set to 0600 there, and renamed into place. Binding straight at a temporary name
// would leave the socket, for the moment between bind and chmod, with whatever mode the
// process's file-creation mask gives; changing that mask is no remedy, since it is shared by
// every thread of the process. Renaming within one file system keeps the socket intact.
Result<Fd> bind_private(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  std::string name = text::lossy_utf8(path.filename().string());
  std::filesystem::path temp = dir / (name + "." + std::to_string(::getpid()));
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
  if (::mkdir(temp.c_str(), 0700) != 0) return fail(write_failed(temp, IoError::last()));
  std::filesystem::path socket = temp / "s";
  auto cleanup = [&] {
    ::unlink(socket.c_str());
    ::rmdir(temp.c_str());
  };
  // The mask may have taken more than the group's and others' bits.
  if (::chmod(temp.c_str(), 0700) != 0) {
    auto e = IoError::last();
    cleanup();
    return fail(write_failed(temp, e));
  }

  auto fd = listen_unix(socket);
  if (!fd) {
    cleanup();
    return fail(write_failed(socket, std::move(fd).error()));
  }
  if (::chmod(socket.c_str(), 0600) != 0 || ::rename(socket.c_str(), path.c_str()) != 0) {
    auto e = IoError::last();
    cleanup();
    return fail(write_failed(path, e));
  }
  ::rmdir(temp.c_str());
  return std::move(*fd);
}

void remove_stream(Peers& peers, std::uint64_t number) {
  std::lock_guard lock(peers.mutex);
  peers.streams.erase(number);
}

// Serves one connection; its socket is closed only after its number has left `streams`.
void run_connection(const Connection& run, Fd socket, Peers& peers, std::uint64_t number) {
  {
    Wire wire(std::move(socket), &peers);
    run(wire);
    remove_stream(peers, number);
  }
  // Once the wire's buffers are freed too.
  if (peers.give_back) peers.give_back->soon();
}

void accept_loop(int listener, Connection run, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<Peers> peers) {
  thread_name::set("korl hub server");
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int accept_errno = errno;
    if (stop->load(std::memory_order_seq_cst)) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (accept_errno != EINTR) std::this_thread::sleep_for(kRetry);
      continue;
    }
    auto socket = std::make_shared<Fd>(fd);
    if (!same_user(fd)) continue;
    std::uint64_t number = peers->next.fetch_add(1);
    {
      std::lock_guard lock(peers->mutex);
      peers->streams.insert_or_assign(number, fd);
    }
    try {
      std::thread([run, socket, peers, number] {
        thread_name::set("korl hub client");
        run_connection(run, std::move(*socket), *peers, number);
      }).detach();
    } catch (const std::system_error&) {
      // Not served: closed at once rather than left waiting until the server stops.
      remove_stream(*peers, number);
      socket.reset();
      std::this_thread::sleep_for(kRetry);
    }
  }
}

// Raises a flash's stop flag when the client that asked for it hangs up, for as long as it
// lives: the client's program ended or was stopped, and its flash (its build included) must not
// go on with the board for nobody. A client that merely stops reading is not a hang-up.
class HangUpWatch {
 public:
  HangUpWatch(int fd, std::shared_ptr<Write> write) {
    try {
      thread_ = std::thread([this, fd, write = std::move(write)] { watch(fd, *write); });
    } catch (const std::system_error&) {
      // Without a watcher the flash runs to its end, as for a client that stopped reading.
    }
  }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;
  ~HangUpWatch() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Only the end of both directions counts: a client that shut down its sending side after the
  // request still reads the answers.
  void watch(int fd, Write& write) const {
    while (!done_.load()) {
      pollfd watched{fd, 0, 0};
      if (::poll(&watched, 1, kWatchTurn) > 0 &&
          (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        write.leave(Write::By::connection);
        return;
      }
    }
  }
  static constexpr int kWatchTurn = 100;  // milliseconds

  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A write to a board that a connection runs for its client, counted among the server's works
// for as long as this lives, unless the server takes no new ones (refused).
class OthersWork {
 public:
  OthersWork(Wire& wire, std::string what, std::string holder, std::string board,
             std::function<void()> cut)
      : works_(wire.works()) {
    if (works_ == nullptr) return;
    auto peer = peer_identity(wire.fd());
    id_ = works_->begin(
        Works::Work{std::move(what), std::move(holder), peer ? peer->pid : 0, std::move(board)},
        std::move(cut));
  }
  OthersWork(const OthersWork&) = delete;
  OthersWork& operator=(const OthersWork&) = delete;
  ~OthersWork() {
    if (works_ != nullptr && id_) works_->end(*id_);
  }
  bool refused() const { return works_ != nullptr && !id_; }
  bool was_cut() const { return works_ != nullptr && id_ && works_->was_cut(*id_); }

 private:
  Works* works_;
  std::optional<std::uint64_t> id_;
};

// ---- Requests ----

using wire::Request;
using wire::Response;

using wire::kLongestWait;

// The most events a read's answer takes from the ring at a time (see Peer::reply): a follower's
// read of another process's hub asks for no more, and is answered in one piece.
constexpr std::size_t kReadPiece = 512;

// The next request of the connection: nothing at its end, else the request or, for a line that
// does not read as one, the error that goes back in its place. A line over the length limit is
// answered too, and then the connection ends: the rest of it cannot be told from a next request.
std::optional<Result<Request>> next_request(Wire& wire) {
  auto line = wire.next_line();
  if (!line && wire.too_long()) {
    return Result<Request>(fail(Error{error::CommandFailed{fmt::format(
        "the board hub takes a request of at most {} bytes and got a longer one, so it took none "
        "of it; a flash request carries the whole environment of the process that asks, so a "
        "very large environment is the likely cause",
        Wire::kLongestLine)}}));
  }
  if (!line) return std::nullopt;
  auto request = wire::read_request(*line);
  if (request) return request;
  return Result<Request>(fail(Error{error::CommandFailed{fmt::format(
      "the board hub could not read a request ({}); this korl speaks hub protocol {}, so update "
      "the other korl to the same version",
      request.error().message(), wire::kVersion)}}));
}

// False when the answer could not be written (then the connection is over).
bool send(Wire& wire, const Response& response) {
  auto line = wire::write_response(response);
  return line && wire.send_line(*line);
}

// The same with a copy of `passed`, when valid, going along to the client.
bool send_passing(Wire& wire, const Response& response, const Fd& passed) {
  auto line = wire::write_response(response);
  if (!line) return false;
  return passed ? wire.send_line_passing(*line, passed.get()) : wire.send_line(*line);
}

Response error_answer(const Error& error) {
  return Response{Response::Error{error.report()}};
}

Response done_or_error(const Result<void>& result) {
  return result ? Response{Response::Done{}} : error_answer(result.error());
}

Error command_failed(std::string_view text) {
  return Error{error::CommandFailed{std::string(text)}};
}

// What one connection holds: the attachments it made and the leases it took, given back when the
// connection ends.
class Peer {
 public:
  Peer(std::shared_ptr<Hub> hub, const std::string& name, Wire& wire)
      : hub_(std::move(hub)), name_(name), wire_(wire) {}

  // Answers the connection's requests one after another until it ends, then gives back what it
  // took: the leases in the order taken, then, after closing, the attachments.
  void run() {
    while (auto request = next_request(wire_)) {
      // Counted before it runs, and before the look at the hand-over below: a session that opens
      // just before the boards are handed over is handed over with them, and the server then
      // waits for this client to read it to its end. Counted only once answered, the server
      // could find nobody to wait for and end the connection before the client learnt of its
      // session, whose last events, read from the board, were then lost.
      if (*request && std::holds_alternative<Request::Attach>(request->value().value)) {
        wire_.holds_attachments(true);
      }
      // The boards are being handed over: what needs one goes to whoever serves next, which the
      // client looks for once its connection has ended.
      if (*request && wire_.handing_over() && needs_board(request->value())) break;
      const bool sent =
          *request ? reply(request->value()) : send(wire_, error_answer(request->error()));
      // A write for the client ends once the client has its answer: a server that waits for
      // its clients' writes stops only after that.
      writing_.reset();
      if (!sent) break;
      wire_.holds_attachments(!sessions_.empty());
    }
    if (wire_.saying_farewell()) {
      for (const auto& [session, attachment] : sessions_) {
        if (auto end = hub_->end(session)) {
          (void)send(wire_, {Response::Ended{session, *end, wire_.handed_over_ms()}});
        }
      }
    }
    for (const auto& [board, holder] : leases_) (void)hub_->release(board, holder);
    leases_.clear();
    wire_.close();
    sessions_.clear();
    wire_.holds_attachments(false);
  }

 private:
  // A lease as the connection's `lease` request named it.
  struct Taken {
    std::string board;
    std::string holder;
  };

  // Answers the request; false once the client is not listening.
  bool reply(Request& request) {
    return std::visit([this](auto& r) { return reply(r); }, request.value);
  }
  template <typename R>
  bool reply(R& r) {
    return send(wire_, answer(r));
  }

  static bool needs_board(const Request& request) {
    return std::holds_alternative<Request::Attach>(request.value) ||
           std::holds_alternative<Request::Write>(request.value) ||
           std::holds_alternative<Request::Record>(request.value) ||
           std::holds_alternative<Request::Reset>(request.value) ||
           std::holds_alternative<Request::Flash>(request.value) ||
           std::holds_alternative<Request::Borrow>(request.value) ||
           std::holds_alternative<Request::Lease>(request.value);
  }

  Response answer(Request::Hello&) { return {Response::Hello{name_, wire::kVersion}}; }

  Response answer(Request::Boards&) { return {Response::Boards{hub_->boards()}}; }

  Response answer(Request::Attach& r) {
    auto attachment = Hub::share(hub_, r.board, r.options);
    if (!attachment) return error_answer(attachment.error());
    wire::Attached attached = attachment->attached();
    // A second attach to the same session replaces, and so drops, the first.
    sessions_.insert_or_assign(attached.session, std::move(*attachment));
    return {Response::Attached{std::move(attached)}};
  }

  Response answer(Request::Detach& r) {
    sessions_.erase(r.session);
    return {Response::Done{}};
  }

  // A read's answer is read from the ring and sent a piece at a time: a client that asks for a
  // whole ring, or many clients at once, must not have the server hold each ring twice more (the
  // events' copies and their text) for as long as they take to read it, nor leave the allocator
  // holding that much once they have gone.
  bool reply(Request::Read& r) {
    // A pattern that does not compile is answered before any wait.
    auto filter = r.filter.filter();
    if (!filter) return send(wire_, error_answer(filter.error()));
    auto wait = r.wait_ms < static_cast<std::uint64_t>(kLongestWait.count())
                    ? std::chrono::milliseconds(r.wait_ms)
                    : kLongestWait;
    const std::size_t first = std::min(r.max, kReadPiece);
    auto batch = hub_->read(r.session, r.cursor, first, wait, *filter);
    if (!batch) return send(wire_, error_answer(batch.error()));
    if (r.max <= kReadPiece || batch->events.size() < first || batch->handed_over) {
      read_up_to(r, batch->next);
      return send(wire_, {Response::Batch{std::move(*batch)}});
    }
    // No further than the ring's end as the read began: a board sending flat out must not keep
    // a reader of everything here for ever.
    const std::uint64_t end = hub_->end(r.session).value_or(batch->next);
    std::size_t left = r.max - batch->events.size();
    std::string text = wire::batch_head();
    wire::append_batch_events(text, batch->events, false);
    std::vector<ring::Sequenced> room = std::move(batch->events);
    batch->events.clear();
    while (left > 0 && batch->next < end) {
      if (!wire_.send_part(text)) return false;
      text.clear();
      const std::size_t asked = std::min(left, kReadPiece);
      room.clear();
      auto more = hub_->read(r.session, batch->next, asked, std::chrono::milliseconds(0), *filter,
                             std::move(room));
      // The session closed, or events this answer had yet to reach left the ring meanwhile: it
      // ends where it is, and the client's next read tells.
      if (!more || more->dropped > 0 || more->events.empty()) break;
      wire::append_batch_events(text, more->events, true);
      left -= more->events.size();
      batch->next = more->next;
      batch->handed_over = more->handed_over;
      if (more->ends_at) batch->ends_at = more->ends_at;
      const bool whole = more->events.size() == asked;
      room = std::move(more->events);
      if (!whole || batch->handed_over) break;
    }
    text += wire::batch_tail(*batch);
    read_up_to(r, batch->next);
    return wire_.send_line(text);
  }

  // Only a read that takes the client past where it has been is progress: a client that asks
  // again and again at the end of a handed-over session, or reads an old event again, takes
  // nothing new and must not keep the server waiting.
  void read_up_to(const Request::Read& r, std::uint64_t next) {
    if (next > r.cursor) wire_.read_up_to(r.session, next);
  }

  Response answer(Request::End& r) {
    auto cursor = hub_->end(r.session);
    if (!cursor) return error_answer(cursor.error());
    return {Response::Cursor{*cursor}};
  }

  Response answer(Request::Write& r) {
    auto bytes = event::unhex(r.hex);
    if (!bytes) return error_answer(command_failed("the board hub got bytes that are not hex"));
    return done_or_error(hub_->write(r.board, *bytes));
  }

  Response answer(Request::Record& r) {
    return done_or_error(hub_->record_since(r.board, r.path, r.since));
  }

  Response answer(Request::Reset& r) { return done_or_error(hub_->reset(r.board, r.holder)); }

  Response answer(Request::Flash& r) {
    auto project = cargo::Project::open(r.project);
    if (!project) return error_answer(project.error());
    // The tool's lines and progress go out as they happen; a client that stopped listening does
    // not stop the flash, and its final answer then ends the connection. A client that hung up
    // does: the flag is all a client's stop has to reach the flash across the socket.
    // Whether it may start and who cut it are the write's record's to say.
    auto write = std::make_shared<Write>("flash", r.options.holder.value_or("korl"));
    r.options.stop = write->stop();
    r.options.write = write;
    // The tool writes the board for the client, not for this process: a stop of this process
    // in its terminal must not freeze it half-way.
    r.options.for_another_process = true;
    HangUpWatch hang_up(wire_.fd(), write);
    say_whose_turn(r.board, write->requester());
    writing_.emplace(wire_, "flash", write->requester(), r.board,
                     [write] { write->cut(Write::By::server); });
    if (writing_->refused()) return error_answer(stopping());
    // Progress goes only where the socket keeps room for the outcome: a client stopped in its
    // terminal reads its outcome once continued, told how many lines it missed.
    std::size_t dropped = 0;
    auto missed = [&dropped] {
      return Response{Response::Line{fmt::format(
          "{} line{} of the flash's output {} dropped while the process that asked for it did not "
          "read",
          dropped, dropped == 1 ? "" : "s", dropped == 1 ? "was" : "were")}};
    };
    auto progress = [&](const Response& response, bool counted) {
      auto line = wire::write_response(response);
      if (!line) return false;
      const bool sent = wire_.send_progress(*line);
      if (!sent && counted) ++dropped;
      return sent;
    };
    auto flashed =
        hub_->flash(r.board, *project, r.options, [&](const espflash::FlashOutput& output) {
          if (dropped > 0 && progress(missed(), false)) dropped = 0;
          if (const auto* line = std::get_if<espflash::OutputLine>(&output)) {
            (void)progress({Response::Line{std::string(line->text)}}, true);
          } else {
            (void)progress({Response::Written{std::get<espflash::Written>(output)}}, false);
          }
        });
    if (dropped > 0) (void)send(wire_, missed());
    if (!flashed && write->ended_by() == Write::By::server) {
      return error_answer(cut_by_server(r.board));
    }
    return done_or_error(flashed);
  }

  Response answer(Request::Borrow& r) {
    // While the port is lent the connection handles nothing else; the client's next line, or
    // the end of the connection, ends the loan and gets no answer of its own. The client writes
    // the board meanwhile (an erase, say): a server that stops waits for the loan to end.
    const int fd = wire_.fd();
    // A borrower that hangs up while it waits for the board's turn is never lent the port.
    auto write = std::make_shared<Write>("loan", r.holder);
    HangUpWatch hang_up(fd, write);
    // A client of an earlier release takes any line before `borrowed` for its answer.
    if (r.reads_lines) say_whose_turn(r.board, r.holder);
    writing_.emplace(wire_, "loan", r.holder, r.board, [fd] { ::shutdown(fd, SHUT_RDWR); });
    if (writing_->refused()) return error_answer(stopping());
    // The port's lock goes to the client with the port: the process that writes the board holds
    // it, so that neither this server's end nor a cut of the loan frees the port while the client
    // still writes it. Taking the port back then waits for the client to let go.
    return done_or_error(hub_->borrow(
        r.board, r.holder,
        [this](const espflash::Port& port, Fd& claim) {
          const bool lent = send_passing(wire_, {Response::Borrowed{port}}, claim);
          claim.reset();
          if (lent) (void)wire_.next_line();
          return Result<void>{};
        },
        write.get()));
  }

  // The board's operations of one holder run in turn: a flash or loan of `holder` that will wait
  // for another client's on the same board is told once, as a line before its answer, whose it
  // waits for. Another holder's refuses it at once, which says so itself.
  void say_whose_turn(std::string_view board, std::string_view holder) {
    const Works* works = wire_.works();
    // A stopping server refuses the work at once: there is no turn to wait for.
    if (works == nullptr || works->closed()) return;
    for (const auto& work : works->now()) {
      if (work.board != board || work.holder != holder) continue;
      const bool stopped = work.pid > 0 && process_stat::stopped(work.pid);
      (void)send(wire_, {Response::Line{flash_lock::waiting_behind(
                            work.holder, work.pid, work.what == "flash" ? "flashing" : "using",
                            board, stopped)}});
      return;
    }
  }

  // What the client is told of a write asked for once this server was stopping.
  Error stopping() const {
    return command_failed(fmt::format(
        "{} (process {}), which serves the board hub, is stopping and takes no new writes to a "
        "board; run this again once it has ended",
        name_, ::getpid()));
  }

  // What the client is told of a flash that a person cut by stopping this server.
  Error cut_by_server(std::string_view board) const {
    return command_failed(fmt::format(
        "{} (process {}), which served the board hub, was stopped and cut this flash, so {} may "
        "be half-written; flash it again",
        name_, ::getpid(), board));
  }

  Response answer(Request::Return&) {
    return error_answer(command_failed("the board hub got a return without a borrow"));
  }

  Response answer(Request::Lease& r) {
    // Recorded only when taken now: a lease the holder already had (through this connection or
    // another) is not this connection's to give back. Asking the lease itself, rather than the
    // holder beforehand, leaves no moment in which another client's release slips in between.
    auto taken = hub_->lease(r.board, r.holder);
    if (!taken) return error_answer(taken.error());
    if (*taken) leases_.push_back({r.board, r.holder});
    return {Response::Done{}};
  }

  Response answer(Request::Release& r) {
    auto released = hub_->release(r.board, r.holder);
    if (!released) return error_answer(released.error());
    std::erase_if(leases_,
                  [&](const Taken& t) { return t.board == r.board && t.holder == r.holder; });
    return {Response::Done{}};
  }

  Response answer(Request::Holder& r) { return {Response::Holder{hub_->holder(r.board)}}; }

  Response answer(Request::LastBoot& r) { return {Response::Boot{hub_->last_boot(r.board)}}; }

  std::shared_ptr<Hub> hub_;
  const std::string& name_;
  Wire& wire_;
  std::unordered_map<SessionId, share::Attachment> sessions_;
  std::vector<Taken> leases_;  // in the order taken
  // The write to a board that the request being answered runs for the client, if any.
  std::optional<OthersWork> writing_;
};

}  // namespace

Wire::Wire(Fd socket, Peers* peers) : stream_(std::move(socket), kLongestLine), peers_(peers) {
#ifndef __APPLE__
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(stream_.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) peer_ = cred.pid;
#endif
}

std::optional<std::string> Wire::next_line() {
  if (ended_) {
    too_long_ = false;
    return std::nullopt;
  }
  auto line = stream_.read_line();
  if (line && *line && text::is_valid_utf8(**line)) return std::move(**line);
  // Whatever ended this connection ends it for good: a line after one that is not UTF-8, or
  // after a failed read, must not be read as the next request.
  ended_ = true;
  too_long_ = !line && line.error().failure == LineStream::Failure::TooLong;
  return std::nullopt;
}

bool Wire::send_line_passing(std::string_view line, int passed) {
  if (peers_ && peers_->closing.load()) deaf_ = true;
  if (!deaf_ && !stream_.write_line_passing(line, passed, LineStream::within(kSendWait))) {
    deaf_ = true;
  }
  return !deaf_;
}

bool Wire::send_line(std::string_view line) {
  if (peers_ && peers_->closing.load()) deaf_ = true;
  // A client that took nothing for a whole wait is given up on: the next line would wait as long
  // again, and a flash sends many.
  if (!deaf_ && !stream_.write_line(line, LineStream::within(kSendWait))) deaf_ = true;
  return !deaf_;
}

bool Wire::send_part(std::string_view part) {
  if (peers_ && peers_->closing.load()) deaf_ = true;
  if (!deaf_ && !stream_.write_all(part, LineStream::within(kSendWait))) deaf_ = true;
  return !deaf_;
}

bool Wire::room_for(std::size_t bytes) const {
#ifdef SIOCOUTQ
  int queued = 0;
  int buffer = 0;
  socklen_t size = sizeof buffer;
  if (::ioctl(stream_.fd(), SIOCOUTQ, &queued) != 0 ||
      ::getsockopt(stream_.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0 || buffer <= 0) {
    return true;
  }
  // The system counts what each write costs it, well beyond its bytes, and calls a socket
  // writable only while that count stays within a quarter of its buffer.
  const std::size_t writable = static_cast<std::size_t>(buffer) / 4;
  const std::size_t kept = std::min(kAnswerRoom, writable / 4);
  const std::size_t cost = 2 * (bytes + 1) + 1024;
  const auto waiting = static_cast<std::size_t>(std::max(queued, 0));
  // A line too long ever to fit so goes once the client has read everything before it.
  if (cost + kept > writable) return waiting == 0;
  return waiting + cost + kept <= writable;
#else
  (void)bytes;
  return true;
#endif
}

bool Wire::send_progress(std::string_view line) {
  if (!deaf_ && !room_for(line.size())) {
    if (!starved_) {
      const auto until = std::chrono::steady_clock::now() + kSendWait;
      while (!room_for(line.size()) && std::chrono::steady_clock::now() < until &&
             !(peers_ && peers_->closing.load())) {
        std::this_thread::sleep_for(kRoomLook);
      }
    }
    if (!room_for(line.size())) {
      starved_ = true;
      return false;
    }
  }
  starved_ = false;
  return send_line(line);
}

void Wire::holds_attachments(bool holds) {
  if (peers_ == nullptr || holds == counted_) return;
  counted_ = holds;
  {
    std::lock_guard lock(peers_->mutex);
    if (holds) {
      ++peers_->attached;
      peers_->holders.push_back(peer_);
    } else {
      --peers_->attached;
      auto it = std::find(peers_->holders.begin(), peers_->holders.end(), peer_);
      if (it != peers_->holders.end()) peers_->holders.erase(it);
    }
  }
  if (!holds) {
    made_progress();
    peers_->let_go.notify_all();
  }
}

void Wire::made_progress() {
  if (peers_) peers_->progress.store(steady_ticks());
}

void Wire::read_up_to(std::uint64_t session, std::uint64_t next) {
  if (peers_ == nullptr) return;
  {
    std::lock_guard lock(peers_->mutex);
    auto& furthest = peers_->furthest[session];
    if (read_sessions_.insert(session).second) ++furthest.readers;
    if (next <= furthest.next) return;
    furthest.next = next;
  }
  made_progress();
}

Wire::~Wire() {
  if (peers_ == nullptr || read_sessions_.empty()) return;
  std::lock_guard lock(peers_->mutex);
  for (const std::uint64_t session : read_sessions_) {
    auto it = peers_->furthest.find(session);
    if (it != peers_->furthest.end() && --it->second.readers == 0) peers_->furthest.erase(it);
  }
}

void Wire::close() {
  ended_ = true;
  deaf_ = true;
  stream_.shut();
}

Server::Server(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop,
               std::thread thread, std::shared_ptr<Peers> peers, Fd listener, Fd lock,
               HandOver hand_over)
    : path_(std::move(path)),
      stop_(std::move(stop)),
      thread_(std::move(thread)),
      peers_(std::move(peers)),
      listener_(std::move(listener)),
      lock_(std::move(lock)),
      hand_over_(std::move(hand_over)) {}

Server::Server(Server&& other) noexcept
    : path_(std::move(other.path_)),
      stop_(std::move(other.stop_)),
      thread_(std::exchange(other.thread_, std::nullopt)),
      peers_(std::move(other.peers_)),
      listener_(std::move(other.listener_)),
      lock_(std::move(other.lock_)),
      hand_over_(std::move(other.hand_over_)),
      hand_over_longest_(other.hand_over_longest_) {}

Server::~Server() {
  if (!stop_) return;  // moved from
  stop_->store(true, std::memory_order_seq_cst);
  // Wake the accept thread: a connection of our own, and, where the socket file is gone, shutting
  // the listener down, which ends a waiting accept on Linux.
  (void)connect_unix(path_, LineStream::within(kWakeWait));
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_ && thread_->joinable()) thread_->join();
  listener_.reset();
  if (hand_over_) {
    peers_->handing_over.store(true);
    peers_->handed_over_ms.store(event::now_ms());
    hand_over_();
  }
  // Whoever serves next may start now, while the connections here still take their last events.
  ::unlink(path_.c_str());
  lock_.reset();
  if (hand_over_) {
    // The clock runs from the last event a client took, not from the start: a hundred slow
    // readers of a long ring may take minutes between them and lose nothing.
    peers_->progress.store(steady_ticks());
    const auto began = std::chrono::steady_clock::now();
    const auto stall = std::min(kHandOverStall, hand_over_longest_);
    std::unique_lock lock(peers_->mutex);
    while (peers_->attached > 0) {
      auto quiet = std::chrono::steady_clock::duration(steady_ticks() - peers_->progress.load());
      auto left = hand_over_longest_ - (std::chrono::steady_clock::now() - began);
      if (quiet >= stall || left <= left.zero() || all_stopped(peers_->holders)) break;
      peers_->let_go.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                        {stall - quiet, left, kStoppedLook}));
    }
    if (peers_->attached > 0) {
      // Ending their requests, but not yet their answers: each writes where its sessions ended.
      peers_->farewell.store(true);
      for (auto& [number, fd] : peers_->streams) ::shutdown(fd, SHUT_RD);
      peers_->let_go.wait_for(lock, kFarewellWait, [&] { return peers_->attached == 0; });
    }
  }
  peers_->closing.store(true);
  std::lock_guard lock(peers_->mutex);
  for (auto& [number, fd] : peers_->streams) ::shutdown(fd, SHUT_RDWR);
}

std::string Works::Work::whose() const {
  // A holder that names its process itself (the agent server's "korl mcp (codex, process 4242)")
  // is named as it is, not with the process a second time.
  if (pid <= 0 || holder.find(fmt::format("process {})", pid)) != std::string::npos) return holder;
  return fmt::format("{} (process {})", holder, pid);
}

std::string Works::Work::waiting_line(std::string_view hint) const {
  return fmt::format("waiting for {} to finish writing {}; {}", whose(), board, hint);
}

std::string Works::Work::cut_line() const {
  if (what == "loan") {
    // The borrower writes in its own process and holds the port's lock: ending the loan here
    // does not end that write, and the port is taken back only once it lets go.
    return fmt::format(
        "{} writes {} in its own process, which holds the port until it is done; waiting for it "
        "to let go",
        whose(), board);
  }
  return fmt::format("cut the flash of {} by {}; the board may be half-written", board, whose());
}

std::optional<std::uint64_t> Works::begin(Work work, std::function<void()> cut) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  const std::uint64_t id = next_++;
  running_.push_back(Running{id, std::move(work), std::move(cut)});
  return id;
}

bool Works::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Works::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void Works::end(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [id](const Running& r) { return r.id == id; });
    std::erase(cut_, id);
  }
  ended_.notify_all();
}

bool Works::was_cut(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(cut_, id) != cut_.end();
}

std::vector<Works::Work> Works::now() const {
  std::lock_guard lock(mutex_);
  std::vector<Work> works;
  for (const Running& r : running_) works.push_back(r.work);
  return works;
}

bool Works::wait_idle(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, wait, [this] { return running_.empty(); });
}

std::vector<Works::Work> Works::cut_all() {
  std::vector<std::function<void()>> cuts;
  std::vector<Work> cut;
  {
    std::lock_guard lock(mutex_);
    for (const Running& r : running_) {
      if (std::ranges::find(cut_, r.id) != cut_.end()) continue;
      cut_.push_back(r.id);
      cut.push_back(r.work);
      cuts.push_back(r.cut);
    }
  }
  // Outside the lock: a cut may end its work at once, which takes the lock to say so.
  for (const auto& c : cuts) c();
  return cut;
}

std::shared_ptr<Works> Server::works() const {
  if (!peers_) return nullptr;
  return std::shared_ptr<Works>(peers_, &peers_->works);
}

void Server::bound_hand_over(std::chrono::milliseconds longest) {
  hand_over_longest_ = std::min(hand_over_longest_, longest);
}

std::filesystem::path lock_path(const std::filesystem::path& socket) {
  return std::filesystem::path(socket).replace_extension("lock");
}

std::optional<Holder> holder(const std::filesystem::path& socket) {
  std::filesystem::path file = lock_path(socket);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  auto pid = lock_table_holder(st, file);
  if (!pid) return std::nullopt;
  Holder found{*pid, "korl", false};
  // The record of an earlier server stays in the file until the next one writes its own.
  if (auto record = lock_file_record(file); record && (*pid == 0 || record->first == *pid)) {
    found.pid = record->first;
    found.name = std::move(record->second);
  }
  found.stopped = found.pid > 0 && process_stat::stopped(found.pid);
  return found;
}

Error stopped_holder(const std::filesystem::path& socket, const Holder& holder) {
  return Error{error::HubServed{socket.string(), holder.name, holder.pid}};
}

Error unreachable_holder(const std::filesystem::path& socket, const Holder& holder) {
  return Error{error::HubServed{socket.string(), std::nullopt, holder.pid, holder.name}};
}

Error silent_holder(const std::filesystem::path& socket, const Holder& holder) {
  return Error{
      error::HubServed{socket.string(), std::nullopt, holder.pid, std::nullopt, holder.name}};
}

Error refused_holder(const std::filesystem::path& socket, const Holder& holder) {
  return Error{error::HubServed{socket.string(), std::nullopt, holder.pid, std::nullopt,
                                std::nullopt, holder.name}};
}

bool refuses_this_user(const std::filesystem::path& socket) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  return st.st_uid != ::geteuid() || (::access(socket.c_str(), W_OK) != 0 && errno == EACCES);
}

Result<Server> listen(const std::filesystem::path& path, Connection run, HandOver hand_over,
                      std::string_view name) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(write_failed(dir, IoError::from(ec)));
  }
  std::filesystem::path lock_file = lock_path(path);
  auto opened = files::open_own(lock_file, 0600);
  // open_own fails with Io alone, which always carries the system's error.
  if (!opened) return fail(write_failed(lock_file, *opened.error().source()));
  Fd lock = std::move(*opened);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      // A server stopped in its terminal is named, so that its person knows which one to go on
      // with or end.
      if (auto found = holder(path); found && found->stopped) {
        return fail(stopped_holder(path, *found));
      }
      return fail(Error{error::HubServed{path.string()}});
    }
    return fail(write_failed(lock_file, IoError::from_errno(e)));
  }
  // A lock file the mask made even narrower still reads as ours; one left wider is narrowed.
  (void)::fchmod(lock.get(), 0600);
  // Who serves, for a client that finds the lock held and no answer: written only now that the
  // lock is ours, so that no server's record is cut by another that failed to take it.
  std::string record = fmt::format("{} {}\n", ::getpid(), name);
  if (::ftruncate(lock.get(), 0) == 0) {
    (void)!::pwrite(lock.get(), record.data(), record.size(), 0);
  }

  Fd listener = KORL_TRY(bind_private(path));
  raise_descriptor_limit();
  heap::share_heaps();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto peers = std::make_shared<Peers>();
  peers->give_back = std::make_unique<heap::GiveBack>();
  std::thread thread;
  try {
    thread = std::thread(accept_loop, listener.get(), std::move(run), stop, peers);
  } catch (const std::system_error& e) {
    return fail(Error::io(IoError::from(e.code())));
  }
  return Server(path, std::move(stop), std::move(thread), std::move(peers), std::move(listener),
                std::move(lock), std::move(hand_over));
}

Result<Server> serve(std::shared_ptr<Hub> hub, const std::filesystem::path& path,
                     std::string name) {
  auto shared_name = std::make_shared<const std::string>(std::move(name));
  HandOver hand_over = [hub] { hub->hand_over(); };
  std::string recorded = *shared_name;
  return listen(
      path,
      [hub = std::move(hub), shared_name](Wire& wire) { Peer(hub, *shared_name, wire).run(); },
      std::move(hand_over), recorded);
}

}  // namespace korl_core::hub::serve
