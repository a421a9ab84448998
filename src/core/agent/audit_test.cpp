/*
 * Checks the audit log from three sides: the form of an entry and its line, the append to the
 * file, and Tail's view of the growing log. Many tests walk a table of named cases and put the
 * name in the failure text. Tests that reach the log through paths::agent_log() first create a
 * TempHome; the tail tests then change the file with write_log or from a child shell. Entries come
 * from call() where the text must be predictable, and from Entry::begin where finishing or
 * appending is under test.
 */
#include "core/agent/audit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/model/event.hpp"
#include "core/sys/paths.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::audit {
namespace {

namespace fs = std::filesystem;
using json::Json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Filled by hand instead of through begin, so no clock is involved and the log line is known in
// advance. Tests tell entries apart by `ts`.
Entry call(uint64_t ts, std::string tool = "list_boards") {
  Entry e;
  e.ts = ts;
  e.client = "claude";
  e.tool = std::move(tool);
  e.ms = 7;
  return e;
}

std::vector<uint64_t> stamps(const Tail& tail) {
  std::vector<uint64_t> out;
  for (const Entry& e : tail.entries()) out.push_back(e.ts);
  return out;
}

// Half open: range(2, 5) gives 2, 3, 4.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Replaces the whole log. Binary mode keeps carriage returns and invalid bytes as given, and the
// stream closes at the end of the function, so a poll that follows sees the full content.
void write_log(const std::string& content) {
  fs::create_directories(paths::home());
  std::ofstream out(paths::agent_log(), std::ios::binary | std::ios::trunc);
  out << content;
}

// The log is changed by a separate process, as the agent server changes it; `input` is the
// script's standard input.
void in_child(const std::string& script, const std::string& input = "") {
  // The script runs with "sh" as $0 and the log's path as $1, so a path with spaces needs no
  // escaping inside the script, only the quotes around $1.
  korl_test::RunOptions options;
  options.stdin_text = input;
  auto r =
      korl_test::run_program({"/bin/sh", "-c", script, "sh", paths::agent_log().string()}, options);
  ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}
// The text travels over standard input, so quotes and line feeds in it never meet the shell's
// parser.
void child_appends(const std::string& text) {
  in_child("cat >> \"$1\"", text);
}

TEST(AuditEntryTest, WritesOneLineWithKeysInOrderAndReadsItBack) {
  Entry ok = call(1700000000000);
  ok.ms = 12;

  Entry failed = call(1700000000001, "flash");
  // The empty list stays in the log line: leaving such members out is the business of arguments(),
  // not of the writer.
  failed.args = Json::parse(R"({"port":"/dev/ttyUSB0","baud":921600,"extra":[]})");
  failed.board = "esp32c3-ABC";
  failed.project = "~/blinky";
  failed.outcome = Outcome::failed({ErrorCode::BoardUnreachable, "could not talk to the board"});
  failed.needs_human = recover::NeedsHuman{recover::HumanAction::Replug, "plug it in"};
  failed.ms = 4000;

  Entry denied = call(3, "erase");
  denied.client = "zé \"codex\"";
  denied.args = Json::parse(R"({"board":"lab"})");
  denied.outcome = Outcome::denied({ErrorCode::PolicyDenied, "korl.toml does not let an agent"});
  denied.denied = config::Action::Erase;

  // Arguments need not be an object, and a known project without a board leaves out only the board
  // key.
  Entry odd_args = call(4);
  odd_args.args = "just text";
  odd_args.project = "/p";

  struct Case {
    std::string name;
    Entry entry;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"ok, nothing known", ok,
       R"({"ts":1700000000000,"client":"claude","tool":"list_boards","args":null,"outcome":"ok","ms":12})"},
      {"failed with a person to act", failed,
       R"({"ts":1700000000001,"client":"claude","tool":"flash","args":{"port":"/dev/ttyUSB0","baud":921600,"extra":[]},"board":"esp32c3-ABC","project":"~/blinky","outcome":"failed","detail":{"code":"board_unreachable","message":"could not talk to the board"},"needs_human":{"action":"replug","message":"plug it in"},"ms":4000})"},
      {"denied by the policy", denied,
       R"({"ts":3,"client":"zé \"codex\"","tool":"erase","args":{"board":"lab"},"outcome":"denied","detail":{"code":"policy_denied","message":"korl.toml does not let an agent"},"denied":"erase","ms":7})"},
      {"arguments that are no object, project without board", odd_args,
       R"({"ts":4,"client":"claude","tool":"list_boards","args":"just text","project":"/p","outcome":"ok","ms":7})"},
  };
  for (const auto& c : cases) {
    // The same literal serves both directions, so writer and reader are each held to the text and
    // not merely to each other.
    EXPECT_EQ(log_line(c.entry), c.line + "\n") << c.name;
    auto back = read_entry(c.line);
    ASSERT_TRUE(back) << c.name << ": " << back.error().debug();
    EXPECT_EQ(*back, c.entry) << c.name;
    // Compared as text, where a changed order of members shows.
    EXPECT_EQ(back->args.dump(), c.entry.args.dump()) << c.name << ": argument order kept";
  }
}

