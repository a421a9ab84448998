#include "core/monitor/monitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/firmware/decode.hpp"

namespace korl_core::monitor {
namespace {

constexpr std::size_t kWriteBuffer = 8192;

// The JSON reader reports through an I/O error whose text is the reader's own message.
std::string reader_message(const Error& e) {
  if (const IoError* source = e.source()) return source->text;
  return e.message();
}

}  // namespace

struct Session::State {
  std::atomic<bool> stop{false};
  Wake wake;  // run after the stop is raised
  // Written by the producer thread before it ends; read only after joining it.
  Result<void> result;
  std::thread thread;
  bool joined = false;
  // The batch taken from the channel, handed out from `next_at_hand` on: a producer running
  // ahead costs one lock per batch rather than per event, and the used-up vector goes back to the
  // channel for the producer's next batch.
  std::vector<event::Event> at_hand;
  std::size_t next_at_hand = 0;
  // A pulled session's source, the events it lent at its last pull (handed out from
  // `next_at_hand` on), and whether it has ended; `result` is then set as it ends.
  Pull pull;
  std::vector<const event::Event*> lent;
  bool ended = false;

  std::size_t held() const { return pull ? lent.size() : at_hand.size(); }

  // Pulls the next events into `lent`; Value when there are some to hand out.
  RecvStatus pull_more(std::chrono::milliseconds wait) {
    lent.clear();
    if (ended) return RecvStatus::Closed;
    Result<bool> more = fail(error::Interrupted{});
    try {
      more = pull(lent, wait, stop);
    } catch (...) {
      lent.clear();
    }
    if (!more) {
      result = fail(std::move(more).error());
      ended = true;
    } else if (!*more) {
      ended = true;
    }
    if (!lent.empty()) return RecvStatus::Value;
    return ended ? RecvStatus::Closed : RecvStatus::Timeout;
  }

  // The next event held, taking more from the source or the channel once every one held was
  // handed out.
  RecvStatus next(event::Event*& owned, const event::Event*& out,
                  std::chrono::milliseconds wait, Receiver<event::Event>& events) {
    if (next_at_hand == held()) {
      // Whatever comes replaces what is held, also when nothing does.
      next_at_hand = 0;
      RecvStatus got;
      if (pull) {
        got = pull_more(wait);
      } else {
        at_hand.clear();
        got = events.recv_batch_timeout(at_hand, wait);
      }
      if (got != RecvStatus::Value) return got;
    }
    if (pull) {
      owned = nullptr;
      out = lent[next_at_hand++];
    } else {
      owned = &at_hand[next_at_hand++];
      out = owned;
    }
    return RecvStatus::Value;
  }

  Result<void> join() {
    if (!joined) {
      if (thread.joinable()) thread.join();
      joined = true;
    }
    return result;
  }
};

Session Session::spawn(Producer producer, Wake wake) {
  auto [sender, receiver] = channel<event::Event>();
  auto state = std::make_unique<State>();
  state->wake = std::move(wake);
  State* shared = state.get();
  try {
    state->thread =
        std::thread([shared, producer = std::move(producer), events = std::move(sender)]() mutable {
          Result<void> result;
          try {
            result = producer(events, shared->stop);
          } catch (...) {
            result = fail(error::Interrupted{});
          }
          shared->result = std::move(result);
          events.reset();  // closes the channel for the receiver
        });
  } catch (const std::system_error& e) {
    // No thread: the stream ends at once, with the reason as its result. The sender was moved
    // into the lambda that failed to start and is gone with it.
    state->result = fail(Error::io(IoError::from(e.code())));
  }
  return Session(std::move(state), std::move(receiver));
}

Session Session::pulled(Pull pull, Wake wake) {
  auto state = std::make_unique<State>();
  state->pull = std::move(pull);
  state->wake = std::move(wake);
  // No producer: the channel is closed from the start and never read.
  auto [sender, receiver] = channel<event::Event>();
  return Session(std::move(state), std::move(receiver));
}

Session::Session(std::unique_ptr<State> state, Receiver<event::Event> events)
    : state_(std::move(state)), events_(std::move(events)) {}

Session::Session(Session&& other) noexcept = default;

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    (void)finish();
    state_ = std::move(other.state_);
    events_ = std::move(other.events_);
  }
  return *this;
}

