#include "core/hub/reader.hpp"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>

#include <fmt/core.h>

#include "core/base/heap.hpp"
#include "core/firmware/decode.hpp"

namespace korl_core::hub::reader {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A board sending flat out fills the terminal's buffer faster than reads of a page each empty it:
// one read takes all the terminal holds.
constexpr std::size_t kReadChunk = 65536;
constexpr auto kSettle = 500ms;
constexpr auto kGiveUp = 10s;
constexpr auto kIdleWait = 100ms;
// A board that left is looked for once it has left, and then each time the system adds a port: a
// board plugged back prints at once, and a USB bridge drops what nobody reads, so its first lines
// are lost to a reader that looks only every so often; one unplugged for good, whose monitor a
// desktop keeps, costs nothing meanwhile. Where the backend cannot tell of new ports, the board is
// looked for at every idle turn at first, as a reset or a replug brings it back within a second
// or two; later every second, and after a minute every two. While a reset or a hand-back waits
// for the board, it is looked for at every turn as well.
constexpr auto kLookSoon = 3s;
constexpr auto kLookAWhile = 60s;
// Between look-ups the thread only waits for a command: a raised stop wakes that wait (the hub
// wakes the command channel after raising it), so that a board that stays away costs one wake-up
// per look-up. A paused reader, its port lent out, waits for the command that gives it back; this
// only bounds one wait.
constexpr auto kLongestIdle = 1h;
// A port that is there but does not open (a modem manager probes each new port for a few
// seconds, another program holds it), and a port listing that fails, are tried again soon and
// then less often, for as long as that goes on: no new port comes to call for another look once
// the port is let go or the listing mended.
constexpr auto kRetryFirst = 100ms;
constexpr auto kRetryMost = 1s;
// How many of the ring's events a recording from the boot copies at a time.
constexpr std::size_t kRecordPiece = 512;
// How long a reader that hands its board over reads on for the end of the current line.
constexpr auto kLineEnd = 300ms;

// The thread's working state.
class Live {
 public:
  Live(Reader& reader, std::unique_ptr<monitor::Link> link, Prepared prepared)
      : r_(reader), link_(std::move(link)) {
    if (link_) link_->also_wake_on(r_.stop->fd());
    install(std::move(prepared));
    // Only a decoder moved away before it was sent is missing; one without inputs opens nothing.
    if (!decoder_) decoder_ = std::make_unique<decode::Decoder>(std::nullopt, false, std::nullopt, events_);
  }

  void run(bool reset) {
    heap::reserve_for_thread();
    if (reset) reset_board(true);
    publish();
    while (!r_.stop->raised()) {
      take_commands();
      if (link_) {
        // A follower far behind holds the board back: the port's output waits in the terminal
        // (and the board) rather than pushing out of the ring what the follower has not read.
        // The wait is as long as an idle read's, so commands are still taken. A read takes no
        // more than the ring has room for.
        if (const auto room = r_.ring->wait_for_room(kIdleWait)) read_port(room);
      } else if (paused_ || !look_up_due() || look_for_board() != Look::reopened) {
        if (!wait_for_command(idle_wait())) break;
      }
      answer_held_reply();
      publish();
    }
    if (r_.stop->handing_over()) finish_line();
    decoder_->tick(events_);
    publish();
  }

 private:
  // The prepared decoder takes over; the old one goes without a tick. Nothing here opens a
  // file: the decoder was made before it was sent.
  void install(Prepared prepared) {
    if (prepared.decoder) decoder_ = std::move(prepared.decoder);
    for (auto& warning : prepared.warnings) events_.push_back(std::move(warning));
  }

  // Carries out every command waiting now. A closed channel ends only this step: the thread
  // ends on a closed channel in the idle wait, while no port is open.
  void take_commands() {
    Command command;
    while (r_.commands.try_recv(command) == RecvStatus::Value) handle(std::move(command));
  }

  // The idle turn without a port: wait up to `wait` for one command. False when the hub is gone.
  bool wait_for_command(Clock::duration wait) {
    Command command;
    switch (r_.commands.recv_timeout(command, wait)) {
      case RecvStatus::Value: handle(std::move(command)); return true;
      case RecvStatus::Closed: return false;
      default: return true;
    }
  }

