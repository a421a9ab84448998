#include "mcp/mcp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/descriptor.hpp"
#include "mcp/pool.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"

namespace korl_mcp {

using korl_core::Error;
using korl_core::Result;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The write end of the stop pipe, for the signal handler.
int stop_writer = -1;
// The first stop signal that came.
std::atomic<int> caught{0};

void on_stop_signal(int sig) {
  int saved = errno;
  int none = 0;
  caught.compare_exchange_strong(none, sig);
  if (stop_writer >= 0) {
    char byte = 1;
    (void)::write(stop_writer, &byte, 1);
  }
  errno = saved;
}

// Client applications end a server by closing its input and, a moment later, with SIGTERM; a
// closed terminal sends SIGHUP, and Ctrl+C in a terminal client SIGINT to the whole group. Each
// ends the service the way the end of input does, so that shutdown still ends the jobs' children,
// detaches the sessions and takes hub.sock away.
class StopSignals {
 public:
  StopSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    reader_.reset(fds[0]);
    writer_.reset(fds[1]);
    stop_writer = writer_.get();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    catch_unless_ignored(SIGTERM, action, old_term_);
    catch_unless_ignored(SIGHUP, action, old_hup_);
    catch_unless_ignored(SIGINT, action, old_int_);
  }
  ~StopSignals() {
    if (!reader_) return;
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    stop_writer = -1;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return reader_.get(); }

 private:
  // A signal the server was started with ignored (nohup, a script's background job) stays
  // ignored, for the server and the tools it starts; `before` keeps the disposition to restore.
  static void catch_unless_ignored(int sig, const struct sigaction& action,
                                   struct sigaction& before) {
    if (::sigaction(sig, nullptr, &before) != 0) return;
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) return;
    ::sigaction(sig, &action, nullptr);
  }

  korl_core::Fd reader_, writer_;
  struct sigaction old_term_ {};
  struct sigaction old_hup_ {};
  struct sigaction old_int_ {};
};

// The stop signals that came since the last look, taken from the stop pipe.
int take_signals(int stop) {
  int count = 0;
  char bytes[64];
  for (;;) {
    ssize_t n = ::read(stop, bytes, sizeof(bytes));
    if (n > 0) {
      count += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return count;
  }
}

// Waits for the writes to boards that this process's hub runs for other processes, naming each
// through `say`. The end of the input and a first signal (an agent's application sends both when
// it closes a server) are no word on another process's write: the writes go on, and only a
// second signal cuts them, saying what it cut. Whatever the hint says is what cuts at that moment.
void finish_others_writes(korl_core::hub::serve::Works& works, int stop,
                          const std::function<void(const std::string&)>& say) {
  using Work = korl_core::hub::serve::Works::Work;
  int signals = stop >= 0 ? take_signals(stop) : 0;
  std::vector<Work> said;
  int said_after = signals;
  bool cut = false;
  for (;;) {
    auto now = works.now();
    if (now.empty()) return;
    if (signals >= 2 && !cut) {
      cut = true;
      for (const auto& work : works.cut_all()) {
        if (say) say(work.cut_line());
      }
    }
    // A line whose hint no longer holds is said again with the one that does.
    if (signals != said_after && !cut) {
      said.clear();
      said_after = signals;
    }
    for (const auto& work : now) {
      if (cut || std::find(said.begin(), said.end(), work) != said.end()) continue;
      said.push_back(work);
      if (say) {
        say(work.waiting_line(signals == 0 ? "SIGTERM twice to cut it"
                                           : "SIGTERM again to cut it"));
      }
    }
    pollfd p{stop, POLLIN, 0};
    (void)::poll(&p, stop >= 0 ? 1 : 0, 200);
    if (stop >= 0) signals += take_signals(stop);
  }
}

}  // namespace

Result<void> serve_stdio(const std::shared_ptr<tools::Shared>& server, int stop) {
  auto handler = std::make_shared<server::Korl>(server);
  protocol::Service service(handler, *server->pool, protocol::Options{0, 1, stop});
  return service.run();
}

Result<void> run(const std::function<void(const std::string&)>& say) {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return korl_core::fail(Error::io(korl_core::IoError::from(ec)));
  StopSignals signals;
  auto pool = std::make_shared<pool::Pool>();
  auto server = tools::Shared::create(dir, pool);
  server->say = say;
  auto result = serve_stdio(server, signals.fd());
  server->shutdown([&](korl_core::hub::serve::Works& others) {
    finish_others_writes(others, signals.fd(), say);
  });
  pool->drain(std::chrono::steady_clock::now() + kShutdownGrace);
  // No client spoke to it, so no handshake failed: it was stopped.
  if (!result && caught.load() != 0) return korl_core::fail(Error{korl_core::error::Interrupted{}});
  return result;
}

int stop_signal() {
  return caught.load();
}

}  // namespace korl_mcp
