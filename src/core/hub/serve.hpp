// The hub socket server: lends a process's hub to other processes over a Unix-domain stream
// socket, one JSON request per line and one answer per line. One process at a time serves a
// socket path; it holds an exclusive lock on the lock file beside the socket for its whole life.
//
// The server is one accept thread ("korl hub server") and one thread per connection ("korl hub
// client"). A connection carries out its requests one after another; what it takes (attachments,
// leases) it gives back when it closes. Only connections from this process's own user are served.
#pragma once

#include <atomic>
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

#include "core/base/error.hpp"

namespace korl_core::hub {
class Hub;
}

namespace korl_core::hub::serve {

// The open connections of one server.
struct Peers {
  std::mutex mutex;  // guards streams
  // A duplicate handle of each connection's socket, by connection number: only used to shut
  // the connections down when the server stops.
  std::unordered_map<std::uint64_t, int> streams;
  std::atomic<std::uint64_t> next{0};
};

// The line framing of one connection: a buffered reader over one handle of the socket and a
// writer over a second handle. Owns both handles.
class Wire {
 public:
  static constexpr std::size_t kBuffer = 8192;

  Wire(int reader, int writer) : reader_(reader), writer_(writer) {}
  ~Wire() { close(); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // The next line without its line feed (a last line may lack one). Nothing at the end of the
  // stream, when reading fails, or when the line is not UTF-8: the connection is over, and every
  // later call gives nothing too.
  std::optional<std::string> next_line();
  // Writes the line and a line feed with one write. False when writing fails.
  bool send_line(std::string line);
  // Closes both handles; later reads see the end and writes fail.
  void close();

 private:
  std::optional<std::string> take_line();

  int reader_;
  int writer_;
  std::string buffer_;       // read but not yet handed out
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool ended_ = false;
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
         std::shared_ptr<Peers> peers, int listener, int lock);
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
  int listener_;  // closed here after the accept thread has ended, never by that thread
  int lock_;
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
