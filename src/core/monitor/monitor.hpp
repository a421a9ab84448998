// Monitor sessions as a command receives them (the events of a followed board, or of a recording
// played back, arriving from a producer thread), and recording files: the writer a board's reader
// thread feeds, the reader that loads a file back, and the player that hands recorded events on
// with their recorded spacing. The board link itself is in core/sys/link.hpp; where recordings
// live is core/recording.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/channel.hpp"
#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"
#include "core/model/event.hpp"
#include "core/sys/link.hpp"

namespace korl_core::monitor {

// The events of one followed session: the receiving end of an unbounded channel, a stop flag the
// producer reads, and the producer thread whose result ends the session. Dropping a session
// raises the flag and waits for the producer, discarding its result, so no way out of a command
// leaves a thread reading a board behind it. A session can also be pulled: its source is read
// on the receiver's own thread, as the receiver asks for events.
class Session {
 public:
  // Sends events until `stop` is raised, its source ends or a send fails (the receiver is gone).
  // The channel closes when it returns; what it returns is the session's result.
  using Producer = std::function<Result<void>(const Sender<event::Event>& events,
                                              const std::atomic<bool>& stop)>;

  // What raising the stop runs after it, from whichever thread raises it: for a producer that
  // waits on a condition of its own and wakes there to look at the flag.
  using Wake = std::function<void()>;

  // Starts the producer on a thread of its own. A producer that throws ends with Interrupted.
  static Session spawn(Producer producer, Wake wake = {});

  // Fills `events`, which comes empty, with the next events of the source, waiting up to `wait`
  // for some; none is a wait that brought nothing. The source keeps the events it points to,
  // unchanged, until the next pull or the session's end, by which time the receiver is done with
  // them: a source that is itself a store of events (a board's ring) lends them where they lie.
  // False once the source has ended (the events given with it are still received); an error ends
  // the session with that error as its result.
  using Pull = std::function<Result<bool>(std::vector<const event::Event*>& events,
                                          std::chrono::milliseconds wait,
                                          const std::atomic<bool>& stop)>;
  // A session whose events `pull` reads on the receiver's thread, as recv_timeout asks for them:
  // for a source that is itself a queue to read from (a board's ring), which a thread in between
  // would only copy into another queue. `wake` ends a wait of `pull` once the stop is raised, as
  // for a producer. A pull that throws ends the session with Interrupted.
  static Session pulled(Pull pull, Wake wake = {});
  // For a stop the producer watches besides the session's own (a command's interrupt flag): runs
  // the producer's wake-up, once that flag is raised, from any thread, also after the session
  // ended. Nothing when the producer has none.
  Wake waker() const;

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  ~Session();

  // Value; Timeout when nothing arrived within `wait`; Closed once the producer has finished and
  // every event it sent has been received.
  RecvStatus recv_timeout(event::Event& out, std::chrono::milliseconds wait);
  // Value, Empty (nothing has arrived yet) or Closed, without waiting.
  RecvStatus try_recv(event::Event& out);
  // The same, pointing `out` to the event where the session holds it, valid until the next
  // receive: a command that only looks at each event takes it without a copy or a move.
  RecvStatus recv_timeout(const event::Event*& out, std::chrono::milliseconds wait);
  RecvStatus try_recv(const event::Event*& out);
  // Raises the stop flag, waits for the producer and gives its result.
  Result<void> finish();
  // Waits for the producer to end by itself and gives its result.
  Result<void> wait();

 private:
  struct State;
  Session(std::unique_ptr<State> state, Receiver<event::Event> events);
  std::unique_ptr<State> state_;
  Receiver<event::Event> events_;
};

// What a recording file holds: its whole events and the length they make up.
struct Kept {
  std::uint64_t events = 0;  // without the raw byte events, which a replay never shows
  std::uint64_t bytes = 0;
  bool operator==(const Kept&) const = default;
};

// A recording that ended before anyone asked: its file, why it stopped, and what the file kept.
struct Stopped {
  std::filesystem::path path;
  Error error;
  Kept kept;
  // "stopped recording: <why>. <path> keeps the N events recorded before then (B bytes)."
  std::string message() const;
};

// Writes one recording file: one compact stamped event per line. Every event reaches the file
// as soon as it is written, so a recording in progress can be read and survives a crash. An
// event goes in whole or not at all: a write that fails part-way (a full disk, a file size
// limit) cuts the file back to its last whole event, so that what was recorded stays readable.
class Recorder {
 public:
  // Creates the file new (and missing folders): a file already there is a user's, and refused.
  // WriteFailed naming the file.
  static Result<Recorder> create(const std::filesystem::path& path);

