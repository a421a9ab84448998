/*
 * Plays a serial device on the master side of a pseudo-terminal: one thread, run(), writes queued
 * chunks, collects what arrives and watches others open and close the slave. Public calls change
 * state under mutex_ and, where the thread must act, write a byte to the wake pipe that its poll()
 * listens to; the thread answers through changed_, on which the wait functions sleep.
 * open_terminal() sets up the descriptors and the link before it starts the thread, and
 * close_terminal() joins the thread before it closes them, so run() uses the descriptors without
 * the lock.
 */
#include "support/pty_board.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/base/thread_name.hpp"

namespace korl_test {
namespace fs = std::filesystem;
using namespace std::chrono;

PtyBoard::PtyBoard(std::string name) : port_(dir_.path() / name) {
  open_terminal(false);
}

PtyBoard::~PtyBoard() {
  close_terminal();
}

void PtyBoard::open_terminal(bool replugged) {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  termios t{};
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave_, TCSANOW, &t);
  // Packet mode: reads of the master report the slave's input flushes as status bytes.
  int packet = 1;
  ::ioctl(master_, TIOCPKT, &packet);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  {
    std::lock_guard lock(mutex_);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    device_ = name;
    stop_ = false;
    // Opened after the board's own descriptor: only others' opens of the port count.
    opens_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (opens_ >= 0) {
      ::inotify_add_watch(opens_, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    }
    open_now_ = 0;
    // Back before anyone can open its port: closed from now until the first open.
    closed_since_.reset();
    // The first terminal starts no spell, so the first open after construction ends none and
    // opened_after() does not report it.
    if (replugged) closed_since_ = Clock::now();
  }
  std::error_code ec;
  fs::remove(port_, ec);
  fs::create_symlink(name, port_);
  thread_ = std::thread([this] { run(); });
}

void PtyBoard::close_terminal() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stop_ = true;
    queue_.clear();
    device_.clear();
  }
  // Both steps need mutex_ free: wake() locks it itself, and run() must lock it to see stop_
  // before join() can return.
  wake();
  thread_.join();
  std::error_code ec;
  fs::remove(port_, ec);
  {
    std::lock_guard lock(mutex_);
    for (int* fd : {&opens_, &master_, &slave_, &wake_[0], &wake_[1]}) {
      ::close(*fd);
      *fd = -1;
    }
    // A chunk cut off halfway would otherwise leave writing_ set, and wait_until_played() would
    // sleep to its deadline.
    writing_ = false;
  }
  changed_.notify_all();
}

std::vector<PtyBoard::ClosedSpell> PtyBoard::closed_spells() const {
  std::lock_guard lock(mutex_);
  take_opens_locked();
  return closed_spells_;
}

std::optional<PtyBoard::Clock::duration> PtyBoard::opened_after(Clock::time_point since) const {
  std::lock_guard lock(mutex_);
  // An open made before the question is counted even when the board's thread, starved on a busy
  // machine, has not yet woken for it.
  take_opens_locked();
  // A spell's end is the moment the watch was read. With spells ending at 5 s and 9 s, `since` at
  // 6 s skips the first and gives 3 s.
  for (const auto& spell : closed_spells_)
    if (spell.to >= since) return spell.to - since;
  return std::nullopt;
}

void PtyBoard::unplug() {
  close_terminal();
}

void PtyBoard::replug() {
  if (plugged()) return;
  open_terminal(true);
}

bool PtyBoard::plugged() const {
  std::lock_guard lock(mutex_);
  return !device_.empty();
}

fs::path PtyBoard::device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

void PtyBoard::wake() const {
  std::lock_guard lock(mutex_);
  if (wake_[1] < 0) return;
  char c = 1;
  // The pipe does not block: when it is full the byte is lost, but those already in it wake the
  // thread just as well.
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
}

// A chunk played while unplugged stays queued and goes out after replug(), since open_terminal()
// leaves the queue as it is.
void PtyBoard::play(std::string bytes, milliseconds gap_after) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(bytes), gap_after});
  }
  wake();
}

void PtyBoard::play_lines(const std::vector<std::string>& lines, milliseconds gap,
                          std::string_view eol) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines) queue_.push_back({line + std::string(eol), gap});
  }
  wake();
}

bool PtyBoard::wait_until_played(Deadline deadline) const {
  std::unique_lock lock(mutex_);
  // A refused chunk counts as played too; writing_ covers the one that has left the queue but is
  // still going out.
  return changed_.wait_until(lock, deadline.at, [&] { return queue_.empty() && !writing_; });
}

void PtyBoard::never_wait() {
  std::lock_guard lock(mutex_);
  never_wait_ = true;
}

void PtyBoard::drop_while_closed(milliseconds held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

std::size_t PtyBoard::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::string PtyBoard::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void PtyBoard::clear_received() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

bool PtyBoard::wait_for_received(std::string_view needle, Deadline deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline.at,
                             [&] { return received_.find(needle) != std::string::npos; });
}

void PtyBoard::on_reset(std::string output) {
  std::lock_guard lock(mutex_);
  boot_ = std::move(output);
}