Session::~Session() {
  (void)finish();
}

RecvStatus Session::recv_timeout(event::Event& out, std::chrono::milliseconds wait) {
  if (!state_) return RecvStatus::Closed;
  event::Event* owned = nullptr;
  const event::Event* next = nullptr;
  const RecvStatus got = state_->next(owned, next, wait, events_);
  if (got != RecvStatus::Value) return got;
  // An event from the channel is the session's own to give away; a lent one is its source's.
  if (owned != nullptr) {
    out = std::move(*owned);
  } else {
    out = *next;
  }
  return RecvStatus::Value;
}

RecvStatus Session::recv_timeout(const event::Event*& out, std::chrono::milliseconds wait) {
  if (!state_) return RecvStatus::Closed;
  event::Event* owned = nullptr;
  return state_->next(owned, out, wait, events_);
}

RecvStatus Session::try_recv(event::Event& out) {
  RecvStatus got = recv_timeout(out, std::chrono::milliseconds(0));
  return got == RecvStatus::Timeout ? RecvStatus::Empty : got;
}

RecvStatus Session::try_recv(const event::Event*& out) {
  RecvStatus got = recv_timeout(out, std::chrono::milliseconds(0));
  return got == RecvStatus::Timeout ? RecvStatus::Empty : got;
}

Result<void> Session::finish() {
  if (!state_) return {};
  state_->stop.store(true);
  if (state_->wake && !state_->joined) state_->wake();
  return state_->join();
}

Session::Wake Session::waker() const {
  if (!state_) return {};
  return state_->wake;
}

Result<void> Session::wait() {
  if (!state_) return {};
  return state_->join();
}

std::string Stopped::message() const {
  std::string why = error.message();
  if (!why.empty() && why.back() == '.') why.pop_back();
  return fmt::format("stopped recording: {}. {} keeps the {} {} recorded before then ({} bytes).",
                     why, path.string(), kept.events, kept.events == 1 ? "event" : "events",
                     kept.bytes);
}

Result<Recorder> Recorder::create(const std::filesystem::path& path) {
  auto failed = [&](IoError e) { return fail(error::WriteFailed{path.string(), std::move(e)}); };
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failed(IoError::from(ec));
  }
  // A recording is cut back to its last whole event after a failed write, which only a regular
  // file allows; a FIFO at the name would also block the open for ever. The file is made new in
  // the open itself: a recording already there is a user's saved session, and a look before the
  // open would leave a moment for one to appear.
  auto opened = files::open_for_writing(path, O_EXCL, 0666);
  if (!opened) {
    if (opened.error().source()->errno_value == EEXIST) {
      return failed(IoError::other(
          "a file is there already, and korl records only to a new file. Remove it first to "
          "record over it, or record to another name"));
    }
    return failed(*opened.error().source());
  }
  Recorder recorder(path, opened->release());
  recorder.buffer_.reserve(kWriteBuffer);
  return recorder;
}

Recorder::Recorder(Recorder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      started_(other.started_),
      buffer_(std::move(other.buffer_)),
      kept_(other.kept_) {}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    started_ = other.started_;
    buffer_ = std::move(other.buffer_);
    kept_ = other.kept_;
  }
  return *this;
}

Recorder::~Recorder() { close(); }

// Every line is written out as it is made, so nothing waits in the buffer at close.
void Recorder::close() {
  if (fd_ < 0) return;
  if (!started_ && kept_.bytes == 0) {
    // Only the file this recorder made, known by the open file rather than the name: someone may
    // have put a file of their own at the name since, or written to this one.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_, &held) == 0 && held.st_size == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      (void)::unlink(path_.c_str());
    }
  }
  ::close(fd_);
  fd_ = -1;
}

Result<void> Recorder::write(const event::Event& e) {
  return write_stamped(event::Stamped{event::now_ms(), e});
}

