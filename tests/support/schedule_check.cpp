#include "support/schedule_check.hpp"

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace korl_test::schedule {

namespace {

// How long a korl may take to end once its end was asked for and the last write it could be
// waiting for has ended: far more than any bound korl keeps, so that a busy machine never trips
// it, and far less than "for ever".
constexpr double kEndBound = 20.0;
// How much later than the request to stop a tool may be started and still count as decided
// before it: korl forks a moment after it decides.
constexpr double kForkSlack = 0.1;
// A line of korl's said more often than this is a loop, not a message.
constexpr int kRepeatsAllowed = 5;

std::string at(const Observed& o, double t) {
  return fmt::format("{:.2f} s", t - o.origin);
}

std::string run_name(const Observed& o, const ToolRun& run) {
  return fmt::format("the {} tool run for {} (process {}, started at {})", run.what, run.requester,
                     run.pid, at(o, run.forked));
}

// When the run last had the port open: its logged close, else the last look that saw it hold
// the port, else its last block.
double held_until(const Observed& o, const ToolRun& run) {
  if (run.closed) return *run.closed;
  double last = run.opened.value_or(run.forked);
  for (const auto& look : o.looks) {
    if (look.holders.contains(run.pid)) last = std::max(last, look.to);
  }
  if (!run.blocks.empty()) last = std::max(last, run.blocks.back());
  return last;
}

std::string holder_name(const Observed& o, pid_t pid) {
  auto it = o.holder_names.find(pid);
  return fmt::format("process {} ({})", pid, it == o.holder_names.end() ? "?" : it->second);
}

// Whether `pid`, seen holding the port with its parent, is a fork of it not yet past its exec:
// it holds its parent's descriptor, which its exec closes, and has the parent's command line.
// korl-desktop forks its build so while its reader holds the port. The names are those first
// seen, so a child seen holding the port for longer than a fork takes to exec, which may have
// kept a descriptor past its exec, is no such fork.
bool unexeced_fork(const Observed& o, pid_t pid, pid_t parent) {
  auto name = o.holder_names.find(pid);
  auto parent_name = o.holder_names.find(parent);
  if (name == o.holder_names.end() || parent_name == o.holder_names.end() ||
      name->second != parent_name->second) {
    return false;
  }
  std::optional<double> first, last;
  for (const auto& look : o.looks) {
    if (!look.holders.contains(pid)) continue;
    if (!first) first = look.from;
    last = look.to;
  }
  return first && *last - *first < 0.5;
}

// The looks with each holder that is a tool's child (forked, not yet past its exec) counted as
// that tool, and each fork of a holder not yet past its exec as that holder.
std::vector<PortWatch::Look> as_owners(const Observed& o) {
  std::set<pid_t> tools;
  for (const auto& run : o.runs) tools.insert(run.pid);
  std::vector<PortWatch::Look> looks = o.looks;
  for (auto& look : looks) {
    std::set<pid_t> owners;
    for (pid_t pid : look.holders) {
      auto parent = o.holder_parents.find(pid);
      const bool child =
          parent != o.holder_parents.end() &&
          (tools.contains(parent->second) ||
           (look.holders.contains(parent->second) && unexeced_fork(o, pid, parent->second)));
      owners.insert(child ? parent->second : pid);
    }
    look.holders = std::move(owners);
  }
  return looks;
}

void one_holder(const Observed& observed, std::vector<std::string>& out) {
  Observed o = observed;
  o.looks = as_owners(observed);
  std::set<std::pair<pid_t, pid_t>> told;
  // Two processes seen holding the port in two looks in a row held it together in between: each
  // held it from its first look to its second, and the first look ended before the second began.
  for (std::size_t i = 1; i < o.looks.size(); ++i) {
    std::vector<pid_t> both;
    for (pid_t pid : o.looks[i - 1].holders) {
      if (o.looks[i].holders.contains(pid)) both.push_back(pid);
    }
    for (std::size_t a = 0; a < both.size(); ++a) {
      for (std::size_t b = a + 1; b < both.size(); ++b) {
        if (!told.insert({both[a], both[b]}).second) continue;
        out.push_back(fmt::format(
            "Two processes held the board's port at once: {} and {} both had it open from {} "
            "to {}.",
            holder_name(o, both[a]), holder_name(o, both[b]), at(o, o.looks[i - 1].to),
            at(o, o.looks[i].from)));
      }
    }
  }
  std::set<pid_t> tools;
  for (const auto& run : o.runs) tools.insert(run.pid);
  for (const auto& run : o.runs) {
    if (!run.opened) continue;
    const double from = *run.opened;
    const double to = held_until(o, run);
    // Another process found holding the port by a look made wholly inside the tool's hold.
    for (const auto& look : o.looks) {
      if (look.from <= from || look.to >= to) continue;
      for (pid_t pid : look.holders) {
        if (pid == run.pid || tools.contains(pid)) continue;
        if (!told.insert({run.pid, pid}).second) continue;
        out.push_back(fmt::format(
            "A reader opened the board's port while a tool wrote it: {} held it at {}, while "
            "{} had it open from {} to {}.",
            holder_name(o, pid), at(o, look.from), run_name(o, run), at(o, from), at(o, to)));
      }
    }
  }
  for (std::size_t i = 0; i < o.runs.size(); ++i) {
    for (std::size_t j = i + 1; j < o.runs.size(); ++j) {
      const ToolRun& a = o.runs[i];
      const ToolRun& b = o.runs[j];
      if (!a.opened || !b.opened) continue;
      const double from = std::max(*a.opened, *b.opened);
      const double to = std::min(held_until(o, a), held_until(o, b));
      if (from < to) {
        out.push_back(
            fmt::format("Two tools wrote the board at once: {} and {} both had the "
                        "port open from {} to {}.",
                        run_name(o, a), run_name(o, b), at(o, from), at(o, to)));
      }
    }
  }
  for (const auto& run : o.runs) {
    if (!run.refused) continue;
    std::string who;
    for (const auto& look : o.looks) {
      if (look.from <= run.forked) continue;
      for (pid_t pid : look.holders) who += (who.empty() ? "" : ", ") + holder_name(o, pid);
      if (!who.empty()) break;
    }
    out.push_back(fmt::format("{} could not open the board's port: another process held it{}.",
                              run_name(o, run), who.empty() ? "" : " (" + who + ")"));
  }
}

std::vector<const ToolRun*> runs_of(const Observed& o, const std::string& requester) {
  std::vector<const ToolRun*> own;
  for (const auto& run : o.runs) {
    if (run.requester == requester) own.push_back(&run);
  }
  return own;
}

// An erase that ends early may say so in its own words: the board may be half-erased.
bool says_half_written(const Party& p, const ToolRun& run) {
  auto says = [&](const std::string& text) {
    return text.find("half-written") != std::string::npos ||
           (run.what == "erase" && text.find("half-erased") != std::string::npos);
  };
  if (p.words && says(*p.words)) return true;
  for (const auto& line : p.audit) {
    if (says(line.dump())) return true;
  }
  return false;
}

void truthful_ends(const Observed& o, const Party& p, std::vector<std::string>& out) {
  const auto own = runs_of(o, p.name);
  const ToolRun* last = own.empty() ? nullptr : own.back();
  if (p.succeeded.value_or(false)) {
    if (last == nullptr) {
      out.push_back(fmt::format("{} answered success, but no write ran for it.", p.label));
    } else if (!last->finished) {
      out.push_back(
          fmt::format("{} answered success, but its last write ended after {} of {} blocks: {}.",
                      p.label, last->blocks.size(), last->planned, run_name(o, *last)));
    } else if (last->opened && last->closed) {
      // Nothing may write the board between the write's start and the answer that calls it
      // whole; for a command that follows the board afterwards, until the write's own end. A
      // command that Ctrl+Z stopped once its write had ended answers after `fg` what it knew
      // when it stopped, and one stopped while its write ended what it knew at that end: another
      // write meanwhile is a later one.
      double answered = p.follows_after ? *last->closed : p.answered.value_or(*last->closed);
      if (p.paused_at && *p.paused_at > *last->closed) answered = std::min(answered, *p.paused_at);
      if (p.paused_at && *p.paused_at <= *last->closed &&
          (!p.continued_at || *p.continued_at > *last->closed)) {
        answered = std::min(answered, *last->closed);
      }
      for (const auto& run : o.runs) {
        if (&run == last) continue;
        for (double block : run.blocks) {
          // A quarter of a second of slack: the moment a process is seen to end comes a look
          // after it ended.
          if (block > *last->opened && block < answered - 0.25) {
            out.push_back(fmt::format(
                "{} answered success at {}, but {} wrote the board at {}, after its own write "
                "began at {}.",
                p.label, at(o, answered), run_name(o, run), at(o, block), at(o, *last->opened)));
            break;
          }
        }
      }
    }
  }
  if (last != nullptr && !last->finished && !last->blocks.empty() && !p.killed &&
      (p.words || !p.audit.empty()) && !says_half_written(p, *last)) {
    out.push_back(fmt::format(
        "{}'s last write stopped after {} of {} blocks ({}), and it never said that the board "
        "may be half-written.",
        p.label, last->blocks.size(), last->planned, run_name(o, *last)));
  }
  if (p.agent && p.audit_expected) {
    bool wrote = false;
    for (const ToolRun* run : own) wrote = wrote || !run->blocks.empty();
    bool logged = false;
    for (const auto& line : p.audit) {
      const std::string tool = line.value("tool", "");
      logged = logged || tool == "flash" || tool == "erase" || tool == "run";
    }
    if (wrote && !logged) {
      out.push_back(
          fmt::format("{} wrote the board, and the agent log has no line for that "
                      "write.",
                      p.label));
    }
  }
}

// How much later than meant the watch's looks began between `from` and `to`, at most. What
// delays the harness's own thread on a loaded machine delays korl's fork after its decision as
// much, and neither can be seen from here.
double lateness(const Observed& o, double from, double to) {
  if (o.look_every <= 0) return 0;
  double most = 0;
  for (std::size_t i = 1; i < o.looks.size(); ++i) {
    const auto& before = o.looks[i - 1];
    const auto& look = o.looks[i];
    if (look.from < from || before.from > to) continue;
    most = std::max(most, look.from - before.from - o.look_every);
  }
  return most;
}

void no_start_after_stop(const Observed& o, const Party& p, std::vector<std::string>& out) {
  for (const ToolRun* run : runs_of(o, p.name)) {
    if (p.stop_at && run->forked > *p.stop_at + kForkSlack + lateness(o, *p.stop_at, run->forked)) {
      out.push_back(fmt::format(
          "A write started for {} after it was told to stop: {} "
          "began {:.2f} s after {} at {}.",
          p.label, run_name(o, *run), run->forked - *p.stop_at, p.stop_by, at(o, *p.stop_at)));
    } else if (p.ended && run->forked > *p.ended + kForkSlack) {
      out.push_back(fmt::format("A write started for {} after it had ended at {}: {}.", p.label,
                                at(o, *p.ended), run_name(o, *run)));
    }
  }
}

// A write is cut only by its requester's wish or by a second act at the process that runs it:
// one Ctrl+C, one SIGTERM or one closed terminal at a server is one stop, and a reader that
// leaves is no request to stop a write.
void cut_only_when_asked(const Observed& o, std::vector<std::string>& out) {
  int server_acts = 0;
  for (const auto& p : o.parties) {
    if (p.role == Party::Role::server) server_acts = p.stop_acts;
  }
  for (const auto& run : o.runs) {
    auto signal = std::find_if(run.signals.begin(), run.signals.end(),
                               [](const auto& s) { return s.second != "CONT"; });
    if (signal == run.signals.end()) continue;
    const Party* requester = nullptr;
    for (const auto& p : o.parties) {
      if (p.role == Party::Role::requester && p.name == run.requester) requester = &p;
    }
    if (requester == nullptr) continue;
    const double cut = signal->first;
    if (requester->stop_at && *requester->stop_at <= cut) continue;
    if (server_acts >= 2) continue;
    out.push_back(fmt::format(
        "{} was cut by SIG{} at {}, though {} had not asked to stop and nobody asked the server "
        "twice.",
        run_name(o, run), signal->second, at(o, cut), requester->label));
  }
}

void bounded(const Observed& o, const Party& p, std::vector<std::string>& out) {
  if (p.end_asked) {
    double writes = 0;
    for (const auto& run : o.runs) writes = std::max(writes, held_until(o, run));
    const double bound = std::max(*p.end_asked, writes) + kEndBound;
    if (!p.ended || *p.ended > bound) {
      out.push_back(fmt::format(
          "{} did not end within {:.0f} s of being asked to at {} and of the last write's end at "
          "{}: {}.",
          p.label, kEndBound, at(o, *p.end_asked), at(o, writes),
          p.ended ? "it ended at " + at(o, *p.ended) : std::string("it was still running")));
    }
  }
  if (!p.words) return;
  std::map<std::string, int> seen;
  std::istringstream in(*p.words);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // The board's own lines, the shell's prompts and the harness's markers; and what a reader
    // says each time it has the port back after another's write, once a write.
    if (line.empty() || line.find("tick ") != std::string::npos ||
        line.find("<<") != std::string::npos || line.starts_with("$") ||
        line.find("reconnected on") != std::string::npos ||
        line.find("could not reset the board") != std::string::npos) {
      continue;
    }
    if (++seen[line] == kRepeatsAllowed + 1) {
      out.push_back(fmt::format("{} said one line more than {} times: \"{}\".", p.label,
                                kRepeatsAllowed, line));
    }
  }
}

void follows_on(const Observed& o, const Party& p, const Party* server,
                std::vector<std::string>& out) {
  if (!p.words) return;
  const std::string& text = *p.words;
  static const std::regex tick(R"(tick (\d+))");
  static const std::regex lost(R"(([\d,]+) lines? of the board (?:were|was) lost)");
  std::vector<std::pair<std::size_t, long>> printed;  // where in the text, which tick
  for (auto it = std::sregex_iterator(text.begin(), text.end(), tick); it != std::sregex_iterator();
       ++it) {
    printed.push_back({static_cast<std::size_t>(it->position(0)), std::stol((*it)[1].str())});
  }
  for (std::size_t i = 1; i < printed.size(); ++i) {
    if (printed[i].second <= printed[i - 1].second) {
      out.push_back(
          fmt::format("The follower printed the board's line \"tick {}\" after \"tick "
                      "{}\": each line once and in order.",
                      printed[i].second, printed[i - 1].second));
      break;
    }
  }
  for (auto it = std::sregex_iterator(text.begin(), text.end(), lost); it != std::sregex_iterator();
       ++it) {
    std::string digits = (*it)[1].str();
    std::erase(digits, ',');
    const long counted = std::stol(digits);
    const auto where = static_cast<std::size_t>(it->position(0));
    long before = -1, after = -1;
    for (const auto& [pos, n] : printed) {
      if (pos < where) before = n;
      if (pos > where && after < 0) after = n;
    }
    if (before >= 0 && after >= 0 && counted > after - before - 1) {
      out.push_back(
          fmt::format("The follower counted {} lines lost, but only {} are missing "
                      "between \"tick {}\" and \"tick {}\".",
                      counted, after - before - 1, before, after));
    }
  }
  if (o.board_unplugged) return;
  if (p.ended && p.end_asked && *p.ended < *p.end_asked) {
    out.push_back(
        fmt::format("The follower ended at {}, before it was asked to: a follower goes "
                    "on across the server's end.",
                    at(o, *p.ended)));
    return;
  }
  if (server != nullptr && server->ended && p.end_asked && *server->ended < *p.end_asked) {
    bool after = false;
    for (const auto& [pos, n] : printed) {
      after = after || (n >= 0 && static_cast<std::size_t>(n) < o.ticks.size() &&
                        o.ticks[static_cast<std::size_t>(n)] > *server->ended);
    }
    if (!after) {
      out.push_back(
          fmt::format("The follower printed nothing that the board said after the "
                      "server ended at {}.",
                      at(o, *server->ended)));
    }
  }
}

}  // namespace

