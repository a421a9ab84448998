#include "cli/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cli/output.hpp"
#include "cli/stop.hpp"
#include "core/release/update.hpp"
#include "core/sys/job_control.hpp"

namespace korl_cli {

namespace {

// A standard stream that korl was started without is opened on /dev/null: otherwise the first
// descriptor korl opens (the pipe its signals arrive on) would take its number, and korl's own
// status lines would arrive there as signals.
void open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // open takes the lowest free number, which is this one; anything else is not ours to keep.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// Whether the command ended because standard output's reader went away, as `korl monitor | head`
// does once head has its lines: the reader's choice, not a failure of korl's.
bool reader_left(const korl_core::Result<void>& result) {
  if (stop::reader_gone()) return true;
  if (result) return false;
  const auto* failed = result.error().get<korl_core::error::WriteFailed>();
  const korl_core::IoError* cause = result.error().source();
  return failed != nullptr && failed->path == "standard output" && cause != nullptr &&
         cause->errno_value == EPIPE;
}

}  // namespace

int main(int argc, char** argv) {
  open_missing_standard_streams();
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
  const int sig = stop::signal();
  // A reader that went away has seen what it wanted: korl ends quietly, as a success.
  if (sig == 0 && reader_left(result)) result = {};
  int status = sig != 0 ? 128 + sig : finish(result);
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
