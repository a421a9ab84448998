// What an answer repeats of the request it answers (an id, a name, a path, a value that did not
// fit) is cut to a few hundred characters: a client that sends megabytes gets a short answer,
// and the answers to everyone else are not held up behind a long one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korl_mcp {

// The most bytes of a request's value that an answer repeats.
inline constexpr std::size_t kEchoBytes = 200;

// `value` as an answer repeats it: whole when short, else its first kEchoBytes bytes (never
// part of a UTF-8 sequence) followed by "…".
std::string echoed(std::string_view value);

// A path as an answer repeats it: whole when it is a path of this machine (one in a folder that
// exists, at most as long as a path can be), else as echoed() cuts it.
std::string echoed_path(std::string_view path);

// `text` with every run of characters without white space that is longer than kEchoBytes cut as
// echoed() cuts it: for sentences made elsewhere that may hold a request's value. The quotes and
// closing punctuation around a value stay, so that a value cut already is not cut again, and a
// path of this machine (one in a folder that exists) stays whole.
std::string echoed_words(std::string_view text);

}  // namespace korl_mcp
