/*
 * Runs rustup, cargo and similar programs in the captured toolchain environment and reads their
 * plain-text listings. A command takes the environment from env::get, is built by
 * exec::build_command, and has its exit status checked before its output is used. The parsing
 * helpers work on text alone, so a listing fetched once can be passed to several questions.
 */
#include "core/toolchain/rustup.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/text.hpp"
#include "core/sys/exec.hpp"
#include "core/toolchain/env.hpp"
#include "core/toolchain/tools.hpp"

namespace korl_core::rustup {

Result<void> ensure() {
  const env::EnvMap* vars = KORL_TRY(env::get());
  if (!env::find_on_path(*vars, "rustup") || !env::find_on_path(*vars, "cargo")) {
    return fail(Error{error::RustNotFound{}});
  }
  return {};
}

namespace {

// The command as a user would type it, such as "rustup toolchain list", for the error of a failed
// run.
std::string label(const std::vector<std::string>& args) {
  return fmt::format("rustup {}", fmt::join(args, " "));
}

}  // namespace

std::optional<std::string> program_version(std::string_view program) {
  auto vars = env::get();
  // Every failure here, including that of the environment, becomes "no version", so callers cannot
  // tell a missing program from one that exited with an error.
  if (!vars) return std::nullopt;
  auto output = exec::capture(exec::build_command(std::string(program), {"--version"}, **vars));
  if (!output || !output->status.success()) return std::nullopt;
  return tools::parse_version_line(text::lossy_utf8(output->out));
}

std::vector<std::string> change_args(std::string_view subcommand, std::string_view action,
                                     const std::vector<std::string>& items) {
  std::vector<std::string> args{std::string(subcommand), std::string(action), "--toolchain",
                                "stable"};
  // The names go last, after the toolchain choice; an empty list leaves just the four leading
  // arguments.
  args.insert(args.end(), items.begin(), items.end());
  return args;
}

Result<void> run(const std::vector<std::string>& args) {
  const env::EnvMap* vars = KORL_TRY(env::get());
  auto status = KORL_TRY(
      exec::run(exec::build_command("rustup", args, *vars), exec::Output{exec::ToStderr{}}));
  return exec::check(status, label(args));
}

Result<std::vector<std::string>> installed(std::string_view kind) {
  auto toolchains = capture({"toolchain", "list"});
  // A failed listing is treated like one without a stable toolchain, so this error does not reach
  // the caller.
  if (!toolchains) return std::vector<std::string>{};
  return installed(kind, *toolchains);
}

Result<std::vector<std::string>> installed(std::string_view kind, std::string_view toolchains) {
  if (!toolchain_list_has(toolchains, "stable")) return std::vector<std::string>{};
  // The kind serves as rustup's subcommand: "component" runs `rustup component list --installed
  // --toolchain stable`.
  std::string listing =
      KORL_TRY(capture({std::string(kind), "list", "--installed", "--toolchain", "stable"}));
  return parse_first_words(listing);
}

std::vector<std::string> missing(const std::vector<std::string>& wanted,
                                 const std::vector<std::string>& installed) {
  std::vector<std::string> out;
  for (const std::string& name : wanted) {
    // A wanted name that is listed twice and not installed comes out twice.
    if (std::find(installed.begin(), installed.end(), name) == installed.end()) out.push_back(name);
  }
  return out;
}

Result<std::string> capture(const std::vector<std::string>& args) {
  const env::EnvMap* vars = KORL_TRY(env::get());
  auto output = KORL_TRY(exec::capture(exec::build_command("rustup", args, *vars)));
  // Comes before the output is decoded, so partial output of a failed command is never returned as
  // a listing.
  KORL_CHECK(exec::check(output.status, label(args)));
  return text::lossy_utf8(output.out);
}

bool toolchain_list_has(std::string_view listing, std::string_view name) {
  for (const std::string& word : parse_first_words(listing)) {
    if (word == name) return true;
    // The length test keeps the index in range, and the dash keeps a longer name from matching:
    // for "stable", word[6] must be "-", so "stable2" does not count.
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
  // With `<=`, text ending in a break gets one more pass over an empty line, which adds no word.
  // For "a\n" pos goes 0, 2, 3 and the loop ends, since a line without a break sets pos to size +
  // 1.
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
