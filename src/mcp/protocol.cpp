#include "mcp/protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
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
  if (it == meta->end() || !(it->is_string() || it->is_number_integer())) return std::nullopt;
  return *it;
}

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

  Status next(std::string& line) {
    for (;;) {
      auto feed = buffer.find('\n', scanned);
      if (feed != std::string::npos) {
        bool too_long = skipping || feed > max_line;
        skipping = false;
        line.assign(buffer, 0, feed);
        buffer.erase(0, feed + 1);
        scanned = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (too_long) {
          line.clear();
          return Status::TooLong;
        }
        return Status::Line;
      }
      scanned = buffer.size();
      if (buffer.size() > max_line) {
        // Keep none of an overlong line; answer it once its end arrives.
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

// The requests being handled, by id, so that a cancellation finds its request.
struct Service::Inflight {
  std::mutex mutex;  // guards tokens
  std::unordered_map<std::string, std::shared_ptr<CancelToken>> tokens;
};

namespace {

Json error_object(const RpcError& e) {
  Json j = {{"code", e.code}, {"message", e.message}};
  if (e.data) j["data"] = *e.data;
  return j;
}

Json response(const Json& id, Answer answer) {
  Json j = {{"jsonrpc", "2.0"}, {"id", id}};
  if (answer) {
    j["result"] = std::move(*answer);
  } else {
    j["error"] = error_object(answer.error());
  }
  return j;
}

bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer();
}

// What the layer answers for a method the handler left alone.
Answer default_answer(const std::string& method) {
  if (method == "ping") return Json::object();
  return std::unexpected(
      RpcError{kMethodNotFound, fmt::format("Method not found: {}", method), {}});
}

std::shared_ptr<const Json> meta_of(const Json& params) {
  if (params.is_object()) {
    auto it = params.find("_meta");
    if (it != params.end()) return std::make_shared<const Json>(*it);
  }
  return std::make_shared<const Json>();
}

}  // namespace

Service::Service(std::shared_ptr<Handler> handler, pool::Pool& pool, Options options)
    : handler_(std::move(handler)),
      pool_(pool),
      options_(options),
      peer_(std::make_shared<Peer>(options.output)),
      input_(std::make_unique<Input>(Input{options.input, options.stop, options.max_line, {}})),
      inflight_(std::make_shared<Inflight>()),
      client_info_(std::make_shared<const Json>()) {}

Service::~Service() = default;

void Service::answer(const Json& id, Answer a) {
  peer_->send(response(id, std::move(a)));
}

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
  bool initialized = false;
  for (;;) {
    auto status = input_->next(line);
    if (status == Input::Status::End) break;
    if (status == Input::Status::TooLong) {
      answer(nullptr,
             std::unexpected(RpcError{kParseError, "Parse error: the line is too long", {}}));
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto message = korl_core::json::parse_strict(line);
    if (!message) {
      // A key given twice is no reason to refuse a message: read it the lenient way then.
      Json lenient = Json::parse(line, nullptr, false);
      if (lenient.is_discarded()) {
        answer(nullptr, std::unexpected(RpcError{
                            kParseError, "Parse error: " + message.error().message(), {}}));
        continue;
      }
      message = std::move(lenient);
    }
    if (!initialized) {
      if (message->is_object() && message->value("method", "") == "initialize" &&
          message->contains("id")) {
        const Json& params = message->value("params", Json::object());
        if (params.is_object()) {
          auto info = params.find("clientInfo");
          if (info != params.end()) client_info_ = std::make_shared<const Json>(*info);
        }
        initialized = true;
        // The handshake's own request is answered before any other is read.
        dispatch(*message, false);
        continue;
      }
      dispatch(*message, false);
      continue;
    }
    dispatch(*message, true);
  }
  if (!initialized) {
    return korl_core::fail(Error{korl_core::error::CommandFailed{
        "MCP handshake failed: the input ended before the initialize request"}});
  }
  return {};
}

void Service::dispatch(const Json& message, bool initialized) {
  if (!message.is_object()) {
    answer(nullptr, std::unexpected(RpcError{
                        kInvalidRequest, "Invalid Request: a message is one JSON object", {}}));
    return;
  }
  auto id_it = message.find("id");
  auto method_it = message.find("method");
  bool has_id = id_it != message.end() && !id_it->is_null();
  if (method_it == message.end() || !method_it->is_string()) {
    // A response to a request of ours (we send none), or nonsense with an id.
    if (has_id && !message.contains("result") && !message.contains("error")) {
      answer(*id_it, std::unexpected(RpcError{kInvalidRequest, "Invalid Request: no method", {}}));
    }
    return;
  }
  std::string method = *method_it;
  Json params = message.value("params", Json());

  if (!has_id) {
    if (method == "notifications/cancelled" && params.is_object()) {
      auto request = params.find("requestId");
      if (request == params.end()) return;
      std::shared_ptr<CancelToken> token;
      {
        std::lock_guard lock(inflight_->mutex);
        auto it = inflight_->tokens.find(korl_core::json::compact(*request));
        if (it != inflight_->tokens.end()) token = it->second;
      }
      if (token) token->cancel();
    }
    return;  // notifications/initialized and the rest need nothing
  }
  Json id = *id_it;
  if (!valid_id(id) || message.value("jsonrpc", "") != "2.0") {
    answer(valid_id(id) ? id : Json(nullptr),
           std::unexpected(
               RpcError{kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 request", {}}));
    return;
  }

  auto context = std::make_shared<Context>(
      Context{client_info_, std::make_shared<CancelToken>(), meta_of(params), peer_});
  if (!initialized) {
    // Before the handshake only initialize and ping are served, and on the reading thread.
    if (method == "initialize") {
      auto a = handler_->handle(method, params, *context);
      answer(id, a ? std::move(*a) : default_answer(method));
    } else if (method == "ping") {
      answer(id, default_answer(method));
    } else {
      answer(id, std::unexpected(RpcError{
                     kInvalidRequest, "Invalid Request: the server is not initialized yet", {}}));
    }
    return;
  }

  std::string key = korl_core::json::compact(id);
  {
    std::lock_guard lock(inflight_->mutex);
    inflight_->tokens[key] = context->cancel;
  }
  pool_.spawn([handler = handler_, id = std::move(id), key = std::move(key),
               method = std::move(method), params = std::move(params), context,
               inflight = inflight_, peer = peer_]() mutable {
    auto a = handler->handle(method, params, *context);
    Answer result = a ? std::move(*a) : default_answer(method);
    {
      std::lock_guard lock(inflight->mutex);
      auto it = inflight->tokens.find(key);
      if (it != inflight->tokens.end() && it->second == context->cancel) inflight->tokens.erase(it);
    }
    peer->send(response(id, std::move(result)));
  });
}

}  // namespace korl_mcp::protocol