TEST(AuditWriterTest, FinishChoosesTheOutcomeFromTheCallsResult) {
  // A fresh entry for each row. finish_with returns a reference into this temporary, which is
  // copied into the row before the full expression ends.
  auto open = [] { return Entry::begin("claude", "erase", Json::parse(R"({"board":"lab"})")); };
  Result<int> denied = fail(error::PolicyDenied{"erase", "lab"});
  // Differs from a known action only by its capital, so the refusal is recognised by its code
  // while the action stays unset.
  Result<int> odd_action = fail(error::PolicyDenied{"Erase", "lab"});
  Result<int> failed = fail(error::ToolMissing{"espflash"});
  struct Case {
    std::string name;
    Entry entry;
    std::string outcome;
    std::optional<config::Action> action;
  };
  const auto started = std::chrono::steady_clock::now();
  const Case cases[] = {
      {"ok", open().finish_with(Result<int>(1)), "ok", std::nullopt},
      {"refused", open().finish_with(denied), "denied", config::Action::Erase},
      {"refused, action not named exactly", open().finish_with(odd_action), "denied", std::nullopt},
      {"failed", open().finish_with(failed), "failed", std::nullopt},
      {"failed by report", open().finish_failed({ErrorCode::Timeout, "timed out after 1s"}),
       "failed", std::nullopt},
  };
  // Finished at once: the duration is no longer than the whole table took to fill, which is
  // 0 ms on an idle machine.
  const auto filled =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  for (const auto& c : cases) {
    EXPECT_EQ(c.entry.outcome.name(), c.outcome) << c.name;
    EXPECT_EQ(c.entry.denied, c.action) << c.name;
    // Each call lies within the span that `filled` measures, and both are cut to whole
    // milliseconds, so the bound holds without a tolerance.
    EXPECT_LE(c.entry.ms, filled) << c.name << ": finished at once";
    EXPECT_LE(c.entry.ts, event::now_ms());
  }
  // Rows 1 and 3 are addressed by position here, so a row put in before them must shift these
  // indexes.
  const Entry& refused = cases[1].entry;
  ASSERT_NE(refused.outcome.detail(), nullptr);
  EXPECT_EQ(refused.outcome.detail()->code, ErrorCode::PolicyDenied);
  EXPECT_EQ(refused.outcome.detail()->message,
            Error(error::PolicyDenied{"erase", "lab"}).message());
  EXPECT_EQ(cases[3].entry.outcome.detail()->code, ErrorCode::ToolMissing);
}