  // Records and decodes bytes the port gave.
  void take(std::span<const std::uint8_t> bytes) {
    // Raw bytes go to the recording only, before decoding, so a replay can redo the decoding.
    // Their hex text is made only for a recording: at full speed it costs as much as decoding.
    if (r_.recorder) {
      if (auto warning = record(event::Bytes{event::hex(bytes)})) events_.push_back(*warning);
    }
    decoder_->feed(bytes, events_);
    at_line_end_ = bytes.back() == '\n';
  }

  // Whoever serves the boards next opens the port where this reader lets go of it, and the bytes
  // in between wait in the port. Ending on a line's end keeps the line the board is in the middle
  // of whole, rather than cut in two between the readers. A board that stays silent mid-line, or
  // never ends one, has its partial line shown as it is.
  void finish_line() {
    if (!link_ || at_line_end_) return;
    // The raised stop would end each read at once: from here only the port is waited for.
    link_->also_wake_on(-1);
    const auto until = Clock::now() + kLineEnd;
    while (!at_line_end_ && Clock::now() < until) {
      auto n = link_->read(buffer_);
      if (!n || *n == 0) return;
      take(std::span<const std::uint8_t>(buffer_.data(), *n));
    }
  }

  void read_port(std::size_t most) {
    auto n = link_->read(std::span<std::uint8_t>(buffer_).first(std::min(most, buffer_.size())));
    if (n && *n > 0) {
      take(std::span<const std::uint8_t>(buffer_.data(), *n));
      return;
    }
    if (n || monitor::timed_out(n.error())) {
      decoder_->tick(events_);
      return;
    }
    link_.reset();
    gone_now();
    decoder_->tick(events_);
    events_.push_back(event::Detached{r_.path});
  }

  // How long the idle turn without a port waits for a command: until the next look-up, or for
  // a held reply a turn at most, since each turn looks for the board then.
  Clock::duration idle_wait() const {
    if (pending_) return kIdleWait;
    if (paused_) return kLongestIdle;
    return std::clamp<Clock::duration>(next_look_ - Clock::now(), Clock::duration::zero(),
                                       kLongestIdle);
  }

  // Whether this idle turn looks for the board that left; see kLookSoon.
  bool look_up_due() {
    const auto now = Clock::now();
    if (arrived_->exchange(false) || pending_) return true;
    if (now < next_look_) return false;
    if (arrivals_) {
      // The look-up once the board left; from then on a new port calls for one.
      next_look_ = Clock::time_point::max();
      return true;
    }
    const auto gone = now - gone_since_;
    next_look_ = now + (gone < kLookSoon ? kIdleWait : gone < kLookAWhile ? 1s : 2s);
    return true;
  }

  // From now on the board is looked for as one that has just left. The system's new ports are
  // watched before the first look-up, so that a board that comes back in between is not missed.
  // Where the system refuses the watch, the user hears it once: a board looked for every second
  // or two may lose its first lines.
  void gone_now() {
    gone_since_ = Clock::now();
    next_look_ = gone_since_;
    retry_ = kRetryFirst;
    if (arrivals_) return;
    arrived_->store(false);
    auto watched =
        r_.backend->arrivals(r_.path, [arrived = arrived_, waker = r_.commands.waker()] {
          arrived->store(true);
          waker.wake();
        });
    if (!watched) return;
    if (*watched) {
      arrivals_ = std::move(**watched);
    } else if (!said_unwatched_) {
      said_unwatched_ = true;
      events_.push_back(event::Warning{fmt::format("{}{}){}", kUnwatched, watched->error(),
                                                   kUnwatchedLooks)});
    }
  }

  // What a look for the board found.
  enum class Look { reopened, away, refused };

  // Looks for the board again after a back-off, whether or not a port arrives meanwhile.
  void look_again_later() {
    next_look_ = std::min(next_look_, Clock::now() + retry_);
    retry_ = std::min<Clock::duration>(retry_ * 2, kRetryMost);
  }

