#include "core/monitor/monitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace korl_core::monitor {
namespace {

constexpr std::size_t kWriteBuffer = 8192;

// The JSON reader reports through an I/O error whose text is the reader's own message.
std::string reader_message(const Error& e) {
  if (const IoError* source = e.source()) return source->text;
  return e.message();
}

}  // namespace

struct Session::State {
  std::atomic<bool> stop{false};
  // Written by the producer thread before it ends; read only after joining it.
  Result<void> result;
  std::thread thread;
  bool joined = false;

  Result<void> join() {
    if (!joined) {
      if (thread.joinable()) thread.join();
      joined = true;
    }
    return result;
  }
};

Session Session::spawn(Producer producer) {
  auto [sender, receiver] = channel<event::Event>();
  auto state = std::make_unique<State>();
  State* shared = state.get();
  try {
    state->thread =
        std::thread([shared, producer = std::move(producer), events = std::move(sender)]() mutable {
          Result<void> result;
          try {
            result = producer(events, shared->stop);
          } catch (...) {
            result = fail(error::Interrupted{});
          }
          shared->result = std::move(result);
          events.reset();  // closes the channel for the receiver
        });
  } catch (const std::system_error& e) {
    // No thread: the stream ends at once, with the reason as its result. The sender was moved
    // into the lambda that failed to start and is gone with it.
    state->result = fail(Error::io(IoError::from(e.code())));
  }
  return Session(std::move(state), std::move(receiver));
}

Session::Session(std::unique_ptr<State> state, Receiver<event::Event> events)
    : state_(std::move(state)), events_(std::move(events)) {}

Session::Session(Session&& other) noexcept = default;

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    (void)finish();
    state_ = std::move(other.state_);
    events_ = std::move(other.events_);
  }
  return *this;
}

Session::~Session() {
  (void)finish();
}

RecvStatus Session::recv_timeout(event::Event& out, std::chrono::milliseconds wait) {
  if (!state_) return RecvStatus::Closed;
  return events_.recv_timeout(out, wait);
}

Result<void> Session::finish() {
  if (!state_) return {};
  state_->stop.store(true);
  return state_->join();
}

Result<void> Session::wait() {
  if (!state_) return {};
  return state_->join();
}

Result<Recorder> Recorder::create(const std::filesystem::path& path) {
  auto failed = [&](IoError e) { return fail(error::WriteFailed{path.string(), std::move(e)}); };
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failed(IoError::from(ec));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(IoError::last());
  Recorder recorder(path, fd);
  recorder.buffer_.reserve(kWriteBuffer);
  return recorder;
}

Recorder::Recorder(Recorder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)) {}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

// Every line is written out as it is made, so nothing waits in the buffer at close.
Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Recorder::write(const event::Event& e) {
  return write_stamped(event::Stamped{event::now_ms(), e});
}

Result<void> Recorder::write_stamped(const event::Stamped& stamped) {
  buffer_.clear();
  try {
    event::write_json(buffer_, stamped);
  } catch (const std::exception& e) {
    return fail(error::CommandFailed{e.what()});
  }
  buffer_.push_back('\n');
  std::size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      IoError e = n < 0 ? IoError::last() : IoError::from_errno(EIO);
      return fail(error::WriteFailed{path_.string(), std::move(e)});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::vector<event::Stamped>> read_recording(const std::filesystem::path& path) {
  auto content = files::read_all(path);
  if (!content) {
    return fail(error::Recording{path.string(), reader_message(content.error())});
  }
  if (!text::is_valid_utf8(*content)) {
    return fail(error::Recording{path.string(), "stream did not contain valid UTF-8"});
  }
  std::vector<event::Stamped> events;
  std::string_view rest(*content);
  std::size_t number = 0;
  while (!rest.empty()) {
    ++number;
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (text::trim(line).empty()) continue;
    auto stamped = event::read_stamped(line);
    if (!stamped) {
      return fail(error::Recording{
          path.string(), fmt::format("line {}: {}", number, reader_message(stamped.error()))});
    }
    events.push_back(std::move(*stamped));
  }
  return events;
}

void play_at(std::span<const event::Stamped> events, bool instant, std::uint32_t speed,
             const std::atomic<bool>& stop,
             const std::function<bool(const event::Stamped&)>& emit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const std::uint64_t pace = speed == 0 ? 1 : speed;
  std::chrono::nanoseconds offset{0};
  std::optional<std::uint64_t> previous;
  for (const auto& stamped : events) {
    if (std::holds_alternative<event::Bytes>(stamped.event)) continue;
    if (previous && !instant) {
      std::uint64_t gap_ms = stamped.ts > *previous ? stamped.ts - *previous : 0;
      offset += std::chrono::nanoseconds(gap_ms * 1'000'000 / pace);
      for (;;) {
        auto elapsed = Clock::now() - start;
        if (elapsed >= offset) break;
        if (stop.load()) return;
        auto missing = offset - elapsed;
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(missing, std::chrono::milliseconds(50)));
      }
    }
    previous = stamped.ts;
    if (stop.load()) return;
    if (!emit(stamped)) return;
  }
}

}  // namespace korl_core::monitor
