#include "mcp/protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/json_nesting.hpp"
#include "mcp/echo.hpp"
#include "mcp/pool.hpp"

namespace korl_mcp::protocol {

using korl_core::Error;
using korl_core::Result;

std::string_view negotiate(std::string_view requested) {
  for (auto v : kVersions) {
    if (v == requested) return v;
  }
  return kVersions.back();
}

void CancelToken::cancel() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true)) return;
    callbacks.swap(callbacks_);
  }
  for (auto& [id, callback] : callbacks) callback();
}

std::uint64_t CancelToken::on_cancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load()) {
      callbacks_.emplace(++next_, std::move(callback));
      return next_;
    }
  }
  callback();
  return 0;
}

void CancelToken::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

bool Peer::send(const Json& message) {
  std::string line = korl_core::json::compact(message);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Peer::notify(std::string_view method, Json params) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  return send(message);
}

std::optional<Json> Context::progress_token() const {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find("progressToken");
  // The protocol lets the client pick any string or number, 1.5 as well as 7.
  if (it == meta->end() || !(it->is_string() || it->is_number())) return std::nullopt;
  return *it;
}

Lane Handler::lane(const std::string& method, const Json& /*params*/) const {
  return method == "ping" ? Lane::at_once : Lane::soon;
}

namespace {

bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer();
}

// Finds the "id" member of a top-level object in text that may not parse as a whole (cut short,
// nested too deep, too long to keep), so that the error answer can still name its request. The
// text comes in pieces and is walked once, never parsed beyond the id itself; nothing else is
// kept.
class IdScanner {
 public:
  void feed(std::string_view text) {
    for (char c : text) {
      if (phase_ == Phase::done) return;
      step(c);
    }
  }
  // The id, when one was read that can name a request.
  Json id() const { return found_; }

 private:
  enum class Phase { start, key, in_key, colon, value, in_id_string, in_id_number, skip, done };
  // Longer keys cannot be "id", and longer ids would not be worth echoing.
  static constexpr std::size_t kMaxToken = 1024;

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // A string token's text without its quotes, escapes as written, decoded by the JSON reader.
  static std::optional<std::string> decoded(const std::string& raw) {
    Json j = Json::parse("\"" + raw + "\"", nullptr, false);
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
  }

  // Appends to the token inside a string; true at its closing quote.
  bool string_char(char c) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      return true;
    }
    if (token_.size() < kMaxToken) {
      token_.push_back(c);
    } else {
      overflow_ = true;
    }
    return false;
  }

  // Walks over a member's value (and anything nested in it) to the comma after it.
  void skip(char c) {
    walk_.step(c);
    if (walk_.depth() == 0) {
      phase_ = Phase::done;  // the end of the message
    } else if (c == ',' && walk_.depth() == 1 && !walk_.in_string()) {
      phase_ = Phase::key;
    }
  }

  void begin_token() {
    token_.clear();
    overflow_ = false;
    escaped_ = false;
  }

  void step(char c) {
    switch (phase_) {
      case Phase::start:
        if (space(c)) return;
        phase_ = c == '{' ? Phase::key : Phase::done;
        walk_.step(c);
        return;
      case Phase::key:
        if (space(c)) return;
        if (c == '"') {
          begin_token();
          phase_ = Phase::in_key;
        } else {
          phase_ = Phase::done;
        }
        return;
      case Phase::in_key:
        if (!string_char(c)) return;
        // Only a key with an escape can spell "id" otherwise; the others need no decoding.
        is_id_ = !overflow_ && (token_ == "id" || (token_.find('\\') != std::string::npos &&
                                                   decoded(token_) == "id"));
        phase_ = Phase::colon;
        return;
      case Phase::colon:
        if (space(c)) return;
        phase_ = c == ':' ? Phase::value : Phase::done;
        return;
      case Phase::value:
        if (space(c)) return;
        if (is_id_ && c == '"') {
          begin_token();
          phase_ = Phase::in_id_string;
        } else if (is_id_ && (c == '-' || (c >= '0' && c <= '9'))) {
          begin_token();
          token_.push_back(c);
          phase_ = Phase::in_id_number;
        } else {
          phase_ = Phase::skip;
          skip(c);
        }
        return;
      case Phase::in_id_string:
        if (!string_char(c)) return;
        if (!overflow_) {
          if (auto text = decoded(token_)) found_ = std::move(*text);
        }
        phase_ = Phase::done;
        return;
      case Phase::in_id_number:
        if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
          if (token_.size() < kMaxToken) token_.push_back(c);
          return;
        }
        // A number is whole only once something follows it.
        if (Json n = Json::parse(token_, nullptr, false); valid_id(n)) found_ = std::move(n);
        phase_ = Phase::done;
        return;
      case Phase::skip:
        skip(c);
        return;
      case Phase::done:
        return;
    }
  }

  Phase phase_ = Phase::start;
  korl_core::json::NestingWalk walk_;  // of what is skipped, inside the message's own braces
  bool escaped_ = false;  // inside a key or an id
  bool is_id_ = false;
  bool overflow_ = false;
  std::string token_;
  Json found_;
};

