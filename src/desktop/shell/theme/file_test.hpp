// What the theme file tests share.
#pragma once

#include <ostream>

#include "desktop/shell/theme/file.hpp"

namespace korl_desktop::theme {

// Failures show a problem by its sentence.
inline void PrintTo(const Problem& p, std::ostream* out) {
  *out << sentence(p);
}

}  // namespace korl_desktop::theme