TEST(AuditWriterTest, SettersReplaceAndTheDurationIsMeasured) {
  Entry entry = Entry::begin("codex", "flash", Json::object());
  entry.set_board("first");
  entry.set_board("second");
  entry.set_project("/home/me/blinky");
  entry.set_needs_human({recover::HumanAction::DownloadMode, "hold BOOT"});
  // Falls between begin and finish, and sleep_for waits at least this long, so `ms` cannot be
  // below 20. The upper bound is wide so that a busy machine does not fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  entry.finish(Outcome::ok(), std::nullopt);
  EXPECT_EQ(entry.board, "second");
  EXPECT_EQ(entry.project, "/home/me/blinky");
  EXPECT_GE(entry.ms, 20u);
  EXPECT_LT(entry.ms, 60'000u);
}

TEST(AuditWriterTest, AppendsWholeLinesCreatingTheHomeFolder) {
  korl_test::TempHome home;
  ASSERT_FALSE(fs::exists(home.korl_home()));
  Entry first = Entry::begin("claude", "list_boards", Json());
  first.finish(Outcome::ok(), std::nullopt);
  Entry second = Entry::begin("claude", "reset", Json::parse(R"({"board":"x"})"));
  second.finish_with(Result<void>(fail(error::PolicyDenied{"reset", "x"})));
  ASSERT_TRUE(append(first));
  ASSERT_TRUE(append(second));
  EXPECT_EQ(korl_test::read_file(paths::agent_log()), log_line(first) + log_line(second));
  // Several writers at once still give whole lines, each readable.
  std::vector<std::thread> writers;
  // Each append opens its own descriptor, and flock belongs to the open file, not to the process,
  // so these threads shut each other out as separate servers would.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      // Inside the lambda a failed assertion ends only this thread's loop; the count below would
      // then also fall short.
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(append(second));
    });
  }
  for (auto& w : writers) w.join();
  std::ifstream in(paths::agent_log());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(read_entry(line)) << line;
    ++lines;
  }
  // Two lines from before plus 4 threads times 200 appends.
  EXPECT_EQ(lines, 802);
}

TEST(AuditWriterTest, AFolderInTheWayIsWriteFailed) {
  korl_test::TempDir dir;
  // A folder cannot be opened for writing, so append_to already fails at its open, before the
  // check for a regular file.
  fs::create_directories(dir / "agent.log");
  Entry entry = Entry::begin("claude", "x", Json());
  auto appended = append_to(dir / "agent.log", entry.finish(Outcome::ok(), std::nullopt));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code(), ErrorCode::WriteFailed);
  EXPECT_TRUE(appended.error().message().starts_with("failed to write " +
                                                     (dir / "agent.log").string() + ": "))
      << appended.error().message();
}

// Something at the log's place that is not a regular file korl can append to fails the append
// at once instead of holding the tool call: a FIFO nobody reads (whose blocking open never
// returns), a link (to a file the log must not write through).
TEST(AuditWriterTest, OnlyARegularFileIsAppendedTo) {
  korl_test::TempDir dir;
  // Its content is compared at the end to show that nothing was written through the link.
  fs::path target = dir.write("elsewhere", "kept\n");
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::path log = dir / name / "agent.log";
    fs::create_directories(log.parent_path());
    make(log);
    Entry entry = Entry::begin("claude", "x", Json());
    entry.finish(Outcome::ok(), std::nullopt);
    // The append runs on a thread with its result in a future, so that a hang becomes a failed
    // test after 5 seconds and not a stuck run.
    std::promise<Result<void>> done;
    auto result = done.get_future();
    std::thread writer([&] { done.set_value(append_to(log, entry)); });
    bool returned = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
      // Let a writer stuck in the FIFO's open go before failing.
      int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
      // The thread must be joined before FAIL returns from the test: destroying a joinable
      // std::thread ends the process.
      writer.join();
      ::close(reader);
      FAIL() << "the append did not return";
    }
    writer.join();
    auto appended = result.get();
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().code(), ErrorCode::WriteFailed);
  }
  EXPECT_EQ(korl_test::read_file(target), "kept\n");
}

// A writer that keeps the log locked delays an append by at most the lock wait; the line still
// goes in whole, in one write at the end.
TEST(AuditWriterTest, ALockNeverGivenBackIsWaitedForBoundedly) {
  korl_test::TempDir dir;
  fs::path log = dir.write("agent.log", "");
  // flock ties the lock to this open of the file, so append_to, which opens it again, is shut out
  // even within the same process.
  int holder = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  Entry entry = Entry::begin("claude", "x", Json());
  entry.finish(Outcome::ok(), std::nullopt);
  std::promise<Result<void>> done;
  auto result = done.get_future();
  // 50 ms against a limit of 5 seconds leaves a slow machine room while still telling a bounded
  // wait from an endless one.
  std::thread writer([&] { done.set_value(append_to(log, entry, std::chrono::milliseconds(50))); });
  bool returned = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ::close(holder);  // also lets a writer that waits without a bound go
  writer.join();
  // Asserted only after the join, since an early return would destroy a thread that is still
  // joinable.
  ASSERT_TRUE(returned);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(korl_test::read_file(log), log_line(entry));
}

