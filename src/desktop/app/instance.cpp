#include "desktop/app/instance.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/base/line_stream.hpp"
#include "core/hub/serve.hpp"

namespace korl_desktop::instance {

namespace serve = korl_core::hub::serve;
using korl_core::LineStream;

namespace {

constexpr std::string_view kAsk = "raise";
constexpr std::string_view kAnswer = "raised";
// How long one question to the running korl-desktop waits for its answer; a start that gets
// none asks again while the lock is still held.
constexpr std::chrono::milliseconds kAnswerWait{5000};
// Between tries while the running one holds the lock but does not listen yet.
constexpr std::chrono::milliseconds kRetry{50};

// Whether the korl-desktop on `socket` raised its window when asked.
bool ask(const std::filesystem::path& socket) {
  auto connected = korl_core::connect_unix(socket, LineStream::within(kAnswerWait));
  if (!connected) return false;
  LineStream stream(std::move(*connected), 64);
  if (!stream.write_line(kAsk, LineStream::within(kAnswerWait))) return false;
  auto answer = stream.read_line(LineStream::within(kAnswerWait));
  return answer && *answer && **answer == kAnswer;
}

}  // namespace

struct Claim::Shared {
  std::mutex mutex;  // guards the fields; held while raise runs
  std::function<void()> raise;
  bool asked = false;  // a start came before there was a raise to call
  bool ended = false;  // the window is gone: a start is left unanswered, to ask again
};

std::filesystem::path socket_path(const std::filesystem::path& home) {
  return home / "desktop.sock";
}

Claim::Claim(std::shared_ptr<Shared> shared, std::shared_ptr<void> server)
    : shared_(std::move(shared)), server_(std::move(server)) {}
Claim::Claim(Claim&&) noexcept = default;
Claim& Claim::operator=(Claim&&) noexcept = default;

Claim::~Claim() {
  // The socket's threads end before the lock is let go; the raise they may call goes first.
  if (shared_) on_raise({});
}

void Claim::on_raise(std::function<void()> raise) {
  std::lock_guard lock(shared_->mutex);
  shared_->raise = std::move(raise);
  shared_->ended = !shared_->raise;
  if (shared_->raise && shared_->asked) {
    shared_->asked = false;
    shared_->raise();
  }
}

korl_core::Result<std::optional<Claim>> claim(const std::filesystem::path& home,
                                              std::chrono::milliseconds patience) {
  const auto socket = socket_path(home);
  auto shared = std::make_shared<Claim::Shared>();
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto served = serve::listen(socket, [shared](serve::Wire& wire) {
      auto line = wire.next_line();
      if (!line || *line != kAsk) return;
      {
        std::lock_guard lock(shared->mutex);
        // Quitting: whoever asks starts once the lock is free.
        if (shared->ended) return;
        if (shared->raise) {
          shared->raise();
        } else {
          shared->asked = true;
        }
      }
      wire.send_line(kAnswer);
    }, {}, "korl-desktop");
    if (served) {
      auto server = std::make_shared<serve::Server>(std::move(*served));
      return Claim(std::move(shared), std::move(server));
    }
    const auto* held = served.error().get<korl_core::error::HubServed>();
    if (!held) return std::unexpected(served.error());
    // One stopped in its terminal answers nothing until it is continued: asking it again only
    // keeps the person waiting for the same answer.
    if (held->stopped) return std::unexpected(served.error());
    // Another korl-desktop holds the lock: it listens once it has started.
    if (ask(socket)) return std::nullopt;
    if (std::chrono::steady_clock::now() >= give_up) return std::unexpected(served.error());
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace korl_desktop::instance