Result<void> Recorder::write_stamped(const event::Stamped& stamped) {
  buffer_.clear();
  try {
    event::write_json(buffer_, stamped);
  } catch (const std::exception& e) {
    return fail(error::CommandFailed{e.what()});
  }
  buffer_.push_back('\n');
  std::size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      IoError e = n < 0 ? IoError::last() : IoError::from_errno(EIO);
      // Part of the line may be in the file (a disk that filled up mid-line takes what fits):
      // without it the file ends with a whole event again, and later writes go on from there.
      // Should the cut fail too, readers still leave a cut last line out.
      if (::ftruncate(fd_, static_cast<off_t>(kept_.bytes)) == 0) {
        (void)::lseek(fd_, static_cast<off_t>(kept_.bytes), SEEK_SET);
      }
      return fail(error::WriteFailed{path_.string(), std::move(e)});
    }
    done += static_cast<std::size_t>(n);
  }
  kept_.bytes += buffer_.size();
  if (!std::holds_alternative<event::Bytes>(stamped.event)) ++kept_.events;
  return {};
}

std::string cut_warning(const std::filesystem::path& path, const CutLine& cut) {
  return fmt::format(
      "{} ends in a line cut off while it was being written (line {}, {} bytes), as a full disk "
      "or a crash leaves it; that line is left out, every event before it is read",
      path.string(), cut.number, cut.bytes);
}

namespace {

constexpr std::size_t kReadPiece = 1 << 16;
// The longest line of a recording that is read whole. korl records a board's line of at most
// decode::Lines::kMaxLine bytes, whose JSON takes at most six bytes for one; a longer line did
// not come from a board korl followed, and only its beginning is kept, so that a line of any
// length costs the same memory and a time that grows with its length alone.
constexpr std::size_t kLongestLine = 1 << 20;
// Events a player may have sent that the command has not taken yet: enough to keep the printing
// busy, few enough that a long recording played flat out does not pile up in memory.
constexpr std::size_t kPlayAhead = 4096;

// The two kinds that make up nearly all of a recording, `line` and `bytes`, read without building
// a JSON document. Anything this reader does not plainly understand (another kind, an unknown or
// repeated key, a null, a nested value, a number that is not a plain unsigned integer, a key with
// an escape) gives nothing, and the full reader then decides, so that both accept the same lines
// and read them the same way. The line is known to be valid UTF-8.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : s_(text) {}

  // The beginning of a line too long to be kept whole: a line event whose text runs past the end
  // of `text`, with what of the text is there.
  static std::optional<event::Stamped> read_beginning(std::string_view text) {
    QuickReader reader(text);
    reader.open_end_ = true;
    auto read = reader.read();
    if (!read || !reader.cut_) return std::nullopt;
    return read;
  }

  std::optional<event::Stamped> read() {
    if (!skip_to('{')) return std::nullopt;
    std::optional<std::uint64_t> ts;
    std::optional<std::string> kind, text, level, module, location, hex;
    bool first = true;
    for (;;) {
      space();
      if (at_ < s_.size() && s_[at_] == '}' && first) {
        ++at_;
        break;
      }
      std::string_view key;
      if (!plain_key(key) || !skip_to(':')) return std::nullopt;
      space();
      bool ok = false;
      if (key == "ts") {
        ok = !ts && number(ts);
      } else {
        std::optional<std::string>* slot = key == "event"      ? &kind
                                           : key == "text"     ? &text
                                           : key == "level"    ? &level
                                           : key == "module"   ? &module
                                           : key == "location" ? &location
                                           : key == "hex"      ? &hex
                                                               : nullptr;
        ok = slot != nullptr && !*slot && string(*slot);
        text_cut_ = cut_ && slot == &text;
      }
      if (!ok) return std::nullopt;
      if (cut_) break;
      first = false;
      space();
      if (at_ >= s_.size()) return std::nullopt;
      char c = s_[at_++];
      if (c == '}') break;
      if (c != ',') return std::nullopt;
    }
    space();
    if (at_ != s_.size() || !ts || !kind) return std::nullopt;
    if (*kind == "bytes") {
      if (cut_ || !hex || text || level || module || location) return std::nullopt;
      return event::Stamped{*ts, event::Bytes{std::move(*hex)}};
    }
    if (*kind != "line" || !text || hex || (cut_ && !text_cut_)) return std::nullopt;
    event::Line line{std::move(*text), std::nullopt, std::move(module), std::move(location)};
    if (level) {
      line.level = event::Level::named(*level);
      if (!line.level) return std::nullopt;
    }
    return event::Stamped{*ts, std::move(line)};
  }

