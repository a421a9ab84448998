/*
 * Plays one round on a bench of pseudo-terminal boards and measures what their monitors printed.
 * The boards come up first and go into a port listing; then one monitor per board is started, the
 * boards send their lines, and the monitors are waited for and judged in turn. One index ties a
 * board to its monitor and its result, and line_of makes both the lines sent and the lines looked
 * for, so the two cannot drift apart.
 */
#include "support/board_farm.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"

namespace korl_test {
namespace {

using namespace std::chrono_literals;

// Sent last by every board and passed to each monitor as --until, so it carries no board number.
constexpr std::string_view kEnd = "END-OF-RUN";
// Generous: the bench runs dozens of monitors on a machine that may be busy with other work.
constexpr auto kStartWait = 120s;
// Longer than the 240s each monitor gets as its own --timeout, so that limit is due first.
constexpr auto kEndWait = 300s;

std::string line_of(std::size_t board, std::size_t n) {
  return fmt::format("farm {} line {}", board, n);
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// What one monitor printed of its board's lines.
void judge(const std::string& out, std::size_t board, std::size_t lines, FarmMonitor& monitor) {
  // A set, so a line printed twice counts once and cannot make up for one that is missing.
  std::unordered_set<std::string> seen;
  std::optional<std::uint64_t> last_ts;
  std::uint64_t longest = 0;
  std::size_t from = 0;
  while (from < out.size()) {
    auto end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    // With exceptions off, text that is not JSON gives a discarded value, which is no object and
    // is skipped below.
    auto event = nlohmann::json::parse(out.substr(from, end - from), nullptr, false);
    from = end + 1;
    if (!event.is_object() || event.value("event", "") != "line") continue;
    std::string text = event.value("text", "");
    if (text != kEnd && !text.starts_with(fmt::format("farm {} line ", board))) continue;
    seen.insert(text);
    const std::uint64_t ts = event.value("ts", std::uint64_t{0});
    // Timestamps are unsigned, so a step back must not be subtracted. For 100, 350, 340 the
    // longest stays 250, and the next gap counts from 340.
    if (last_ts && ts > *last_ts) longest = std::max(longest, ts - *last_ts);
    last_ts = ts;
  }
  monitor.lost = 0;
  for (std::size_t n = 0; n < lines; ++n) monitor.lost += seen.contains(line_of(board, n)) ? 0 : 1;
  // The end marker counts as one more line: with 200 lines, 3 of them missing and no marker, lost
  // is 4. Empty output gives 201.
  if (!seen.contains(std::string(kEnd))) ++monitor.lost;
  monitor.longest_silence = std::chrono::milliseconds(longest);
}

}  // namespace

// A round that failed has no monitors and so gives 0 here: look at `failure` before trusting the
// sum.
std::size_t FarmRound::lines_lost() const {
  std::size_t lost = 0;
  for (const auto& m : monitors) lost += m.lost;
  return lost;
}

std::chrono::milliseconds FarmRound::longest_silence() const {
  std::chrono::milliseconds longest{0};
  for (const auto& m : monitors) longest = std::max(longest, m.longest_silence);
  return longest;
}

FarmRound play_farm_round(const FarmPlan& plan) {
  FarmRound round;
  // Declared before the boards and the monitors, so it is destroyed after them, on the early
  // return too.
  TempDir work;
  std::vector<std::unique_ptr<PtyBoard>> boards;
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < plan.boards; ++i) {
    boards.push_back(std::make_unique<PtyBoard>(fmt::format("ttyFARM{}", i)));
    ports.push_back({{"path", boards.back()->port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", fmt::format("FARM{}", i)}}},
                     {"description", "farm board"}});
  }
  RunOptions options;
  options.env = {{"KORL_EXTRA_PORTS", work.write("ports.json", ports.dump()).string()},
                 {"NO_COLOR", "1"}};
  options.cwd = work.path();

  // One after another: each follows its board (opening it resets it) before the next starts, so
  // that the first serves and every later one goes through it.
  std::vector<std::unique_ptr<Running>> monitors;
  for (std::size_t i = 0; i < plan.boards; ++i) {
    monitors.push_back(start_korl({"monitor", "--json", "--port", boards[i]->port().string(),
                                   "--until", std::string(kEnd), "--timeout", "240s"},
                                  options));
    if (!boards[i]->wait_for_resets(1, PtyBoard::Deadline(kStartWait))) {
      round.failure = fmt::format("monitor {} never opened its board: {}", i, monitors[i]->err());
      return round;
    }
  }
  for (std::size_t i = 0; i < plan.boards; ++i) {
    // With the default plan board 0 is done after about 0.4 s (200 lines, 2 ms apart) and the
    // others after about 1.2 s.
    const std::size_t count = i == 0 ? plan.first_lines : plan.other_lines;
    std::vector<std::string> lines;
    lines.reserve(count + 1);
    for (std::size_t n = 0; n < count; ++n) lines.push_back(line_of(i, n));
    lines.emplace_back(kEnd);
    boards[i]->play_lines(lines, plan.pace);
  }
  for (std::size_t i = 0; i < plan.boards; ++i) {
    FarmMonitor monitor;
    monitor.status = monitors[i]->wait(kEndWait);
    // Both streams are read only after the wait, so that they hold what the monitor printed up to
    // its end.
    monitor.err = monitors[i]->err();
    judge(monitors[i]->out(), i, i == 0 ? plan.first_lines : plan.other_lines, monitor);
    monitor.gaps_announced = count_of(monitor.err, "board output may be missing");
    monitor.hand_overs = count_of(monitor.err, "handed them over");
    round.monitors.push_back(std::move(monitor));
  }
  return round;
}

}  // namespace korl_test
