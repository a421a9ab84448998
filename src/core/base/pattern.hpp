// Patterns that clients and agents send to filter and watch a board's output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace re2 {
class RE2;
}

namespace korl_core::hub::ring {

// A compiled regular expression that keeps its source text. Matching is linear in the text
// (RE2), since patterns come from clients and agents.
class Pattern {
 public:
  // BadPattern naming the text when it does not compile.
  static Result<Pattern> compile(std::string_view text);
  // Whether the pattern matches anywhere in `text`.
  bool found_in(std::string_view text) const;
  const std::string& text() const;

 private:
  Pattern(std::shared_ptr<const re2::RE2> re, bool literal)
      : re_(std::move(re)), literal_(literal) {}
  std::shared_ptr<const re2::RE2> re_;
  // No character of the text means anything to the expression but itself: it matches where it
  // occurs byte for byte, which a plain search finds many times faster (a watch tests every line).
  bool literal_ = false;
};

}  // namespace korl_core::hub::ring
