// `monitor` and `replay`: a board's output, read by espflash's own monitor in a terminal or by
// korl itself through the board hub, and a recording played back through the same watch and
// printing.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cli/commands/board_route.hpp"
#include "cli/entry.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/stop.hpp"
#include "core/base/descriptor.hpp"
#include "core/base/files.hpp"
#include "core/base/heap.hpp"
#include "core/base/text.hpp"
#include "core/hub/client.hpp"
#include "core/hub/espflash.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/session_options.hpp"
#include "core/project/cargo.hpp"
#include "core/project/config/choice.hpp"
#include "core/sys/link.hpp"
#include "core/sys/paths.hpp"
#include "core/toolchain/tools.hpp"

namespace korl_cli {

using korl_core::Error;
using korl_core::Result;
using korl_core::hub::client::HubHandle;

namespace {

constexpr std::string_view kClient = "korl monitor";

korl_core::watch::Step event_step(bool json) {
  return output::event_sink(json);
}

// Prints like event_step, but gathers what it prints and writes it in large pieces: a board
// sending flat out or a recording played flat out gives far more lines than one write each can
// carry. What has gathered is written once a piece is full and whenever the watch has nothing
// more at hand (its idle step), so a line that comes alone still shows at once. The streams keep
// their order: a piece for one stream is written before anything for the other.
//
// A monitor that records goes on when standard output fails (closed, a full disk), as `tee`
// does: the recording is what the person asked for. It says so once, and the command ends with
// the failure's status. A reader that went away still ends it.
class GatheredPrinter {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;

  explicit GatheredPrinter(bool json, std::optional<std::string> recording = std::nullopt)
      : json_(json), recording_(std::move(recording)) {}
  GatheredPrinter(const GatheredPrinter&) = delete;
  ~GatheredPrinter() { (void)flush(); }

  korl_core::watch::Step step() {
    return [this](const korl_core::event::Event& e) -> Result<void> {
      if (json_) {
        // One clock reading per piece: its events were at hand together, and a board sending
        // flat out gives hundreds of them within the same millisecond or two.
        if (!stamp_) stamp_ = korl_core::event::now_ms();
        return add(STDOUT_FILENO, [&](std::string& out) {
          korl_core::event::write_json(out, *stamp_, e);
          out.push_back('\n');
        });
      }
      output::end_open_line();
      auto rendered = output::render_event(e, paint_);
      if (rendered.text.empty()) return {};
      return add(rendered.fd, [&](std::string& out) { out += rendered.text; });
    };
  }

  korl_core::watch::Idle idle() {
    return [this] { return flush(); };
  }

  Result<void> flush() {
    stamp_.reset();
    if (text_.empty()) return {};
    // JSON lines come from the event writer, which escapes every control character; text for
    // people goes through the terminal's filter.
    auto written = json_ ? output::write_escaped(fd_, text_) : output::write_all(fd_, text_);
    text_.clear();
    if (!written && fd_ == STDOUT_FILENO && recording_ && !reader_left(written.error())) {
      output_failed_ = true;
      output::warn(fmt::format("{}; the recording to {} goes on", written.error().message(),
                               korl_core::text::in_sentence(*recording_)));
      output::standard_output_failure_told();
      return {};
    }
    return written;
  }

 private:
  template <typename F>
  Result<void> add(int fd, F&& write) {
    if (fd == STDOUT_FILENO && output_failed_) return {};
    if (fd != fd_) KORL_CHECK(flush());
    fd_ = fd;
    write(text_);
    if (text_.size() >= kPiece) return flush();
    return {};
  }