TEST(AuditEntryTest, ReadingRules) {
  // The rows spell out this entry: client and tool come from `rest`, ts is 1 and ms is 7, so
  // changing call() means changing them too.
  Entry base = call(1);
  Entry denied_erase = base;
  denied_erase.outcome = Outcome::denied({ErrorCode::PolicyDenied, "no"});
  denied_erase.denied = config::Action::Erase;
  Entry failed_replug = base;
  failed_replug.outcome = Outcome::failed({ErrorCode::Io, "gone"});
  failed_replug.needs_human = recover::NeedsHuman{recover::HumanAction::DownloadMode, "hold BOOT"};
  Entry with_board = base;
  with_board.board = "b";
  Entry with_args = base;
  with_args.args = Json::parse(R"({"b":1,"a":2})");

  // Holds no outer braces or commas, so a row can put keys before it, after it or on both sides.
  const std::string rest = R"("client":"claude","tool":"list_boards")";
  struct Case {
    std::string name;
    std::string line;
    std::optional<Entry> expected;  // nothing: the line does not read
  };
  const std::vector<Case> cases = {
      {"keys in another order", R"({"ms":7,"outcome":"ok",)" + rest + R"(,"ts":1})", base},
      {"white space around and inside",
       " \t{ \"ts\" : 1 , " + rest + R"( , "outcome":"ok","ms":7 }  )", base},
      {"unknown keys skipped",
       R"({"ts":1,)" + rest + R"(,"outcome":"ok","ms":7,"later":{"x":[1]},"v":2})", base},
      {"explicit nulls for the optional keys",
       R"({"ts":1,)" + rest +
           R"(,"args":null,"board":null,"project":null,"outcome":"ok","denied":null,"needs_human":null,"ms":7})",
       base},
      {"ok with a null detail", R"({"ts":1,)" + rest + R"(,"outcome":"ok","detail":null,"ms":7})",
       base},
      {"a board", R"({"ts":1,)" + rest + R"(,"board":"b","outcome":"ok","ms":7})", with_board},
      {"argument order as written",
       R"({"ts":1,)" + rest + R"(,"args":{"b":1,"a":2},"outcome":"ok","ms":7})", with_args},
      {"denied with the refused action",
       R"({"ts":1,)" + rest +
           R"(,"outcome":"denied","denied":"erase","detail":{"message":"no","code":"policy_denied"},"ms":7})",
       denied_erase},
      {"failed with a person to act",
       R"({"ts":1,)" + rest +
           R"(,"outcome":"failed","detail":{"code":"io","message":"gone"},"needs_human":{"action":"download_mode","message":"hold BOOT"},"ms":7})",
       failed_replug},
      {"no ms", R"({"ts":1,)" + rest + R"(,"outcome":"ok"})", std::nullopt},
      {"no outcome", R"({"ts":1,)" + rest + R"(,"ms":7})", std::nullopt},
      {"no ts", "{" + rest + R"(,"outcome":"ok","ms":7})", std::nullopt},
      {"no client", R"({"ts":1,"tool":"t","outcome":"ok","ms":7})", std::nullopt},
      {"no tool", R"({"ts":1,"client":"c","outcome":"ok","ms":7})", std::nullopt},
      {"null ms", R"({"ts":1,)" + rest + R"(,"outcome":"ok","ms":null})", std::nullopt},
      {"ts given twice", R"({"ts":1,)" + rest + R"(,"ts":1,"outcome":"ok","ms":7})", std::nullopt},
      {"unknown key given twice", R"({"ts":1,)" + rest + R"(,"x":1,"x":1,"outcome":"ok","ms":7})",
       std::nullopt},
      {"key twice inside detail",
       R"({"ts":1,)" + rest +
           R"(,"outcome":"failed","detail":{"code":"io","code":"io","message":"m"},"ms":7})",
       std::nullopt},
      {"denied without detail", R"({"ts":1,)" + rest + R"(,"outcome":"denied","ms":7})",
       std::nullopt},
      {"failed with a null detail",
       R"({"ts":1,)" + rest + R"(,"outcome":"failed","detail":null,"ms":7})", std::nullopt},
      {"ok with a detail",
       R"({"ts":1,)" + rest + R"(,"outcome":"ok","detail":{"code":"io","message":"m"},"ms":7})",
       std::nullopt},
      {"unknown outcome", R"({"ts":1,)" + rest + R"(,"outcome":"maybe","ms":7})", std::nullopt},
      {"outcome as an object", R"({"ts":1,)" + rest + R"(,"outcome":{"ok":null},"ms":7})",
       std::nullopt},
      {"unknown error code",
       R"({"ts":1,)" + rest +
           R"(,"outcome":"failed","detail":{"code":"nope","message":"m"},"ms":7})",
       std::nullopt},
      {"refused action in capitals",
       R"({"ts":1,)" + rest +
           R"(,"outcome":"denied","detail":{"code":"io","message":"m"},"denied":"Erase","ms":7})",
       std::nullopt},
      {"board as a number", R"({"ts":1,)" + rest + R"(,"board":5,"outcome":"ok","ms":7})",
       std::nullopt},
      {"negative ts", R"({"ts":-1,)" + rest + R"(,"outcome":"ok","ms":7})", std::nullopt},
      {"fractional ms", R"({"ts":1,)" + rest + R"(,"outcome":"ok","ms":7.5})", std::nullopt},
      {"ms past 64 bits", R"({"ts":1,)" + rest + R"(,"outcome":"ok","ms":18446744073709551616})",
       std::nullopt},
      {"ts as text", R"({"ts":"1",)" + rest + R"(,"outcome":"ok","ms":7})", std::nullopt},
      {"an array", R"([1,2])", std::nullopt},
      {"two objects",
       R"({"ts":1,)" + rest + R"(,"outcome":"ok","ms":7} {"ts":1,)" + rest +
           R"(,"outcome":"ok","ms":7})",
       std::nullopt},
      {"cut short", R"({"ts":1,)" + rest + R"(,"outcome":"ok")", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_entry(c.line);
    if (!c.expected) {
      if (got) {
        ADD_FAILURE() << c.name << ": read";
      } else {
        // A parse error, a missing key and an unknown outcome alike surface as Io, the one code a
        // caller sees for a line that does not read.
        EXPECT_EQ(got.error().code(), ErrorCode::Io) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().debug();
    EXPECT_EQ(*got, *c.expected) << c.name;
  }
  // The largest 64-bit value still reads; the row with 18446744073709551616, one more, is refused
  // above.
  EXPECT_EQ(
      read_entry(R"({"ts":18446744073709551615,)" + rest + R"(,"outcome":"ok","ms":0})").value().ts,
      UINT64_MAX);
}

TEST(AuditEntryTest, ArgumentsForDisplay) {
  struct Case {
    std::string name;
    std::string args;  // JSON text
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"strings unquoted, numbers as written, null and empty list left out",
       R"({"port":"/dev/ttyUSB0","baud":115200,"wait":null,"extra":[]})",
       {{"port", "/dev/ttyUSB0"}, {"baud", "115200"}}},
      {"members in their written order, other values as compact JSON",
       R"({"z":true,"a":["x", 1],"m":{"k" : "v"},"e":{},"s":"say \"hi\"","f":1.5})",
       {{"z", "true"},
        {"a", R"(["x",1])"},
        {"m", R"({"k":"v"})"},
        {"e", "{}"},
        {"s", "say \"hi\""},
        {"f", "1.5"}}},
      {"empty object", "{}", {}},
      {"null", "null", {}},
      {"empty array", "[]", {}},
      {"a string alone", R"("hello")", {{"", "hello"}}},
      {"a number alone", "42", {{"", "42"}}},
      {"false alone", "false", {{"", "false"}}},
      {"a list alone", R"(["a","b"])", {{"", R"(["a","b"])"}}},
  };
  for (const auto& c : cases) {
    Entry e = call(1);
    e.args = json::parse_strict(c.args).value();
    EXPECT_EQ(e.arguments(), c.expected) << c.name;
  }
  // call() leaves `args` untouched and a default Json is null, so this is the entry of a line
  // without arguments.
  EXPECT_EQ(call(1).arguments(), Pairs{}) << "absent arguments";
}

