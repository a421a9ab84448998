// The agent server's JSON-RPC 2.0 layer: one message per line on a pair of streams (standard
// input and output), the initialize handshake with protocol-version negotiation, the default
// answers for methods nobody serves, cancellation and progress notifications, and one writer that
// puts whole lines on the output however many requests answer at once.
//
// After the handshake each request runs as its handler sets out: at once on the reading thread
// (ping, the listings), or on a pool thread of its own, so that a request that waits (for a job, a
// board, a child process) never holds up the next one. Requests that may wait long have a lane
// and a bound of their own, so that a flood of them leaves the others a way through.
//
// Under the protocol version that has JSON-RPC batches (2025-03-26) a batch is answered with one
// batch; the other versions refuse them, as they dropped them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Messages are JSON values held by value throughout, so the full header is needed here.
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace korl_mcp::pool {
class Pool;
}

namespace korl_mcp::protocol {

using Json = nlohmann::ordered_json;

// The protocol versions served, oldest first.
inline constexpr std::array<std::string_view, 4> kVersions = {"2024-11-05", "2025-03-26",
                                                              "2025-06-18", "2025-11-25"};
// The client's version when it is one of ours, else the newest we serve.
std::string_view negotiate(std::string_view requested);

// JSON-RPC error codes the server uses.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kResourceNotFound = -32002;
inline constexpr int kInternalError = -32603;
// A request refused because too many of its kind are in progress.
inline constexpr int kServerBusy = -32000;

struct RpcError {
  int code = 0;
  std::string message;
  std::optional<Json> data;  // left out of the answer when absent
};
using Answer = std::expected<Json, RpcError>;

// Raised when the peer cancels one request. Waiters register a callback instead of polling.
class CancelToken {
 public:
  bool cancelled() const { return cancelled_.load(); }
  // Sets the token and runs every registered callback once.
  void cancel();
  // Runs `callback` at once when the token is already set, else when it gets set. The id
  // unregisters it.
  std::uint64_t on_cancel(std::function<void()> callback);
  void forget(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // guards callbacks_ and next_
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t next_ = 0;
};

// The one writer of the output stream: each message is one compact JSON line, written whole.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  // False once the output is gone; the message is then dropped.
  bool send(const Json& message);
  bool notify(std::string_view method, Json params);

 private:
  std::mutex mutex_;  // guards the stream and broken_: one line at a time
  int fd_;
  bool broken_ = false;
};

// What a request's handler may read besides the parameters.
struct Context {
  // The initialize request's clientInfo, null when the client sent none.
  std::shared_ptr<const Json> client_info;
  std::shared_ptr<CancelToken> cancel;
  // The request's params._meta, null when absent.
  std::shared_ptr<const Json> meta;
  std::shared_ptr<Peer> peer;
  // When the request was read: a wait it asks for counts from here, also while it waits for a
  // thread.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();

  // The progress token of the request, when it carried one.
  std::optional<Json> progress_token() const;
};

// Where a request runs after the handshake.
enum class Lane {
  at_once,  // on the reading thread, before the next line is read: in-memory answers only
  soon,     // on a pool thread of its own
  waiting,  // the same, in the lane of requests that may wait long, bounded on its own
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The answer to one request, initialize included; nothing leaves it to the layer's defaults
  // (an empty result for ping, -32601 naming the method for everything else). The peer gets no
  // answer when it cancelled the request meanwhile.
  virtual std::optional<Answer> handle(const std::string& method, const Json& params,
                                       Context& context) = 0;
  // Where the request runs; by default ping at once and everything else soon.
  virtual Lane lane(const std::string& method, const Json& params) const;
};

struct Options {
  int input = 0;
  int output = 1;
  // Readable when the service should end as if the input had ended (a signal's self-pipe).
  int stop = -1;
  // The longest line read; a longer one is answered with a parse error and skipped.
  std::size_t max_line = 16 * 1024 * 1024;
  // The most requests in progress at once, queued ones included, of each kind: those that answer
  // soon and those that may wait long. Past it a request is refused at once.
  std::size_t max_requests = 2048;
  std::size_t max_waiting = 2048;
};

class Service {
 public:
  Service(std::shared_ptr<Handler> handler, pool::Pool& pool, Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Performs the handshake, then serves until the input ends. A handshake that does not happen
  // is CommandFailed "MCP handshake failed: <why>".
  korl_core::Result<void> run();
  // One line of input, without its line feed, taken as run() takes it; on the reading thread.
  void receive(std::string_view line);
  // Cancels every request still being handled.
  void cancel_all();

  struct Input;
  struct Inflight;
  struct Batch;

 private:
  void dispatch(const Json& message, const std::shared_ptr<Batch>& batch);
  void handshake(const Json& id, const std::string& method, const Json& params,
                 const std::shared_ptr<Batch>& batch);

  std::shared_ptr<Handler> handler_;  // shared with the requests still running
  pool::Pool& pool_;
  Options options_;
  std::shared_ptr<Peer> peer_;
  std::unique_ptr<Input> input_;
  std::shared_ptr<Inflight> inflight_;
  std::shared_ptr<const Json> client_info_;  // set once, before any request runs on the pool
  bool initialized_ = false;                 // the reading thread's alone, as is batches_
  bool batches_ = false;                     // the negotiated version takes batches
};

}  // namespace korl_mcp::protocol
