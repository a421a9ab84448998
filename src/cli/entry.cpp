#include "cli/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cli/output.hpp"
#include "cli/stop.hpp"
#include "core/base/warning.hpp"
#include "core/release/update.hpp"
#include "core/sys/job_control.hpp"
#include "mcp/mcp.hpp"

namespace korl_cli {

namespace {

// A standard stream that korl was started without is opened on /dev/null: otherwise the first
// descriptor korl opens (the pipe its signals arrive on) would take its number, and korl's own
// status lines would arrive there as signals. Standard output is opened for reading only, so
// that writing the command's answer fails as it did on the closed stream: an answer that went
// nowhere is no success. A tool korl runs gets one it can write instead.
void open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    // open takes the lowest free number, which is this one; anything else is not ours to keep.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace

bool reader_left(const korl_core::Error& error) {
  if (stop::reader_gone() && stop::signal() == 0 && stop::stopped(error)) return true;
  const auto* failed = error.get<korl_core::error::WriteFailed>();
  const korl_core::IoError* cause = error.source();
  return failed != nullptr && failed->path == "standard output" && cause != nullptr &&
         cause->errno_value == EPIPE;
}

korl_core::Result<korl_core::event::Event> watch_for_reader(const korl_core::watch::Watch& watch,
                                                           korl_core::monitor::Session session,
                                                           const korl_core::watch::Step& step,
                                                           const korl_core::watch::Idle& idle) {
  std::size_t met = 0;
  auto counting = [&](const korl_core::event::Event& e) -> korl_core::Result<void> {
    if (std::holds_alternative<korl_core::event::Expected>(e)) ++met;
    return step(e);
  };
  auto watched = watch.run(std::move(session), counting, idle);
  if (!watched && met < watch.expect().size() && reader_left(watched.error())) {
    return korl_core::fail(korl_core::error::MonitorClosed{watch.expect()[met].text()});
  }
  return watched;
}

int main(int argc, char** argv) {
  open_missing_standard_streams();
  // What the core warns of by itself goes through the terminal writer, as every line of korl's.
  korl_core::warning::set_writer([](std::string_view sentence) { output::warn(sentence); });
  // A reader that goes away (korl devices | head) must end korl through a failed write, which it
  // can tell from its own failures, not through a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // What a tool leaves running after leaving its group (a server in a session of its own) comes
  // to korl when the tool ends, rather than running on without it.
  korl_core::job_control::adopt_orphans();
  Cli cli = Cli::parse(argc, argv);
  std::size_t index = cli.command.index();
  // The agent server ends on its own signals, as its clients expect.
  if (command_name(index) != "mcp") stop::install();
  if (watches_its_reader(cli)) stop::watch_reader();
  auto result = run(std::move(cli));
  // Whatever path the command's output took, output that could not be written is no success.
  if (result) {
    if (auto unwritten = output::standard_output_failure()) result = korl_core::fail(*unwritten);
  }
  if (notice_due(index)) update_notice();
  // Nothing a tool left to korl outlives it; what korl started to outlive it (the refresh) runs
  // on.
  korl_core::job_control::end_adopted();
  // Whatever the stopped work made of it, a stop ends with the signal's status and no error line.
  int sig = stop::signal();
  // The agent server catches its stop signals itself.
  if (command_name(index) == "mcp" && !result &&
      result.error().code() == korl_core::ErrorCode::Interrupted) {
    sig = korl_mcp::stop_signal();
  }
  // A reader that went away has seen what it wanted: korl ends quietly, as a success. A failure
  // of another kind (a bad option, an unknown board, an unmet expectation) stays one.
  if (sig == 0 && !result && reader_left(result.error())) result = {};
  int status = 0;
  if (sig != 0) {
    status = 128 + sig;
  } else if (!result && output::standard_output_failure_was_told() &&
             result.error().is<korl_core::error::WriteFailed>()) {
    status = 1;  // said as it happened, while the command went on without its output
  } else {
    status = finish(result);
  }
  if (command_name(index) == "mcp") {
    // The agent server may leave a thread stuck in a tool after its shutdown grace; the process
    // ends without waiting for it or tearing down what it still uses.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

bool watches_its_reader(const Cli& cli) {
  if (const auto* devices = std::get_if<Devices>(&cli.command)) return devices->watch;
  auto name = command_name(cli.command.index());
  return name == "monitor" || name == "run" || name == "replay";
}

bool notice_due(std::size_t index) {
  auto name = command_name(index);
  return name != "doctor" && name != "mcp" && name != "update";
}

void update_notice() {
  if (auto known = korl_core::update::notice()) {
    output::update_available(known->latest, known->current);
  }
  korl_core::update::refresh_in_background();
}

korl_core::Result<korl_core::watch::Watch> stop_conditions(
    const std::optional<std::string>& until, std::vector<std::string> expect,
    const std::vector<std::string>& reject, const std::optional<std::string>& timeout) {
  if (until) expect.push_back(*until);
  return korl_core::watch::Watch::create(expect, reject, timeout);
}

int finish(const korl_core::Result<void>& result) {
  if (result) return 0;
  switch (result.error().code()) {
    case korl_core::ErrorCode::Interrupted:
      if (stop::stopped(result.error())) return 130;
      output::error(result.error());
      return 1;
    case korl_core::ErrorCode::Timeout:
      output::error(result.error());
      return 124;
    default:
      output::error(result.error());
      return 1;
  }
}

}  // namespace korl_cli
