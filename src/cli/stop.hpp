// Ctrl+C (SIGINT), SIGTERM and a hang-up (SIGHUP) stop a command the way its own end would: the
// work that watches for the stop ends with Interrupted, so that a progress line is ended, leases
// and sessions are given back and a served hub socket is taken away as the command unwinds; the
// exit status is 128 plus the signal. Work that cannot notice the stop is given a short grace, after which the process
// runs the registered last steps and exits on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korl_core {
class Error;
}

namespace korl_cli::stop {

// How long a stopped command may take to unwind before the process ends without it.
inline constexpr std::chrono::milliseconds kGrace{3000};

// Catches SIGINT, SIGTERM and SIGHUP from now on, each one that korl was not started with
// ignored. Children start with the caught ones at their defaults and the ignored ones ignored;
// korl's own stop of a child never relies on either (a group is sent SIGTERM, then SIGKILL).
void install();
// The signal that asked the command to stop; 0 while none did.
int signal();
// Raised once a stop is asked for; for the work that watches for it, such as a build whose tool
// runs in a process group of its own that the flag ends.
std::shared_ptr<std::atomic<bool>> flag();
// Raised by a stop signal alone: for a write to a board, which a reader going away does not stop
// (it has seen what it wanted; the board would be left half-written for nothing).
std::shared_ptr<std::atomic<bool>> write_flag();
// From now on, standard output's reader going away (`korl monitor | head -1` once head has its
// line) stops the command as a signal would, even while it has nothing to write: a quiet board
// would otherwise keep it, and the port, until its next line. The command then ends as on a
// failed write of standard output. Only for a pipe or socket; after install.
void watch_reader();
// Whether standard output's reader went away while watched.
bool reader_gone();

// A write to a board under way: while it lives, a reader's going away does not end the process
// when the grace runs out; the grace begins once the write is over. A signal still stops the
// write (write_flag) and ends the process as it would otherwise.
class Writing {
 public:
  Writing();
  ~Writing();
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
};
// What a person does now to cut the writes a stopping process waits for, as a hint ends it:
// "Ctrl+C again to cut it" after a Ctrl+C, "SIGTERM again to cut it" after a SIGTERM to a korl
// without a terminal, naming Ctrl+C too where a terminal's Ctrl+C reaches this process.
std::string cut_hint();
// Whether an error is the end of a stop: Interrupted without a signal, or any Interrupted once a
// stop was asked for. A child that a signal killed while nobody asked to stop (the OOM killer, a
// crash) is a failure of the command.
bool stopped(const korl_core::Error& error);

// A last step for an end without unwinding (the grace ran out, or a second signal came): taking
// away what would outlive the process, such as the hub socket it serves. Runs on the stop
// thread, so it must not wait for anything the stuck command may hold. Registered for the
// object's life.
class LastStep {
 public:
  explicit LastStep(std::function<void()> step);
  ~LastStep();
  LastStep(const LastStep&) = delete;
  LastStep& operator=(const LastStep&) = delete;

 private:
  std::size_t id_;
};

// What a write says when it ends part-way, said once: by the command as it returns, or, when a
// second stop ends korl at once while the tool that wrote is still being ended, as korl's last
// step (`if_ended_now`). Nothing is said before it is armed (the write reached the board).
class LastWord {
 public:
  explicit LastWord(std::string if_ended_now);
  LastWord(const LastWord&) = delete;
  LastWord& operator=(const LastWord&) = delete;

  void arm();
  bool armed() const;
  // Says `words` unless something was said already; an empty `words` only settles that nothing
  // more is said (the command's own error said it).
  void say(std::string_view words);

 private:
  struct State {
    explicit State(std::string words) : if_ended_now(std::move(words)) {}
    std::atomic<bool> armed{false};
    std::atomic<bool> told{false};
    std::string if_ended_now;
  };
  std::shared_ptr<State> state_;
  LastStep step_;
};

// Keeps the process from ending when the grace runs out, for as long as it lives: for a process
// that serves others and, asked to stop, waits for the writes to a board it runs for them. A
// stop signal that comes meanwhile runs `cut` on the stop thread rather than ending the process
// at once. A signal cuts only the holds that existed when it came: the first one, when the
// command ended by itself and waits already; never a hold that the command made on its way out
// after the signal, which is what that stop waits for. The grace begins again when the last hold
// goes. A hang-up never cuts: the two SIGHUPs of one closing terminal (the kernel's and the
// shell's) are one event, and a closed terminal is nobody asking to cut another's write; after it
// SIGTERM or SIGINT does.
class Hold {
 public:
  explicit Hold(std::function<void()> cut);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::size_t id_;
};

// A wake-up for work that waits on a condition of its own and looks at flag() only when woken
// there: runs on the stop thread right after the flag is raised (at once when it was raised
// already), while the object lives. Nothing for an empty function.
class OnStop {
 public:
  explicit OnStop(std::function<void()> wake);
  ~OnStop();
  OnStop(const OnStop&) = delete;
  OnStop& operator=(const OnStop&) = delete;

 private:
  std::optional<std::size_t> id_;
};

}  // namespace korl_cli::stop
