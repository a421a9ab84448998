/*
 * Reads key lines out of an answer and orders version numbers. Nothing here reports an error: a
 * missing key or a malformed number gives nullopt, and is_newer works on what split_version makes
 * of any text, with odd parts turned to 0 through read_u64.
 */
#include "core/release/manifest.hpp"

#include <algorithm>
#include <charconv>

#include "core/base/text.hpp"

namespace korl_core::manifest {

std::optional<std::string> field(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a break ends the loop by leaving `text` empty.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim_unicode(line.substr(0, eq)) == key) {
      return std::string(text::trim_unicode(line.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12kB" leaves `end` short;
  // overflow sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

SplitVersion split_version(std::string_view version) {
  std::string_view v = text::trim_unicode(version);
  while (v.starts_with('v')) v.remove_prefix(1);
  SplitVersion out;
  // Cutting before the split keeps the dot of "-rc.1" from adding a number.
  if (std::size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) {
    out.suffix = true;
    v = v.substr(0, cut);
  }
  for (;;) {
    std::size_t dot = v.find('.');
    out.numbers.push_back(read_u64(v.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  SplitVersion a = split_version(candidate);
  SplitVersion b = split_version(current);
  std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x > y;
  }
  // With equal numbers, two suffixes are not ranked: rc1 and rc2 are neither newer.
  return !a.suffix && b.suffix;
}

}  // namespace korl_core::manifest
