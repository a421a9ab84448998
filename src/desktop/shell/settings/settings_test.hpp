// What the settings tests share.
#pragma once

#include <ostream>

#include "desktop/shell/settings/settings.hpp"

namespace korl_desktop::settings {

// Failures show a problem by its sentence.
inline void PrintTo(const Problem& p, std::ostream* out) {
  *out << sentence(p);
}

}  // namespace korl_desktop::settings
