// Link: the way to the hub of a command that lasts. Reconnection is the one place that decides,
// under the link's lock, whether another process serves the hub now or this one serves in its
// place, so that every thread of the command goes on through the same hub.
#include "core/hub/client.hpp"

#include <thread>
#include <utility>

#include "core/hub/backend.hpp"
#include "core/hub/serve.hpp"
#include "core/sys/paths.hpp"

namespace korl_core::hub::client {

Link::Link(std::filesystem::path socket, std::string client, std::shared_ptr<Backend> backend,
           OnSilent on_silent)
    : socket_(std::move(socket)),
      client_(std::move(client)),
      backend_(std::move(backend)),
      on_silent_(std::move(on_silent)) {}

Link::~Link() {
  std::lock_guard lock(mutex_);
  // Said first: the socket path is another process's as soon as the boards are handed over.
  serving_.store(false);
  server_.reset();  // stops serving before the hub it serves goes
}

Result<std::shared_ptr<Link>> Link::open(std::string client, OnSilent on_silent) {
  return open_at(paths::hub_socket(), std::move(client), std::make_shared<System>(),
                 std::move(on_silent));
}

Result<std::shared_ptr<Link>> Link::open_at(std::filesystem::path socket, std::string client,
                                            std::shared_ptr<Backend> backend,
                                            OnSilent on_silent) {
  std::shared_ptr<Link> link(new Link(std::move(socket), std::move(client), std::move(backend),
                                      std::move(on_silent)));
  link->handle_ = std::make_shared<HubHandle>(KORL_TRY(
      HubHandle::open_at(link->socket_, link->client_, link->backend_, link->on_silent_)));
  return link;
}

std::shared_ptr<serve::Works> Link::works() const {
  std::lock_guard lock(mutex_);
  return server_ ? server_->works() : nullptr;
}

std::shared_ptr<HubHandle> Link::handle() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

Result<void> Link::serve() {
  std::shared_ptr<HubHandle> own;
  {
    std::lock_guard lock(mutex_);
    if (server_ || handle_->is_remote()) return {};
    auto served = handle_->serve(socket_, client_);
    if (served) {
      server_ = std::make_unique<serve::Server>(std::move(*served));
      serving_.store(true);
      return {};
    }
    if (!served.error().is<error::HubServed>()) return fail(std::move(served.error()));
    own = handle_;
  }
  // Another process began to serve after this one looked for a server (the boards were handed
  // over to it meanwhile): they are reached through it from now on, for this process's own hub
  // would open their ports beside its readers. One that cannot be reached leaves the boards this
  // process's own, as before.
  (void)reconnect(own);
  return {};
}

Result<std::shared_ptr<HubHandle>> Link::reconnect(const std::shared_ptr<HubHandle>& lost) {
  std::lock_guard lock(mutex_);
  if (handle_ != lost) return handle_;
  auto reached = KORL_TRY(open_or_serve(socket_, client_, backend_, on_silent_));
  server_ = std::move(reached.server);
  serving_.store(server_ != nullptr);
  handle_ = std::move(reached.handle);
  return handle_;
}

Result<Reached> open_or_serve(const std::filesystem::path& socket, std::string_view client,
                              const std::shared_ptr<Backend>& backend, const OnSilent& on_silent) {
  const auto until = std::chrono::steady_clock::now() + Link::kTakeOver;
  for (;;) {
    auto fresh = std::make_shared<HubHandle>(
        KORL_TRY(HubHandle::open_at(socket, client, backend, on_silent)));
    if (fresh->is_remote()) return Reached{std::move(fresh), nullptr};
    auto served = fresh->serve(socket, std::string(client));
    if (served) {
      return Reached{std::move(fresh), std::make_unique<serve::Server>(std::move(*served))};
    }
    // Whatever else keeps this process from serving, it still reaches the boards itself.
    if (!served.error().is<error::HubServed>()) return Reached{std::move(fresh), nullptr};
    // Another process holds the socket's lock: it is taking over and will answer shortly.
    if (std::chrono::steady_clock::now() >= until) {
      return fail(unreachable_at(socket, no_answer(Link::kTakeOver)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace korl_core::hub::client
