/*
 * Compiles an expression with RE2, then searches by plain substring or by RE2, as settled at
 * compile time.
 */
#include "core/base/pattern.hpp"

#include <re2/re2.h>

namespace korl_core::hub::ring {

Result<Pattern> Pattern::compile(std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), options);
  if (!re->ok()) return fail(error::BadPattern{std::string(text), re->error()});
  // `disk full` is literal; `v1.2` is not, because of its dot.
  const bool literal = text.find_first_of("\\.^$|?*+()[]{}") == std::string_view::npos;
  return Pattern(std::move(re), literal);
}

bool Pattern::found_in(std::string_view text) const {
  // An empty pattern is literal and matches every text, at offset 0.
  if (literal_) return text.find(re_->pattern()) != std::string_view::npos;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

const std::string& Pattern::text() const {
  return re_->pattern();
}

}  // namespace korl_core::hub::ring
