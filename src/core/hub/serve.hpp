// The hub socket server: lends a process's hub to other processes over a Unix-domain stream
// socket, one JSON request per line and one answer per line. One process at a time serves a
// socket path; it holds an exclusive lock on the lock file beside the socket for its whole life.
//
// The server is one accept thread ("korl hub server") and one thread per connection ("korl hub
// client"). A connection carries out its requests one after another; what it takes (attachments,
// leases) it gives back when it closes. Only connections from this process's own user are served.
// A connection costs one descriptor, and serving raises the process's soft limit on open files
// towards its hard limit, so that idle clients do not lock new ones out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"
#include "core/base/line_stream.hpp"

namespace korl_core::hub {
class Hub;
}

namespace korl_core::hub::serve {

// The open connections of one server.
struct Peers {
  std::mutex mutex;  // guards streams
  // Each connection's socket by connection number, only used to shut the connections down when
  // the server stops. Not owned: a connection removes its entry before its socket is closed, so
  // a number stored here always names that connection's socket.
  std::unordered_map<std::uint64_t, int> streams;
  std::atomic<std::uint64_t> next{0};
};

// The line framing of one connection over its socket, which it owns.
class Wire {
 public:
  // A request line longer than this is refused and ends its connection: a line is read whole
  // into memory before it is parsed.
  static constexpr std::size_t kLongestLine = 1024 * 1024;
  // How long an answer may wait for a client that does not read. A client that stops reading
  // must not hold a flash, or the leases and sessions of its connection, for longer.
  static constexpr std::chrono::milliseconds kSendWait{5000};

  explicit Wire(Fd socket) : stream_(std::move(socket), kLongestLine) {}

  // The next line without its line feed (a last line may lack one). Nothing at the end of the
  // stream, when reading fails, when the line is not UTF-8 or too long: the connection is over,
  // and every later call gives nothing too.
  std::optional<std::string> next_line();
  // Whether the last next_line ended the connection on a line longer than kLongestLine.
  bool too_long() const { return too_long_; }
  // Writes the line and a line feed, waiting at most kSendWait. False when writing fails; after
  // one failure every later write fails at once.
  bool send_line(std::string_view line);
  // Ends the connection in both directions; later reads see the end and writes fail. The socket
  // itself is closed when the wire goes.
  void close();
  int fd() const { return stream_.fd(); }

 private:
  LineStream stream_;
  bool ended_ = false;
  bool too_long_ = false;
  bool deaf_ = false;  // a write failed: the client is not listening any more
};

// Runs one accepted connection on its own thread, reading with wire.next_line() until it gives
// nothing. Must give back the leases the connection took before it closes the wire, so that a
// client that sees the end of its stream finds them free.
using Connection = std::function<void(Wire& wire)>;

// A running server; dropping it stops the accept thread, ends every connection (each client
// reads the end of its stream), deletes the socket file and frees the lock. The lock file stays.
class Server {
 public:
  Server(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
         std::shared_ptr<Peers> peers, Fd listener, Fd lock);
  Server(Server&& other) noexcept;
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  ~Server();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> thread_;
  std::shared_ptr<Peers> peers_;
  Fd listener_;  // closed here after the accept thread has ended, never by that thread
  Fd lock_;
};

// The lock file of a socket path: the same path with the extension "lock".
std::filesystem::path lock_path(const std::filesystem::path& socket);

// Binds `path` and serves every connection of this user with `run`. WriteFailed for the folder,
// the lock file or the socket; HubServed naming `path` when another server holds the lock; Io
// when the accept thread cannot start. After a failure nothing runs and the lock is free.
Result<Server> listen(const std::filesystem::path& path, Connection run);

// Serves `hub` at `path` under `name`, the server name every hello answer carries: each
// connection reads hub protocol requests one line at a time and answers each on the shared hub
// before it reads the next. The connection's attachments and leases end with it.
Result<Server> serve(std::shared_ptr<Hub> hub, const std::filesystem::path& path, std::string name);

}  // namespace korl_core::hub::serve
