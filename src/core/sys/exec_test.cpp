/*
 * Drives the runner with real programs, mostly short bash scripts, and checks what comes back:
 * lines, statuses, errors and which processes are still alive. Scripts report their process ids
 * through their output or a file, and the tests then look those ids up to see whether a process
 * ended or lives on. The stop tests raise the flag from inside the line callback, so a stop begins
 * only after the script has said it is ready. One test instead forks children directly through the
 * spawn header, beside a thread that keeps starting others.
 */
#include "core/sys/exec.hpp"
#include "core/sys/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::exec {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korl_test::TempDir;
using Lines_ = std::vector<std::string>;

// bash running `script` with the given positional arguments.
Command bash(const std::string& script, std::vector<std::string> args = {}) {
  // With `bash -c`, the word after the script becomes $0, so the extra "bash" makes the caller's
  // first argument arrive as $1.
  std::vector<std::string> all = {"-c", script, "bash"};
  all.insert(all.end(), args.begin(), args.end());
  return build_command("bash", std::move(all));
}

// Collects the lines of both streams into one list. No lock is needed, because the callback runs
// on the thread that called run. A failed run is recorded with EXPECT, so the lines gathered so
// far are still returned and compared.
Lines_ run_lines(const Command& c) {
  Lines_ got;
  auto status = run(c, Lines{[&](std::string l) { got.push_back(std::move(l)); }});
  EXPECT_TRUE(status && status->success())
      << (status ? status->describe() : status.error().debug());
  return got;
}

// True once /proc shows no live process `pid` (gone, or a zombie nobody reaps).
bool gone_within(pid_t pid, std::chrono::seconds limit) {
  // Callers pass 0s where the process must already be gone when the run returns, and a few seconds
  // where its end may lag behind.
  return korl_test::eventually([pid] { return !korl_test::process_runs(pid); }, limit);
}