std::string tool_script(const std::string& log) {
  return fmt::format(R"SH(log='{}'
tag="${{HARNESS_REQUESTER:-none}}"
note() {{ printf '%s %s %s %s\n' "$EPOCHREALTIME" "$$" "$tag" "$*" >> "$log"; }}
case "$KORL_FAKE_PROGRAM $1 $2" in
  "cargo espflash flash"*) what=flash; blocks=10 ;;
  "espflash erase-flash"*) what=erase; blocks=6 ;;
  *) exit 0 ;;
esac
pace=0.3
if [ "$tag" = s ]; then pace=0.02; blocks=3; fi
port=; prev=
for a in "$@"; do
  if [ "$prev" = --port ]; then port="$a"; fi
  prev="$a"
done
read -r -a stat < /proc/$$/stat
note "begin $what ${{stat[21]}} $blocks"
for sig in INT TERM HUP; do
  trap "note 'signal $sig'; exec 3>&-; note close; trap - $sig; kill -$sig \$\$" $sig
done
trap 'note "signal CONT"' CONT
if [ -z "$port" ] || [ ! -e "$port" ]; then
  note missing; echo "Error: the serial port $port was not found" >&2; exit 1
fi
if ! {{ exec 3<>"$port"; }} 2>/dev/null; then
  note refused; echo "Error: the serial port $port is busy" >&2; exit 1
