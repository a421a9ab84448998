#include "core/device/arrivals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "core/base/descriptor.hpp"
#include "core/base/thread_name.hpp"
#include "core/device/board.hpp"

namespace korl_core::board {
namespace fs = std::filesystem;

namespace {

// A node made or renamed into a folder, or given new rights: udev sets a port's group and mode
// just after the kernel made it, and a person without rights to the first can open the second.
// Writes and closes of the nodes that are there already (a terminal, /dev/null) wake nobody.
constexpr std::uint32_t kAdded = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_MASK_ADD;

// The extra ports' list, whose folder is watched for its rewriting too; empty without one.
fs::path extra_list() {
  const char* name = ::getenv("KORL_EXTRA_PORTS");
  if (name == nullptr || *name == '\0') return {};
  std::error_code ec;
  fs::path path = fs::absolute(name, ec);
  return ec ? fs::path(name) : path;
}

fs::path folder_of(std::string_view port) {
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(port), ec);
  if (ec) path = fs::path(port);
  return path.parent_path();
}

// Why the system refused `what`, as a user reads it.
std::string refusal(std::string_view what, int error) {
  if (error == ENOSPC) return fmt::format("{}: the system's inotify watches are used up", what);
  if (error == EMFILE) return fmt::format("{}: the system's inotify instances are used up", what);
  return fmt::format("{}: {}", what, std::generic_category().message(error));
}

}  // namespace

class Arrivals::Watcher {
 public:
  // Why not when the system gives no inotify instance or no thread.
  static std::expected<std::shared_ptr<Watcher>, std::string> make() {
    Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return std::unexpected(refusal("no inotify instance", errno));
    Fd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop) return std::unexpected(refusal("no event descriptor", errno));
    auto watcher = std::make_shared<Watcher>(std::move(inotify), std::move(stop));
    watcher->watch_listed();
    try {
      watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(refusal("no thread to watch with", e.code().value()));
    }
    return watcher;
  }

  Watcher(Fd inotify, Fd stop) : inotify_(std::move(inotify)), stop_(std::move(stop)) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  ~Watcher() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  // Why not when the folder the port comes back in cannot be watched: its own folder, or /dev
  // while that folder is away (a board's /dev/serial/by-id folder). A watch another subscriber
  // asked for first is added again, which keeps it, and tells whether this one has it.
  std::expected<std::uint64_t, std::string> add(std::string_view port,
                                                std::function<void()> arrived) {
    if (!port.empty()) {
      fs::path folder = folder_of(port);
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) folder = "/dev";
      int error = watch(folder, kAdded);
      // Gone since it was looked at: as if it had not been there.
      if (error == ENOENT) error = watch(folder = "/dev", kAdded);
      if (error != 0) {
        return std::unexpected(refusal(folder.string(), error));
      }
    }
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++last_id_;
    subscribers_.emplace(id, std::move(arrived));
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(id);
  }

 private:
  // A folder that is not there (a board's /dev/serial/by-id folder while it is away) is not
  // watched: its port's node in /dev tells of the board as well. The system's error, or 0.
  int watch(const fs::path& folder, std::uint32_t mask) {
    if (folder.empty()) return 0;
    return ::inotify_add_watch(inotify_.get(), folder.c_str(), mask) < 0 ? errno : 0;
  }

  // /dev, the extra ports' list's folder and each extra port's folder; watching a folder again
  // keeps its watch.
  void watch_listed() {
    watch("/dev", kAdded);
    const fs::path list = extra_list();
    if (list.empty()) return;
    watch(list.parent_path(), kAdded | IN_CLOSE_WRITE);
    auto extra = extra_ports();
    if (!extra) return;
    for (const auto& port : *extra) watch(folder_of(port.path), kAdded);
  }

  void run() {
    thread_name::set("korl port watch");
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      bool added = false;
      bool relisted = false;
      const std::string list_name = extra_list().filename().string();
      for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          const std::string_view name = e->len > 0 ? std::string_view(e->name) : "";
          const bool is_list = !list_name.empty() && name == list_name;
          if ((e->mask & IN_Q_OVERFLOW) != 0) {
            added = relisted = true;
          } else if ((e->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) != 0) {
            added = true;
            relisted = relisted || is_list;
          } else if ((e->mask & IN_CLOSE_WRITE) != 0 && is_list) {
            // Another file of the list's folder written (a log) adds no port.
            added = relisted = true;
          }
        }
      }
      // A rewritten list may name ports in folders not watched yet.
      if (relisted) watch_listed();
      if (!added) continue;
      std::lock_guard lock(mutex_);
      for (auto& [id, arrived] : subscribers_) arrived();
    }
  }

  Fd inotify_;
  Fd stop_;  // readable once the watcher is to end
  std::thread thread_;
  std::mutex mutex_;  // guards subscribers_ and last_id_; held while they are called
  std::map<std::uint64_t, std::function<void()>> subscribers_;
  std::uint64_t last_id_ = 0;
};

namespace {

// The watcher every subscription of the process shares while one lives.
struct Shared {
  std::mutex mutex;  // guards watcher
  std::weak_ptr<Arrivals::Watcher> watcher;
};

Shared& shared() {
  // Never destroyed: a subscription may end on a thread that outlives the statics.
  static Shared* instance = new Shared;
  return *instance;
}

}  // namespace

Arrivals::Subscription::Subscription(std::shared_ptr<Watcher> watcher, std::uint64_t id)
    : watcher_(std::move(watcher)), id_(id) {}

Arrivals::Subscription::Subscription(Subscription&& other) noexcept
    : watcher_(std::move(other.watcher_)), id_(std::exchange(other.id_, 0)) {}

Arrivals::Subscription& Arrivals::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    watcher_ = std::move(other.watcher_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Arrivals::Subscription::~Subscription() {
  reset();
}

void Arrivals::Subscription::reset() {
  if (!watcher_) return;
  watcher_->remove(id_);
  // The last subscription ends the watcher's thread.
  watcher_.reset();
}

Arrivals::Watched Arrivals::subscribe(std::string_view port, std::function<void()> arrived) {
  std::shared_ptr<Watcher> watcher;
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    watcher = s.watcher.lock();
    if (!watcher) {
      auto made = Watcher::make();
      if (!made) return std::unexpected(std::move(made).error());
      watcher = std::move(*made);
      s.watcher = watcher;
    }
  }
  auto id = watcher->add(port, std::move(arrived));
  if (!id) return std::unexpected(std::move(id).error());
  return Subscription(std::move(watcher), *id);
}

}  // namespace korl_core::board
