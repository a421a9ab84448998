#include "desktop/app/quit_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/text.hpp"
#include "core/sys/signals.hpp"
#include "desktop/store/store.hpp"

namespace korl_desktop::quit_signals {
namespace {

// The pipe's end the handler writes to; -1 while nothing catches.
std::atomic<int> signal_writer{-1};

void on_signal(int signal) {
  const int saved = errno;
  const int fd = signal_writer.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    (void)::write(fd, &byte, 1);
  }
  errno = saved;
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signal {}", signal);
  }
}

// How often a waiting quit looks whether the writes have finished.
constexpr std::chrono::milliseconds kLook{200};

}  // namespace

SignalQuit::SignalQuit(korl_ui::App& app, std::chrono::milliseconds wait,
                       std::function<std::vector<std::string>()> writes,
                       std::function<void(const std::string&)> say,
                       std::function<void()> refuse_new_writes)
    : app_(app),
      wait_(wait),
      writes_(std::move(writes)),
      say_(std::move(say)),
      refuse_new_writes_(std::move(refuse_new_writes)) {}

void SignalQuit::signalled(int signal) {
  if (quitting_) return;
  // First, so that what is counted next is all that will write: a job still building starts no
  // flash from now on.
  if (!waiting_ && refuse_new_writes_) refuse_new_writes_();
  const auto writes = writes_();
  if (writes.empty()) {
    quitting_ = true;
    app_.quit();
    return;
  }
  const std::string name = signal_name(signal);
  if (waiting_) {
    // A closing terminal sends two SIGHUPs a moment apart (the system's and the shell's): one
    // hang-up, which asked to quit and cuts nothing. A later SIGTERM or SIGINT does.
    if (signal == SIGHUP) return;
    cut(app_, fmt::format("a second {} came", name));
    return;
  }
  waiting_ = true;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait_).count();
  say_(fmt::format("korl-desktop: {} asks it to quit while boards are being written: {}. It "
                   "takes no new writes, quits once these have finished, or cuts them after {} "
                   "s; {} again cuts them now.",
                   name, fmt::join(writes, "; "), seconds, name));
  looking_ = app_.after(kLook, [this](korl_ui::App& app) { look(app); });
  deadline_ = app_.after(wait_, [this, seconds](korl_ui::App& app) {
    cut(app, fmt::format("the writes did not finish within {} s", seconds));
  });
}

void SignalQuit::look(korl_ui::App& app) {
  if (quitting_) return;
  if (!writes_().empty()) {
    looking_ = app.after(kLook, [this](korl_ui::App& a) { look(a); });
    return;
  }
  quitting_ = true;
  deadline_ = {};
  say_("korl-desktop: the writes to boards have finished; quitting.");
  app.quit();
}

void SignalQuit::cut(korl_ui::App& app, const std::string& why) {
  if (quitting_) return;
  quitting_ = true;
  looking_ = {};
  // The cut itself is the store's shutdown once the run loop has ended: it stops this app's own
  // writes, and the hub tells each process it wrote for that korl-desktop cut its write.
  say_(fmt::format("korl-desktop: {}: cutting what still writes ({}); those boards may be "
                   "half-written. Quitting.",
                   why, fmt::join(writes_(), "; ")));
  app.quit();
}

struct Catcher::Shared {
  int reader = -1;
  int writer = -1;
  std::shared_ptr<SignalQuit> quit;
  std::thread thread;
};

Catcher::Catcher(korl_ui::App& app, std::chrono::milliseconds wait)
    : shared_(std::make_shared<Shared>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  shared_->reader = fds[0];
  shared_->writer = fds[1];
  shared_->quit = std::make_shared<SignalQuit>(
      app, wait, [&app] { return store::writes_now(app); },
      [](const std::string& line) {
        const std::string text = korl_core::text::without_controls(line) + "\n";
        (void)::write(STDERR_FILENO, text.data(), text.size());
      },
      [&app] { store::refuse_new_writes(app); });
  std::weak_ptr<SignalQuit> weak = shared_->quit;
  shared_->thread = std::thread([&app, weak, reader = shared_->reader] {
    pthread_setname_np(pthread_self(), "korl signals");
    for (;;) {
      unsigned char signal = 0;
      const ssize_t n = ::read(reader, &signal, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || signal == 0) return;
      app.foreground().post([weak, signal] {
        if (auto quit = weak.lock()) quit->signalled(signal);
      });
    }
  });
  signal_writer.store(shared_->writer);
  korl_core::signals::catch_unless_ignored(on_signal, {SIGTERM, SIGINT, SIGHUP});
}

Catcher::~Catcher() {
  if (shared_->writer < 0) return;
  // The handlers stay: a signal from now on, while the app shuts down (and cuts what writes),
  // changes nothing. The pipe stays open for a handler that read its end just before.
  signal_writer.store(-1);
  const unsigned char stop = 0;
  (void)::write(shared_->writer, &stop, 1);
  if (shared_->thread.joinable()) shared_->thread.join();
  shared_->quit.reset();
}

}  // namespace korl_desktop::quit_signals