  // Lists the ports and reopens the board where it is now. A listing that fails, and a port
  // that is there and does not open, are looked at again after a back-off: no port may arrive
  // to call for the next look.
  Look look_for_board() {
    auto ports = r_.backend->ports();
    if (!ports) {
      look_again_later();
      return Look::refused;
    }
    const espflash::Port* found = nullptr;
    for (const auto& port : *ports) {
      if (config::board_id(port) == r_.board) {
        found = &port;
        break;
      }
    }
    if (found == nullptr) return Look::away;
    auto link = r_.backend->open(found->path, r_.baud);
    if (!link) {
      // A listed port whose node is not there (an extra port's) waits for the next arrival.
      struct stat node {};
      if (::stat(found->path.c_str(), &node) != 0) return Look::away;
      look_again_later();
      return Look::refused;
    }
    r_.path = found->path;
    link_ = std::move(*link);
    arrivals_.reset();
    link_->also_wake_on(r_.stop->fd());
    events_.push_back(event::Reconnected{r_.path});
    if (pending_ && reset_on_reopen_) {
      reset_on_reopen_ = false;
      settle_at_ = Clock::now() + kSettle;
      reset_board(true);
    }
    return Look::reopened;
  }

  void answer_held_reply() {
    if (!pending_) return;
    auto now = Clock::now();
    if (link_) {
      if (settle_at_ && now >= *settle_at_) {
        pending_->send(Result<void>{});
        pending_.reset();
      }
    } else if (now >= give_up_at_) {
      pending_->send(fail(error::BoardGone{r_.board.text(), "10s"}));
      pending_.reset();
    }
  }

  void hold(Reply reply, std::optional<Clock::time_point> settle_at, bool reset_on_reopen) {
    // A newer request supersedes the held one, whose channel is dropped unanswered.
    pending_ = std::move(reply);
    give_up_at_ = Clock::now() + kGiveUp;
    settle_at_ = settle_at;
    reset_on_reopen_ = reset_on_reopen;
  }

  Error not_connected() const {
    return error::BoardUnreachable{r_.path, "the board is not connected right now"};
  }

  void handle(Command command) {
    std::visit([&](auto& c) { handle(c); }, command.value);
  }

  void handle(Command::Write& c) {
    if (paused_) {
      // The port is lent to an exclusive operation (a flash, a chip read), whose holder the hub
      // names: the board is there, and the cable is not to blame.
      c.reply.send(fail(error::BoardLeased{r_.board.text(), {}}));
      return;
    }
    if (!link_) {
      c.reply.send(fail(not_connected()));
      return;
    }
    auto written = link_->write(c.bytes);
    if (!written) {
      c.reply.send(fail(error::BoardUnreachable{r_.path, written.error().text}));
      return;
    }
    c.reply.send(Result<void>{});
  }

  void handle(Command::Reset& c) {
    if (!link_) {
      c.reply.send(fail(not_connected()));
      return;
    }
    reset_board(false);
    hold(std::move(c.reply), Clock::now() + kSettle, false);
  }

  void handle(Command::Pause& c) {
    decoder_->tick(events_);
    link_.reset();
    arrivals_.reset();
    paused_ = true;
    // In the ring before the answer: whoever lent the port says, after this answer, that lines
    // may be missing from here on, and a line read before would otherwise come after that
    // notice, read as the first line after the gap, which then went unannounced.
    publish();
    c.reply.send(Result<void>{});
  }

  void handle(Command::Resume& c) {
    if (c.decoding) r_.decoding->set(*c.decoding);
    // A Decode taken since the resume was sent changed the decoding, and its own fresh decoder
    // is the one to keep.
    if (c.prepared.decoding == r_.decoding->get()) install(std::move(c.prepared));
    paused_ = false;
    gone_now();
    if (link_) {
      // Not paused: there is nothing to take back, so answer after a reset as a resume would.
      reset_board(true);
      hold(std::move(c.reply), Clock::now() + kSettle, false);
      return;
    }
    hold(std::move(c.reply), std::nullopt, true);
  }

  void handle(Command::Decode& c) {
    if (!r_.decoding->get().elf && c.prepared.decoding.elf) {
      decoder_->tick(events_);
      r_.decoding->set(c.prepared.decoding);
      install(std::move(c.prepared));
    }
    c.reply.send(Result<void>{});
  }

  void handle(Command::Record& c) {
    if (!c.recorder) {
      set_recorder(std::nullopt);
      c.reply.send(Result<void>{});
      return;
    }
    if (c.since == Since::boot) {
      publish();
      // A piece at a time: a copy of a whole ring would hold its events twice over, for as long
      // as the file takes to write, each time a client asks.
      for (std::uint64_t from = 0;;) {
        const auto piece = r_.ring->since_boot(from, kRecordPiece);
        if (piece.empty()) break;
        for (const auto& item : piece) {
          auto written = c.recorder->write_stamped(event::Stamped{item.ts, item.event});
          if (!written) {
            // Dropped before the answer: a recording that never started takes its file away,
            // and whoever asked may ask again at once.
            c.recorder.reset();
            c.reply.send(fail(std::move(written).error()));
            return;
          }
        }
        from = piece.back().seq + 1;
      }
    }
    set_recorder(std::move(c.recorder));
    c.reply.send(Result<void>{});
  }

