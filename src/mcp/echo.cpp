#include "mcp/echo.hpp"

#include <climits>
#include <filesystem>
#include <system_error>

namespace korl_mcp {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// What a sentence puts around a value: quotes and brackets before it, and those with the closing
// punctuation after it.
bool opening(char c) { return c == '`' || c == '\'' || c == '"' || c == '(' || c == '['; }
bool closing(char c) {
  return c == '`' || c == '\'' || c == '"' || c == ')' || c == ']' || c == '.' || c == ',' ||
         c == ';' || c == ':' || c == '!' || c == '?';
}

// A path of this machine that a sentence names, such as a project folder or a file that could
// not be written: whole, it tells the agent where to look. A value of the request that only
// looks like one is longer than any path can be, or names no folder that exists.
bool names_a_path(std::string_view text) {
  if (!text.starts_with('/') || text.size() > PATH_MAX) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(text).parent_path(), ec);
}

// The most characters around a value that a sentence puts there: a value made of brackets alone
// (a broken pattern, "((((") is no surround, and is cut as any value is.
constexpr std::size_t kSurround = 4;

// One run of a sentence without white space, its value cut and what surrounds the value kept.
std::string cut_run(std::string_view run) {
  if (run.size() <= kEchoBytes) return std::string(run);
  std::size_t begin = 0;
  while (begin < kSurround && opening(run[begin])) ++begin;
  std::size_t end = run.size();
  while (end > begin && run.size() - end < kSurround && closing(run[end - 1])) --end;
  std::string_view value = run.substr(begin, end - begin);
  if (names_a_path(value)) return std::string(run);
  return std::string(run.substr(0, begin)) + echoed(value) + std::string(run.substr(end));
}

}  // namespace

std::string echoed(std::string_view value) {
  if (value.size() <= kEchoBytes) return std::string(value);
  std::size_t end = kEchoBytes;
  // Back off continuation bytes so that a character is kept whole or not at all.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return std::string(value.substr(0, end)) + "…";
}

std::string echoed_path(std::string_view path) {
  if (names_a_path(path)) return std::string(path);
  return echoed(path);
}

std::string echoed_words(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    if (space(text[at])) {
      while (end < text.size() && space(text[end])) ++end;
      out.append(text.substr(at, end - at));
    } else {
      while (end < text.size() && !space(text[end])) ++end;
      out += cut_run(text.substr(at, end - at));
    }
    at = end;
  }
  return out;
}

}  // namespace korl_mcp