fi
note open
say() {{ [ "$what" = flash ] && echo "[2025-01-01T10:00:02Z DEBUG] Writing command: $*" >&2; }}
say "FlashDeflBegin {{ size: 1000, blocks: $blocks, block_size: 4000, offset: 10000 }}"
for ((i = 1; i <= blocks; i++)); do
  say "FlashDeflData {{ sequence: $((i - 1)) }}"
  sleep "$pace" 3>&-
  if ! printf B >&3 2>/dev/null; then
    exec 3>&-; note "broken $i"; note close
    echo "Error: the serial port went away" >&2; exit 1
  fi
  note "block $i"
done
exec 3>&-
note close
note end
)SH",
                     log);
}

std::vector<ToolRun> parse_tool_log(const std::string& text) {
  std::vector<ToolRun> runs;
  std::map<pid_t, std::size_t> by_pid;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double t = 0;
    pid_t pid = 0;
    std::string requester, what;
    if (!(fields >> t >> pid >> requester >> what)) continue;
    if (what == "begin") {
      ToolRun run;
      run.pid = pid;
      run.requester = requester;
      long long ticks = 0;
      fields >> run.what >> ticks >> run.planned;
      run.forked = started_at(ticks);
      by_pid[pid] = runs.size();
      runs.push_back(run);
      continue;
    }
    auto it = by_pid.find(pid);
    if (it == by_pid.end()) continue;
    ToolRun& run = runs[it->second];
    if (what == "open") run.opened = t;
    if (what == "close") run.closed = t;
    if (what == "block") run.blocks.push_back(t);
    if (what == "end") run.finished = static_cast<int>(run.blocks.size()) == run.planned;
    if (what == "refused") run.refused = true;
    if (what == "missing") run.missing = true;
    if (what == "broken") run.broken = true;
    if (what == "signal") {
      std::string sig;
      fields >> sig;
      run.signals.push_back({t, sig});
    }
  }
  return runs;
}

std::vector<std::string> check(const Observed& o) {
  std::vector<std::string> out;
  one_holder(o, out);
  cut_only_when_asked(o, out);
  const Party* server = nullptr;
  for (const auto& p : o.parties) {
    if (p.role == Party::Role::server) server = &p;
  }
  for (const auto& p : o.parties) {
    if (p.role == Party::Role::requester) {
      truthful_ends(o, p, out);
      no_start_after_stop(o, p, out);
    }
    bounded(o, p, out);
    if (p.role == Party::Role::follower) follows_on(o, p, server, out);
  }
  for (pid_t pid : o.tools_left) {
    std::string whose = "?";
    for (const auto& run : o.runs) {
      if (run.pid == pid) whose = run_name(o, run);
    }
    out.push_back(
        fmt::format("A tool outlived the schedule: {} still ran after every korl had "
                    "ended.",
                    whose));
  }
  return out;
}

}  // namespace korl_test::schedule
