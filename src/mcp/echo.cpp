#include "mcp/echo.hpp"

namespace korl_mcp {

std::string echoed(std::string_view value) {
  if (value.size() <= kEchoBytes) return std::string(value);
  std::size_t end = kEchoBytes;
  // Back off continuation bytes so that a character is kept whole or not at all.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return std::string(value.substr(0, end)) + "…";
}

std::string echoed_words(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    if (space(text[at])) {
      while (end < text.size() && space(text[end])) ++end;
      out.append(text.substr(at, end - at));
    } else {
      while (end < text.size() && !space(text[end])) ++end;
      out += echoed(text.substr(at, end - at));
    }
    at = end;
  }
  return out;
}

}  // namespace korl_mcp
