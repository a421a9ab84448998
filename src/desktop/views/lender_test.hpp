// Another process's write through the app's hub, as the quit question's tests make it: a client
// that borrows a board's port and holds it until a file appears, as espflash in a terminal's
// `korl erase` or an agent's erase holds it until the erase is done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/base/error.hpp"
#include "core/hub/client.hpp"
#include "core/sys/paths.hpp"
#include "support/wait.hpp"

namespace korl_desktop::views {

class Lender {
 public:
  // Borrows `board` from the hub this home's socket serves, under `holder`, until `go` exists.
  Lender(std::string holder, std::string board, std::filesystem::path go)
      : thread_([this, holder = std::move(holder), board = std::move(board), go = std::move(go)] {
          auto client = korl_core::hub::client::Client::connect(korl_core::paths::hub_socket(),
                                                                holder);
          if (!client) {
            outcome_.emplace(korl_core::fail(client.error()));
            return;
          }
          outcome_.emplace(client->borrow(
              board, holder,
              [&](const korl_core::espflash::Port&) -> korl_core::Result<void> {
                (void)korl_test::eventually([&] { return std::filesystem::exists(go); });
                return {};
              },
              korl_core::hub::client::LoanFailure::run_first));
        }) {}
  Lender(const Lender&) = delete;
  Lender& operator=(const Lender&) = delete;
  ~Lender() { join(); }

  // Waits for the loan to end; its outcome.
  const korl_core::Result<void>& join() {
    if (thread_.joinable()) thread_.join();
    return *outcome_;
  }

 private:
  std::optional<korl_core::Result<void>> outcome_;
  std::thread thread_;
};

}  // namespace korl_desktop::views
