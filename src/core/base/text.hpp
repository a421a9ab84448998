// Text helpers shared across the core: lossy UTF-8 decoding, TOML quoting and trimming.
#pragma once

#include <string>
#include <string_view>

namespace korl_core::text {

// Valid UTF-8 stays as it is; each maximal invalid subsequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Text from a file or another program made safe to show on a terminal: invalid UTF-8 replaced as
// by lossy_utf8, then every control character (C0, DEL, C1) dropped, and with it the whole escape
// sequence it starts (colours, cursor moves, window titles, hyperlinks, device strings).
std::string printable(std::string_view text);

// A TOML basic string with its quotes, every character that needs it escaped.
std::string toml_string(std::string_view value);
// A TOML key: bare when it is made only of A-Z a-z 0-9 _ -, otherwise a quoted basic string.
std::string toml_key(std::string_view key);
// Where the comment of one line of TOML starts: the first "#" outside basic strings (in which a
// backslash makes the next character plain) and literal strings; npos when there is none. With
// `depth`, each "[" before that point and outside strings adds one to it and each "]" takes one
// off unless it is zero, so that a caller can follow a value spread over lines.
size_t toml_comment(std::string_view line, size_t* depth = nullptr);

std::string_view trim(std::string_view s);
// Trims every Unicode white-space character (U+0085, U+00A0, U+2003, U+3000 ... as well as ASCII
// white space) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view s);

}  // namespace korl_core::text
