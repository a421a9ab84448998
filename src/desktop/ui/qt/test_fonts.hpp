// Painted tests see only the fonts they pin: the build writes a fontconfig configuration holding
// those faces alone, and every process of a painted test (and the programs it starts) reads it,
// whatever else the machine has installed.
#pragma once

#include <cstdlib>

namespace korl_ui::qt::testing {

#ifdef KORL_TEST_FONTCONFIG
inline const bool fonts_pinned = [] {
  setenv("FONTCONFIG_FILE", KORL_TEST_FONTCONFIG, 1);
  return true;
}();
#endif

}  // namespace korl_ui::qt::testing
