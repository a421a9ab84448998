/*
 * Turns the hub's requests and responses into single JSON objects and back, with a tag key,
 * "request" or "response", that names the kind. Writing visits the value's variant and adds that
 * kind's keys after the tag; reading parses the line, looks the tag up in a name table and hands
 * the position found to a switch that fills the matching struct. The name tables, the order of the
 * variants and the case numbers must therefore agree. A batch can also be built as text in three
 * pieces, head, events and tail, which joined give the same object as write_response.
 */
#include "core/hub/wire.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"

namespace korl_core::hub::wire {
namespace {

using Json = json::Json;
using json::ObjectReader;
using json::Writer;

// The position of a name is the index of its alternative in Request::Value: write_request looks
// the name up by index(), and read_request_kind switches on the position. "flash" stands at 9, so
// it pairs with case 9. Moving a name without moving the other two makes one kind travel under
// another's name.
constexpr std::array<std::string_view, 16> kRequests = {
    "hello", "boards", "attach", "detach",  "read",   "end",    "write",  "record",
    "reset", "flash",  "borrow", "return", "lease", "release", "holder", "last_boot"};
// Paired in the same way with Response::Value and read_response_kind: "ended" stands at 12, the
// last place, and is what the default case there reads.
constexpr std::array<std::string_view, 13> kResponses = {
    "hello", "done", "boards", "attached", "batch",  "cursor",
    "line",  "written", "borrowed", "holder", "boot", "error", "ended"};

// ---- Writing ----

// Paths cross the socket as text, so one that is not valid UTF-8 cannot be written faithfully.
Result<std::string> path_text(const std::filesystem::path& path) {
  // native() is a byte string here, as on POSIX systems, so the check sees exactly the bytes the
  // path holds; the lossy form goes into the error message and not onto the socket.
  const std::string& bytes = path.native();
  if (!text::is_valid_utf8(bytes)) {
    return fail(Error::io(IoError::other("the path " + text::lossy_utf8(bytes) +
                                         " is not valid UTF-8 text")));
  }
  return bytes;
}

// The caller has already written the key, so an unset path still has to put a value after it.
// opt_path is the reading side.
Result<void> write_path_or_null(Writer& w, const std::optional<std::filesystem::path>& path) {
  if (!path) {
    w.null();
    return {};
  }
  w.string(KORL_TRY(path_text(*path)));
  return {};
}

// An environment as the "NAME=value" entries a program receives, names in order. Like a path,
// a variable that is not UTF-8 text cannot cross the socket faithfully, and a changed value
// (a folder of PATH, say) would quietly build with other tools.
Result<void> write_env(Writer& w, const std::optional<std::map<std::string, std::string>>& env) {
  // An unset environment goes out as null and an empty one as an empty array, so that the two stay
  // distinct on the socket.
  if (!env) {
    w.null();
    return {};
  }
  w.begin_array();
  for (const auto& [name, value] : *env) {
    std::string entry = name + "=" + value;
    // Checking the joined entry covers the name and the value at once; the error then names the
    // variable and leaves its value out.
    if (!text::is_valid_utf8(entry)) {
      return fail(Error::io(IoError::other("the environment variable " + text::lossy_utf8(name) +
                                           " is not valid UTF-8 text")));
    }
    w.string(entry);
  }
  w.end_array();
  return {};
}

// Writes a whole object as the value of a key the caller has just written. If a path is refused,
// the object stays open in the buffer, and write_request or write_response returns the error
// instead of that buffer.
Result<void> write_decoding(Writer& w, const reader::Decoding& d) {
  w.begin_object().key("elf");
  KORL_CHECK(write_path_or_null(w, d.elf));
  w.key("defmt").boolean(d.defmt).key("root");
  KORL_CHECK(write_path_or_null(w, d.root));
  w.end_object();
  return {};
}

// Brings a value that exists as a Json tree into the streamed text, in compact form; ports go this
// way, as they convert to Json.
void write_raw_json(Writer& w, const Json& j) { w.raw(json::compact(j)); }

// The event's keys go straight into the writer's buffer, next to seq and ts in one flat object,
// not under a key of their own. read_sequenced depends on this: it hands the same object to
// event::read_event.
void write_sequenced(Writer& w, const ring::Sequenced& s) {
  w.begin_object().key("seq").unsigned_integer(s.seq).key("ts").unsigned_integer(s.ts);
  event::write_keys(w.buffer(), s.event);
  w.end_object();
}

// What follows a batch's events: the keys after them, and the end of the batch's object.
void write_batch_rest(Writer& w, const ring::Batch& b) {
  w.key("next").unsigned_integer(b.next);
  w.key("dropped").unsigned_integer(b.dropped);
  // Only when set: a client of an earlier korl skips a key it does not know, reads on and
  // finds the connection closed once the serving process is gone, as before.
  if (b.handed_over) w.key("handed_over").boolean(true);
  if (b.ends_at) w.key("ends_at").unsigned_integer(*b.ends_at);
  w.end_object();
}

// One entry of the boards response, read back by read_board_state. An unset lease or session is
// written as null, so its key is there in either case.
void write_board_state(Writer& w, const BoardState& b) {
  w.begin_object().key("id").string(b.id.text()).key("port");
  Json port = b.port;
  write_raw_json(w, port);
  w.key("connected").boolean(b.connected);
  w.key("lease").string_or_null(b.lease);
  w.key("session").unsigned_or_null(b.session);
  w.end_object();
}

// The names must stay those that read_since accepts.
std::string_view since_name(Since since) { return since == Since::boot ? "boot" : "now"; }

// Adds the keys of one request kind to the object that write_request has opened and will close, so
// no overload here ends that outer object. std::visit needs an overload for each alternative, so a
// new kind without one does not compile. The key names must match those in read_request_kind,
// which the compiler does not check.
struct RequestWriter {
  Writer& w;
  Result<void> operator()(const Request::Hello& r) {
    w.key("client").string(r.client).key("version").unsigned_integer(r.version);
    return {};
  }
  Result<void> operator()(const Request::Boards&) { return {}; }
  Result<void> operator()(const Request::Attach& r) {
    w.key("board").string(r.board).key("options").begin_object();
    w.key("baud").unsigned_or_null(r.options.baud).key("decoding");
    KORL_CHECK(write_decoding(w, r.options.decoding));
    w.key("record");
    KORL_CHECK(write_path_or_null(w, r.options.record));
    w.key("reset").boolean(r.options.reset).end_object();
    return {};
  }
  Result<void> operator()(const Request::Detach& r) {
    w.key("session").unsigned_integer(r.session);
    return {};
  }
  Result<void> operator()(const Request::Read& r) {
    w.key("session").unsigned_integer(r.session).key("cursor").unsigned_integer(r.cursor);
    w.key("max").unsigned_integer(r.max).key("wait_ms").unsigned_integer(r.wait_ms);
    // The filter crosses as plain settings, with the pattern as text; it is compiled when
    // Filtering::filter is called, not while the request is written or read.
    w.key("filter").begin_object();
    if (r.filter.min_level) {
      w.key("min_level").string(r.filter.min_level->name());
    } else {
      w.key("min_level").null();
    }
    w.key("module").string_or_null(r.filter.module);
    w.key("pattern").string_or_null(r.filter.pattern);
    w.key("since_boot").boolean(r.filter.since_boot).end_object();
    return {};
  }
  Result<void> operator()(const Request::End& r) {
    w.key("session").unsigned_integer(r.session);
    return {};
  }
  Result<void> operator()(const Request::Write& r) {
    w.key("board").string(r.board).key("hex").string(r.hex);
    return {};
  }
  Result<void> operator()(const Request::Record& r) {
    w.key("board").string(r.board).key("path");
    KORL_CHECK(write_path_or_null(w, r.path));
    w.key("since").string(since_name(r.since));
    return {};
  }
  Result<void> operator()(const Request::Reset& r) { return board_holder(r.board, r.holder); }
  // Of the options, baud, extra, holder and env cross the socket; another field, if it is to reach
  // the server, needs a key here and in read_flash_options. A project path or environment that is
  // not UTF-8 fails the whole request.
  Result<void> operator()(const Request::Flash& r) {
    w.key("board").string(r.board).key("project").string(KORL_TRY(path_text(r.project)));
    w.key("options").begin_object().key("baud").unsigned_or_null(r.options.baud);
    w.key("extra").begin_array();
    for (const auto& arg : r.options.extra) w.string(arg);
    w.end_array().key("holder").string_or_null(r.options.holder).key("env");
    KORL_CHECK(write_env(w, r.options.env));
    w.end_object();
    return {};
  }
  Result<void> operator()(const Request::Borrow& r) {
    KORL_CHECK(board_holder(r.board, r.holder));
    // Only when set: a server of an earlier release skips a key it does not know.
    if (r.reads_lines) w.key("reads_lines").boolean(true);
    return {};
  }
  Result<void> operator()(const Request::Return&) { return {}; }
  Result<void> operator()(const Request::Lease& r) { return board_holder(r.board, r.holder); }
  Result<void> operator()(const Request::Release& r) { return board_holder(r.board, r.holder); }
  Result<void> operator()(const Request::Holder& r) {
    w.key("board").string(r.board);
    return {};
  }
  Result<void> operator()(const Request::LastBoot& r) {
    w.key("board").string(r.board);
    return {};
  }
  // The two keys that reset, borrow, lease and release share. It returns a Result, though it has
  // no failure of its own, so that those overloads can return it directly.
  Result<void> board_holder(const std::string& board, const std::string& holder) {
    w.key("board").string(board).key("holder").string(holder);
    return {};
  }
};

// The counterpart of RequestWriter for responses, under the same rules: the outer object belongs
// to write_response, and the keys must match those in read_response_kind.
struct ResponseWriter {
  Writer& w;
  Result<void> operator()(const Response::Hello& r) {
    w.key("server").string(r.server).key("version").unsigned_integer(r.version);
    return {};
  }
  Result<void> operator()(const Response::Done&) { return {}; }
  Result<void> operator()(const Response::Boards& r) {
    w.key("boards").begin_array();
    for (const auto& b : r.boards) write_board_state(w, b);
    w.end_array();
    return {};
  }
  Result<void> operator()(const Response::Attached& r) {
    const auto& a = r.attached;
    w.key("attached").begin_object().key("session").unsigned_integer(a.session);
    w.key("joined").boolean(a.joined).key("start").unsigned_integer(a.start).key("decoding");
    KORL_CHECK(write_decoding(w, a.decoding));
    w.end_object();
    return {};
  }
  // batch_head, append_batch_events and batch_tail produce this same layout piece by piece, so a
  // change to the keys or their order here has to be made there too. write_batch_rest closes the
  // inner object; the outer one is left to write_response.
  Result<void> operator()(const Response::Batch& r) {
    w.key("batch").begin_object().key("events").begin_array();
    for (const auto& s : r.batch.events) write_sequenced(w, s);
    w.end_array();
    write_batch_rest(w, r.batch);
    return {};
  }
  Result<void> operator()(const Response::Cursor& r) {
    w.key("cursor").unsigned_integer(r.cursor);
    return {};
  }
  Result<void> operator()(const Response::Line& r) {
    w.key("text").string(r.text);
    return {};
  }
  Result<void> operator()(const Response::Written& r) {
    w.key("written").begin_object().key("offset").unsigned_integer(r.written.offset);
    w.key("done").unsigned_integer(r.written.done).key("total").unsigned_integer(r.written.total);
    w.end_object();
    return {};
  }
  Result<void> operator()(const Response::Borrowed& r) {
    Json port = r.port;
    w.key("port");
    write_raw_json(w, port);
    return {};
  }
  Result<void> operator()(const Response::Holder& r) {
    w.key("holder").string_or_null(r.holder);
    return {};
  }
  Result<void> operator()(const Response::Boot& r) {
    w.key("boot");
    // No boot is written as an explicit null, while a boot takes the same flat form as an event in
    // a batch.
    if (r.boot) {
      write_sequenced(w, *r.boot);
    } else {
      w.null();
    }
    return {};
  }
  Result<void> operator()(const Response::Error& r) {
    w.key("error").begin_object().key("code").string(code_name(r.error.code));
    w.key("message").string(r.error.message).end_object();
    return {};
  }
  Result<void> operator()(const Response::Ended& r) {
    w.key("session").unsigned_integer(r.session).key("ends_at").unsigned_integer(r.ends_at);
    // Left out when unset, not written as null; the reader takes the key as optional.
    if (r.unread_from) w.key("unread_from").unsigned_integer(*r.unread_from);
    return {};
  }
};

// ---- Reading ----

Result<std::optional<std::filesystem::path>> opt_path(const ObjectReader& r, std::string_view key) {
  auto t = KORL_TRY(r.opt_text(key));
  // An unset text gives an unset path, while an empty string gives a path that is set but empty,
  // so the two are not confused.
  if (!t) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>{std::filesystem::path(*t)};
}

Result<reader::Decoding> read_decoding(const Json& j) {
  auto r = KORL_TRY(ObjectReader::of(j, "decoding"));
  reader::Decoding d;
  d.elf = KORL_TRY(opt_path(r, "elf"));
  d.defmt = KORL_TRY(r.boolean("defmt"));
  d.root = KORL_TRY(opt_path(r, "root"));
  return d;
}

Result<MonitorOptions> read_monitor_options(const Json& j) {
  auto r = KORL_TRY(ObjectReader::of(j, "options"));
  MonitorOptions o;
  o.baud = KORL_TRY(r.opt_integer<uint32_t>("baud"));
  // The inner KORL_TRY yields a pointer to the nested value, or returns the error for a missing
  // key; the outer one does the same for faults inside that value.
  o.decoding = KORL_TRY(read_decoding(*KORL_TRY(r.required("decoding"))));
  o.record = KORL_TRY(opt_path(r, "record"));
  o.reset = KORL_TRY(r.boolean("reset"));
  return o;
}

Result<FlashOptions> read_flash_options(const Json& j) {
  auto r = KORL_TRY(ObjectReader::of(j, "options"));
  FlashOptions o;
  o.baud = KORL_TRY(r.opt_integer<uint32_t>("baud"));
  const Json* extra = KORL_TRY(r.required("extra"));
  if (!extra->is_array()) return fail(r.type_error("extra", "an array of strings"));
  for (const auto& arg : *extra) {
    // Checked before get, because nlohmann's get<std::string> throws on a value that is not a
    // string, and faults here are to come back as a Result.
    if (!arg.is_string()) return fail(r.type_error("extra", "an array of strings"));
    o.extra.push_back(arg.get<std::string>());
  }
  o.holder = KORL_TRY(r.opt_text("holder"));
  if (r.present("env")) {
    const Json* env = KORL_TRY(r.required("env"));
    auto entries_error = [&] { return r.type_error("env", "an array of NAME=value strings"); };
    if (!env->is_array()) return fail(entries_error());
    // Set before the loop, so that an empty array gives an environment that is set and has no
    // variables, and not an unset one.
    o.env.emplace();
    for (const auto& item : *env) {
      if (!item.is_string()) return fail(entries_error());
      const auto& entry = item.get_ref<const std::string&>();
      // Split at the first equals sign, since a value may hold more of them: "A=b=c" gives the
      // name A and the value "b=c", and "A=" gives A an empty value. "=x" has no name and is
      // refused, as is "A" with no sign.
      auto equals = entry.find('=');
      if (equals == std::string::npos || equals == 0) return fail(entries_error());
      // If a name comes twice, the later entry wins.
      o.env->insert_or_assign(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  return o;
}

// An unset level means no lower bound is sent on, but an unknown name is an error: dropping it
// instead would let through events the client asked to be spared.
Result<std::optional<event::Level>> read_level(const ObjectReader& r, std::string_view key) {
  auto name = KORL_TRY(r.opt_text(key));
  if (!name) return std::optional<event::Level>{};
  auto level = event::Level::named(*name);
  if (!level) return fail(json::read_error("unknown level `" + *name + "` in `" + std::string(key) + "`"));
  return std::optional<event::Level>{*level};
}

Result<Filtering> read_filtering(const Json& j) {
  auto r = KORL_TRY(ObjectReader::of(j, "filter"));
  Filtering f;
  f.min_level = KORL_TRY(read_level(r, "min_level"));
  f.module = KORL_TRY(r.opt_text("module"));
  f.pattern = KORL_TRY(r.opt_text("pattern"));
  // A missing since_boot counts as false, so a request may leave it out.
  f.since_boot = KORL_TRY(r.opt_boolean("since_boot")).value_or(false);
  return f;
}

// A missing value counts as "now"; anything other than the two names is refused, with the accepted
// ones in the message.
Result<Since> read_since(const ObjectReader& r) {
  auto name = KORL_TRY(r.opt_text("since"));
  if (!name || *name == "now") return Since::now;
  if (*name == "boot") return Since::boot;
  return fail(json::read_error("unknown `since` value `" + *name + "`: use \"now\" or \"boot\""));
}

Result<ring::Sequenced> read_sequenced(const Json& j) {
  auto r = KORL_TRY(ObjectReader::of(j, "sequenced event"));
  ring::Sequenced s;
  s.seq = KORL_TRY(r.integer<uint64_t>("seq"));
  s.ts = KORL_TRY(r.integer<uint64_t>("ts"));
  // Takes the whole object, not a nested one, as write_sequenced puts the event's keys beside seq
  // and ts.
  s.event = KORL_TRY(event::read_event(j));
  return s;
}

Result<BoardState> read_board_state(const Json& j) {
  auto r = KORL_TRY(ObjectReader::of(j, "board state"));
  BoardState b;
  b.id = board::BoardId(KORL_TRY(r.text("id")));
  b.port = KORL_TRY(espflash::port_from_json(*KORL_TRY(r.required("port"))));
  b.connected = KORL_TRY(r.boolean("connected"));
  b.lease = KORL_TRY(r.opt_text("lease"));
  b.session = KORL_TRY(r.opt_integer<SessionId>("session"));
  return b;
}

Result<Attached> read_attached(const Json& j) {
  auto r = KORL_TRY(ObjectReader::of(j, "attached"));
  Attached a;
  a.session = KORL_TRY(r.integer<SessionId>("session"));
  a.joined = KORL_TRY(r.boolean("joined"));
  a.start = KORL_TRY(r.integer<uint64_t>("start"));
  a.decoding = KORL_TRY(read_decoding(*KORL_TRY(r.required("decoding"))));
  return a;
}

Result<ring::Batch> read_batch(const Json& j) {
  auto r = KORL_TRY(ObjectReader::of(j, "batch"));
  ring::Batch b;
  const Json* events = KORL_TRY(r.required("events"));
  if (!events->is_array()) return fail(r.type_error("events", "an array"));
  // The first event that cannot be read fails the whole batch; no shortened batch is returned.
  for (const auto& e : *events) b.events.push_back(KORL_TRY(read_sequenced(e)));
  b.next = KORL_TRY(r.integer<uint64_t>("next"));
  b.dropped = KORL_TRY(r.integer<uint64_t>("dropped"));
  // write_batch_rest writes handed_over and ends_at just when they are set, so here a missing key
  // is normal: it gives false for the one and no value for the other. next and dropped are
  // required.
  b.handed_over = KORL_TRY(r.opt_boolean("handed_over")).value_or(false);
  b.ends_at = KORL_TRY(r.opt_integer<uint64_t>("ends_at"));
  return b;
}

// kind is a position in kRequests, as found by read_tagged, so it is below 16. KORL_TRY returns at
// the first fault, so with several bad keys the error is about the one read first.
Result<Request::Value> read_request_kind(std::size_t kind, const ObjectReader& r) {
  auto board = [&]() { return r.text("board"); };
  switch (kind) {
    case 0: {
      Request::Hello hello;
      hello.client = KORL_TRY(r.text("client"));
      hello.version = KORL_TRY(r.integer<uint32_t>("version"));
      return hello;
    }
    case 1:
      return Request::Boards{};
    case 2: {
      std::string b = KORL_TRY(board());
      MonitorOptions options = KORL_TRY(read_monitor_options(*KORL_TRY(r.required("options"))));
      return Request::Attach{std::move(b), std::move(options)};
    }
    case 3: {
      SessionId session = KORL_TRY(r.integer<SessionId>("session"));
      return Request::Detach{session};
    }
    case 4: {
      Request::Read read;
      read.session = KORL_TRY(r.integer<SessionId>("session"));
      read.cursor = KORL_TRY(r.integer<uint64_t>("cursor"));
      read.max = KORL_TRY(r.integer<std::size_t>("max"));
      read.wait_ms = KORL_TRY(r.integer<uint64_t>("wait_ms"));
      read.filter = KORL_TRY(read_filtering(*KORL_TRY(r.required("filter"))));
      return read;
    }
    case 5: {
      SessionId session = KORL_TRY(r.integer<SessionId>("session"));
      return Request::End{session};
    }
    case 6: {
      std::string b = KORL_TRY(board());
      std::string hex = KORL_TRY(r.text("hex"));
      return Request::Write{std::move(b), std::move(hex)};
    }
    case 7: {
      Request::Record record;
      record.board = KORL_TRY(board());
      record.path = KORL_TRY(opt_path(r, "path"));
      record.since = KORL_TRY(read_since(r));
      return record;
    }
    case 8: {
      std::string b = KORL_TRY(board());
      std::string holder = KORL_TRY(r.text("holder"));
      return Request::Reset{std::move(b), std::move(holder)};
    }
    case 9: {
      Request::Flash flash;
      flash.board = KORL_TRY(board());
      flash.project = KORL_TRY(r.text("project"));
      flash.options = KORL_TRY(read_flash_options(*KORL_TRY(r.required("options"))));
      return flash;
    }
    case 10: {
      std::string b = KORL_TRY(board());
      std::string holder = KORL_TRY(r.text("holder"));
      // The writer leaves this key out when it is false, so its absence must read as false.
      const bool reads_lines = KORL_TRY(r.opt_boolean("reads_lines")).value_or(false);
      return Request::Borrow{std::move(b), std::move(holder), reads_lines};
    }
    case 11:
      return Request::Return{};
    case 12: {
      std::string b = KORL_TRY(board());
      std::string holder = KORL_TRY(r.text("holder"));
      return Request::Lease{std::move(b), std::move(holder)};
    }
    case 13: {
      std::string b = KORL_TRY(board());
      std::string holder = KORL_TRY(r.text("holder"));
      return Request::Release{std::move(b), std::move(holder)};
    }
    case 14: {
      std::string b = KORL_TRY(board());
      return Request::Holder{std::move(b)};
    }
    // Stands for 15, "last_boot". A name added to the end of kRequests needs a case of its own, or
    // its requests would be read as LastBoot.
    default: {
      std::string b = KORL_TRY(board());
      return Request::LastBoot{std::move(b)};
    }
  }
}

// Works like read_request_kind, with positions in kResponses. The keys of a kind sit at the top
// level or under one nested key, as ResponseWriter puts them.
Result<Response::Value> read_response_kind(std::size_t kind, const ObjectReader& r) {
  switch (kind) {
    case 0: {
      Response::Hello hello;
      hello.server = KORL_TRY(r.text("server"));
      hello.version = KORL_TRY(r.integer<uint32_t>("version"));
      return hello;
    }
    case 1:
      return Response::Done{};
    case 2: {
      const Json* boards = KORL_TRY(r.required("boards"));
      if (!boards->is_array()) return fail(r.type_error("boards", "an array"));
      Response::Boards out;
      for (const auto& b : *boards) out.boards.push_back(KORL_TRY(read_board_state(b)));
      return out;
    }
    case 3: {
      Attached attached = KORL_TRY(read_attached(*KORL_TRY(r.required("attached"))));
      return Response::Attached{std::move(attached)};
    }
    case 4: {
      ring::Batch batch = KORL_TRY(read_batch(*KORL_TRY(r.required("batch"))));
      return Response::Batch{std::move(batch)};
    }
    case 5: {
      uint64_t cursor = KORL_TRY(r.integer<uint64_t>("cursor"));
      return Response::Cursor{cursor};
    }
    case 6: {
      std::string text = KORL_TRY(r.text("text"));
      return Response::Line{std::move(text)};
    }
    case 7: {
      espflash::Written written =
          KORL_TRY(espflash::written_from_json(*KORL_TRY(r.required("written"))));
      return Response::Written{std::move(written)};
    }
    case 8: {
      espflash::Port port = KORL_TRY(espflash::port_from_json(*KORL_TRY(r.required("port"))));
      return Response::Borrowed{std::move(port)};
    }
    case 9: {
      std::optional<std::string> holder = KORL_TRY(r.opt_text("holder"));
      return Response::Holder{std::move(holder)};
    }
    case 10: {
      Response::Boot boot;
      // find's result is dereferenced without a check of its own, so the test with present has to
      // come first.
      if (r.present("boot")) boot.boot = KORL_TRY(read_sequenced(*r.find("boot")));
      return boot;
    }
    case 11: {
      ErrorReport report = KORL_TRY(report_from_json(*KORL_TRY(r.required("error"))));
      return Response::Error{std::move(report)};
    }
    // Stands for 12, "ended"; as with requests, a name added after it needs its own case above.
    default: {
      Response::Ended ended;
      ended.session = KORL_TRY(r.integer<SessionId>("session"));
      ended.ends_at = KORL_TRY(r.integer<uint64_t>("ends_at"));
      ended.unread_from = KORL_TRY(r.opt_integer<uint64_t>("unread_from"));
      return ended;
    }
  }
}

// Why a line is not JSON, with the line and column of the fault when the parser names them.
Error parse_fault(std::string_view line, Error error) {
  // Parsing a line that the reader refused for its depth again would spend what refusing saved.
  if (error.message().starts_with("nested deeper than")) return error;
  // The line is parsed a second time just for nlohmann's message, which tells where the fault is;
  // the tree is thrown away. This costs a second pass on bad lines alone.
  try {
    Json ignored = Json::parse(line);
  } catch (const nlohmann::json::exception& e) {  // a syntax fault or a number out of range
    std::string_view what = e.what();
    auto bracket = what.find("] ");
    return json::read_error(std::string(bracket == std::string_view::npos
                                            ? what
                                            : what.substr(bracket + 2)));
  }
  // Here nlohmann accepted the line, so the strict reader refused it for a reason of its own, and
  // its error is the one to report.
  return error;
}

// The tagged object of one line: its kind's number and a reader over its keys.
template <std::size_t N>
Result<std::pair<std::size_t, Json>> read_tagged(std::string_view line, std::string_view tag,
                                                 const std::array<std::string_view, N>& names) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return fail(parse_fault(line, std::move(parsed).error()));
  Json j = std::move(*parsed);
  if (!j.is_object()) return fail(json::read_error("expected a JSON object"));
  auto it = j.find(std::string(tag));
  if (it == j.end()) return fail(json::read_error("missing key `" + std::string(tag) + "`"));
  if (!it->is_string()) {
    return fail(json::read_error("`" + std::string(tag) + "` must be a string"));
  }
  // A reference into j, so j must stay in place for as long as name is used: the move below
  // happens after the comparison, and the path to the error at the end moves nothing.
  const auto& name = it->template get_ref<const std::string&>();
  // The index found is the kind's number that the switches use; for "read" in kRequests it is 4.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return std::pair<std::size_t, Json>{i, std::move(j)};
  }
  return fail(json::read_error("unknown " + std::string(tag) + " `" + name + "`"));
}

}  // namespace

// at() throws std::out_of_range for a number past the table instead of reading beyond it.
std::string_view request_name(std::size_t kind) { return kRequests.at(kind); }
std::string_view response_name(std::size_t kind) { return kResponses.at(kind); }

// Turns the settings as sent into the filter the ring uses. A pattern that does not compile fails
// here, not in read_request, so a request with a bad pattern still reads without error.
Result<ring::Filter> Filtering::filter() const {
  ring::Filter f;
  if (pattern) f.pattern = KORL_TRY(ring::Pattern::compile(*pattern));
  f.module = module;
  f.min_level = min_level;
  f.since_boot = since_boot;
  return f;
}

// Gives the object's text without adding a line ending. If a key cannot be written, the error is
// returned and the text built so far is dropped.
Result<std::string> write_request(const Request& request) {
  std::string out;
  Writer w(out);
  w.begin_object().key("request").string(request_name(request.value.index()));
  KORL_CHECK(std::visit(RequestWriter{w}, request.value));
  w.end_object();
  return out;
}

Result<std::string> write_response(const Response& response) {
  std::string out;
  Writer w(out);
  w.begin_object().key("response").string(response_name(response.value.index()));
  KORL_CHECK(std::visit(ResponseWriter{w}, response.value));
  w.end_object();
  return out;
}

// Gives the text up to and including the opening bracket of the events array, leaving that array
// and two objects open: batch_tail closes them. The key order is that of write_response for a
// batch.
std::string batch_head() {
  std::string out;
  Writer w(out);
  w.begin_object().key("response").string("batch").key("batch").begin_object().key("events");
  w.begin_array();
  return out;
}

// after_others says whether the array already holds an event, and so whether a comma must come
// before the first one written here. Two calls with one event each pass false, then true. A call
// with no events writes nothing, so the next call must still pass false if the array is empty.
void append_batch_events(std::string& out, const std::vector<ring::Sequenced>& events,
                         bool after_others) {
  Writer w(out, after_others);
  for (const auto& s : events) write_sequenced(w, s);
}

// Closes what batch_head opened and reads the batch's other fields, not its events, which must be
// appended before. With next 12, dropped 0 and neither optional field set it gives
// ],"next":12,"dropped":0}}.
std::string batch_tail(const ring::Batch& batch) {
  std::string out = "]";
  // The true stands for the events array already written, so that a comma comes before "next".
  Writer w(out, true);
  write_batch_rest(w, batch);
  // write_batch_rest ends the batch's object; this brace ends the response around it.
  out += '}';
  return out;
}

// j stays a local until the value is built, as r reads the keys from it.
Result<Request> read_request(std::string_view line) {
  auto [kind, j] = KORL_TRY(read_tagged(line, "request", kRequests));
  auto r = KORL_TRY(ObjectReader::of(j, "request"));
  Request::Value value = KORL_TRY(read_request_kind(kind, r));
  return Request{std::move(value)};
}

// Takes the same steps as read_request with the "response" tag and table, so a request line given
// here fails for its missing key. An error response is a successful read: the failure it reports
// is in the value, not in the Result.
Result<Response> read_response(std::string_view line) {
  auto [kind, j] = KORL_TRY(read_tagged(line, "response", kResponses));
  auto r = KORL_TRY(ObjectReader::of(j, "response"));
  Response::Value value = KORL_TRY(read_response_kind(kind, r));
  return Response{std::move(value)};
}

}  // namespace korl_core::hub::wire
