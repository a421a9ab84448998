#include "desktop/kit/fuzzy.hpp"

#include <algorithm>
#include <array>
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

// A lower-case form as one value, so that most comparisons are one: the mapped character when the
// mapping is one character, else this mark, which sends the comparison to the whole mapping.
constexpr char32_t kLongMapping = 0xFFFFFFFE;
char32_t key_of(const unicode::Lower& lower) {
  return lower.size == 1 ? lower.chars[0] : kLongMapping;
}

// A query character with its lower-case form, worked out once per query.
struct QueryChar {
  char32_t ch;
  unicode::Lower lower;
  char32_t key;
};

// Lower-casing beyond ASCII asks ICU for a full mapping, which costs far more than the rest of a
// character's work; a ranking meets the same few characters again and again.
class LowerCache {
 public:
  LowerCache() {
    for (auto& slot : slots_) slot.first = kNone;
  }
  unicode::Lower operator()(char32_t c) {
    auto& slot = slots_[c % slots_.size()];
    if (slot.first != c) slot = {c, unicode::lower(c)};
    return slot.second;
  }

 private:
  static constexpr char32_t kNone = 0xFFFFFFFF;
  std::array<std::pair<char32_t, unicode::Lower>, 512> slots_;
};

// The buffers one candidate's alignment fills; a ranking reuses them from candidate to candidate.
struct Scratch {
  LowerCache lower;
  std::vector<std::pair<size_t, char32_t>> chars;
  std::vector<std::int32_t> bonuses;
  std::vector<Step> table;  // score kEmpty: the query so far cannot end there
};

std::vector<QueryChar> query_chars(std::span<const char32_t> query) {
  std::vector<QueryChar> out;
  out.reserve(query.size());
  for (char32_t c : query) {
    const auto lower = unicode::lower(c);
    out.push_back({c, lower, key_of(lower)});
  }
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

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The query character matches the candidate's: the same character, or the same full lower-case
// mapping. Plain ASCII needs no call out.
[[gnu::noinline]] bool matches_beyond_ascii(const QueryChar& q, char32_t c, LowerCache& lower) {
  const auto mapped = lower(c);
  return key_of(mapped) == q.key && (q.key != kLongMapping || mapped == q.lower);
}
inline bool matches(const QueryChar& q, char32_t c, LowerCache& lower) {
  if (q.ch == c) return true;
  if (c < 0x80) return ascii_lower(c) == q.key;
  return matches_beyond_ascii(q, c, lower);
}

// Whether the query's characters all occur in the candidate in order: the placement that takes
// each at its first chance finds them if any does. Most candidates of a long list fail here, so
// it reads the text in place.
bool holds_in_order(std::span<const QueryChar> query, std::string_view candidate,
                    LowerCache& lower) {
  size_t found = 0;
  for (size_t i = 0; i < candidate.size() && found < query.size();) {
    const auto b = static_cast<unsigned char>(candidate[i]);
    if (b < 0x80) {
      if (matches(query[found], b, lower)) ++found;
      ++i;
      continue;
    }
    const auto d = unicode::decode(candidate, i);
    if (matches(query[found], d.ch, lower)) ++found;
    i += d.length;
  }
  return found == query.size();
}

// What of a character decides word starts.
struct Kind {
  bool alphanumeric, lower, upper;
};
[[gnu::noinline]] Kind kind_beyond_ascii(char32_t c) {
  return {unicode::is_alphanumeric(c), unicode::is_lowercase(c), unicode::is_uppercase(c)};
}
inline Kind kind_of(char32_t c) {
  if (c >= 0x80) return kind_beyond_ascii(c);
  const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
  return {lower || upper || (c >= '0' && c <= '9'), lower, upper};
}
std::int32_t bonus_between(Kind previous, Kind current) {
  if (!previous.alphanumeric && current.alphanumeric) return kBoundary;
  if (previous.lower && current.upper) return kBoundary;
  return 0;
}

struct Aligned {
  std::int32_t score;
  size_t length;  // the candidate's, in characters
};

// The alignment of one candidate; `positions` receives the matched byte offsets.
std::optional<Aligned> align_into(std::span<const QueryChar> query, std::string_view candidate,
                                  Scratch& s, std::vector<size_t>& positions) {
  const size_t m = query.size();
  if (m == 0 || !holds_in_order(query, candidate, s.lower)) return std::nullopt;
  s.chars.clear();
  s.bonuses.clear();
  Kind previous{};
  for (size_t i = 0; i < candidate.size();) {
    const auto b = static_cast<unsigned char>(candidate[i]);
    const auto d = b < 0x80 ? unicode::Decoded{b, 1} : unicode::decode(candidate, i);
    const Kind kind = kind_of(d.ch);
    s.bonuses.push_back(s.chars.empty() ? kBoundary : bonus_between(previous, kind));
    s.chars.emplace_back(i, d.ch);
    previous = kind;
    i += d.length;
  }
  const size_t n = s.chars.size();

  s.table.assign(m * n, Step{kEmpty, 0});
  auto* table = s.table.data();

  for (size_t j = 0; j < n; ++j)
    if (matches(query[0], s.chars[j].second, s.lower))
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
      if (has && matches(query[i], s.chars[j].second, s.lower))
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
  return bonus_between(kind_of(chars[column - 1].second), kind_of(chars[column].second));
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
