// Fuzzy ranking as a picker does it on every keystroke: 10,000 candidates of 40 characters
// against a 6-character query, on one core. A palette keystroke must not miss a frame, so the
// goal is under 5 ms per ranking.
//
// Candidates are command-like labels: words of a small vocabulary in varying case, joined by
// spaces, hyphens and underscores and cut to 40 characters, so that most hold the query's letters
// in order and are aligned in full. BM_RankAccented puts an accented letter or a Greek capital in
// every word, so that characters take the Unicode path (properties and full lower-casing from
// ICU) instead of the ASCII one. BM_RankMostMatch asks for letters that nearly every candidate
// holds in order, so that nearly all are aligned in full. `matched` is the number of candidates
// that matched.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "benchmark_main.hpp"
#include "desktop/kit/fuzzy.hpp"

namespace {

std::vector<std::string> candidates(bool accented) {
  const std::vector<std::string> words = {
      "build",   "Flash",   "project", "board",    "Monitor", "record", "replay", "toggle",
      "sidebar", "Theme",   "select",  "settings", "open",    "folder", "clean",  "run",
      "agent",   "Policy",  "install", "toolchain", "check",  "update", "stop",   "erase"};
  const std::vector<std::string> marks = {"é", "ü", "Σ", "ø", "ñ", "Å"};
  const std::string joins = " -_ ";
  std::mt19937 random(7);
  std::vector<std::string> out;
  out.reserve(10000);
  while (out.size() < 10000) {
    std::string text;
    size_t chars = 0;
    while (chars < 40) {
      std::string word = words[random() % words.size()];
      if (accented) word.insert(random() % word.size(), marks[random() % marks.size()]);
      for (size_t i = 0; i < word.size() && chars < 40;) {
        // Whole characters only: a mark is two bytes.
        const size_t n = (static_cast<unsigned char>(word[i]) & 0x80) ? 2 : 1;
        text.append(word, i, n);
        i += n;
        ++chars;
      }
      if (chars < 40) {
        text += joins[random() % joins.size()];
        ++chars;
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

void rank_all(benchmark::State& state, bool accented, std::string_view query = "flsbrd") {
  const auto list = candidates(accented);
  size_t matched = 0;
  for (auto _ : state) {
    auto ranked = korl_desktop::fuzzy::rank(query, std::span<const std::string>(list));
    matched = ranked.size();
    benchmark::DoNotOptimize(ranked);
  }
  state.counters["matched"] = double(matched);
}

void BM_Rank(benchmark::State& state) { rank_all(state, false); }
void BM_RankAccented(benchmark::State& state) { rank_all(state, true); }
// A query that nearly every candidate holds: each is aligned in full.
void BM_RankMostMatch(benchmark::State& state) { rank_all(state, false, "eetoer"); }

BENCHMARK(BM_Rank)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankAccented)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankMostMatch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return korl_bench::run_benchmarks(argc, argv); }
