/*
 * Turns lines of "key=value" text into release and tool records, and decides whether one version
 * outranks another. Lookups by key run through each_pair from the top of the text; nothing is
 * indexed or kept between calls, so each lookup scans again. Both parsers call check_status before
 * they read anything else, and share artifact under different key prefixes. The version comparison
 * stands apart from the parsing: is_newer screens the candidate with is_well_formed, then compares
 * the numbers split_version takes from both sides.
 */
#include "core/toolchain/manifest.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace korl_core::manifest {
namespace {

Error manifest_error(std::string text) {
  return Error{error::Manifest{std::move(text)}};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Numbers of digits joined by single dots, then optionally a "-" or "+" suffix of letters, digits,
// dots, "-" and "+". A version with anything else in it ("1.2.3garbage", "2.0 beta", a control
// character) comes from a broken answer or cache and is never offered as an update.
bool is_well_formed(std::string_view version) {
  std::string_view v = text::trim_unicode(version);
  while (v.starts_with('v')) v.remove_prefix(1);
  std::string_view suffix;
  if (std::size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) {
    suffix = v.substr(cut + 1);
    if (suffix.empty()) return false;
    v = v.substr(0, cut);
  }
  for (;;) {
    std::size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    // An empty part catches "2..0" and the end of "2.0.0.". The read_u64 test is there for
    // overflow: "99999999999999999999" is all digits but does not fit 64 bits, and split_version
    // would count it as 0.
    if (part.empty() || !std::ranges::all_of(part, is_digit) || !read_u64(part)) return false;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return std::ranges::all_of(suffix, [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+';
  });
}

}  // namespace

void each_pair(std::string_view text,
               const std::function<bool(std::string_view, std::string_view)>& visit) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Steps past the line before looking at it, so that the `continue` for a line without "="
    // still makes progress.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!visit(text::trim_unicode(line.substr(0, eq)), text::trim_unicode(line.substr(eq + 1)))) {
      return;
    }
  }
}

std::optional<std::string> field(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  each_pair(text, [&](std::string_view k, std::string_view value) {
    if (k == key) found = std::string(value);
    // Ends the walk at the first match, even one with an empty value, because the optional is set
    // by then.
    return !found;
  });
  return found;
}

std::optional<std::uint64_t> read_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "12kB" parses as 12 with no error, and only the end pointer shows that
  // "kB" was left over.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<void> check_status(std::string_view text) {
  // Looked up before the status, so that a refusal which also carries http_status=404 is reported
  // in its own words. Text with neither line passes.
  if (auto refusal = field(text, "error")) return fail(manifest_error(std::move(*refusal)));
  auto status = field(text, "http_status");
  if (status && *status != "200") {
    return fail(manifest_error("the release API answered HTTP " + *status));
  }
  return {};
}

std::optional<fetch::Artifact> artifact(std::string_view text, std::string_view prefix) {
  auto key = [&](std::string_view name) {
    return field(text, std::string(prefix) + std::string(name));
  };
  auto file = key("file");
  if (!file) return std::nullopt;
  auto url = key("url");
  if (!url) return std::nullopt;
  auto sha256 = key("sha256");
  if (!sha256) return std::nullopt;
  auto size = key("size");
  return fetch::Artifact{std::move(*file), std::move(*url), std::move(*sha256),
                         size ? read_u64(*size) : std::nullopt, key("signature_url")};
}

Result<Release> parse_release(std::string_view text) {
  KORL_CHECK(check_status(text));
  auto version = field(text, "version");
  if (!version) return fail(manifest_error("the response had no version"));
  // A missing or incomplete artifact leaves the member empty and the release still succeeds;
  // parse_tools treats the same gap as a failure.
  return Release{std::move(*version), field(text, "notes_url"), artifact(text, "")};
}

Result<Tools> parse_tools(std::string_view text) {
  KORL_CHECK(check_status(text));
  Tools tools;
  // The visitor can only answer true or false, so its failure is parked here and returned once the
  // walk has stopped.
  std::optional<Error> problem;
  each_pair(text, [&](std::string_view key, std::string_view value) {
    std::size_t dot = key.find('.');
    // Only the "version" line introduces a tool. "espflash.version" gives the name "espflash",
    // while "espflash.url" and a key without a dot are passed over.
    if (dot == std::string_view::npos || key.substr(dot + 1) != "version") return true;
    std::string name(key.substr(0, dot));
    // Searches the whole text again, so a tool's other lines may stand before or after its version
    // line.
    auto found = artifact(text, name + ".");
    if (!found) {
      problem =
          manifest_error(fmt::format("the tools manifest lists {} without an artifact", name));
      return false;
    }
    tools.insert_or_assign(name, ToolRelease{std::string(value), std::move(*found)});
    return true;
  });
  if (problem) return fail(std::move(*problem));
  if (tools.empty()) return fail(manifest_error("the tools manifest is empty"));
  return tools;
}

SplitVersion split_version(std::string_view version) {
  std::string_view v = text::trim_unicode(version);
  while (v.starts_with('v')) v.remove_prefix(1);
  SplitVersion out;
  if (std::size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) {
    out.suffix = true;
    v = v.substr(0, cut);
  }
  for (;;) {
    std::size_t dot = v.find('.');
    // The push comes before the exit test, so the list holds at least one number: "" gives {0}.
    out.numbers.push_back(read_u64(v.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  // Only the candidate is screened. A current version of "1.0.0garbage" is still split, to {1, 0,
  // 0}, and can be outranked.
  if (!is_well_formed(candidate)) return false;
  SplitVersion a = split_version(candidate);
  SplitVersion b = split_version(current);
  std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x > y;
  }
  // Reached only when all numbers are equal. The suffix texts are not compared, so neither of
  // 0.2.0-rc1 and 0.2.0-rc2 is newer than the other.
  return !a.suffix && b.suffix;
}

}  // namespace korl_core::manifest
