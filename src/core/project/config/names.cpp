// Board names: boards.toml in the home folder.
#include "core/project/config/names.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/project/config/config.hpp"
#include "core/sys/paths.hpp"

namespace korl_core::config {
namespace fs = std::filesystem;

// Takes 1 to 64 bytes of ASCII letters, digits, `-`, `_` and `.`, starting with a letter or digit:
// `lab-c6` passes, `-c6` does not. Emptiness is tested first because front() needs a character.
bool valid_board_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

fs::path Names::path() {
  return paths::home() / "boards.toml";
}

Result<Names> Names::load() {
  return load_from(path());
}

Result<Names> Names::load_from(const fs::path& file) {
  std::optional<std::string> content = KORL_TRY(read_if_present(file));
  if (!content) return Names{};
  return parse<Names>(*content, file);
}

Result<void> Names::save() const {
  return save_to(path());
}

Result<void> Names::save_to(const fs::path& file) const {
  // Rendered in full before the file is touched, so text that TOML cannot hold leaves the old file
  // as it was.
  auto content = text();
  if (!content) {
    // Name the real file rather than the bare file name text() knows.
    if (const auto* w = content.error().get<error::WriteFailed>()) {
      return fail(error::WriteFailed{file.string(), w->source});
    }
    return fail(std::move(content).error());
  }
  return files::write_atomic(file, *content);
}

// Both checks come before the erase, so a refused name leaves the table unchanged. Setting a
// board's own name again passes, as its holder is the same id.
Result<void> Names::set(std::string_view id, std::string_view name) {
  if (!valid_board_name(name)) return fail(error::BadBoardName{std::string(name)});
  if (auto holder = id_named(name); holder && !text::iequals_ascii(*holder, id)) {
    return fail(error::NameTaken{std::string(name), *holder});
  }
  // Ids match without regard to ASCII case, so an entry `ab12` is replaced by `AB12` instead of
  // staying beside it.
  std::erase_if(names, [&](const auto& entry) { return text::iequals_ascii(entry.first, id); });
  names.emplace(std::string(id), std::string(name));
  return {};
}

std::optional<std::string> Names::name_of(std::string_view id) const {
  for (const auto& [key, name] : names) {
    if (text::iequals_ascii(key, id)) return name;
  }
  return std::nullopt;
}

// Names compare exactly, unlike ids: `Lab` and `lab` can belong to two boards.
std::optional<std::string> Names::id_named(std::string_view name) const {
  for (const auto& [id, value] : names) {
    if (value == name) return id;
  }
  return std::nullopt;
}

}  // namespace korl_core::config
