// The TOML side of the settings file, shared by the settings and by the other files of the shell
// that are read the same way. Only sources include it: toml++ is a heavy header.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "desktop/shell/settings/settings.hpp"

namespace korl_desktop::settings {

struct FileTable::Impl {
  toml::table table;
};

// The text as a TOML table, or the reader's full error report: the position of the fault on its
// first line, then what is wrong.
std::expected<toml::table, std::string> read_table(std::string_view text);

// Lays `top` over `base` in place: tables meet key by key, recursively; any other value of `top`
// replaces what `base` holds. Keys of `base` that `top` lacks stay.
void overlay(toml::table& base, const toml::table& top);

// The table as TOML text, keys in byte order, plain values before sub-tables.
std::string render(const toml::table& table);

}  // namespace korl_desktop::settings
