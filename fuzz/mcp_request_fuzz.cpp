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

// Reads a line as the lenient reader would (valid JSON, nested no deeper than the cap, a key given
// twice keeps its last value) without building the value: only the id and the method of a top-level
// object are kept. Building the whole message again, as the server just did, took as long as the
// server's own reading.
class RequestScan {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The id of a message that is one readable request, when it is one.
  static std::optional<Json> id_of(std::string_view line) {
    RequestScan scan;
    if (!Json::sax_parse(line.begin(), line.end(), &scan)) return std::nullopt;
    if (!scan.object_ || !scan.id_ || !scan.method_is_string_) return std::nullopt;
    return std::move(scan.id_);
  }

  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool number_integer(number_integer_t n) { return usable_id(n); }
  bool number_unsigned(number_unsigned_t n) { return usable_id(n); }
  bool number_float(number_float_t, const string_t&) { return other(); }
  bool string(string_t& s) {
    usable_id(s);
    if (depth_ == 1 && key_ == Key::method) method_is_string_ = true;
    return true;
  }
  bool binary(binary_t&) { return other(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ == 1) key_ = k == "id" ? Key::id : k == "method" ? Key::method : Key::other;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Key { other, id, method };

  // Only a member directly inside the top-level object counts, and the last of a key wins.
  template <typename V>
  bool usable_id(const V& value) {
    if (depth_ != 1) return true;
    if (key_ == Key::id) id_ = Json(value);
    if (key_ == Key::method) method_is_string_ = false;
    return true;
  }
  bool other() {
    if (depth_ != 1) return true;
    if (key_ == Key::id) id_.reset();
    if (key_ == Key::method) method_is_string_ = false;
    return true;
  }
  bool open(bool is_object) {
    if (depth_ == 0) object_ = is_object;
    other();
    return ++depth_ <= korl_core::json::kMaxDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  Key key_ = Key::other;
  bool object_ = false;
  std::optional<Json> id_;
  bool method_is_string_ = false;
};

// An answer read as korl's strict reader reads it: valid JSON within the nesting cap, with no key
// given twice. The value is built as the parser goes, and a key its object already holds stops
// the reading. The strict reader's set of every object's keys took a fifth of each run, and
// reading leniently and writing the value back to compare it with the answer took a tenth.
class AnswerReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  static std::optional<Json> read(std::string_view text) {
    AnswerReader reader;
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
    return std::move(reader.root_);
  }

  bool null() { return put(nullptr); }
  bool boolean(bool b) { return put(b); }
  bool number_integer(number_integer_t n) { return put(n); }
  bool number_unsigned(number_unsigned_t n) { return put(n); }
  bool number_float(number_float_t n, const string_t&) { return put(n); }
  bool string(string_t& s) { return put(s); }
  bool binary(binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    auto& object = open_.back()->get_ref<Json::object_t&>();
    std::size_t before = object.size();
    member_ = &object[k];
    return object.size() > before;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Where a value goes: the top, the end of the open array, or the member its key made.
  template <typename V>
  Json* place(V&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    if (open_.back()->is_array()) {
      auto& array = open_.back()->get_ref<Json::array_t&>();
      array.emplace_back(std::forward<V>(value));
      return &array.back();
    }
    *member_ = Json(std::forward<V>(value));
    return member_;
  }
  template <typename V>
  bool put(V&& value) {
    place(std::forward<V>(value));
    return true;
  }
  bool open(Json::value_t type) {
    open_.push_back(place(type));
    return open_.size() <= korl_core::json::kMaxDepth;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;  // the arrays and objects not yet closed, outermost first
  Json* member_ = nullptr;   // the member the last key made
};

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
      answer = AnswerReader::read(answers.front());
      if (!answer) fail("an answer that does not read back", answers.front());
      if (answer->is_array()) {
        if (answer->empty()) fail("an empty batch answer", line);
        for (const Json& entry : *answer) check_answer(entry, line);
      } else {
        check_answer(*answer, line);
      }
    }
    if (auto id = RequestScan::id_of(line)) {
      if (!answer) fail("a request without its answer", line);
      if (!answer->is_object() || answer->at("id") != *id) fail("an answer under another id", line);
    }
  }
  return 0;
}
