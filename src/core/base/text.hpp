// Text helpers shared across the core: lossy UTF-8 decoding, TOML quoting and trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korl_core::text {

// Valid UTF-8 stays as it is; each maximal invalid subsequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// lossy_utf8 into `out`, whose contents it replaces and whose storage it reuses.
void assign_lossy_utf8(std::string& out, std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Text from a file or another program made safe to show on a terminal: invalid UTF-8 replaced as
// by lossy_utf8, then every control character (C0, DEL, C1) dropped, and with it the whole escape
// sequence it starts (colours, cursor moves, window titles, hyperlinks, device strings).
std::string printable(std::string_view text);

// A name (a board's, a recording's, an id or a port a device reports) as it stands in a row of
// other text: `printable`, with each character that sets the direction of the text after it
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) or ends its line (U+2028, U+2029)
// shown as its code ("<U+202E>"), so that none reverses the rest of the row; and a name with
// right-to-left letters set in a first-strong isolate (U+2068 ... U+2069), so that its direction
// stays within it. A name without either is returned as `printable` gives it.
std::string isolated(std::string_view name);
// A name as `isolated` set it in an isolate, back as written: one first-strong isolate around
// the whole text (U+2068 ... U+2069) is dropped; any other text is returned as it is.
std::string without_isolate(std::string_view name);
// A value from a file, an argument or a board as a sentence repeats it (an error, a status line):
// `isolated`, with each line feed, carriage return, vertical tab and form feed shown as its code
// too ("<U+000A>"), so that nothing after it looks like a line of korl's own.
std::string in_sentence(std::string_view value);

// Board output or a recording made safe for a terminal in place, as `printable` does, but keeping
// line feeds, tabs and colour (SGR: ESC [ digits ; : m), which firmware logs use; text without any
// control character is left as it is without a copy.
void keep_colours_only(std::string& text);
// Whether `text` holds no control character but line feeds and tabs (no ESC, DEL or C1 lead),
// so that keep_colours_only has nothing to look at and a writer can pass it on without a copy.
bool free_of_controls(std::string_view text);

// Text on its way to a terminal, of which nothing may act on it: `printable`, keeping line feeds
// and tabs, with each character that overrides or embeds a direction, marks one or ends a line
// inside one (U+061C, U+200E, U+200F, U+2028 to U+202E) shown as its code ("<U+202E>"). The
// isolates (U+2066 to U+2069) stay: `isolated` sets names in them, and they reach no further than
// their line.
std::string without_controls(std::string_view text);
// Whether `text` holds one of the characters that without_controls shows as its code.
bool sets_direction(std::string_view text);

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

// A name as people type it, reduced to what tells names apart: ASCII letters in lower case,
// digits and ".", with hyphens, underscores, spaces and other punctuation dropped ("ESP32-C3",
// "esp32_c3" and "esp32c3" all give "esp32c3").
std::string spelling_key(std::string_view name);
// The typing mistakes between two texts: letters added, dropped, changed or two neighbours
// swapped, each counting one.
std::size_t typing_distance(std::string_view a, std::string_view b);
// Which of `candidates` (each with the names it goes by) a name that matched none was probably
// meant for: those whose nearest name is one or two typing mistakes from it, compared by
// spelling_key, the nearest only, in the candidates' order. None for a text so short that it is
// that near to almost anything. `mistakes`, when given, receives how far the nearest are.
std::vector<std::size_t> nearest(std::string_view name,
                                 const std::vector<std::vector<std::string_view>>& candidates,
                                 std::size_t* mistakes = nullptr);
// "a", "a or b", "a, b or c".
std::string join_or(const std::vector<std::string>& items);
// "a", "a and b", "a, b and c".
std::string join_and(const std::vector<std::string>& items);
// A count as a sentence gives it to people, in groups of three digits: "22,728".
std::string thousands(std::uint64_t count);

}  // namespace korl_core::text
