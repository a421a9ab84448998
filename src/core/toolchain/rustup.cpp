#include "core/toolchain/rustup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/text.hpp"
#include "core/sys/exec.hpp"
#include "core/toolchain/env.hpp"

namespace korl_core::rustup {

Result<void> ensure() {
  const env::EnvMap* vars = KORL_TRY(env::get());
  if (!env::find_on_path(*vars, "rustup") || !env::find_on_path(*vars, "cargo")) {
    return fail(Error{error::RustNotFound{}});
  }
  return {};
}

Result<std::string> capture(const std::vector<std::string>& args) {
  const env::EnvMap* vars = KORL_TRY(env::get());
  auto output = KORL_TRY(exec::capture(exec::build_command("rustup", args, *vars)));
  KORL_CHECK(exec::check(output.status, fmt::format("rustup {}", fmt::join(args, " "))));
  return text::lossy_utf8(output.out);
}

bool toolchain_list_has(std::string_view listing, std::string_view name) {
  for (const std::string& word : parse_first_words(listing)) {
    if (word == name) return true;
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '-') {
      return true;
    }
  }
  return false;
}

std::vector<std::string> parse_first_words(std::string_view text) {
  std::vector<std::string> words;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t start = 0;
    while (start < line.size() && blank(line[start])) ++start;
    size_t stop = start;
    while (stop < line.size() && !blank(line[stop])) ++stop;
    if (stop > start) words.emplace_back(line.substr(start, stop - start));
  }
  return words;
}

}  // namespace korl_core::rustup