  bool json_;
  std::optional<std::string> recording_;  // the file the monitor records to, as given
  bool output_failed_ = false;            // standard output failed while recording
  output::Painter paint_ = output::painter();
  int fd_ = STDOUT_FILENO;
  std::string text_;
  std::optional<std::uint64_t> stamp_;  // the time the events of the piece being gathered show
};

// A board followed flat out passes every line through three threads: the reader allocates it, the
// follower copies it and the printing frees the copy. The allocator would give freed memory at the
// top of a thread's heap back to the system as soon as 128 KB of it gather, and take it back page
// by page at the next allocations: thousands of page faults per stream, each far dearer than the
// line it holds. The memory a monitor frees is kept for reuse instead, and the board's reader,
// whose ring holds some 50,000 lines of its allocating, takes its heap in one piece.
constexpr std::size_t kReaderHeap = 3584 * 1024;

void keep_freed_memory() {
  korl_core::heap::keep_freed(kReaderHeap);
}

bool reads_itself(const korl_core::watch::Watch& watch, bool json,
                  const std::optional<std::string>& record, bool input) {
  return json || !watch.expect().empty() || !watch.reject().empty() || watch.timeout() || record ||
         input;
}

Result<void> espflash_mode(const std::optional<korl_core::cargo::Project>& project,
                           const korl_core::config::ChosenBoard& target,
                           std::optional<uint32_t> baud, bool terminal,
                           const std::vector<std::string>& extra) {
  constexpr std::array kTools = {korl_core::tools::Tool::Espflash};
  KORL_CHECK(korl_core::tools::ensure(kTools));
  std::optional<std::filesystem::path> elf;
  if (project) elf = project->release_binary();
  output::status(fmt::format("monitoring{}{}", target_text(target, baud),
                             terminal ? " (Ctrl+R resets, Ctrl+C exits)" : ""));
  return korl_core::espflash::monitor_command(target.port, baud, elf, project && project->defmt,
                                              terminal, extra, stop::flag());
}

// A recording piped in (`korl replay /dev/stdin`, `<(zcat r.jsonl.gz)`) can be read only once,
// while a replay reads its recording twice (a check, then the playing): it is copied whole into a
// private file first, as large as a recording file may be, and the copy goes with the command.
bool is_stream(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 &&
         (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

class StreamCopy {
 public:
  static Result<StreamCopy> take(std::string_view source) {
    const std::string source_text(source);
    auto failed = [&](std::string detail) {
      return korl_core::fail(Error{korl_core::error::Recording{source_text, std::move(detail)}});
    };
    // The open does not wait for a writer; the reading then does, a stop ending the wait.
    korl_core::Fd in(::open(source_text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!in) return failed(korl_core::IoError::last().text);
    std::error_code ec;
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "korl-replay-XXXXXX").string();
    korl_core::Fd out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!out) return failed(korl_core::IoError::last().text);
    StreamCopy copy(pattern);
    std::uint64_t total = 0;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      if (stop::flag()->load()) return korl_core::fail(Error{korl_core::error::Interrupted{}});
      pollfd p{in.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) < 0 && errno != EINTR) return failed(korl_core::IoError::last().text);
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return failed(korl_core::IoError::last().text);
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > korl_core::files::kLargeLimit) return failed("larger than 1 GiB");
      // The recording's bytes as they came: this is a file, not the terminal.
      for (ssize_t done = 0; done < n;) {
        ssize_t put = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return failed(put < 0 ? korl_core::IoError::last().text : "nothing written");
        done += put;
      }
    }
    return copy;
  }

  StreamCopy(StreamCopy&& other) noexcept
      : path_(std::move(other.path_)), gone_(std::move(other.gone_)) {
    other.path_.clear();
  }
  StreamCopy& operator=(StreamCopy&&) = delete;
  ~StreamCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StreamCopy(std::filesystem::path path)
      : path_(std::move(path)),
        gone_(std::make_unique<stop::LastStep>([p = path_] { ::unlink(p.c_str()); })) {}
  std::filesystem::path path_;
  std::unique_ptr<stop::LastStep> gone_;  // takes the copy away on an end without unwinding
};

}  // namespace

void forward_stdin(std::weak_ptr<korl_core::hub::client::Link> weak, std::string board) {
  std::string line;
  std::array<char, 4096> piece{};
  auto send = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.push_back('\n');
    auto link = weak.lock();
    if (!link) return false;  // the monitor is over
    // The hub in use now: another process may have taken over serving it since the last line.
    auto sent = link->handle()->write(
        board, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    if (!sent) output::warn(fmt::format("not sent: {}", sent.error().message()));
    line.clear();
    return true;
  };
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without its newline is still a line typed.
      if (n == 0 && !line.empty()) send();
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (piece[i] == '\n') {
        if (!send()) return;
      } else {
        line.push_back(piece[i]);
      }
    }
  }
}

