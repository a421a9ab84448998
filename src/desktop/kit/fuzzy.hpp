// Fuzzy matching for the pickers: a candidate matches when the query's characters occur in it in
// order, compared without regard to case; of all the ways to place them, the best-scoring one is
// kept. Starts of words and runs of consecutive characters score, gaps cost, and so does a late
// start. Pure functions: every query change ranks the whole list again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korl_desktop::fuzzy {

// One candidate that matched.
struct Match {
  // For each query character, the byte offset in the candidate of the character it matched;
  // strictly increasing; empty for an empty query.
  std::vector<size_t> positions;
  size_t index = 0;  // the candidate's place in the list given
  std::int32_t score = 0;
  bool operator==(const Match&) const = default;
};

// One cell of the alignment table: the best score of the query so far ending at this column, and
// the column where the previous query character went on that way.
struct Step {
  std::int32_t score = 0;
  size_t from = 0;
};

// The candidates that match the query, best first: by score, then shorter candidates (counted in
// characters), then in list order. White space in the query is ignored; a query of nothing else
// returns every candidate in order, with score 0 and no positions.
std::vector<Match> rank(std::string_view query, std::span<const std::string_view> candidates);
std::vector<Match> rank(std::string_view query, std::span<const std::string> candidates);

// The best placement of the query characters (white space already removed, at least one) in the
// candidate: its score and the byte offsets of the matched characters; nothing when they do not
// all occur in order.
std::optional<std::pair<std::int32_t, std::vector<size_t>>> align(
    std::span<const char32_t> query, std::string_view candidate);

// 32 when the candidate's character at `column` starts a word: the first character, an
// alphanumeric one after one that is not, or an upper-case letter after a lower-case one; else 0.
// `chars` holds the candidate's characters with their byte offsets.
std::int32_t bonus(std::span<const std::pair<size_t, char32_t>> chars, size_t column);

}  // namespace korl_desktop::fuzzy