int PtyBoard::resets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

bool PtyBoard::wait_for_resets(int count, Deadline deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline.at, [&] { return resets_ >= count; });
}

void PtyBoard::on_receive(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void PtyBoard::take_opens_locked() const {
  if (opens_ < 0) return;
  alignas(inotify_event) char buf[1024];
  ssize_t n;
  while ((n = ::read(opens_, buf, sizeof buf)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_OPEN) {
        // Only the step from 0 to 1 ends a spell, and below only the step from 1 to 0 starts one:
        // a second opener changes nothing.
        if (open_now_++ == 0 && closed_since_) {
          closed_spells_.push_back({*std::exchange(closed_since_, std::nullopt), Clock::now()});
        }
      }
      if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && open_now_ > 0 && --open_now_ == 0) {
        closed_since_ = Clock::now();
      }
    }
  }
}

void PtyBoard::run() {
  korl_core::thread_name::set("test pty board");
  std::string current;         // the chunk being written
  size_t written = 0;          // bytes of `current` already in the terminal
  Clock::time_point next_due;  // earliest time the next chunk may start (pacing)
  std::optional<Clock::time_point> closed_at;  // the chunk in hand found the port closed then
  for (;;) {
    bool want_out = false;
    bool at_once = false;  // write what the terminal takes now, without waiting for room
    int timeout_ms = -1;
    bool dropped = false;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      if (!writing_ && !queue_.empty()) {
        auto now = Clock::now();
        if (now >= next_due) {
          current = std::move(queue_.front().bytes);
          // The gap runs from the start of a chunk, not from its end: taken at 100 ms with a gap
          // of 50, the next is due at 150, or once this one is done if that is later.
          next_due = now + queue_.front().gap_after;
          queue_.pop_front();
          written = 0;
          writing_ = true;
        } else {
          // The cast cuts off the fraction; the added millisecond keeps poll() from waking just
          // early and spinning with a zero timeout.
          timeout_ms = static_cast<int>(duration_cast<milliseconds>(next_due - now).count()) + 1;
        }
      }
      // want_out stays false here, as a terminal with room would make poll() return at once. With
      // held_ at 100 ms and the port found closed 40 ms ago, the wait is 61 ms; an open seen by
      // the watch ends it sooner.
      if (writing_ && held_ && open_now_ == 0) {
        // Nobody has the port open: the chunk waits in the bridge for a moment, then is gone.
        const auto now = Clock::now();
        if (!closed_at) closed_at = now;
        if (now - *closed_at >= *held_) {
          refused_ += current.size() - written;
          writing_ = false;
          closed_at.reset();
          dropped = true;
        } else {
          timeout_ms = static_cast<int>(
              duration_cast<milliseconds>(*held_ - (now - *closed_at)).count()) + 1;
        }
      } else {
        closed_at.reset();
        want_out = writing_;
        at_once = writing_ && never_wait_;
        if (at_once) timeout_ms = 0;
      }
    }
    if (dropped) {
      changed_.notify_all();
      continue;
    }
    pollfd fds[3] = {{master_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                     {wake_[0], POLLIN, 0},
                     {opens_, POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents & POLLIN) {
      std::lock_guard lock(mutex_);
      take_opens_locked();
    }
    if (fds[1].revents & POLLIN) {
      char buf[64];
      // Emptied in full, or poll() would report the pipe readable on every turn.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      // In packet mode a read starts with one status byte, which leaves 4096 for data.
      char buf[4097];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0 && buf[0] != TIOCPKT_DATA) {
        if (buf[0] & TIOCPKT_FLUSHREAD) {
          {
            std::lock_guard lock(mutex_);
            ++resets_;
            if (!boot_.empty()) queue_.push_back({boot_, {}});
          }
          changed_.notify_all();
        }
      } else if (n > 1) {
        std::string_view got(buf + 1, static_cast<size_t>(n - 1));
        Responder responder;
        {
          std::lock_guard lock(mutex_);
          received_.append(got);
          // Copied so that it runs without the lock: a responder that calls play() or received()
          // would otherwise deadlock on mutex_. It sees what one read gave, so a command may reach
          // it in pieces.
          responder = responder_;
        }
        changed_.notify_all();
        if (responder) {
          std::string reply = responder(got);
          if (!reply.empty()) {
            std::lock_guard lock(mutex_);
            queue_.push_back({std::move(reply), {}});
          }
        }
      }
    }
    if (want_out && (at_once || (fds[0].revents & POLLOUT))) {
      ssize_t n = ::write(master_, current.data() + written, current.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // With at_once a single attempt ends the chunk: if the terminal takes 4000 of 5000 bytes,
      // 1000 are refused. Otherwise the chunk ends only when whole, and adds nothing to refused_.
      if (written == current.size() || at_once) {
        {
          std::lock_guard lock(mutex_);
          refused_ += current.size() - written;
          writing_ = false;
        }
        changed_.notify_all();
      }
    }
  }
}

}  // namespace korl_test
