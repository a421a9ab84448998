#include "desktop/kit/fuzzy.hpp"

#include <algorithm>
#include <limits>

#include "desktop/kit/unicode.hpp"

namespace korl_desktop::fuzzy {

namespace {

constexpr std::int32_t kMatch = 16;
constexpr std::int32_t kBoundary = 32;
constexpr std::int32_t kConsecutive = 24;
constexpr std::int32_t kGapStart = 6;
constexpr std::int32_t kGapExtension = 1;
constexpr size_t kLeadingGapLimit = 8;
constexpr std::int32_t kEmpty = std::numeric_limits<std::int32_t>::min();

// A query character with its lower-case form, worked out once per query.
struct QueryChar {
  char32_t ch;
  unicode::Lower lower;
};

// The buffers one candidate's alignment fills; a ranking reuses them from candidate to candidate.
struct Scratch {
  std::vector<std::pair<size_t, char32_t>> chars;
  std::vector<unicode::Lower> lowered;
  std::vector<std::int32_t> bonuses;
  std::vector<Step> table;  // score kEmpty: the query so far cannot end there
};

std::vector<QueryChar> query_chars(std::span<const char32_t> query) {
  std::vector<QueryChar> out;
  out.reserve(query.size());
  for (char32_t c : query) out.push_back({c, unicode::lower(c)});
  return out;
}

std::vector<char32_t> without_white_space(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    auto d = unicode::decode(text, i);
    if (!unicode::is_white_space(d.ch)) out.push_back(d.ch);
    i += d.length;
  }
  return out;
}

bool same(const QueryChar& q, char32_t c, const unicode::Lower& c_lower) {
  return q.ch == c || q.lower == c_lower;
}

struct Aligned {
  std::int32_t score;
  size_t length;  // the candidate's, in characters
};

// The alignment of one candidate; `positions` receives the matched byte offsets.
std::optional<Aligned> align_into(std::span<const QueryChar> query, std::string_view candidate,
                                  Scratch& s, std::vector<size_t>& positions) {
  const size_t m = query.size();
  s.chars.clear();
  s.lowered.clear();
  for (size_t i = 0; i < candidate.size();) {
    auto d = unicode::decode(candidate, i);
    s.chars.emplace_back(i, d.ch);
    s.lowered.push_back(unicode::lower(d.ch));
    i += d.length;
  }
  const size_t n = s.chars.size();
  if (m == 0 || m > n) return std::nullopt;
  // Most candidates of a narrowed list do not hold the query at all: one greedy pass tells.
  size_t found = 0;
  for (size_t j = 0; j < n && found < m; ++j)
    if (same(query[found], s.chars[j].second, s.lowered[j])) ++found;
  if (found < m) return std::nullopt;

  s.bonuses.resize(n);
  for (size_t j = 0; j < n; ++j) s.bonuses[j] = bonus(s.chars, j);
  s.table.assign(m * n, Step{kEmpty, 0});
  auto* table = s.table.data();

  for (size_t j = 0; j < n; ++j)
    if (same(query[0], s.chars[j].second, s.lowered[j]))
      table[j] = {kMatch + s.bonuses[j] - std::int32_t(std::min(j, kLeadingGapLimit)), 0};

  for (size_t i = 1; i < m; ++i) {
    const Step* prev = table + (i - 1) * n;
    Step* row = table + i * n;
    // The best predecessor two or more columns back, already charged for the gap to here.
    bool gap = false;
    std::int32_t gap_score = 0;
    size_t gap_from = 0;
    for (size_t j = 1; j < n; ++j) {
      if (j >= 2) {
        if (gap) gap_score -= kGapExtension;
        if (prev[j - 2].score != kEmpty) {
          const std::int32_t fresh = prev[j - 2].score - kGapStart;
          if (!gap || fresh > gap_score) {
            gap = true;
            gap_score = fresh;
            gap_from = j - 2;
          }
        }
      }
      bool has = false;
      std::int32_t value = 0;
      size_t from = 0;
      if (prev[j - 1].score != kEmpty) {
        has = true;
        value = prev[j - 1].score + kConsecutive;
        from = j - 1;
        if (gap && gap_score > value) {
          value = gap_score;
          from = gap_from;
        }
      } else if (gap) {
        has = true;
        value = gap_score;
        from = gap_from;
      }
      if (has && same(query[i], s.chars[j].second, s.lowered[j]))
        row[j] = {value + kMatch + s.bonuses[j], from};
    }
  }

  const Step* last = table + (m - 1) * n;
  std::optional<size_t> end;
  for (size_t j = 0; j < n; ++j)
    if (last[j].score != kEmpty && (!end || last[j].score > last[*end].score)) end = j;
  if (!end) return std::nullopt;

  positions.assign(m, 0);
  size_t column = *end;
  for (size_t i = m; i-- > 0;) {
    positions[i] = s.chars[column].first;
    column = table[i * n + column].from;
  }
  return Aligned{last[*end].score, n};
}

template <typename Text>
std::vector<Match> rank_texts(std::string_view query, std::span<const Text> candidates) {
  const auto chars = without_white_space(query);
  std::vector<Match> out;
  if (chars.empty()) {
    out.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) out.push_back({{}, i, 0});
    return out;
  }
  const auto q = query_chars(chars);
  Scratch scratch;
  std::vector<size_t> lengths;
  std::vector<size_t> positions;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto aligned = align_into(q, std::string_view(candidates[i]), scratch, positions);
    if (!aligned) continue;
    out.push_back({positions, i, aligned->score});
    lengths.push_back(aligned->length);
  }
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (out[a].score != out[b].score) return out[a].score > out[b].score;
    if (lengths[a] != lengths[b]) return lengths[a] < lengths[b];
    return out[a].index < out[b].index;
  });
  std::vector<Match> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace

std::int32_t bonus(std::span<const std::pair<size_t, char32_t>> chars, size_t column) {
  if (column >= chars.size()) return 0;
  if (column == 0) return kBoundary;
  const char32_t p = chars[column - 1].second, c = chars[column].second;
  if (!unicode::is_alphanumeric(p) && unicode::is_alphanumeric(c)) return kBoundary;
  if (unicode::is_lowercase(p) && unicode::is_uppercase(c)) return kBoundary;
  return 0;
}

std::optional<std::pair<std::int32_t, std::vector<size_t>>> align(
    std::span<const char32_t> query, std::string_view candidate) {
  Scratch scratch;
  std::vector<size_t> positions;
  auto aligned = align_into(query_chars(query), candidate, scratch, positions);
  if (!aligned) return std::nullopt;
  return std::pair{aligned->score, std::move(positions)};
}

std::vector<Match> rank(std::string_view query, std::span<const std::string_view> candidates) {
  return rank_texts(query, candidates);
}

std::vector<Match> rank(std::string_view query, std::span<const std::string> candidates) {
  return rank_texts(query, candidates);
}

}  // namespace korl_desktop::fuzzy
