// Runs a program the way a user would, from a test: with pipes for its three streams, or with a
// pseudo-terminal as its controlling terminal. Every run has a deadline; a program still running
// at it is killed and the run reports it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korl_test {

struct RunOptions {
  // Changes to the test's own environment: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string stdin_text;  // written to standard input, which is then closed
  std::optional<std::filesystem::path> cwd;
  // Close the reading end of standard output before the program starts, as `| head` does once
  // it has read enough.
  bool stdout_reader_gone = false;
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
  // The largest file the program may write (support/file_limit.hpp): past it, writes fail as on
  // a full disk.
  std::optional<std::uint64_t> file_size_limit;
  // Signals the program starts with ignored, as nohup or a script's background job starts it;
  // the others start at their defaults, whatever the test's own dispositions.
  std::vector<int> ignored_signals;
};

struct RunResult {
  // The exit status, or 128 plus the signal that ended the program.
  int status = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Whether `pid` names a process that still runs; a zombie waiting to be reaped has ended.
bool process_runs(pid_t pid);
// The resident memory of this process, in bytes (0 when /proc cannot tell), for benchmarks that
// show memory staying flat.
std::size_t resident_bytes();

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});
// The built korl with these arguments.
RunResult run_korl(const std::vector<std::string>& args, const RunOptions& options = {});
// Options for a run whose output is compared byte for byte: colour off whatever the test's own
// environment asks for, then the given changes.
RunOptions colourless(std::vector<std::pair<std::string, std::optional<std::string>>> env = {});
// A D-Bus session address under `dir` that refuses at once, for a program started with a
// desktop's environment. Without an address the D-Bus library forks a bus launcher from its own
// thread; under the sanitizers a child forked beside busy threads can wait on the allocator's
// lock for ever, and the program's start with it. Refused, the program sees what it sees with no
// bus at all.
std::string no_session_bus(const std::filesystem::path& dir);

struct PtyResult {
  int status = -1;
  std::string text;  // everything the program wrote to the terminal, bytes unchanged
  bool timed_out = false;
};

// Runs the program with a fresh pseudo-terminal as its controlling terminal and all three
// streams, in raw mode so that the bytes read back are the bytes written. `stdin_text` is typed
// into the terminal.
PtyResult run_in_pty(const std::vector<std::string>& argv, const RunOptions& options = {});
PtyResult run_korl_in_pty(const std::vector<std::string>& args, const RunOptions& options = {});

// While it lives, a write by this thread to a pipe or socket whose reader has gone fails with
// EPIPE instead of ending the whole test program with SIGPIPE, as writing to a program the test
// killed or that ended on its own would; a SIGPIPE such a write raised is taken back at its end.
// Only the writing thread's mask changes, so nothing the test starts inherits it.
class PipeWritesFail {
 public:
  PipeWritesFail();
  ~PipeWritesFail();
  PipeWritesFail(const PipeWritesFail&) = delete;
  PipeWritesFail& operator=(const PipeWritesFail&) = delete;

 private:
  sigset_t before_;
};

// A program running alongside the test, with pipes for its three streams, whose output the test
// reads while it runs. Destroying it kills the program if it still runs.
class Running {
 public:
  using Clock = std::chrono::steady_clock;

  // Standard input stays open for write_input() until close_input().
  Running(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // True once `needle` occurs in standard output (or error) before the deadline.
  bool wait_for_out(std::string_view needle, Clock::duration within) const;
  bool wait_for_err(std::string_view needle, Clock::duration within) const;
  // The next line of standard output that this has not given yet, without its line feed, as a
  // client reads a line-based protocol; nothing when no whole line comes before the deadline.
  std::optional<std::string> next_line(Clock::duration within);
  void write_input(std::string_view text);
  void close_input();
  void signal(int sig);
  // The exit status (128 plus the signal for an end by one), or nothing when the program still
  // runs at the deadline. Both streams are read to their end first.
  std::optional<int> wait(Clock::duration within);

 private:
  bool wait_for(const std::string& stream, std::string_view needle, Clock::duration within) const;

  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;  // guards out_, err_, open_ and taken_
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_ = 2;  // streams not yet at their end
  std::size_t taken_ = 0;  // bytes of out_ that next_line has given
  std::thread readers_[2];
};

// A program on a pseudo-terminal of its own, as a person at a terminal runs it (an interactive
// shell, say): the terminal keeps its usual line discipline, so that Enter, Ctrl+C and Ctrl+Z
// typed do what they do for a person, and what the program writes is read as it comes.
// Destroying it ends the program's session.
class Terminal {
 public:
  using Clock = std::chrono::steady_clock;

  Terminal(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  pid_t pid() const { return pid_; }
  void type(std::string_view keys);
  // The terminal closes, as its window does: its master side goes, so the kernel hangs up the
  // session and the shell hangs up its jobs. What was written before stays in text(); nothing
  // can be typed after.
  void hang_up();
  // True once `needle` is written after what the last successful wait found, before the
  // deadline; what is found is passed over by the next wait.
  bool wait_for(std::string_view needle, Clock::duration within);
  std::string text() const;
  // When the byte at `offset` of text() was read from the terminal; nothing past its end.
  std::optional<Clock::time_point> shown_at(std::size_t offset) const;

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  mutable std::mutex mutex_;  // guards text_, seen_ and arrivals_
  std::condition_variable changed_;
  std::string text_;
  std::size_t seen_ = 0;  // bytes of text_ that earlier waits passed over
  // Each read's end in text_ and its moment, in the order read.
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;
  std::atomic<bool> closing_{false};
  std::thread reader_;
};

// The fields of /proc/<pid>/stat that job control is about; nothing once the process is gone.
struct ProcessState {
  char state = '?';  // 'T' when stopped, 'Z' when ended and not yet reaped
  pid_t parent = 0;
  pid_t group = 0;
  pid_t terminal_group = 0;  // the foreground group of its controlling terminal
};
std::optional<ProcessState> process_state(pid_t pid);

// The built korl, running alongside.
std::unique_ptr<Running> start_korl(const std::vector<std::string>& args,
                                    const RunOptions& options = {});

}  // namespace korl_test