Result<void> run_monitor(std::string_view dir, std::optional<std::string_view> port,
                         std::optional<uint32_t> baud, const korl_core::watch::Watch& watch,
                         bool json, const std::optional<std::string>& record, bool input,
                         const std::vector<std::string>& extra) {
  const std::filesystem::path folder = korl_core::paths::absolute(dir);
  std::optional<korl_core::cargo::Project> project;
  if (auto opened = korl_core::cargo::Project::open(folder)) project = std::move(*opened);
  auto target = KORL_TRY(korl_core::config::resolve_board(folder, port));
  // Refused in both modes: espflash's monitor reads MONITOR_BAUD as well.
  const uint32_t speed = KORL_TRY(korl_core::monitor::baud_or_default(baud));
  const bool terminal = stdin_is_terminal();
  const bool reading = reads_itself(watch, json, record, input);
  // The time limit holds from here: a process that holds the boards and does not answer is
  // waited for within it.
  auto link = KORL_TRY(open_link(std::string(kClient), watch.timeout()));
  auto handle = link->handle();

  if (reading && !extra.empty()) return korl_core::fail(korl_core::error::MonitorExtraArgs{});
  if (!reading && (!extra.empty() || (!handle->is_remote() && terminal))) {
    return espflash_mode(project, target, baud, terminal, extra);
  }

  keep_freed_memory();
  auto serving = serve_while_running(link);
  // A process that began to serve meanwhile is gone through instead.
  handle = link->handle();
  hub_notice(*handle);
  auto options = korl_core::cargo::build_release(project);
  // Without a project the decoder still learns where it looked, so that its hint about frames it
  // cannot decode says what this folder lacks.
  if (!project) options.decoding.root = folder;
  options.baud = speed;
  if (record) {
    // Another process may serve the hub, from another folder: it gets the path as meant here.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*record, ec);
    options.record = ec ? std::filesystem::path(*record) : absolute;
  }
  auto session = KORL_TRY(
      HubHandle::attach_from_boot(handle, target.id, options, following(link, target.id, options)));
  // Said once the board is followed, and the recording open: a board someone else has and a
  // file that is already there are refused before either line.
  output::status(
      trimmed_end(fmt::format("monitoring{} {}", target_text(target, speed), watch.describe())));
  if (record) {
    output::status(fmt::format("recording to {}", korl_core::text::in_sentence(*record)));
  }
  // The thread holds no share of the link: when the watch ends the hub goes, while the thread
  // may still wait for a line that never comes.
  if (input) {
    std::thread(forward_stdin, std::weak_ptr<korl_core::hub::client::Link>(link), target.id)
        .detach();
  }
  GatheredPrinter printer(json, record);
  stop::OnStop wake_on_stop(session.waker());
  auto watched = watch_for_reader(watch, std::move(session), printer.step(), printer.idle());
  KORL_CHECK(printer.flush());  // before the entry prints a failure
  KORL_CHECK(std::move(watched));
  return {};
}

Result<void> run_replay(std::string_view path, bool fast, const korl_core::watch::Watch& watch,
                        bool json) {
  output::status(trimmed_end(fmt::format("replaying {}{} {}", korl_core::text::in_sentence(path),
                                         fast ? " flat out" : "", watch.describe())));
  std::optional<StreamCopy> copy;
  if (is_stream(path)) copy.emplace(KORL_TRY(StreamCopy::take(path)));
  auto replayed = KORL_TRY(korl_core::monitor::replay(
      copy ? copy->path() : std::filesystem::path(path), fast, stop::flag()));
  // Told before the events, which end where the cut line begins.
  if (replayed.cut) output::warn(korl_core::monitor::cut_warning(path, *replayed.cut));
  auto session = std::move(replayed.session);
  if (!fast) {
    KORL_CHECK(watch_for_reader(watch, std::move(session), event_step(json)));
    return {};
  }
  GatheredPrinter printer(json);
  auto watched = watch_for_reader(watch, std::move(session), printer.step());
  KORL_CHECK(printer.flush());  // before the entry prints a failure
  KORL_CHECK(std::move(watched));
  return {};
}

}  // namespace korl_cli
