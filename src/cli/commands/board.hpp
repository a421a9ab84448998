// The board routes: espflash on a port that the hub lends for the length of one run. Through
// another process's hub the port is borrowed over its socket and given back afterwards; the
// holder is the caller's, else the handle's client name.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/hub/client.hpp"
#include "core/hub/espflash.hpp"

namespace korl_cli {

korl_core::Result<korl_core::espflash::BoardInfo> board_info_via_hub(
    korl_core::hub::client::HubHandle& handle, std::string_view board,
    std::optional<std::string_view> holder);
// The same as board_info_via_hub; `devices --probe` uses it.
korl_core::Result<korl_core::espflash::BoardInfo> probe_via_hub(
    korl_core::hub::client::HubHandle& handle, std::string_view board,
    std::optional<std::string_view> holder);
korl_core::Result<void> erase_via_hub(korl_core::hub::client::HubHandle& handle,
                                      std::string_view board,
                                      std::optional<std::string_view> holder);

}  // namespace korl_cli