TEST(Exec, LinesStripEveryTrailingCrLfAndReplaceInvalidUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    Lines_ want;
  };
  // Lines are split at LF first and stripped afterwards: "x\r\r\n\n" splits into "x\r\r" and "",
  // giving "x" and an empty line. In the invalid UTF-8 case the lone \xff becomes one replacement
  // character, and the cut-off sequence \xe2\x82 becomes one as well, not one per byte.
  const Case cases[] = {
      {"CRLF then a last line without LF", "a\r\nb", {"a", "b"}},
      {"all trailing CR and LF go, an empty line stays", "x\r\r\n\n", {"x", ""}},
      {"other trailing white space stays", "tab\t \n", {"tab\t "}},
      {"a CR inside the line stays", "mid\rline\n", {"mid\rline"}},
      {"nothing", "", {}},
      {"invalid UTF-8",
       "\xff"
       "ok\xe2\x82\n",
       {"\xEF\xBF\xBDok\xEF\xBF\xBD"}},
      {"longer than the read buffer",
       std::string(20000, 'z') + "\nend",
       {std::string(20000, 'z'), "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bytes travel as an argument printed with '%s', so neither the shell nor printf
    // interprets them and no newline is added. The second run sends the same bytes through
    // standard error, which must be treated alike.
    EXPECT_EQ(run_lines(bash("printf '%s' \"$1\"", {c.bytes})), c.want);
    EXPECT_EQ(run_lines(bash("printf '%s' \"$1\" >&2", {c.bytes})), c.want);
  }
}

TEST(Exec, CommandGetsExactlyItsEnvironmentFolderAndArguments) {
  TempDir dir;
  dir.write("tools/hello", "#!/bin/sh\necho \"hello $*\"\n");
  fs::permissions(dir / "tools/hello", fs::perms::owner_all);

  // A bare name is found on the PATH of the child's own environment.
  EnvMap env = {{"PATH", (dir / "tools").string() + ":/usr/bin:/bin"}, {"ONLY", "a=b\nc"}};
  auto hello = capture(build_command("hello", {"x y", ""}, env));
  ASSERT_TRUE(hello) << hello.error().debug();
  // "$*" joins the arguments with spaces, so "x y" and the empty argument give "x y ". The
  // trailing space shows that the empty argument was passed on and not dropped.
  EXPECT_EQ(hello->out, "hello x y \n");

  auto listed = capture(build_command("/usr/bin/env", {}, env, dir.path()));
  ASSERT_TRUE(listed) << listed.error().debug();
  // The whole output is compared, so a single variable leaking in from this process would fail the
  // test. ONLY comes before PATH because the map is sorted by name, and its value keeps both the
  // '=' and the line break.
  EXPECT_EQ(listed->out, "ONLY=a=b\nc\nPATH=" + env["PATH"] + "\n");

  auto pwd = capture(build_command("/bin/pwd", {}, std::nullopt, dir / "tools"));
  ASSERT_TRUE(pwd);
  EXPECT_EQ(pwd->out, (dir / "tools").string() + "\n");

  korl_test::ScopedEnv inherited("KORL_EXEC_PROBE", "seen");
  auto probe = capture(bash("echo \"$KORL_EXEC_PROBE\"; echo oops >&2; exit 3"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->out, "seen\n");
  EXPECT_EQ(probe->err, "oops\n");
  EXPECT_EQ(probe->status.code(), 3);
  EXPECT_EQ(probe->status.describe(), "exit status: 3");
}

// Each stream carries 300000 bytes, more than a Linux pipe holds by default (65536). The script
// finishes standard output before it fills standard error, so a reader that waited for the end of
// the first before touching the second would hang: the child would block on the full pipe with the
// first still open.
TEST(Exec, CaptureDrainsBothStreamsBeyondPipeCapacity) {
  auto big = capture(bash("head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero >&2"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out, std::string(300000, 'o'));
  EXPECT_EQ(big->err.size(), 300000u);
}

TEST(Exec, EndBySignalIsAStatusNotAnError) {
  auto r = run(bash("kill -KILL $$"), Inherit{});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->signal(), SIGKILL);
  EXPECT_EQ(r->describe(), "signal: 9 (SIGKILL)");
}

TEST(Exec, StartFailuresAreSpawnErrorsNamingTheProgram) {
  TempDir dir;
  fs::path not_exec = dir.write("plain", "#!/bin/sh\n");
  struct Case {
    Command command;
    std::string named;
    int errno_value;
  };
  // A missing working folder is reported as ENOENT under the program's name, not the folder's. A
  // file without an execute bit gives EACCES, and a path that is not valid UTF-8 is named with the
  // replacement character.
  const Case cases[] = {
      {build_command("korl-no-such-program", {}), "korl-no-such-program", ENOENT},
      {build_command("korl-no-such-program", {}, EnvMap{{"PATH", "/usr/bin:/bin"}}),
       "korl-no-such-program", ENOENT},
      {build_command("/bin/true", {}, std::nullopt, dir / "missing"), "/bin/true", ENOENT},
      {build_command(not_exec, {}), not_exec.string(), EACCES},
      {build_command(fs::path("/tmp/\xff"), {}), "/tmp/\xEF\xBF\xBD", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    bool called = false;
    auto lines = run(c.command, Lines{[&](std::string) { called = true; }});
    ASSERT_FALSE(lines);
    const auto* spawn = lines.error().get<error::Spawn>();
    ASSERT_NE(spawn, nullptr) << lines.error().debug();
    EXPECT_EQ(spawn->command, c.named);
    EXPECT_EQ(spawn->source.errno_value, c.errno_value);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix; the system's own error text after it is left open.
    EXPECT_EQ(lines.error().message().rfind("failed to run " + c.named + ": ", 0), 0u)
        << lines.error().message();
    EXPECT_FALSE(called);
    EXPECT_EQ(capture(c.command).error().code(), ErrorCode::Spawn);
    // The empty stdout callback would throw if it were called, but no child starts here and so no
    // line arrives.
    EXPECT_EQ(run_split(c.command, {}, Inherit{}).error().code(), ErrorCode::Spawn);
  }
}

// Points one of our standard streams at a file for the object's lifetime.
class Redirect {
 public:
  // Works on the descriptor itself, so children that inherit the stream write to the file too. The
  // duplicate in saved_ keeps the original stream open until the destructor puts it back.
  Redirect(int fd, const fs::path& file) : fd_(fd), saved_(::dup(fd)) {
    int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

TEST(Exec, ToStderrKeepsStandardOutputClean) {
  TempDir dir;
  for (bool to_stderr : {true, false}) {
    SCOPED_TRACE(to_stderr ? "ToStderr" : "Inherit");
    {
      // The inner block ends before the files are read, so both streams are restored by then and a
      // failed expectation below prints to the real output, not into the file.
      Redirect out(1, dir / "out"), err(2, dir / "err");
      Output how = to_stderr ? Output{ToStderr{}} : Output{Inherit{}};
      auto r = run(bash("echo to-stdout; echo to-stderr >&2"), how);
      ASSERT_TRUE(r && r->success());
    }
    auto out = korl_test::read_file(dir / "out"), err = korl_test::read_file(dir / "err");
    if (to_stderr) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "to-stdout\nto-stderr\n");
    } else {
      EXPECT_EQ(out, "to-stdout\n");
      EXPECT_EQ(err, "to-stderr\n");
    }
  }
}

TEST(Exec, ChildrenStartWithBrokenPipeAtDefault) {
  auto old = ::signal(SIGPIPE, SIG_IGN);  // as korl's programs do at start
  // An ignored signal stays ignored across exec, so without a reset by the runner the child would
  // inherit SIG_IGN. grep is started directly, with no shell between, and reads its own status.
  auto r = capture(build_command("grep", {"^SigIgn", "/proc/self/status"}));
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(r);
  // SigIgn is a hexadecimal mask in which signal n is bit n-1. SIGPIPE is 13, so the bit tested is
  // 1 << 12, or 0x1000.
  auto mask = std::stoull(r->out.substr(r->out.find_last_of(" \t") + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Exec, RunSplitSeparatesTheStreams) {
  Command c = bash("echo out1; echo err1 >&2; echo out2");
  Lines_ out, err;
  auto r = run_split(
      c, [&](std::string l) { out.push_back(l); }, Lines{[&](std::string l) { err.push_back(l); }});
  ASSERT_TRUE(r && r->success());
  EXPECT_EQ(out, (Lines_{"out1", "out2"}));
  EXPECT_EQ(err, Lines_{"err1"});

  TempDir dir;
  out.clear();
  {
    Redirect to_file(2, dir / "err");
    // ToStderr concerns standard error only here: standard output must still reach the callback,
    // and the file must hold err1 alone.
    auto inherited = run_split(
        c, [&](std::string l) { out.push_back(l); }, ToStderr{});
    ASSERT_TRUE(inherited && inherited->success());
  }
  EXPECT_EQ(out, (Lines_{"out1", "out2"}));
  EXPECT_EQ(korl_test::read_file(dir / "err"), "err1\n");
}

// Stopping: the script prints its own pid and a grandchild's, then "ready".
struct StopRun {
  Result<ExitStatus> result;
  // Zero until the script's line arrives. Scripts print the child's id before the grandchild's on
  // the same stream, so a grandchild above zero means that both were read.
  pid_t child = 0, grandchild = 0;
};

StopRun run_until_ready(const std::string& script, const fs::path& note, bool split) {
  StopRun s;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // "grandchild 42" does not begin with "child ", so the two prefixes (6 and 11 characters) cannot
  // be confused. Raising the flag only at "ready" ensures the script's traps are set and its
  // background process started before any TERM is sent.
  auto on_line = [&](std::string l) {
    std::string_view v = l;
    if (v.starts_with("child ")) s.child = std::stoi(l.substr(6));
    if (v.starts_with("grandchild ")) s.grandchild = std::stoi(l.substr(11));
    if (l == "ready") flag->store(true, std::memory_order_release);
  };
  Command c = bash(script, {note.string()});
  s.result =
      split ? run_split(c, on_line, Stoppable{on_line, flag}) : run(c, Stoppable{on_line, flag});
  return s;
}

// The shell's trap writes the note and exits 0 without ending the sleep, which therefore has to be
// reached through the group. The result is still Interrupted, although the child itself exited
// with success.
TEST(Exec, StopSendsTermToTheWholeGroup) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "run_split" : "run");
    TempDir dir;
    auto s = run_until_ready(
        "trap 'echo TERM >> \"$1\"; exit 0' TERM; sleep 60 & echo child $$; echo grandchild $!;"
        " echo ready; wait",
        dir / "note", split);
    ASSERT_FALSE(s.result);
    EXPECT_EQ(s.result.error().code(), ErrorCode::Interrupted);
    ASSERT_GT(s.grandchild, 0);
    EXPECT_EQ(korl_test::read_file(dir / "note"), "TERM\n");
    EXPECT_TRUE(gone_within(s.child, 0s));  // reaped before stop returned
    EXPECT_TRUE(gone_within(s.grandchild, 5s));
  }
}

TEST(Exec, StopKillsAGroupThatIgnoresTerm) {
  TempDir dir;
  // Ignoring is inherited, so the grandchild ignores TERM too.
  auto s = run_until_ready(
      "trap '' TERM; sleep 60 & echo child $$; echo grandchild $!; echo ready; wait; wait",
      dir / "note", false);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().code(), ErrorCode::Interrupted);
  ASSERT_GT(s.child, 0);
  ASSERT_GT(s.grandchild, 0);
  EXPECT_TRUE(gone_within(s.child, 0s));
  EXPECT_TRUE(gone_within(s.grandchild, 5s));
}

// The subshell replaces itself with sleep, so $! is the id of the sleep, and the ignored TERM
// survives the exec. Waiting for the leader alone would return too early: the member must be
// killed before the run returns.
TEST(Exec, StopLeavesNoMemberOfTheGroupWhenTheLeaderGoesFirst) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "run_split" : "run");
    TempDir dir;
    // The leader dies on TERM at once; the member it started ignores TERM.
    auto s = run_until_ready(
        "(trap '' TERM; exec sleep 60) & echo child $$; echo grandchild $!; echo ready; wait",
        dir / "note", split);
    ASSERT_FALSE(s.result);
    EXPECT_EQ(s.result.error().code(), ErrorCode::Interrupted);
    ASSERT_GT(s.grandchild, 0);
    EXPECT_TRUE(gone_within(s.child, 0s));
    EXPECT_TRUE(gone_within(s.grandchild, 0s));  // nothing of the group outlives stop
  }
}

