/*
 * Runs the probe program as a child process and talks to it over two pipes, one to its standard
 * input and one from its standard output. Each constructor picks a mode through the arguments and
 * hands over to start(), which spawns the probe and waits for its ready word. The pipes then stay
 * open for held_connections() to ask and read an answer, and the destructor closes them, kills the
 * child and reaps it.
 */
#include "support/hub_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace korl_test {

HubProcess::HubProcess(const std::filesystem::path& socket, std::optional<unsigned> descriptors) {
  std::vector<std::string> args{KORL_HUB_PROBE, socket.string()};
  if (descriptors) args.push_back(std::to_string(*descriptors));
  start(std::move(args), "serving");
}

HubProcess::HubProcess(const std::filesystem::path& socket, const Follow& follow) {
  start({KORL_HUB_PROBE, "follow", socket.string(), follow.board}, "following");
}

HubProcess::HubProcess(const std::filesystem::path& socket, const Deaf& deaf) {
  start({KORL_HUB_PROBE, "deaf", socket.string(), deaf.name}, "serving");
}

void HubProcess::start(std::vector<std::string> args, const std::string& ready) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions below give it
  // copies without that flag. A leaked write end would keep the pipe from ever reporting its end.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int spawned = ::posix_spawn(&pid_, KORL_HUB_PROBE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  if (spawned != 0) {
    // Back to -1 because a failed spawn leaves the id unspecified. The other methods signal only
    // ids above 0, as kill(-1) would reach every process the user may signal.
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // Wait for its word (or the end of its output) for at most 10 seconds.
  std::string said;
  // One deadline covers the whole wait: each poll gets only the time left, so output arriving in
  // pieces cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (said.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char chunk[64];
    ssize_t n = ::read(out[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    said.append(chunk, static_cast<std::size_t>(n));
  }
  output_ = out[0];
  // The output must be exactly the word and its newline; a timeout, an early end or extra text
  // leaves ready() false.
  ready_ = said == ready + "\n";
}

std::optional<std::size_t> HubProcess::held_connections() {
  static constexpr char kAsk[] = "connections\n";
  const PipeWritesFail pipe_writes_fail;  // the probe may have been killed
  if (input_ < 0 || ::write(input_, kAsk, sizeof(kAsk) - 1) != sizeof(kAsk) - 1) {
    return std::nullopt;
  }
  std::string said = read_until(output_, "\n", std::chrono::seconds(10));
  // An answer without its newline may be cut short, so "12" is not trusted as a count, while
  // "12\n" gives 12.
  if (said.empty() || said.back() != '\n') return std::nullopt;
  return std::stoul(said);
}

HubProcess::~HubProcess() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void HubProcess::pause() {
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return;
  // Returns once the process has stopped: a signal is delivered in its own time.
  int status = 0;
  ::waitpid(pid_, &status, WUNTRACED);
}

void HubProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace korl_test