  void reset_board(bool discard) {
    if (!link_) return;
    if (discard) link_->clear();
    decoder_->tick(events_);
    auto reset = link_->reset();
    if (reset) {
      events_.push_back(event::Reset{});
    } else {
      events_.push_back(event::Warning{
          fmt::format("{}{}: {}", kResetFailed, r_.path, reset.error().text)});
    }
  }

  void set_recorder(std::optional<monitor::Recorder> recorder) {
    if (recorder) recorder->start();
    r_.recording->set(recorder ? std::optional(recorder->path()) : std::nullopt);
    r_.recorder = std::move(recorder);
  }

  // Writes one event to the recording; the first failure ends the recording with a warning that
  // says why and what the file kept, and the hub keeps the same for whoever started it.
  std::optional<event::Event> record(const event::Event& e) {
    if (!r_.recorder) return std::nullopt;
    auto written = r_.recorder->write(e);
    if (written) return std::nullopt;
    monitor::Stopped stopped{r_.recorder->path(), std::move(written).error(), r_.recorder->kept()};
    set_recorder(std::nullopt);
    event::Warning warning{stopped.message()};
    r_.stopped->set(std::move(stopped));
    return warning;
  }

  // events_ keeps its room from turn to turn: a board sending flat out fills it again at once.
  void publish() {
    // A warning from a failed raw-bytes write is queued like any other event.
    if (events_.empty()) return;
    if (!r_.recorder) {
      r_.ring->push_all(events_);
      return;
    }
    std::vector<event::Event> published;
    published.reserve(events_.size());
    for (auto& e : events_) {
      auto warning = record(e);
      published.push_back(std::move(e));
      if (warning) published.push_back(std::move(*warning));
    }
    events_.clear();
    r_.ring->push_all(published);
  }

  Reader& r_;
  std::vector<event::Event> events_;
  std::unique_ptr<decode::Decoder> decoder_;
  std::unique_ptr<monitor::Link> link_;
  std::array<std::uint8_t, kReadChunk> buffer_{};
  std::optional<Reply> pending_;
  Clock::time_point give_up_at_{};
  Clock::time_point gone_since_{};  // when the board left, or the port was to be taken back
  Clock::time_point next_look_{};   // the board that left is looked for from then on
  Clock::duration retry_ = kRetryFirst;  // until a port that is there and refused is tried again
  bool said_unwatched_ = false;           // the refused watch of new ports has been told
  // Raised from the watcher's thread when the system added a port; taken by the next idle turn.
  std::shared_ptr<std::atomic<bool>> arrived_ = std::make_shared<std::atomic<bool>>(false);
  // While the board is away: the system's new ports, which wake the idle wait.
  std::optional<board::Arrivals::Subscription> arrivals_;
  std::optional<Clock::time_point> settle_at_;
  bool reset_on_reopen_ = false;
  bool paused_ = false;
  bool at_line_end_ = true;  // the last byte taken from the port ended a line
};

}  // namespace

Stop::Stop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Stop::raise() {
  raised_.store(true);
  if (!wake_) return;
  const std::uint64_t one = 1;
  // Should the write fail, the read timeout still ends the wait.
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Stop::hand_over() {
  handing_over_.store(true);
  raise();
}

Prepared Prepared::of(Decoding decoding) {
  Prepared prepared;
  prepared.decoder = std::make_unique<decode::Decoder>(decoding.elf, decoding.defmt,
                                                       decoding.root, prepared.warnings);
  prepared.decoding = std::move(decoding);
  return prepared;
}

Prepared::Prepared() = default;
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;
Prepared::~Prepared() = default;

void Reader::run(Reader reader, std::unique_ptr<monitor::Link> link, Prepared prepared,
                 bool reset) {
  // The session is open: its recording has begun, whatever the board says or does not.
  if (reader.recorder) reader.recorder->start();
  Live live(reader, std::move(link), std::move(prepared));
  live.run(reset);
}

}  // namespace korl_core::hub::reader
