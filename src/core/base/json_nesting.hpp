// A walk over JSON text that follows only its nesting, for checks that must not recurse.
#pragma once

#include <cstddef>

namespace korl_core::json {

// Follows the nesting of JSON text one character at a time without parsing it, stepping over
// strings and their escapes: for checks on text that may not parse, which must not recurse.
class NestingWalk {
 public:
  void step(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '[' || c == '{') {
      ++depth_;
    } else if ((c == ']' || c == '}') && depth_ > 0) {
      --depth_;
    }
  }
  // Levels open after the characters so far: brackets and braces outside strings.
  std::size_t depth() const { return depth_; }
  bool in_string() const { return in_string_; }

 private:
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace korl_core::json