// A child that leaves a background process holding its output pipes: the run ends with the
// child, with every line the child wrote, and the background process is left alone.
TEST(Exec, LineRunsEndWhenTheChildExitsNotWhenItsPipesClose) {
  // The sleep inherits both output pipes and holds them open for 30 seconds, so a run that waited
  // for end of file would last that long. Its id is printed first, which lets the test find it and
  // end it afterwards.
  const std::string script = "sleep 30 & echo $!; echo x; echo y >&2";
  auto still_running = [](pid_t pid) { return pid > 0 && !gone_within(pid, 0s); };
  auto sleeper_of = [](const std::string& text) { return static_cast<pid_t>(std::stoi(text)); };

  Lines_ lines;
  auto ran = run(bash(script), Lines{[&](std::string l) { lines.push_back(std::move(l)); }});
  ASSERT_TRUE(ran && ran->success());
  ASSERT_EQ(lines.size(), 3u);
  // Both streams share one sequence, in the order the reading threads deliver them.
  auto number = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l != "x" && l != "y"; });
  ASSERT_NE(number, lines.end());
  pid_t sleeper = sleeper_of(*number);
  EXPECT_TRUE(still_running(sleeper));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "x"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "y"), 1);
  ::kill(sleeper, SIGKILL);

  Lines_ out, err;
  auto split = run_split(
      bash(script), [&](std::string l) { out.push_back(std::move(l)); },
      Lines{[&](std::string l) { err.push_back(std::move(l)); }});
  ASSERT_TRUE(split && split->success());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "x");
  EXPECT_EQ(err, Lines_{"y"});
  sleeper = sleeper_of(out[0]);
  EXPECT_TRUE(still_running(sleeper));
  ::kill(sleeper, SIGKILL);

  auto captured = capture(bash(script));
  ASSERT_TRUE(captured && captured->status.success());
  // The text looks like "4711\nx\n": what precedes the first newline is the sleeper's id, and the
  // rest must be exactly "\nx\n".
  auto newline = captured->out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(captured->out.substr(newline), "\nx\n");
  EXPECT_EQ(captured->err, "y\n");
  sleeper = sleeper_of(captured->out.substr(0, newline));
  EXPECT_TRUE(still_running(sleeper));
  ::kill(sleeper, SIGKILL);
}

