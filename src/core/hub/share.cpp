/*
 * Drops a session's attachment through the hub when its holder is destroyed or assigned over.
 */
#include "core/hub/share.hpp"

#include "core/hub/hub.hpp"

namespace korl_core::hub::share {

Attachment& Attachment::operator=(Attachment&& other) noexcept {
  if (this != &other) {
    detach();
    attached_ = std::move(other.attached_);
    hub_ = std::move(other.hub_);
  }
  return *this;
}

Attachment::~Attachment() { detach(); }

void Attachment::detach() {
  // A moved-from attachment has no hub, so only the new owner drops the session.
  if (!hub_) return;
  hub_->drop_attachment(attached_.session);
  hub_.reset();
}

}  // namespace korl_core::hub::share
