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
#include <type_traits>
#include <utility>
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
    // Built member by member: a braced list makes each member a two-entry array first.
    Json echo(Json::value_t::object);
    echo.get_ref<Json::object_t&>().emplace_back("method", method);
    return echo;
  }
  protocol::Lane lane(const std::string&, const Json&) const override {
    return protocol::Lane::at_once;
  }
};

[[noreturn]] void fail(const char* what, std::string_view detail) {
  fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  abort();
}

// The value types the parser hands a handler of its events, named as it names them.
struct SaxTypes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
};

// Reads a line as the lenient reader would (valid JSON, nested no deeper than the cap, a key given
// twice keeps its last value) without building the value: only the id and the method of a top-level
// object are kept. Building the whole message again, as the server just did, took as long as the
// server's own reading.
class RequestScan : public SaxTypes {
 public:
  // The id of a message that is one readable request, when it is one.
  static std::optional<Json> id_of(std::string_view line) {
    // Only an object can be a request, and the reader takes nothing before its brace but a byte
    // order mark and white space: a line that starts otherwise needs no reading.
    std::string_view text = line;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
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

// Checks a line the server wrote as a client reads it, as the parser goes and without building
// the answer: JSON as korl's strict reader takes it (within the nesting cap, no key given twice),
// holding one JSON-RPC response or a non-empty batch of them, each with jsonrpc "2.0", a usable id
// and either a result or an error with an integer code and a text message. Building each answer
// as a value to look at it took a block of memory for every member and string of it, and the
// allocator was the costliest part of a run. One checker serves every line, so that the keys it
// keeps to find one given twice reuse their storage.
class AnswerCheck : public SaxTypes {
 public:
  // What is wrong with the line (nullptr when nothing is), and the id of an answer that is one
  // response rather than a batch.
  struct Verdict {
    const char* problem;
    std::optional<Json> single_id;
  };

  static constexpr const char* kUnreadable = "an answer that does not read back";

  static Verdict of(std::string_view text) {
    static AnswerCheck check;
    check.reset();
    if (!Json::sax_parse(text.begin(), text.end(), &check)) return {kUnreadable, std::nullopt};
    if (check.problem_ != nullptr) return {check.problem_, std::nullopt};
    return {nullptr, std::move(check.single_id_)};
  }

  bool null() { return scalar(Kind::null); }
  bool boolean(bool) { return scalar(Kind::other); }
  bool number_integer(number_integer_t n) { return scalar(Kind::integer, n); }
  bool number_unsigned(number_unsigned_t n) { return scalar(Kind::integer, n); }
  bool number_float(number_float_t, const string_t&) { return scalar(Kind::other); }
  bool string(string_t& s) { return scalar(s == "2.0" ? Kind::version : Kind::string, s); }
  bool binary(binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Level& level = open_.back();
    for (std::size_t i = level.first_key; i < used_keys_; ++i) {
      if (keys_[i] == k) return false;  // given twice: the strict reader refuses the text
    }
    if (used_keys_ < keys_.size()) {
      keys_[used_keys_].assign(k);
    } else {
      keys_.push_back(k);
    }
    ++used_keys_;
    ++level.members;
    key_ = k == "jsonrpc"   ? Key::jsonrpc
           : k == "id"      ? Key::id
           : k == "error"   ? Key::error
           : k == "result"  ? Key::result
           : k == "code"    ? Key::code
           : k == "message" ? Key::message
                            : Key::other;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Kind { null, integer, string, version, other, object, array };
  enum class Key { other, jsonrpc, id, error, result, code, message };
  struct Level {
    bool object;
    std::size_t first_key;  // where this object's keys begin in keys_
    std::size_t members = 0;
  };
  // What one response holds, filled in as its members go by.
  struct Response {
    bool jsonrpc_2 = false;
    std::optional<Kind> id;
    std::optional<Kind> error;
    bool result = false;
    bool code = false;     // an integer code in the error object
    bool message = false;  // a text message in it
  };

  void reset() {
    open_.clear();
    used_keys_ = 0;
    problem_ = nullptr;
    single_id_.reset();
    batch_ = false;
    entries_ = 0;
  }

  // Levels below the top: where the responses are and where their errors' members are.
  std::size_t response_depth() const { return batch_ ? 2 : 1; }

  void problem(const char* what) {
    if (problem_ == nullptr) problem_ = what;
  }

  // A value at the current depth; `value` is kept as the id of a single response.
  bool scalar(Kind kind) { return member<std::nullptr_t>(kind, nullptr); }
  template <typename V>
  bool scalar(Kind kind, const V& value) {
    return member(kind, &value);
  }
  template <typename V>
  bool member(Kind kind, const V* value) {
    std::size_t depth = open_.size();
    if (depth == 0) {
      problem("not a response");  // a lone value at the top
    } else if (depth == 1 && batch_) {
      ++entries_;
      problem("not a response");  // a batch entry that is no object
    } else if (depth == response_depth()) {
      if (key_ == Key::jsonrpc) response_.jsonrpc_2 = kind == Kind::version;
      if (key_ == Key::id) {
        response_.id = kind == Kind::version ? Kind::string : kind;
        if constexpr (!std::is_same_v<V, std::nullptr_t>) {
          if (!batch_) single_id_ = Json(*value);
        }
        if (kind == Kind::null && !batch_) single_id_ = Json(nullptr);
      }
      if (key_ == Key::error) response_.error = kind;
      if (key_ == Key::result) response_.result = true;
    } else if (depth == response_depth() + 1 && error_open_) {
      if (key_ == Key::code) response_.code = kind == Kind::integer;
      if (key_ == Key::message) response_.message = kind == Kind::string || kind == Kind::version;
    }
    return true;
  }

  bool open(bool object) {
    std::size_t depth = open_.size();
    if (depth == 0) {
      batch_ = !object;
    } else if (depth == 1 && batch_) {
      ++entries_;
      if (!object) problem("not a response");
    } else {
      member<std::nullptr_t>(object ? Kind::object : Kind::array, nullptr);
      if (depth == response_depth() && key_ == Key::error && object) error_open_ = true;
    }
    if (object && depth + 1 == response_depth()) response_ = Response();
    open_.push_back(Level{object, used_keys_});
    return open_.size() <= korl_core::json::kMaxDepth;
  }

  bool close() {
    Level level = open_.back();
    open_.pop_back();
    if (level.object) used_keys_ = level.first_key;
    std::size_t depth = open_.size();
    if (depth == response_depth()) error_open_ = false;
    if (level.object && depth + 1 == response_depth()) judge(level.members);
    if (depth == 0 && batch_ && entries_ == 0) problem("an empty batch answer");
    return true;
  }

  // One response, once all its members have gone by.
  void judge(std::size_t members) {
    const Response& r = response_;
    if (members != 3) return problem("not a response");
    if (!r.jsonrpc_2) return problem("no jsonrpc 2.0");
    if (!r.id || !(*r.id == Kind::null || *r.id == Kind::string || *r.id == Kind::integer)) {
      return problem("unusable id");
    }
    if (r.error) {
      if (*r.error != Kind::object || !r.code || !r.message) problem("malformed error");
    } else if (!r.result) {
      problem("neither result nor error");
    }
  }

  std::vector<Level> open_;        // the arrays and objects not yet closed, outermost first
  std::vector<std::string> keys_;  // the keys of the open objects, in order; reused
  std::size_t used_keys_ = 0;
  Key key_ = Key::other;
  bool batch_ = false;
  std::size_t entries_ = 0;  // of the batch
  Response response_;
  bool error_open_ = false;  // inside the error object of the response being read
  const char* problem_ = nullptr;
  std::optional<Json> single_id_;
};

// The file the service writes its answers to. Each line's answers are read from where the last
// line's ended, and each input writes from the start again, over what the last one wrote: that is
// never read, since reading stops where the writing did. Emptying the file once per input gave its
// pages back, and every input wrote into fresh ones.
class Output {
 public:
  Output() : fd_(memfd_create("mcp answers", 0)) {
    if (fd_ < 0) fail("memfd_create", "");
  }
  ~Output() { close(fd_); }
  int fd() const { return fd_; }
  void rewind() {
    if (lseek(fd_, 0, SEEK_SET) != 0) fail("rewinding the output", "");
    read_ = 0;
  }
  // The lines written since the last call, valid until the next one.
  const std::vector<std::string_view>& take() {
    off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end < read_) fail("the output went back", "");
    text_.resize(static_cast<std::size_t>(end - read_));
    for (std::size_t got = 0; got < text_.size();) {
      off_t at = read_ + static_cast<off_t>(got);
      ssize_t n = pread(fd_, text_.data() + got, text_.size() - got, at);
      if (n <= 0) fail("reading the output", "");
      got += static_cast<std::size_t>(n);
    }
    read_ = end;
    lines_.clear();
    std::string_view text(text_);
    for (std::size_t from = 0, end_of_line; from < text.size(); from = end_of_line + 1) {
      end_of_line = text.find('\n', from);
      if (end_of_line == std::string_view::npos) fail("a partial line", text.substr(from));
      lines_.push_back(text.substr(from, end_of_line - from));
    }
    return lines_;
  }

 private:
  int fd_;
  off_t read_ = 0;  // where the answers not yet taken begin
  // Kept from call to call, so that their storage is reused.
  std::string text_;
  std::vector<std::string_view> lines_;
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
  output.rewind();
  protocol::Service service(std::make_shared<Echo>(), pool, protocol::Options{-1, output.fd()});
  for (std::size_t from = 0; from <= input.size();) {
    std::size_t end = input.find('\n', from);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    from = end + 1;
    service.receive(line);
    const auto& answers = output.take();
    if (answers.size() > 1) fail("more than one line for one line", line);
    std::optional<AnswerCheck::Verdict> answer;
    if (!answers.empty()) {
      answer = AnswerCheck::of(answers.front());
      if (answer->problem == AnswerCheck::kUnreadable) fail(answer->problem, answers.front());
      if (answer->problem != nullptr) fail(answer->problem, line);
    }
    if (auto id = RequestScan::id_of(line)) {
      if (!answer) fail("a request without its answer", line);
      if (answer->single_id != id) fail("an answer under another id", line);
    }
  }
  return 0;
}
