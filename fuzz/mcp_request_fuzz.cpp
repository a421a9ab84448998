// Feeds korl mcp's request reader whole input lines, as a client would send them, through the
// protocol layer's dispatch: the handshake, batches, notifications, cancellations and every kind
// of broken message. The handler answers initialize as korl's own does and echoes every other
// request, all on the reading thread, so that each line is answered before the next is read.
// Every line written back must be an answer a client can read: a JSON-RPC response (or a
// non-empty batch of them) with a usable id, and a request that can be read gets exactly one
// answer under its own id.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "mcp/pool.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

namespace {

namespace protocol = korl_mcp::protocol;
using Json = nlohmann::ordered_json;

class Echo : public protocol::Handler {
 public:
  std::optional<protocol::Answer> handle(const std::string& method, const Json& params,
                                         protocol::Context&) override {
    if (method == "initialize") return korl_mcp::server::Korl::initialize(params);
    if (method == "ping" || method == "no/such") return std::nullopt;
    return Json{{"method", method}};
  }
  protocol::Lane lane(const std::string&, const Json&) const override {
    return protocol::Lane::at_once;
  }
};

[[noreturn]] void fail(const char* what, std::string_view detail) {
  fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  abort();
}

void check_answer(const Json& answer, std::string_view line) {
  if (!answer.is_object() || answer.size() != 3) fail("not a response", line);
  if (answer.value("jsonrpc", Json()) != "2.0") fail("no jsonrpc 2.0", line);
  const Json& id = answer.at("id");
  if (!(id.is_null() || id.is_string() || id.is_number_integer())) fail("unusable id", line);
  if (answer.contains("error")) {
    const Json& error = answer.at("error");
    if (!error.is_object() || !error.contains("code") || !error.at("code").is_number_integer() ||
        !error.contains("message") || !error.at("message").is_string()) {
      fail("malformed error", line);
    }
  } else if (!answer.contains("result")) {
    fail("neither result nor error", line);
  }
}

// The id of a message that is one readable request, when it is one.
std::optional<Json> request_id(std::string_view line) {
  auto message = korl_core::json::parse_lenient(line);
  if (!message || !message->is_object()) return std::nullopt;
  auto id = message->find("id");
  auto method = message->find("method");
  if (id == message->end() || !(id->is_string() || id->is_number_integer())) return std::nullopt;
  if (method == message->end() || !method->is_string()) return std::nullopt;
  return *id;
}

// An answer read as korl's strict reader reads it: valid JSON within the nesting cap, with no key
// given twice. The strict reader's bookkeeping of every key took a fifth of each run, so the
// answer is read as a peer reads it and written back: the server writes the compact form of a
// value, which holds no key twice, and an answer that is that form again has none either. Only
// an answer in another form goes through the strict reader.
korl_core::Result<Json> read_back(const std::string& answer) {
  auto read = korl_core::json::parse_lenient(answer);
  if (read && korl_core::json::compact(*read) == answer) return read;
  return korl_core::json::parse_strict(answer);
}

// The file the service writes its answers to. Each line's answers are read from where the last
// line's ended; the file is emptied once per input, not per line, since emptying it gives its
// pages back and every line would then write into fresh ones.
class Output {
 public:
  Output() : fd_(memfd_create("mcp answers", 0)) {
    if (fd_ < 0) fail("memfd_create", "");
  }
  ~Output() { close(fd_); }
  int fd() const { return fd_; }
  void clear() {
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) fail("emptying the output", "");
    read_ = 0;
  }
  // The lines written since the last call.
  std::vector<std::string> take() {
    off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end < read_) fail("the output went back", "");
    std::string all(static_cast<std::size_t>(end - read_), '\0');
    for (std::size_t got = 0; got < all.size();) {
      ssize_t n = pread(fd_, all.data() + got, all.size() - got, read_ + static_cast<off_t>(got));
      if (n <= 0) fail("reading the output", "");
      got += static_cast<std::size_t>(n);
    }
    read_ = end;
    std::vector<std::string> lines;
    for (std::size_t from = 0, end_of_line; from < all.size(); from = end_of_line + 1) {
      end_of_line = all.find('\n', from);
      if (end_of_line == std::string::npos) fail("a partial line", all.substr(from));
      lines.push_back(all.substr(from, end_of_line - from));
    }
    return lines;
  }

 private:
  int fd_;
  off_t read_ = 0;  // where the answers not yet taken begin
};

}  // namespace

// Every line of an input is read, answered and read back as JSON values, each a handful of small
// blocks. AddressSanitizer's default quarantine holds 256 MB of freed memory before it reuses
// any, so every input wrote into cold pages and the target spent more time in page faults and
// cache misses than in korl. An input of the longest length the fuzzer writes frees about half a
// megabyte, so 4 MB still keeps every block freed within an input from being reused in it.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=4";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static korl_mcp::pool::Pool pool;
  static Output output;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  output.clear();
  protocol::Service service(std::make_shared<Echo>(), pool, protocol::Options{-1, output.fd()});
  for (std::size_t from = 0; from <= input.size();) {
    std::size_t end = input.find('\n', from);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    from = end + 1;
    service.receive(line);
    auto answers = output.take();
    if (answers.size() > 1) fail("more than one line for one line", line);
    std::optional<Json> answer;
    if (!answers.empty()) {
      auto read = read_back(answers.front());
      if (!read) fail("an answer that does not read back", answers.front());
      answer = std::move(*read);
      if (answer->is_array()) {
        if (answer->empty()) fail("an empty batch answer", line);
        for (const Json& entry : *answer) check_answer(entry, line);
      } else {
        check_answer(*answer, line);
      }
    }
    if (auto id = request_id(line)) {
      if (!answer) fail("a request without its answer", line);
      if (!answer->is_object() || answer->at("id") != *id) fail("an answer under another id", line);
    }
  }
  return 0;
}