// A child in a group of its own that ends by itself: what it left in its group (one process
// ignoring TERM, killed after the grace) ends before the run returns, however the run reads it.
TEST(Exec, WhatAChildLeavesInItsOwnGroupEndsWithItsRun) {
  // Never raised: its mere presence gives the child a group of its own, and with it the clean-up
  // tested here.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ignore = [](std::string) {};
  struct Case {
    const char* what;
    std::function<Result<ExitStatus>(const Command&)> run;
    bool ignores_term;
  };
  const Case cases[] = {
      {"run, lines", [&](const Command& c) { return run(c, Stoppable{ignore, stop}); }, true},
      {"run_split", [&](const Command& c) { return run_split(c, ignore, Stoppable{ignore, stop}); },
       false},
      {"run, inherited", [&](const Command& c) { return run(c, Inherit{stop}); }, false},
      {"run, to standard error", [&](const Command& c) { return run(c, ToStderr{stop}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The ids go to a file because the inherited runs have no line callback. The sleeps have their
    // streams on /dev/null, so they hold none of the run's pipes.
    std::string script = "sleep 600 </dev/null >/dev/null 2>&1 & echo $! >> \"$1\"\n";
    if (c.ignores_term) {
      script += "(trap '' TERM; exec sleep 600) </dev/null >/dev/null 2>&1 & echo $! >> \"$1\"\n";
    }
    auto ran = c.run(bash(script, {(dir / "pids").string()}));
    ASSERT_TRUE(ran && ran->success());
    std::ifstream pids(dir / "pids");
    int left = 0;
    for (pid_t pid = 0; pids >> pid; ++left) {
      EXPECT_TRUE(gone_within(pid, 0s)) << pid << " runs on";
      ::kill(pid, SIGKILL);
    }
    // Without this count, an empty file would skip the loop and the test would pass having checked
    // nothing.
    EXPECT_EQ(left, c.ignores_term ? 2 : 1);
  }
}

// korl's guard and a tool's port keeper are forked without a program of their own and name
// themselves. A process with sanitizers keeps its threads' names under a lock that a thread being
// started or ended holds: a child forked at that moment that named itself through the C library
// waited on that lock for ever (about one in two hundred forks beside a thread that starts
// threads, under AddressSanitizer).
TEST(Exec, AForkedChildNamesItselfWhileOtherThreadsComeAndGo) {
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) std::thread([] {}).join();
  });
  // A null argument makes the child exit as soon as it is named; any other keeps it alive for up
  // to 30 seconds, longer than the 10 seconds allowed for reading its name from /proc. It leaves
  // by _exit, so the exit handlers copied from the test process do not run in it.
  auto named_then = [](const void* arg) {
    name_this_process("korl-named");
    if (arg != nullptr) {
      const timespec wait{30, 0};
      ::nanosleep(&wait, nullptr);
    }
    ::_exit(0);
  };
  const int lives = 1;
  const pid_t looked_at = fork_steady(named_then, &lives);
  ASSERT_GT(looked_at, 0);
  EXPECT_TRUE(korl_test::eventually(
      [&] {
        std::ifstream comm(fmt::format("/proc/{}/comm", looked_at));
        std::string name;
        std::getline(comm, name);
        return name == "korl-named";
      },
      10s));
  ::kill(looked_at, SIGKILL);
  int status = 0;
  reap(looked_at, status);

  int stuck = 0;
  // Stops at the first stuck child, so a failure costs one 20-second wait and not hundreds.
  // `stuck` counts from 1, leaving 0 to mean that every fork ended.
  for (int i = 0; i < 400 && stuck == 0; ++i) {
    const pid_t pid = fork_steady(named_then, nullptr);
    ASSERT_GT(pid, 0);
    // Ended at once, unless it waits on a lock nobody will let go of in it.
    const bool ended = korl_test::eventually(
        [&] { return reap(pid, status, WNOHANG) == pid; }, 20s);
    if (!ended) {
      stuck = i + 1;
      ::kill(pid, SIGKILL);
      reap(pid, status);
    }
  }
  // Must come before the join, since the churning thread loops until it sees this.
  done.store(true);
  churn.join();
  EXPECT_EQ(stuck, 0) << "fork " << stuck << " of 400 never ended";
}