TEST(AuditTailTest, ReadsWholeLinesOnly) {
  const std::string one = log_line(call(1));
  const std::string two = log_line(call(2));
  // Puts the carriage return before the final line feed: `}\n` becomes `}\r\n`.
  auto crlf = [](std::string line) { return line.insert(line.size() - 1, "\r"); };
  auto cut = [](const std::string& line) { return line.substr(0, line.size() / 2); };
  struct Case {
    std::string name;
    std::string content;
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"last line without its line feed", one + two.substr(0, two.size() - 1), {1}},
      {"carriage return before the line feed", crlf(one) + crlf(two), {1, 2}},
      {"blank, foreign and broken lines skipped",
       "\n" + one + "\r\nnot json\n[1]\n" + cut(two) + "\n" + "{}\n" + two,
       {1, 2}},
      {"white space around an entry", "  " + one.substr(0, one.size() - 1) + " \t\n", {1}},
      {"nothing complete", cut(one), {}},
  };
  for (const auto& c : cases) {
    korl_test::TempHome home;
    write_log(c.content);
    Tail tail(200);
    auto changed = tail.poll();
    ASSERT_TRUE(changed) << c.name << ": " << changed.error().debug();
    // poll reports a change exactly when a row yields entries, so bytes that were read but gave
    // none count as no change.
    EXPECT_EQ(*changed, !c.expected.empty()) << c.name;
    EXPECT_EQ(stamps(tail), c.expected) << c.name;
    // The offset also covers bytes without a line feed yet: they wait in the tail's pending text
    // and are not read again.
    EXPECT_EQ(tail.offset(), c.content.size()) << c.name;
  }

  // Invalid UTF-8 inside a line is replaced rather than losing the entry.
  korl_test::TempHome home;
  write_log(R"({"ts":9,"client":"cl)"
            "\xff"
            R"(","tool":"t","outcome":"ok","ms":1})"
            "\n");
  Tail tail(200);
  ASSERT_TRUE(tail.poll().value());
  ASSERT_EQ(tail.entries().size(), 1u);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing for the one bad
  // byte.
  EXPECT_EQ(tail.entries()[0].client, "cl\xEF\xBF\xBD");
}

