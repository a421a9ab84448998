// Whether the system shows a dark or a light appearance, and word when that changes. The theme
// follows it when its mode is "system".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korl_desktop::appearance {

class SystemAppearance {
 public:
  virtual ~SystemAppearance() = default;
  virtual bool dark() const = 0;
  // Called on the main thread with the new flag each time the appearance turns.
  virtual void on_change(std::function<void(bool dark)> changed) = 0;
};

// The desktop portal's colour scheme: 1 asks for dark; 0 (no preference) and 2 (light) are light.
inline bool dark_from_color_scheme(uint32_t value) {
  return value == 1;
}

// The desktop portal's org.freedesktop.appearance color-scheme on the session bus, followed
// through its change signal; light when no portal answers. Needs a running Qt application.
std::unique_ptr<SystemAppearance> portal_appearance();
// The same on the bus at this address.
std::unique_ptr<SystemAppearance> portal_appearance_at(const std::string& bus_address);

}  // namespace korl_desktop::appearance