Json id_in(std::string_view text) {
  IdScanner scanner;
  scanner.feed(text);
  return scanner.id();
}

}  // namespace

// Line framing of the input: a buffered reader that also watches the stop stream.
struct Service::Input {
  enum class Status { Line, TooLong, End };

  int fd;
  int stop;
  std::size_t max_line;
  std::string buffer;
  std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
  bool skipping = false;    // inside a line that was too long
  bool ended = false;
  IdScanner skipped;  // the id of the line too long to keep, read as it goes by

  Status next(std::string& line) {
    for (;;) {
      auto feed = buffer.find('\n', scanned);
      if (feed != std::string::npos) {
        bool too_long = skipping || feed > max_line;
        if (too_long && !skipping) skipped = IdScanner();
        skipping = false;
        line.assign(buffer, 0, feed);
        buffer.erase(0, feed + 1);
        scanned = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (too_long) {
          skipped.feed(line);
          line.clear();
          return Status::TooLong;
        }
        return Status::Line;
      }
      scanned = buffer.size();
      if (buffer.size() > max_line) {
        // Keep none of an overlong line; answer it once its end arrives.
        if (!skipping) skipped = IdScanner();
        skipped.feed(buffer);
        skipping = true;
        buffer.clear();
        scanned = 0;
      }
      if (ended || !fill()) {
        ended = true;
        if (buffer.empty() || skipping) return Status::End;
        line.swap(buffer);  // a last line without its line feed
        buffer.clear();
        scanned = 0;
        return Status::Line;
      }
    }
  }

