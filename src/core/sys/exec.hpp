// The runner of every external program of the core. A command is built from an argument array
// (never a shell string) and run with its output inherited, sent to our standard error, read line
// by line, or collected whole. Children start with SIGPIPE at its default even though korl's
// programs ignore it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/channel.hpp"
#include "core/base/error.hpp"

namespace korl_core::exec {

// A child's complete environment: when given, nothing of this process's environment is passed on.
using EnvMap = std::map<std::string, std::string>;
using LineFn = std::function<void(std::string)>;
// Raised by another thread to stop a run; read with acquire ordering.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Standard streams and process group of the child.
// With a stop flag, a child that keeps our streams runs in a process group of its own, which
// `stop` ends when the flag is raised (a stop asked of korl then ends the tool too, rather than
// leaving it running without a parent); when the child ends by itself, what it leaves running
// in its group is ended the same way before the run returns. When standard input is the
// controlling terminal and this process has the terminal, a child that `reads_terminal` gets it
// for its run, as a shell hands the terminal to the job it starts; the others run beside the
// terminal's foreground. The group is stopped and continued with korl, and a child stopped
// holding the terminal (Ctrl+Z) gives it back and stops korl too, as a shell's job control
// expects.
struct Inherit {  // all inherited
  StopFlag stop = {};
  bool reads_terminal = false;
};
struct ToStderr {  // standard output goes to our standard error; the rest inherited
  StopFlag stop = {};
  bool reads_terminal = false;
};
struct Lines {       // input empty; output and error read line by line into on_line
  LineFn on_line;
};
struct Stoppable {  // as Lines, in a process group of its own that `stop` ends when flag is raised
  LineFn on_line;
  StopFlag stop;
  // Work this process runs for another one (a flash asked over the hub socket): its group is not
  // stopped with this process, whose terminal's Ctrl+Z is no word of the other's. It still ends
  // with this process and with `stop`.
  bool apart = false;
};
using Output = std::variant<Inherit, ToStderr, Lines, Stoppable>;

// How a child ended; not judged here.
class ExitStatus {
 public:
  ExitStatus() = default;
  static ExitStatus from_wait(int wait_status) { return ExitStatus(wait_status); }
  bool success() const { return code() == 0; }
  std::optional<int> code() const;    // present for a normal exit
  std::optional<int> signal() const;  // present for an end by a signal
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;

 private:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw_ = 0;
};

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  // Standard output went past the capture's limit: the child was killed and `out` holds only
  // the limit's worth.
  bool cut = false;
};

// A program (a path, or a bare name looked up on the PATH the child gets), its arguments, its
// environment (absent: inherited) and working folder (absent: inherited).
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<EnvMap> env;
  std::optional<std::filesystem::path> cwd;
  // Descriptors of ours (a lock that tells others a tool of ours still writes a port) that stay
  // open for as long as the child runs, whatever the processes it starts do: the child does not
  // get them, so nothing it leaves running keeps them. A child in a group of its own has the
  // guard hold copies too (job_control::guard_group), so that, when korl is killed, they stay
  // open until the guard has ended the group, and a keeper of its own that holds them until the
  // group's last process has ended, korl and its guard killed together or not.
  std::vector<int> held = {};
};

Command build_command(std::filesystem::path program, std::vector<std::string> args,
                      std::optional<EnvMap> env = std::nullopt,
                      std::optional<std::filesystem::path> cwd = std::nullopt);

// Runs until the child exits. Lines of both streams reach the callback on the calling thread, in
// the order the reading threads deliver them; the output a child leaves in its pipes is read, but
// a background process that still holds them is not waited for. A raised stop flag gives
// Interrupted after `stop`. A child in a group of its own (Stoppable, or a stop flag) has what it
// left in its group ended once it has exited. Every run (run_split and capture too) ends by
// settling the orphans its tool gave to korl (job_control::settle_adopted).
Result<ExitStatus> run(const Command& command, const Output& output);

// Standard output line by line into on_stdout; `stderr_output` decides standard error only
// (Inherit and ToStderr both leave it inherited).
Result<ExitStatus> run_split(const Command& command, const LineFn& on_stdout,
                             const Output& stderr_output);

// Input empty; both outputs collected whole once the child has exited (as run, without waiting
// for a background process that holds the pipes). A child whose standard output passes
// `out_limit` bytes is killed there (see Captured::cut), so that what it says never takes more
// memory than the caller allows.
Result<Captured> capture(const Command& command, std::size_t out_limit = SIZE_MAX);

// Starts a program that outlives this process, all streams on the null device, in a session of
// its own. Failures are ignored.
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);
// The same, for a program whose end matters to the caller: the error when it cannot start, and
// otherwise `ended` with its status once it ends, called on a thread of its own (it may outlive
// the caller, which must keep what `ended` reaches alive or find it gone).
Result<void> spawn_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args,
                            std::function<void(ExitStatus)> ended);

// Sends TERM to the child's process group and waits up to 3 seconds for the child and every
// other member of the group to end; then kills the group outright. Returns with the child reaped
// and no member of the group running.
void stop(pid_t child);

// How korl judges a finished external command: success for exit code 0, Interrupted for an end by
// a signal, otherwise CommandFailed with "<label> failed (exit code <code>)".
Result<void> check(const ExitStatus& status, std::string_view label);

// Spawn naming the program as text.
Error spawn_error(const std::filesystem::path& program, IoError error);

// Reads `fd` to its end, handing each line to `handler` without its trailing CR/LF characters
// and with invalid UTF-8 replaced; stops early when the handler returns false or on a read error.
// Closes `fd`.
void each_line(int fd, const std::function<bool(std::string)>& handler);
void read_lines(int fd, Sender<std::string> lines);
// Lines paired with `tag` (true for standard output, false for standard error).
void tag_lines(int fd, bool tag, Sender<std::pair<bool, std::string>> lines);

// The first entry of a ':'-separated list (empty entries skipped) holding `name` as a regular file
// with an execute bit, following links.
std::optional<std::filesystem::path> search_path(std::string_view path_list, std::string_view name);

}  // namespace korl_core::exec
