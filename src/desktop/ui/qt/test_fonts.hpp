// Painted tests see only the fonts they pin: the build writes a fontconfig configuration holding
// those faces alone, and every process of a painted test (and the programs it starts) reads it,
// whatever else the machine has installed. Both settings are made as the program starts, before
// any thread: Qt and fontconfig read the environment on threads of their own.
#pragma once

#include <cstdlib>

namespace korl_ui::qt::testing {

// Every Qt test draws offscreen.
inline const bool drawn_offscreen = [] {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();

#ifdef KORL_TEST_FONTCONFIG
inline const bool fonts_pinned = [] {
  setenv("FONTCONFIG_FILE", KORL_TEST_FONTCONFIG, 1);
  return true;
}();
#endif

}  // namespace korl_ui::qt::testing
