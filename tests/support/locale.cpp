/*
 * Builds the locale with localedef in the caller's folder; LOCPATH must be set before setlocale,
 * because the C library looks there when it loads the locale.
 */
#include "support/locale.hpp"

#include <clocale>
#include <cstdlib>

#include "support/process.hpp"

namespace korl_test {

std::optional<std::string> decimal_comma_locale(const TempDir& dir, ScopedEnv& locpath) {
  auto made = run_program(
      {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (dir.path() / "de_DE.UTF-8").string()});
  if (made.status != 0 && made.status != 1) return std::nullopt;  // 1: warnings only
  locpath.set(dir.path().string());
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) return std::nullopt;
  return "de_DE.UTF-8";
}

}  // namespace korl_test
