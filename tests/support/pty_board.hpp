// A development board played by a pseudo-terminal, for tests of everything that reads a serial
// port.
//
// The board owns the master side of a pseudo-terminal in raw mode and exposes the slave side as
// port(): a symbolic link in a private temporary folder, which is the path korl opens as the
// board's serial port. A thread of the board writes what the test plays, in order, and records
// every byte korl writes to the port.
//
// How hub tests use it:
//   korl_test::TempHome home;
//   korl_test::PtyBoard board;
//   // List board.port() to the hub through KORL_EXTRA_PORTS (a JSON file of port records).
//   ... attach a session to board.port() ...
//   board.play_lines({"ESP-ROM:esp32c3-api1-20210207", "I (30) boot: hello"});
//   ... read events from the session, waiting on a condition with a deadline ...
//   korl_test::PtyBoard::Deadline d(std::chrono::seconds(5));
//   ASSERT_TRUE(board.wait_for_received("reboot\r", d));   // what korl wrote to the board
//   board.unplug();   // the port path vanishes and readers see the line hang up
//   board.replug();   // a fresh pseudo-terminal behind the same port path
//
// Output played while nobody has the port open stays queued in the terminal, as on a real
// USB serial adapter that korl opens late. Pseudo-terminals have no modem lines, so DTR/RTS
// resets fail on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace korl_test {

class PtyBoard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Deadline {
    explicit Deadline(Clock::duration d) : at(Clock::now() + d) {}
    Clock::time_point at;
  };
  // Called on the board's thread with each chunk korl wrote; what it returns is played back.
  using Responder = std::function<std::string(std::string_view received)>;

  // `name` is the file name of the port link.
  explicit PtyBoard(std::string name = "ttyUSB0");
  ~PtyBoard();
  PtyBoard(const PtyBoard&) = delete;
  PtyBoard& operator=(const PtyBoard&) = delete;

  // The port path korl opens (a link to the current slave device).
  const std::filesystem::path& port() const { return port_; }
  // The slave device behind the link ("/dev/pts/N"); empty while unplugged.
  std::filesystem::path device() const;

  // Queues bytes for the board to send; `gap_after` delays whatever is queued after them.
  void play(std::string bytes, std::chrono::milliseconds gap_after = {});
  // Each line followed by `eol`, with `gap` between lines.
  void play_lines(const std::vector<std::string>& lines, std::chrono::milliseconds gap = {},
                  std::string_view eol = "\r\n");
  // True once everything queued has been written into the terminal.
  bool wait_until_played(Deadline deadline) const;

  // From now on the board does not wait for the terminal, as a real board does not wait for the
  // host: what the terminal cannot take when a chunk is due is lost, as a USB-UART bridge whose
  // port is not read loses what its small buffer cannot hold. refused() counts those bytes.
  void never_wait();
  std::size_t refused() const;
  // From now on output that is due while nobody has the port open waits at most `held` for
  // someone to open it and is lost after that, as a USB bridge or a board's own USB serial keeps
  // what nobody reads in a small buffer for a moment only. refused() counts those bytes too.
  void drop_while_closed(std::chrono::milliseconds held);

  // Plays `output` each time korl clears what the board has sent so far, which it does right
  // after opening the port to reset the board: a pseudo-terminal has no reset line, so the clear
  // stands in for the reset, and `output` for the boot that follows it. Empty: nothing is played.
  void on_reset(std::string output);
  // How many such clears the board has seen.
  int resets() const;

  // A spell in which nobody had the port open: from the close that left it closed, or from the
  // board's replug, to the next open, as the board saw them. On a real board's port, output in
  // such a spell is at risk.
  struct ClosedSpell {
    Clock::time_point from;
    Clock::time_point to;
  };
  // The spells that have ended, oldest first.
  std::vector<ClosedSpell> closed_spells() const;
  // How long after `since` the port was next opened, as the board saw it: the end of the first
  // closed spell that ends then or later. None while nobody has opened it since.
  std::optional<Clock::duration> opened_after(Clock::time_point since) const;
  bool wait_for_resets(int count, Deadline deadline) const;

  std::string received() const;
  void clear_received();
  // True once `needle` occurs in what the board received since the last clear.
  bool wait_for_received(std::string_view needle, Deadline deadline) const;
  void on_receive(Responder responder);

  // The cable is pulled: the terminal closes (readers see a hang-up) and port() vanishes.
  // Queued output is dropped.
  void unplug();
  // A new terminal appears behind the same port path.
  void replug();
  bool plugged() const;

 private:
  struct Chunk {
    std::string bytes;
    std::chrono::milliseconds gap_after;
  };
  void open_terminal(bool replugged);
  void close_terminal();
  void run();
  void wake() const;
  // Counts the opens and closes of the port that the watch saw, with mutex_ held: the board's
  // thread and a question about opens both take what the watch holds, in the order it came.
  void take_opens_locked() const;

  TempDir dir_;
  std::filesystem::path port_;
  std::thread thread_;

  // Guards the descriptors' opening and closing (the board's thread uses them in between) and
  // everything below.
  mutable std::mutex mutex_;
  int master_ = -1;
  int slave_ = -1;  // kept open so the master never reads a hang-up while korl has the port closed
  int wake_[2] = {-1, -1};
  int opens_ = -1;  // inotify watch of the slave device: others' opens and closes of the port
  mutable int open_now_ = 0;  // how many descriptors others have open on the port
  // The port was closed by its last opener then.
  mutable std::optional<Clock::time_point> closed_since_;
  mutable std::vector<ClosedSpell> closed_spells_;
  std::filesystem::path device_;
  mutable std::condition_variable changed_;
  std::deque<Chunk> queue_;
  bool writing_ = false;  // a chunk is taken from the queue and not yet fully written
  bool never_wait_ = false;
  std::optional<std::chrono::milliseconds> held_;  // see drop_while_closed
  std::size_t refused_ = 0;  // bytes the terminal could not take while the board never waits
  std::string received_;
  Responder responder_;
  std::string boot_;
  int resets_ = 0;
  bool stop_ = false;
};

}  // namespace korl_test