TEST(AuditTailTest, FollowsAnotherProcessAppendingTruncatingAndDeleting) {
  korl_test::TempHome home;
  fs::create_directories(paths::home());
  Tail tail(200);
  EXPECT_EQ(tail.path(), paths::home() / "agent.log");
  EXPECT_FALSE(fs::exists(tail.path())) << "creating a tail touches nothing";
  // A missing log counts as size 0, equal to the starting offset, so poll returns early without an
  // error.
  EXPECT_FALSE(tail.poll().value());
  EXPECT_FALSE(fs::exists(tail.path())) << "polling a missing log creates nothing";

  const std::string third = log_line(call(3, "flash"));
  const size_t half = third.size() / 2;
  // Two whole lines and the first half of a third: the entries stop at 2 while the offset runs to
  // the end of the file.
  child_appends(log_line(call(1)) + log_line(call(2)) + third.substr(0, half));
  EXPECT_TRUE(tail.poll().value());
  EXPECT_EQ(stamps(tail), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(tail.offset(), fs::file_size(tail.path()));
  EXPECT_FALSE(tail.poll().value()) << "nothing new";

  child_appends(third.substr(half));
  EXPECT_TRUE(tail.poll().value());
  EXPECT_EQ(stamps(tail), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(tail.entries().back().tool, "flash") << "the half-written line is read whole";

  child_appends("garbage\n\n");
  EXPECT_FALSE(tail.poll().value()) << "lines that are no entries change nothing";

  // Empties the file in place. Size 0 is below the offset, which sends poll back to the beginning.
  in_child(": > \"$1\"");
  EXPECT_TRUE(tail.poll().value()) << "truncation empties the list";
  EXPECT_TRUE(tail.entries().empty());
  EXPECT_FALSE(tail.poll().value());

  child_appends(log_line(call(4)));
  EXPECT_TRUE(tail.poll().value());
  EXPECT_EQ(stamps(tail), (std::vector<uint64_t>{4}));

  // Replaced by a shorter file: read again from its start.
  const std::string replacement = log_line(call(5)).substr(0, 10);
  // The move puts a different file at the path. poll compares sizes only, and 10 bytes against a
  // whole line already read shows the shrinkage.
  in_child("cat > \"$1.new\" && mv \"$1.new\" \"$1\"", replacement);
  EXPECT_TRUE(tail.poll().value());
  EXPECT_TRUE(tail.entries().empty());
  // Completes the line whose first 10 bytes are pending, which shows that they were read from the
  // new file's start.
  child_appends(log_line(call(5)).substr(10));
  EXPECT_TRUE(tail.poll().value());
  EXPECT_EQ(stamps(tail), (std::vector<uint64_t>{5}));

  in_child("rm \"$1\"");
  EXPECT_TRUE(tail.poll().value()) << "a deleted log empties the list once";
  EXPECT_TRUE(tail.entries().empty());
  EXPECT_EQ(tail.offset(), 0u);
  // Offset 0 and an empty list leave nothing more to remove, so the change is reported once only.
  EXPECT_FALSE(tail.poll().value());
  EXPECT_FALSE(tail.poll().value());

  child_appends(log_line(call(6)));
  EXPECT_TRUE(tail.poll().value());
  EXPECT_EQ(stamps(tail), (std::vector<uint64_t>{6}));
}

TEST(AuditTailTest, KeepsTheNewestUpToItsLimit) {
  korl_test::TempHome home;
  std::string content;
  // Stamps 0 to 4 under a limit of 3 leave 2, 3, 4; the next append pushes out 2.
  for (uint64_t i = 0; i < 5; ++i) content += log_line(call(i));
  write_log(content);
  Tail tail(3);
  EXPECT_TRUE(tail.poll().value());
  EXPECT_EQ(stamps(tail), (std::vector<uint64_t>{2, 3, 4}));
  child_appends(log_line(call(5)));
  EXPECT_TRUE(tail.poll().value());
  EXPECT_EQ(stamps(tail), (std::vector<uint64_t>{3, 4, 5}));

  // A separate tail that reads all six lines and then drops them, so poll has added entries yet
  // reports no change.
  Tail none(0);
  EXPECT_FALSE(none.poll().value()) << "keeping nothing, nothing changes";
  EXPECT_TRUE(none.entries().empty());
}

TEST(AuditTailTest, SeesEveryLineOfAWriterRunningAlongside) {
  korl_test::TempHome home;
  fs::create_directories(paths::home());
  constexpr uint64_t kCount = 300;
  // Each entry arrives in two writes, so a poll may land between the halves of a line.
  const std::string script =
      "i=0; while [ $i -lt " + std::to_string(kCount) +
      " ]; do printf '{\"ts\":%d,\"client\":\"c\",\"tool\":\"t\",' $i >> \"$1\"; "
      "printf '\"outcome\":\"ok\",\"ms\":1}\\n' >> \"$1\"; i=$((i+1)); done";
  std::thread writer([&] { in_child(script); });
  // Above kCount, so no entry is lost to the limit and the final comparison sees all of them.
  Tail tail(1000);
  std::optional<Error> failure;
  korl_test::eventually(
      [&] {
        auto changed = tail.poll();
        // An error ends the polling early and is asserted on only after the writer has been
        // joined.
        if (!changed) failure = changed.error();
        return failure || tail.entries().size() >= kCount;
      },
      std::chrono::seconds(60));
  writer.join();
  ASSERT_FALSE(failure) << failure->debug();
  EXPECT_FALSE(tail.poll().value());
  EXPECT_EQ(stamps(tail), range(0, kCount));
}

TEST(AuditTailTest, ReadsOnlyTheLastMebibyteOfALargeLog) {
  struct Case {
    std::string name;
    size_t line_length;
    size_t lines;
  };
  // 256-byte lines put a line start exactly at the window's edge; 1000-byte lines cut one.
  const std::vector<Case> cases = {
      {"window starts on a line", 256, 3 * 4096},
      {"window starts inside a line", 1000, 3146},
  };
  for (const auto& c : cases) {
    korl_test::TempHome home;
    std::string content;
    for (uint64_t i = 0; i < c.lines; ++i) {
      Entry e = call(i);
      e.client = "";
      // Length of the line with an empty client. Each `x` added then makes it one byte longer, so
      // every line has the same length however many digits `ts` has.
      size_t bare = log_line(e).size();
      e.client.assign(c.line_length - bare, 'x');
      content += log_line(e);
    }
    ASSERT_EQ(content.size(), c.line_length * c.lines) << c.name;
    write_log(content);
    const uint64_t window_start = content.size() - Tail::kWindow;
    const uint64_t first_whole = (window_start + c.line_length - 1) / c.line_length;

    Tail tail(100000);
    EXPECT_TRUE(tail.poll().value()) << c.name;
    EXPECT_EQ(stamps(tail), range(first_whole, c.lines)) << c.name;
    EXPECT_EQ(tail.offset(), content.size()) << c.name;

    // A burst larger than the window after the first read skips to its window too.
    const std::string pending = log_line(call(1)).substr(0, 20);
    // Leaves 20 bytes pending. The burst that follows exceeds the window, so they must be thrown
    // away and not glued to its first whole line.
    child_appends(pending);
    EXPECT_FALSE(tail.poll().value()) << c.name;
    child_appends(content);
    EXPECT_TRUE(tail.poll().value()) << c.name;
    // The burst's last MiB cuts its copy of the content where the first read cut the original.
    std::vector<uint64_t> expected = range(first_whole, c.lines);
    const auto again = expected;
    // The tail is not reset by a skip: the entries of the first read stay, and those of the second
    // copy follow.
    expected.insert(expected.end(), again.begin(), again.end());
    EXPECT_EQ(stamps(tail), expected) << c.name;
  }
}

TEST(AuditTailTest, AFailedReadKeepsThePositionAndThePendingLine) {
  korl_test::TempHome home;
  const std::string second = log_line(call(2));
  const std::string start = log_line(call(1)) + second.substr(0, 12);
  write_log(start);
  Tail tail(200);
  EXPECT_TRUE(tail.poll().value());
  // Covers the whole of `start`, including the 12 bytes of the second line that wait as pending.
  const uint64_t offset = tail.offset();

  // A folder in the log's place, larger than what was read, fails at the read itself.
  fs::remove(tail.path());
  fs::create_directory(tail.path());
  struct stat st {};
  // The folder's reported size must exceed the offset: a smaller one would be taken for a
  // truncated log and clear the tail, an equal one would not be read at all. Files are added until
  // stat shows that, at most 2000.
  for (int i = 0; ::stat(tail.path().c_str(), &st) == 0 &&
                  static_cast<uint64_t>(st.st_size) <= offset && i < 2000;
       ++i) {
    std::ofstream(tail.path() / fmt::format("f{}", i));
  }
  ASSERT_GT(static_cast<uint64_t>(st.st_size), offset);
  // stat succeeds, so the failure comes from reading a folder as a file.
  auto failed = tail.poll();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::Io);
  EXPECT_EQ(tail.offset(), offset);
  EXPECT_EQ(stamps(tail), (std::vector<uint64_t>{1}));

  fs::remove_all(tail.path());
  // The new file repeats `start` byte for byte, so reading on from the old offset yields just the
  // rest of the second line.
  write_log(start + second.substr(12));
  EXPECT_TRUE(tail.poll().value());
  EXPECT_EQ(stamps(tail), (std::vector<uint64_t>{1, 2})) << "the pending half was kept";
}

}  // namespace
}  // namespace korl_core::audit