 private:
  void space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n')) {
      ++at_;
    }
  }
  bool skip_to(char c) {
    space();
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool plain_key(std::string_view& key) {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    std::size_t end = s_.find_first_of("\"\\", at_ + 1);
    if (end == std::string_view::npos || s_[end] != '"') return false;
    key = s_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    return true;
  }
  bool number(std::optional<std::uint64_t>& out) {
    std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
      auto digit = static_cast<std::uint64_t>(s_[at_] - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++at_;
    }
    std::size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && s_[start] == '0')) return false;
    if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E')) return false;
    out = value;
    return true;
  }
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool unit(std::uint32_t& out) {
    if (at_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(s_[at_++]);
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }
  static void utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool string(std::optional<std::string>& slot) {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    ++at_;
    std::string out;
    // Where the input may end within the string: what came before is the string's beginning.
    auto ends_here = [&](std::size_t escape) {
      if (!open_end_ || s_.size() - escape >= kLongestEscape) return false;
      slot = std::move(out);
      at_ = s_.size();
      cut_ = true;
      return true;
    };
    for (;;) {
      std::size_t end = s_.find_first_of("\"\\", at_);
      if (end == std::string_view::npos && open_end_) end = s_.size();
      if (end == std::string_view::npos) return false;
      for (std::size_t i = at_; i < end; ++i) {
        if (static_cast<unsigned char>(s_[i]) < 0x20) return false;
      }
      out.append(s_.substr(at_, end - at_));
      if (end == s_.size()) return ends_here(end);
      const std::size_t escape = end;
      at_ = end + 1;
      if (s_[end] == '"') break;
      if (at_ >= s_.size()) return ends_here(escape);
      char e = s_[at_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!unit(cp)) return ends_here(escape);
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (at_ + 2 > s_.size()) return ends_here(escape);
            if (s_[at_] != '\\' || s_[at_ + 1] != 'u') return false;
            at_ += 2;
            if (!unit(low)) return ends_here(escape);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    slot = std::move(out);
    return true;
  }

  // A surrogate pair's two escapes: the most an escape cut at the input's end can miss.
  static constexpr std::size_t kLongestEscape = 12;

  std::string_view s_;
  std::size_t at_ = 0;
  bool open_end_ = false;  // the input is the beginning of a longer line
  bool cut_ = false;       // a string ran to the end of the input
  bool text_cut_ = false;  // and it was the line's text
};

// A recording read line by line in pieces of fixed size, so that a file of any length is read in
// the same memory.
class RecordingLines {
 public:
  // Only a regular file: a FIFO would block the open until a writer comes, and a device or a
  // socket might never end.
  static Result<RecordingLines> open(const std::filesystem::path& path,
                                     std::uint64_t max_bytes = UINT64_MAX) {
    auto fd = files::open_regular(path, max_bytes);
    if (!fd) {
      const IoError* source = fd.error().source();
      return fail(error::Recording{path.string(), source ? source->text : fd.error().message()});
    }
    return RecordingLines(path, fd->release());
  }
  static RecordingLines over(Fd file, const std::filesystem::path& path) {
    return RecordingLines(path, file.release());
  }

  RecordingLines(RecordingLines&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::exchange(other.fd_, -1)),
        buffer_(std::move(other.buffer_)),
        base_(other.base_),
        at_(other.at_),
        number_(other.number_),
        line_offset_(other.line_offset_),
        terminated_(other.terminated_),
        ended_(other.ended_),
        searched_(other.searched_),
        long_bytes_(other.long_bytes_),
        long_line_(std::move(other.long_line_)),
        after_long_(std::move(other.after_long_)),
        last_ts_(other.last_ts_),
        cut_(other.cut_) {}
  RecordingLines(const RecordingLines&) = delete;
  ~RecordingLines() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The next event; nothing after the last one. Blank lines are skipped but counted. A last line
  // without its line feed that does not read was cut off by its writer: it ends the events.
  Result<std::optional<event::Stamped>> next() {
    auto read = KORL_TRY(read_next());
    if (read) last_ts_ = read->ts;
    return read;
  }

  const std::optional<CutLine>& cut() const { return cut_; }

  // Where the next line begins in the file.
  std::uint64_t offset() const { return base_ + at_; }
  // Goes on from `offset`, which must be where a line begins. Line numbers in messages count
  // from there.
  Result<void> seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return fail(error::Recording{path_.string(), IoError::last().text});
    }
    buffer_.clear();
    base_ = offset;
    at_ = 0;
    number_ = 0;
    ended_ = false;
    searched_ = 0;
    long_bytes_ = 0;
    after_long_.reset();
    cut_.reset();
    return {};
  }

 private:
  RecordingLines(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  Result<std::optional<event::Stamped>> read_next() {
    if (after_long_) return std::exchange(after_long_, std::nullopt);
    for (;;) {
      auto line = KORL_TRY(next_line());
      if (!line) return std::optional<event::Stamped>();
      if (long_bytes_ != 0) {
        if (!terminated_) return cut_off(*line, long_bytes_);
        return long_line(*line);
      }
      if (text::trim(*line).empty()) continue;
      if (!text::is_valid_utf8(*line)) {
        if (!terminated_) return cut_off(*line);
        return fail(error::Recording{path_.string(), "stream did not contain valid UTF-8"});
      }
      if (auto quick = QuickReader(*line).read()) return quick;
      auto stamped = event::read_stamped(*line);
      if (!stamped) {
        if (!terminated_) return cut_off(*line);
        return fail(error::Recording{
            path_.string(), fmt::format("line {}: {}", number_, reader_message(stamped.error()))});
      }
      return std::optional<event::Stamped>(std::move(*stamped));
    }
  }

  std::optional<event::Stamped> cut_off(std::string_view line,
                                       std::uint64_t bytes = 0) {
    cut_ = CutLine{number_, line_offset_, bytes != 0 ? bytes : line.size()};
    return std::nullopt;
  }

  // A line longer than kLongestLine, of which `beginning` is kept: a line event's text cut as a
  // board's line is, at decode::Lines::kMaxLine bytes, followed by a warning that says so; any
  // other event is left out with the warning alone.
  std::optional<event::Stamped> long_line(std::string_view beginning) {
    // The beginning may end within a character.
    std::size_t whole = beginning.size();
    for (std::size_t back = 1; back <= 3 && back <= whole; ++back) {
      const auto c = static_cast<unsigned char>(beginning[whole - back]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (length > back) whole -= back;
      break;
    }
    beginning = beginning.substr(0, whole);
    std::optional<event::Stamped> read;
    if (text::is_valid_utf8(beginning)) read = QuickReader::read_beginning(beginning);
    const std::string where = fmt::format("line {} of {} ({} bytes)", number_, path_.string(),
                                          long_bytes_);
    if (!read) {
      return event::Stamped{last_ts_, event::Warning{fmt::format(
                                   "{} is longer than any event korl records and is left out",
                                   where)}};
    }
    auto& text = std::get<event::Line>(read->event).text;
    if (text.size() > decode::Lines::kMaxLine) {
      std::size_t keep = decode::Lines::kMaxLine;
      while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
      text.resize(keep);
    }
    after_long_ = event::Stamped{
        read->ts, event::Warning{fmt::format(
                      "{} is longer than any line korl records: its text is cut to its first {} "
                      "bytes",
                      where, text.size())}};
    return read;
  }

  // Reads on past the end of a line too long to keep, counting its bytes, to its line feed or the
  // end of the file; the beginning kept is in `long_line_`.
  Result<void> skip_long_line() {
    long_bytes_ = buffer_.size() - at_;
    base_ += buffer_.size();
    buffer_.clear();
    at_ = 0;
    for (;;) {
      buffer_.resize(kReadPiece);
      ssize_t n = ::read(fd_, buffer_.data(), kReadPiece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        buffer_.clear();
        return fail(error::Recording{path_.string(), IoError::last().text});
      }
      buffer_.resize(static_cast<std::size_t>(n));
      if (n == 0) {
        ended_ = true;
        terminated_ = false;
        return {};
      }
      if (const void* nl = std::memchr(buffer_.data(), '\n', buffer_.size())) {
        at_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
        long_bytes_ += at_;
        ++at_;
        terminated_ = true;
        return {};
      }
      long_bytes_ += buffer_.size();
      base_ += buffer_.size();
      buffer_.clear();
    }
  }

  // Valid until the next call.
  Result<std::optional<std::string_view>> next_line() {
    long_bytes_ = 0;
    for (;;) {
      // The line feed is looked for only in what was not searched before: a line that takes many
      // pieces to arrive is still searched once.
      std::size_t end = buffer_.find('\n', std::max(at_, searched_));
      if (end == std::string::npos && buffer_.size() - at_ > kLongestLine) {
        line_offset_ = base_ + at_;
        long_line_.assign(buffer_, at_, kLongestLine);
        KORL_CHECK(skip_long_line());
        searched_ = 0;
        ++number_;
        return std::optional<std::string_view>(long_line_);
      }
      searched_ = end == std::string::npos ? buffer_.size() : 0;
      if (end != std::string::npos || (ended_ && at_ < buffer_.size())) {
        terminated_ = end != std::string::npos;
        if (end == std::string::npos) end = buffer_.size();
        line_offset_ = base_ + at_;
        std::string_view line(buffer_.data() + at_, end - at_);
        at_ = std::min(end + 1, buffer_.size());
        ++number_;
        return std::optional(line);
      }
      if (ended_) return std::optional<std::string_view>();
      buffer_.erase(0, at_);
      base_ += at_;
      searched_ -= std::min(searched_, at_);
      at_ = 0;
      std::size_t had = buffer_.size();
      buffer_.resize(had + kReadPiece);
      ssize_t n = ::read(fd_, buffer_.data() + had, kReadPiece);
      if (n < 0 && errno == EINTR) {
        buffer_.resize(had);
        continue;
      }
      if (n < 0) {
        buffer_.resize(had);
        return fail(error::Recording{path_.string(), IoError::last().text});
      }
      buffer_.resize(had + static_cast<std::size_t>(n));
      if (n == 0) ended_ = true;
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t base_ = 0;  // the file offset of buffer_[0]
  std::size_t at_ = 0;
  std::size_t number_ = 0;
  std::uint64_t line_offset_ = 0;  // where the line last given begins
  bool terminated_ = true;         // whether that line ended with a line feed
  bool ended_ = false;
  std::size_t searched_ = 0;       // buffer_ before this holds no line feed after at_
  std::uint64_t long_bytes_ = 0;   // the length of the line last given, when it was too long
  std::string long_line_;          // that line's beginning
  std::optional<event::Stamped> after_long_;  // the warning that follows its event
  std::uint64_t last_ts_ = 0;                 // the time of the event given last
  std::optional<CutLine> cut_;
};

// When each played event is due: at once for the first, then each one the recorded step after the
// previous one was due, measured from the start so that slow sending does not add up.
class Pacer {
 public:
  Pacer(bool instant, std::uint32_t speed) : instant_(instant), pace_(speed == 0 ? 1 : speed) {}

  // Waits until the event stamped `ts` is due, in naps of at most 50 ms; false when `stop`, or
  // `interrupt` where there is one, was raised first.
  bool wait(std::uint64_t ts, const std::atomic<bool>& stop,
            const std::atomic<bool>* interrupt = nullptr) {
    using Clock = std::chrono::steady_clock;
    auto stopped = [&] { return stop.load() || (interrupt != nullptr && interrupt->load()); };
    if (started_ && !instant_) {
      std::uint64_t gap_ms = ts > previous_ ? ts - previous_ : 0;
      offset_ += std::chrono::nanoseconds(gap_ms * 1'000'000 / pace_);
      for (;;) {
        auto elapsed = Clock::now() - start_;
        if (elapsed >= offset_) break;
        if (stopped()) return false;
        auto missing = offset_ - elapsed;
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(missing, std::chrono::milliseconds(50)));
      }
    }
    previous_ = ts;
    started_ = true;
    return !stopped();
  }

 private:
  bool instant_;
  std::uint64_t pace_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds offset_{0};
  // A plain pair rather than an optional, which GCC takes for uninitialised here.
  bool started_ = false;
  std::uint64_t previous_ = 0;
};

}  // namespace

class RecordingReader::Lines : public RecordingLines {
 public:
  explicit Lines(RecordingLines lines) : RecordingLines(std::move(lines)) {}
};

Result<RecordingReader> RecordingReader::open(const std::filesystem::path& path,
                                              std::uint64_t max_bytes) {
  auto lines = KORL_TRY(RecordingLines::open(path, max_bytes));
  return RecordingReader(std::make_unique<Lines>(std::move(lines)));
}
RecordingReader RecordingReader::over(Fd file, const std::filesystem::path& path) {
  return RecordingReader(std::make_unique<Lines>(RecordingLines::over(std::move(file), path)));
}
RecordingReader::RecordingReader(std::unique_ptr<Lines> lines) : lines_(std::move(lines)) {}
RecordingReader::RecordingReader(RecordingReader&&) noexcept = default;
RecordingReader& RecordingReader::operator=(RecordingReader&&) noexcept = default;
RecordingReader::~RecordingReader() = default;
Result<std::optional<event::Stamped>> RecordingReader::next() { return lines_->next(); }
const std::optional<CutLine>& RecordingReader::cut() const { return lines_->cut(); }
std::uint64_t RecordingReader::offset() const { return lines_->offset(); }
Result<void> RecordingReader::seek(std::uint64_t offset) { return lines_->seek(offset); }

Result<Recorded> read_recording(const std::filesystem::path& path) {
  auto lines = KORL_TRY(RecordingLines::open(path));
  Recorded recorded;
  while (auto stamped = KORL_TRY(lines.next())) recorded.events.push_back(std::move(*stamped));
  recorded.cut = lines.cut();
  return recorded;
}

void play_at(std::span<const event::Stamped> events, bool instant, std::uint32_t speed,
             const std::atomic<bool>& stop,
             const std::function<bool(const event::Stamped&)>& emit) {
  Pacer pacer(instant, speed);
  for (const auto& stamped : events) {
    if (std::holds_alternative<event::Bytes>(stamped.event)) continue;
    if (!pacer.wait(stamped.ts, stop)) return;
    if (!emit(stamped)) return;
  }
}

Result<Replayed> replay(const std::filesystem::path& path, bool fast,
                        std::shared_ptr<const std::atomic<bool>> interrupt) {
  // The whole file is read once before playing, so that a recording that does not read fails
  // before anything of it is shown; playing then reads it again rather than holding it.
  std::optional<CutLine> cut;
  {
    auto check = KORL_TRY(RecordingLines::open(path));
    while (KORL_TRY(check.next())) {
    }
    cut = check.cut();
  }
  auto lines = KORL_TRY(RecordingLines::open(path));
  auto shared = std::make_shared<RecordingLines>(std::move(lines));
  auto session = Session::spawn([shared, fast, interrupt](const Sender<event::Event>& events,
                                                  const std::atomic<bool>& stop) -> Result<void> {
    Pacer pacer(fast, 1);
    // A command's stop ends the play in the middle of a pause as well, and as a stop: the
    // recording did not end.
    auto ended = [&]() -> Result<void> {
      if (interrupt && interrupt->load()) return fail(error::Interrupted{});
      return {};
    };
    for (;;) {
      auto stamped = KORL_TRY(shared->next());
      if (!stamped) return {};
      if (std::holds_alternative<event::Bytes>(stamped->event)) continue;
      if (!pacer.wait(stamped->ts, stop, interrupt.get())) return ended();
      if (!events.send_within(std::move(stamped->event), kPlayAhead, stop)) return ended();
    }
  });
  return Replayed{std::move(session), std::move(cut)};
}

}  // namespace korl_core::monitor
