// Attachments: each user of a board (a desktop run or monitor, a terminal, an agent, a socket
// client) holds one while it reads the board's session. Dropping the last one of a session
// closes the session.
#pragma once

#include <cstdint>
#include <memory>

#include "core/hub/records.hpp"

namespace korl_core::hub {
class Hub;
}

namespace korl_core::hub::share {

// One attachment to a board's session. Not copyable; dropping it detaches.
class Attachment {
 public:
  Attachment(wire::Attached attached, std::shared_ptr<Hub> hub)
      : attached_(std::move(attached)), hub_(std::move(hub)) {}
  Attachment(Attachment&& other) noexcept = default;
  Attachment& operator=(Attachment&& other) noexcept;
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment();

  const wire::Attached& attached() const { return attached_; }
  ring::SessionId session() const { return attached_.session; }
  const std::shared_ptr<Hub>& hub() const { return hub_; }

 private:
  void detach();
  wire::Attached attached_;
  std::shared_ptr<Hub> hub_;  // empty once moved from
};

}  // namespace korl_core::hub::share
