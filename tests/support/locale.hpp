// A locale that writes numbers with a decimal comma, for tests that korl's texts keep a full stop
// whatever locale the person runs under.
#pragma once

#include <optional>
#include <string>

#include "support/temp_home.hpp"

namespace korl_test {

// Makes de_DE.UTF-8 from the system's locale sources into `dir`, points LOCPATH there (through
// the caller's `locpath`, which puts the old value back) and puts it in force with
// setlocale(LC_ALL); nothing when the machine cannot make or use one. The caller sets the "C"
// locale again afterwards.
std::optional<std::string> decimal_comma_locale(const TempDir& dir, ScopedEnv& locpath);

}  // namespace korl_test
