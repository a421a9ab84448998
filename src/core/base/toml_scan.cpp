/*
 * Finds one value in a TOML text in a single pass over its lines, building no document. Each line
 * first loses its comment and outer white space; then it either switches the wanted table on, ends
 * the search or is compared with the key.
 */
#include "core/base/toml_scan.hpp"

#include "core/base/text.hpp"

namespace korl_core::cargo {
namespace {

std::string_view strip_ends(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view strip_brackets(std::string_view s) {
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!s.empty() && bracket(s.front())) s.remove_prefix(1);
  while (!s.empty() && bracket(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> toml_string(std::string_view text, std::string_view table,
                                       std::string_view key) {
  bool inside = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    std::string_view line = text::trim_unicode(raw.substr(0, text::toml_comment(raw)));
    if (!line.empty() && line.front() == '[') {
      // The wanted table ends at the next line that starts with a bracket, so a later table of the
      // same name is not searched.
      if (inside) return std::nullopt;
      // Brackets are stripped in any number, so [bin] and [[bin]] both match "bin".
      inside = text::trim_unicode(strip_brackets(line)) == table;
      continue;
    }
    if (!inside) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim_unicode(line.substr(0, eq)) != key) continue;
    std::string_view value = text::trim_unicode(line.substr(eq + 1));
    return std::string(strip_ends(strip_ends(value, '"'), '\''));
  }
  return std::nullopt;
}

}  // namespace korl_core::cargo
