// The application's drawings from Qt's resource system: files compiled into the program under a
// resource folder (":/korl"), served to the layer by their asset paths ("icons/check.svg").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/ui/text.hpp"

namespace korl_ui::qt {

class ResourceAssets final : public AssetSource {
 public:
  explicit ResourceAssets(std::string root = ":/korl") : root_(std::move(root)) {}
  std::optional<std::string> load(std::string_view path) const override;

 private:
  std::string root_;
};

}  // namespace korl_ui::qt
