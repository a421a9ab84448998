// Reading single values out of TOML texts that need not be valid TOML.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korl_core::cargo {

// The value of `key` in the first table named `table` of a TOML text, as written: quotes are
// stripped from its ends but no escape is decoded and no type is checked. A line scanner, not a
// TOML reader: project files are read with it because they need not be valid for korl's purposes,
// only the few keys it looks at. Keys before the first table header are never found.
std::optional<std::string> toml_string(std::string_view text, std::string_view table,
                                       std::string_view key);

}  // namespace korl_core::cargo
