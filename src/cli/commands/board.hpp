// The board commands' route to a board another process's hub reads: espflash on the port that
// hub lends for the length of one run.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/hub/client.hpp"
#include "core/hub/espflash.hpp"

namespace korl_cli {

// espflash's board-info on the port another process's hub lends; `devices --probe` uses it.
korl_core::Result<korl_core::espflash::BoardInfo> probe_via_hub(
    korl_core::hub::client::HubHandle& handle, std::string_view board,
    std::optional<std::string_view> holder);

}  // namespace korl_cli
