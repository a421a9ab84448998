// The built-in themes. Stone is the default of both appearances and the fallback whenever a named
// theme cannot be found; every user theme starts as a copy of it.
#pragma once

#include <vector>

#include "desktop/shell/theme/theme.hpp"

namespace korl_desktop::theme::palettes {

Theme stone_light();
Theme stone_dark();
// The ten built-in themes in registry order: Stone, Fern, Graphite, Heather and Tide, each light
// then dark.
std::vector<Theme> built_in();

}  // namespace korl_desktop::theme::palettes