  Recorder(Recorder&& other) noexcept;
  Recorder& operator=(Recorder&& other) noexcept;
  Recorder(const Recorder&) = delete;
  ~Recorder();

  // Stamps the event with the current time and writes it.
  Result<void> write(const event::Event& e);
  // WriteFailed naming the file when the line does not go in whole; the file then ends with the
  // last event that did.
  Result<void> write_stamped(const event::Stamped& stamped);
  const std::filesystem::path& path() const { return path_; }
  // The whole events in the file so far.
  const Kept& kept() const { return kept_; }
  // The recording has begun (a reader took the recorder up): its file stays from now on, empty or
  // not. A recorder dropped before, with nothing written, takes away the file it made, and only
  // that file while it is still empty: a recording that never started, as in a session refused
  // while it opened, then leaves no file to refuse the same recording asked again.
  void start() { started_ = true; }

 private:
  Recorder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void close();
  std::filesystem::path path_;
  int fd_ = -1;
  bool started_ = false;
  std::string buffer_;
  Kept kept_;
};

// A last line that its writer stopped in the middle of (a full disk, a crash): it has no line
// feed and does not read as an event. The events before it are whole, so a reader leaves the
// line out and reports it rather than failing.
struct CutLine {
  std::size_t number = 0;    // from 1, blank lines counted
  std::uint64_t offset = 0;  // where it begins in the file
  std::uint64_t bytes = 0;
  bool operator==(const CutLine&) const = default;
};
// The warning for a recording that ends in a cut line.
std::string cut_warning(const std::filesystem::path& path, const CutLine& cut);

// A recording's events one by one, read in pieces of fixed size, so that a file of any length
// takes the same memory; a reader can go back to any line it has passed. Every recording reader
// goes through it, so that all of them read the same lines and treat a cut last line alike.
class RecordingReader {
 public:
  // Recording naming the file when it cannot be opened (only a regular file is, of at most
  // `max_bytes`).
  static Result<RecordingReader> open(const std::filesystem::path& path,
                                      std::uint64_t max_bytes = UINT64_MAX);
  // Reads a file its caller opened and checked; `path` names it in errors.
  static RecordingReader over(Fd file, const std::filesystem::path& path);
  RecordingReader(RecordingReader&& other) noexcept;
  RecordingReader& operator=(RecordingReader&& other) noexcept;
  RecordingReader(const RecordingReader&) = delete;
  ~RecordingReader();

  // The next event, blank lines skipped; nothing after the last, and nothing at a cut last line
  // (see cut()). Recording naming the file and the line that does not read.
  Result<std::optional<event::Stamped>> next();
  // The cut last line, once the reader has come to it.
  const std::optional<CutLine>& cut() const;
  // Where the next line begins in the file: a place to seek back to.
  std::uint64_t offset() const;
  Result<void> seek(std::uint64_t offset);

 private:
  class Lines;
  explicit RecordingReader(std::unique_ptr<Lines> lines);
  std::unique_ptr<Lines> lines_;
};

// A whole recording: its events in file order, blank lines skipped, and its cut last line.
struct Recorded {
  std::vector<event::Stamped> events;
  std::optional<CutLine> cut;
};
// Recording naming the file, or the number of the first line that does not read.
Result<Recorded> read_recording(const std::filesystem::path& path);

// Hands `events` to `emit` with their recorded spacing divided by `speed` (0 counts as 1), or all
// at once when `instant`; raw byte events are skipped. Returns when `emit` answers false, when
// `stop` is set (checked at least every 50 ms while waiting) or after the last event.
void play_at(std::span<const event::Stamped> events, bool instant, std::uint32_t speed,
             const std::atomic<bool>& stop, const std::function<bool(const event::Stamped&)>& emit);

// A recording played back as a session, and the cut last line it ends in, found before playing.
struct Replayed {
  Session session;
  std::optional<CutLine> cut;
};
// Plays a recording back as a session: every event but the raw bytes, in file order, with the
// recorded spacing or, when `fast`, flat out. The file is read through before the session starts,
// so a recording that does not read (Recording) fails here, before any event is played; playing
// reads it again piece by piece, so the memory it takes does not grow with the recording. Once
// `interrupt` is raised the play ends within a moment, also in a long pause of the recording,
// with Interrupted.
Result<Replayed> replay(const std::filesystem::path& path, bool fast,
                        std::shared_ptr<const std::atomic<bool>> interrupt = {});

}  // namespace korl_core::monitor