  // False at the end of the input, a read failure or a stop request.
  bool fill() {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      int n = ::poll(fds, stop >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (stop >= 0 && fds[1].revents != 0) return false;
      if (fds[0].revents == 0) continue;
      char chunk[65536];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      if (got == 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }
};

// The requests being handled, by id, so that a cancellation finds its request; and how many of
// each lane there are, for the bounds.
struct Service::Inflight {
  std::mutex mutex;  // guards tokens, soon and waiting
  std::unordered_map<std::string, std::shared_ptr<CancelToken>> tokens;
  std::size_t soon = 0;
  std::size_t waiting = 0;
};

// The answers to one batch, sent together as one batch once every entry of it has settled. A
// notification, and a request cancelled meanwhile, settle without an answer; a batch left with
// none sends nothing.
struct Service::Batch {
  Batch(std::shared_ptr<Peer> peer, std::size_t entries)
      : peer(std::move(peer)), open(entries) {}

  void settle(std::optional<Json> answer) {
    std::unique_lock lock(mutex);
    if (answer) answers.push_back(std::move(*answer));
    if (--open > 0) return;
    Json all = std::move(answers);
    lock.unlock();
    if (!all.empty()) peer->send(all);
  }

  std::shared_ptr<Peer> peer;
  std::mutex mutex;  // guards answers and open
  Json answers = Json::array();
  std::size_t open;
};

namespace {

// Answers are built member by member into storage of their final size: a braced list builds
// each member as a two-entry array first and copies it over, and the object grows as it fills.
Json error_object(RpcError e) {
  Json j(Json::value_t::object);
  auto& object = j.get_ref<Json::object_t&>();
  object.reserve(e.data ? 3 : 2);
  object.emplace_back("code", e.code);
  object.emplace_back("message", std::move(e.message));
  if (e.data) object.emplace_back("data", std::move(*e.data));
  return j;
}

Json response(const Json& id, Answer answer) {
  Json j(Json::value_t::object);
  auto& object = j.get_ref<Json::object_t&>();
  object.reserve(3);
  object.emplace_back("jsonrpc", "2.0");
  object.emplace_back("id", id);
  if (answer) {
    object.emplace_back("result", std::move(*answer));
  } else {
    object.emplace_back("error", error_object(std::move(answer.error())));
  }
  return j;
}

Json error_response(const Json& id, int code, std::string message) {
  return response(id, std::unexpected(RpcError{code, std::move(message), {}}));
}

// One answer of a message: straight to the peer, or into the batch it came in.
void settle(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Service::Batch>& batch,
            std::optional<Json> answer) {
  if (batch) {
    batch->settle(std::move(answer));
  } else if (answer) {
    peer->send(*answer);
  }
}

// What the layer answers for a method the handler left alone.
Answer default_answer(const std::string& method) {
  if (method == "ping") return Json::object();
  return std::unexpected(
      RpcError{kMethodNotFound, fmt::format("Method not found: {}", echoed(method)), {}});
}

// A handler that throws must not take the server with it: the request fails on its own.
Answer handled(Handler& handler, const std::string& method, const Json& params,
               Context& context) {
  try {
    auto a = handler.handle(method, params, context);
    return a ? std::move(*a) : default_answer(method);
  } catch (const std::exception& e) {
    return std::unexpected(RpcError{kInternalError, fmt::format("Internal error: {}", e.what()), {}});
  } catch (...) {
    return std::unexpected(RpcError{kInternalError, "Internal error", {}});
  }
}

std::shared_ptr<const Json> meta_of(const Json& params) {
  if (params.is_object()) {
    auto it = params.find("_meta");
    if (it != params.end()) return std::make_shared<const Json>(*it);
  }
  // Most requests carry none, and an absent one is never changed: they share one.
  static const auto kNone = std::make_shared<const Json>();
  return kNone;
}

bool is_jsonrpc_2(const Json& message) {
  auto it = message.find("jsonrpc");
  return it != message.end() && it->is_string() && *it == "2.0";
}

// The only version that has batches: the ones before it had not added them, the later ones
// dropped them.
constexpr std::string_view kBatchVersion = "2025-03-26";

}  // namespace

Service::Service(std::shared_ptr<Handler> handler, pool::Pool& pool, Options options)
    : handler_(std::move(handler)),
      pool_(pool),
      options_(options),
      peer_(std::make_shared<Peer>(options.output)),
      input_(std::make_unique<Input>(
          Input{options.input, options.stop, options.max_line, {}, 0, false, false, {}})),
      inflight_(std::make_shared<Inflight>()),
      client_info_(std::make_shared<const Json>()) {}

Service::~Service() = default;

void Service::cancel_all() {
  std::vector<std::shared_ptr<CancelToken>> tokens;
  {
    std::lock_guard lock(inflight_->mutex);
    for (auto& [id, token] : inflight_->tokens) tokens.push_back(token);
  }
  for (auto& token : tokens) token->cancel();
}

Result<void> Service::run() {
  std::string line;
  for (;;) {
    auto status = input_->next(line);
    if (status == Input::Status::End) break;
    if (status == Input::Status::TooLong) {
      peer_->send(error_response(input_->skipped.id(), kParseError,
                                 "Parse error: the line is too long"));
      continue;
    }
    receive(line);
  }
  if (!initialized_) {
    return korl_core::fail(Error{korl_core::error::CommandFailed{
        "MCP handshake failed: the input ended before the initialize request"}});
  }
  return {};
}

void Service::receive(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // A key given twice is no reason to refuse a message; nesting too deep to walk safely is.
  auto message = korl_core::json::parse_lenient(line);
  if (!message) {
    peer_->send(error_response(id_in(line), kParseError,
                               "Parse error: " + message.error().message()));
    return;
  }
  if (message->is_array() && batches_) {
    if (message->empty()) {
      peer_->send(error_response(nullptr, kInvalidRequest, "Invalid Request: an empty batch"));
      return;
    }
    auto batch = std::make_shared<Batch>(peer_, message->size());
    for (const Json& entry : *message) dispatch(entry, batch);
    return;
  }
  dispatch(*message, nullptr);
}

void Service::dispatch(const Json& message, const std::shared_ptr<Batch>& batch) {
  if (!message.is_object()) {
    settle(peer_, batch,
           error_response(nullptr, kInvalidRequest,
                          "Invalid Request: a message is one JSON object"));
    return;
  }
  auto id_it = message.find("id");
  auto method_it = message.find("method");
  // A message with an id is a request whatever the id is; only one without an id member is a
  // notification. A null or otherwise unusable id is answered, with a null id.
  bool has_id = id_it != message.end();
  Json id = has_id && valid_id(*id_it) ? *id_it : Json(nullptr);
  if (method_it == message.end() || !method_it->is_string()) {
    // A response to a request of ours (we send none), or nonsense with an id.
    std::optional<Json> answer;
    if (has_id && !message.contains("result") && !message.contains("error")) {
      answer = error_response(id, kInvalidRequest, "Invalid Request: no method");
    }
    settle(peer_, batch, std::move(answer));
    return;
  }
  std::string method = *method_it;
  // Read in place: only a request handed to the pool takes a copy of its own.
  static const Json kNoParams;
  auto params_it = message.find("params");
  const Json& params = params_it != message.end() ? *params_it : kNoParams;

  if (!has_id) {
    if (method == "notifications/cancelled" && params.is_object()) {
      auto request = params.find("requestId");
      std::shared_ptr<CancelToken> token;
      if (request != params.end()) {
        std::lock_guard lock(inflight_->mutex);
        auto it = inflight_->tokens.find(korl_core::json::compact(*request));
        if (it != inflight_->tokens.end()) token = it->second;
      }
      if (token) token->cancel();
    }
    settle(peer_, batch, std::nullopt);  // notifications/initialized and the rest need nothing
    return;
  }
  if (id.is_null() || !is_jsonrpc_2(message)) {
    settle(peer_, batch,
           error_response(id, kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 request"));
    return;
  }
  if (!initialized_) {
    handshake(id, method, params, batch);
    return;
  }
  if (method == "initialize") {
    // The session's version and client were settled once; a second handshake would change them
    // under the requests still running.
    settle(peer_, batch,
           error_response(id, kInvalidRequest,
                          "Invalid Request: the server is already initialized"));
    return;
  }

  Lane lane = Lane::soon;
  try {
    lane = handler_->lane(method, params);
  } catch (...) {
    // Judged as any other request.
  }
  if (lane == Lane::at_once) {
    Context context{client_info_, std::make_shared<CancelToken>(), meta_of(params), peer_};
    settle(peer_, batch, response(id, handled(*handler_, method, params, context)));
    return;
  }
  auto context = std::make_shared<Context>(
      Context{client_info_, std::make_shared<CancelToken>(), meta_of(params), peer_});

  bool waits = lane == Lane::waiting;
  std::string key = korl_core::json::compact(id);
  std::size_t limit = waits ? options_.max_waiting : options_.max_requests;
  bool taken = false;
  {
    std::lock_guard lock(inflight_->mutex);
    std::size_t& count = waits ? inflight_->waiting : inflight_->soon;
    if (count < limit) {
      ++count;
      inflight_->tokens[key] = context->cancel;
      taken = true;
    }
  }
  if (!taken) {
    settle(peer_, batch,
           error_response(id, kServerBusy,
                          fmt::format("korl mcp is busy: {} {} are in progress, the most it "
                                      "takes at once. Call again when one of them has answered.",
                                      limit, waits ? "calls that wait" : "requests")));
    return;
  }
  pool_.spawn(
      [handler = handler_, id = std::move(id), key = std::move(key), method = std::move(method),
       params = Json(params), context, inflight = inflight_, peer = peer_, batch,
       waits]() mutable {
        // A request cancelled while it waited for its turn never starts.
        std::optional<Answer> answer;
        if (!context->cancel->cancelled()) answer = handled(*handler, method, params, *context);
        {
          std::lock_guard lock(inflight->mutex);
          --(waits ? inflight->waiting : inflight->soon);
          auto it = inflight->tokens.find(key);
          if (it != inflight->tokens.end() && it->second == context->cancel) {
            inflight->tokens.erase(it);
          }
        }
        // The peer that cancelled a request expects no answer to it.
        std::optional<Json> out;
        if (answer && !context->cancel->cancelled()) out = response(id, std::move(*answer));
        settle(peer, batch, std::move(out));
      },
      waits ? pool::Lane::waits : pool::Lane::requests);
}

void Service::handshake(const Json& id, const std::string& method, const Json& params,
                        const std::shared_ptr<Batch>& batch) {
  // Before the handshake only initialize and ping are served, and on the reading thread.
  if (method == "ping") {
    settle(peer_, batch, response(id, default_answer(method)));
    return;
  }
  if (method != "initialize") {
    settle(peer_, batch,
           error_response(id, kInvalidRequest,
                          "Invalid Request: the server is not initialized yet"));
    return;
  }
  if (params.is_object()) {
    auto info = params.find("clientInfo");
    if (info != params.end()) client_info_ = std::make_shared<const Json>(*info);
  }
  Context context{client_info_, std::make_shared<CancelToken>(), meta_of(params), peer_};
  Answer answer = handled(*handler_, method, params, context);
  if (answer) {
    initialized_ = true;
    auto version = answer->find("protocolVersion");
    batches_ = version != answer->end() && *version == kBatchVersion;
  }
  settle(peer_, batch, response(id, std::move(answer)));
}

}  // namespace korl_mcp::protocol
