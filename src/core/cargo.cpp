/*
 * Reads a Rust project's folder into a Project by scanning up to three TOML files for single keys.
 * Cargo.toml is required; without the other two, the fields they supply stay unset. The target has
 * to be read before the chip, because parse_chip searches the catalog by it, and release_binary
 * later builds its path from the target and the name found here.
 */
#include "core/cargo.hpp"

#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"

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

// The file as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = files::read_all(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The folder's own name, as a package without a name of its own is called: the last component
// that is not "." (a trailing separator ignored), empty for a root or a path ending in "..".
std::string folder_name(const std::filesystem::path& dir) {
  std::filesystem::path last;
  // A trailing separator gives an empty last part, so "work/blink", "work/blink/" and
  // "work/blink/." all yield "blink". relative_path leaves the root out, so "/" has no part to
  // offer.
  for (const auto& part : dir.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == "..") return "";
  return text::lossy_utf8(last.string());
}

}  // namespace

Result<Project> Project::open(const std::filesystem::path& dir) {
  auto manifest = read_text(dir / "Cargo.toml");
  // A manifest that is absent, unreadable or not UTF-8 ends in the same error, as read_text does
  // not tell them apart.
  if (!manifest) return fail(Error{error::NotProject{dir.string()}});
  auto toolchain = read_text(dir / "rust-toolchain.toml");
  auto config = read_text(dir / ".cargo" / "config.toml");

  Project project;
  project.dir = dir;
  if (config) project.target = toml_string(*config, "build", "target");
  // The first [[bin]] name goes before the package's, because release_binary looks for a file of
  // this name and cargo names the executable after its bin target.
  auto name = toml_string(*manifest, "bin", "name");
  if (!name) name = toml_string(*manifest, "package", "name");
  project.name = name ? std::move(*name) : folder_name(dir);
  if (toolchain) project.channel = toml_string(*toolchain, "toolchain", "channel");
  // Only the key's presence counts, so a version string and an inline table both do.
  project.defmt = toml_string(*manifest, "dependencies", "defmt").has_value();
  if (project.target) project.chip = parse_chip(*manifest, *project.target);
  return project;
}

std::optional<std::filesystem::path> Project::release_binary() const {
  if (!target) return std::nullopt;
  auto path = dir / "target" / *target / "release" / name;
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as no binary instead of
  // throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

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
      // A second header while inside means the table ended without the key.
      if (inside) return std::nullopt;
      inside = text::trim_unicode(strip_brackets(line)) == table;
      continue;
    }
    if (!inside) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim_unicode(line.substr(0, eq)) != key) continue;
    std::string_view value = text::trim_unicode(line.substr(eq + 1));
    // Quotes of both kinds go, double ones first: "esp" and 'esp' both give esp.
    return std::string(strip_ends(strip_ends(value, '"'), '\''));
  }
  return std::nullopt;
}

const chips::Chip* parse_chip(std::string_view manifest, std::string_view target) {
  std::vector<const chips::Chip*> candidates;
  for (const chips::Chip& chip : chips::catalog()) {
    if (chip.rust_target == target) candidates.push_back(&chip);
  }
  // The target alone settles the chip when at most one has it; the manifest is searched only to
  // choose between several.
  if (candidates.size() <= 1) return candidates.empty() ? nullptr : candidates.front();
  const chips::Chip* named = nullptr;
  for (const chips::Chip* chip : candidates) {
    // The quotes are part of the search, so an id "esp32" would not be found inside "esp32s3". The
    // whole manifest is searched, whichever table the id stands in.
    std::string quoted = "\"" + std::string(chip->id) + "\"";
    if (manifest.find(quoted) == std::string_view::npos) continue;
    if (named != nullptr) return nullptr;  // the manifest names two of them
    named = chip;
  }
  // Still null when the manifest names none of the candidates.
  return named;
}

}  // namespace korl_core::cargo