TEST(Exec, SpawnDetachedRunsInItsOwnSessionWithNullStreams) {
  TempDir dir;
  fs::path report = dir / "report";
  // Asks about $$, the shell itself, because the helper programs run with other streams. Field 6
  // of its stat file is the session id, and the last word is the shell's own process id. The
  // report is written under a temporary name and then renamed, so once the polled file exists it
  // is complete.
  spawn_detached("bash", {"-c",
                          "r=\"$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | tr '\\n' ' ')"
                          "$(cut -d' ' -f6 /proc/$$/stat) $$\"; echo \"$r\" > \"$1.tmp\";"
                          " mv \"$1.tmp\" \"$1\"",
                          "bash", report.string()});
  spawn_detached("korl-no-such-program", {});  // ignored quietly
  EXPECT_TRUE(korl_test::eventually([&] { return fs::exists(report); }));
  std::string got = korl_test::read_file(report);
  ASSERT_FALSE(got.empty());
  std::istringstream words(got);
  std::string in, out, err, sid, pid;
  words >> in >> out >> err >> sid >> pid;
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  // A session's id is the process id of the process that created it, so equality means the program
  // leads its own session.
  EXPECT_EQ(sid, pid);
}

// A caller who asks hears that a program could not start, and later how it ended.
TEST(Exec, SpawnDetachedTellsACallerWhoAsksHowItEnded) {
  auto missing = spawn_detached("korl-no-such-program", {}, [](ExitStatus) {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("korl-no-such-program"), std::string::npos)
      << missing.error().message();
  std::mutex mutex;  // guards ended
  std::optional<ExitStatus> ended;
  auto started = spawn_detached("sh", {"-c", "exit 4"}, [&](ExitStatus status) {
    std::lock_guard lock(mutex);
    ended = status;
  });
  ASSERT_TRUE(started) << started.error().message();
  // The callback runs on another thread and writes to this test's locals by reference, so the test
  // waits for it before reading the status or leaving the scope.
  EXPECT_TRUE(korl_test::eventually([&] {
    std::lock_guard lock(mutex);
    return ended.has_value();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ended->code(), 4);
}

}  // namespace
}  // namespace korl_core::exec
