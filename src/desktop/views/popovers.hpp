// The panels the status bar opens above its segments: the toolchain, the first board, the agent
// clients with their latest calls, and the recordings in progress. Each is built afresh from the
// store on every frame while it is open and changes nothing itself: its buttons dispatch the
// workspace's actions or run one store operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/kit/overlay.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/ui/app.hpp"

namespace korl_desktop::store {
class Store;
}

namespace korl_desktop::views::popovers {

// What the toolchain segment and its popover both tell. A set-up running or failed wins over
// the last check; without a check, whether one runs now.
struct ToolchainState {
  enum class Kind : std::uint8_t { SettingUp, SetupFailed, Checking, Unchecked, Incomplete, Ready };
  Kind kind = Kind::Unchecked;
  std::string text;  // the set-up's current step, or the sentence it failed with
  std::size_t missing = 0;
  std::size_t outdated = 0;
  bool operator==(const ToolchainState&) const = default;
};
ToolchainState toolchain_state(const store::Store& store);

// How long a recording has run, "MM:SS" with the minutes not wrapped at an hour.
std::string clock_text(std::uint64_t elapsed_ms);
// What a recording has written: whole KB rounded up, from 1024 KB on in MB to one decimal.
std::string size_text(std::uint64_t bytes);
// "MM:SS · size" of one recording in progress, against the store's clock.
std::string recording_text(std::uint64_t started_ms, std::uint64_t bytes, std::uint64_t now_ms);

ui::overlay::Popover toolchain(const store::Store& store, korl_ui::Entity<store::Store> entity);
ui::overlay::Popover board(const store::Store& store);
ui::overlay::Popover agents(const store::Store& store);
ui::overlay::Popover recordings(const store::Store& store, korl_ui::Entity<store::Store> entity);
// The popover of that kind, from the store as it is now.
ui::overlay::Popover of(StatusPopover kind, const korl_ui::Entity<store::Store>& entity);

}  // namespace korl_desktop::views::popovers
