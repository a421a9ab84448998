/*
 * Checks terminal output at two levels. Renderers are called with an explicit painter and their
 * strings compared exactly, while writers run with a standard stream redirected to a pipe, a full
 * device or a pseudo-terminal, whose content is then read back. Redirected descriptors and
 * LINE_OPEN belong to the whole process, so each redirect lives in its own scope and ends before
 * the result is read. Writers follow this process's own styling decision, so several of their
 * tests strip escape sequences before they compare.
 */
#include "cli/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <span>

#include "cli/output/ports.hpp"
#include "core/agent/audit.hpp"
#include "core/model/espflash.hpp"
#include "core/project/config/names.hpp"
#include "core/project/config/policy.hpp"

#include "support/wait.hpp"

namespace korl_cli::output {
namespace {

// An environment and the outcome expected from it. A name missing from the map is an unset
// variable, which differs from one set to an empty string.
struct StylingCase {
  std::map<std::string, std::string> env;
  bool tty;
  bool styled;
};

TEST(Styling, DecidedByEnvironmentThenTerminal) {
  const StylingCase cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", ""}}, false, true},  // set to anything but "0"
      {{{"CLICOLOR_FORCE", "0"}}, true, true},  // "0" forces nothing; the terminal decides
      {{{"CLICOLOR_FORCE", "0"}}, false, false},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true},
      {{{"NO_COLOR", ""}}, true, false},  // set, even empty
      {{{"NO_COLOR", "1"}, {"CLICOLOR", "1"}}, true, false},
      {{{"CLICOLOR", "0"}}, true, false},
      {{{"CLICOLOR", "1"}}, false, false},
      {{{"CLICOLOR", "1"}}, true, true},
  };
  for (const auto& c : cases) {
    // Returns null for an unset variable, as the C getenv does. The pointer for a set one leads
    // into the case's own map, which outlives the call.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(decide_styling(getenv, c.tty), c.styled) << shown << "tty=" << c.tty;
  }
}

// Styled text is compared after for_terminal, in the form that reaches the terminal. The last two
// cases are compared raw, because an empty style or a painter that is off must add nothing at all.
TEST(Painter, WrapsOnlyStyledTextAndOnlyWhenOn) {
  Painter on{true}, off{false};
  EXPECT_EQ(for_terminal(on("ok", {Color::Green, Weight::Bold})), "\x1b[1;32mok\x1b[0m");
  EXPECT_EQ(for_terminal(on("x", {Color::None, Weight::Dim})), "\x1b[2mx\x1b[0m");
  EXPECT_EQ(for_terminal(on("x", {Color::Cyan, Weight::Normal})), "\x1b[36mx\x1b[0m");
  EXPECT_EQ(on("plain", {}), "plain");
  EXPECT_EQ(off("ok", {Color::Green, Weight::Bold}), "ok");
}

TEST(Columns, VisibleWidthIgnoresEscapesAndCountsWideCharacters) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"esp32c6", 7},
      {"\x1b[1;32mok\x1b[0m", 2},
      {"\x1b[2m\x1b[0m", 0},
      {"caf\xc3\xa9", 4},               // é, two bytes, one column
      {"e\xcc\x81", 1},                 // e and a combining acute accent
      {"\xe6\x9d\xbf\xe5\xad\x90", 4},  // two CJK characters, two columns each
      {"\xf0\x9f\x94\xa5!", 3},         // an emoji and "!"
      {"\xff", 1},                      // an invalid byte shows as one replacement character
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(visible_width(text), width) << text;
}

// The styled and the plain "esp32" both get five spaces up to 10 columns, and the two-column CJK
// character gets two up to 4. Counting bytes would fail both the styled and the CJK case. On the
// left, "42ms" takes 4 of 7 columns and gets three spaces in front.
TEST(Columns, PaddingCountsVisibleCharactersAndNeverCuts) {
  Painter on{true};
  std::string bold = on("esp32", {Color::None, Weight::Bold});
  EXPECT_EQ(pad(bold, 10), bold + "     ");
  EXPECT_EQ(pad("esp32", 10), "esp32     ");
  EXPECT_EQ(pad("\xe6\x9d\xbf", 4), "\xe6\x9d\xbf  ");
  EXPECT_EQ(pad("longer than six", 6), "longer than six");
  EXPECT_EQ(pad_left("42ms", 7), "   42ms");
  EXPECT_EQ(pad_left(on("42ms", {Color::None, Weight::Dim}), 7),
            "   " + on("42ms", {Color::None, Weight::Dim}));
}

TEST(Lines, TagSpaceTextNewline) {
  EXPECT_EQ(tagged("warn:", {Color::Yellow, Weight::Normal}, "low battery", Painter{false}),
            "warn: low battery\n");
  // The tag's style is closed before the space, so the message itself stays unstyled.
  EXPECT_EQ(for_terminal(tagged("error:", {Color::Red, Weight::Bold}, "no board", Painter{true})),
            "\x1b[1;31merror:\x1b[0m no board\n");
}

TEST(Progress, BarLayout) {
  Painter off{false};
  // Half of a 2000-byte segment: 20 of 40 filled, a head, the count right-aligned.
  EXPECT_EQ(progress_bar(0x10000, 1000, 2000, off),
            "0x10000   [====================>                   ] 1000/2000");
  // A full bar uses all 40 cells for "=", which leaves no cell for the head.
  EXPECT_EQ(progress_bar(0x0, 2000, 2000, off),
            "0x0       [========================================] 2000/2000");
  // Nothing done: no head.
  EXPECT_EQ(progress_bar(0x8000, 0, 30, off),
            "0x8000    [                                        ]  0/30");
  // A total of 0 shows as 0/1 with an empty bar.
  EXPECT_EQ(progress_bar(0x0, 0, 0, off),
            "0x0       [                                        ] 0/1");
  // More done than the total is capped.
  EXPECT_EQ(progress_bar(0x123456789 & 0xffffffff, 9, 4, off),
            "0x23456789 [========================================] 4/4");
  // Colour covers the 40 cells between the brackets and nothing else: the offset, the brackets and
  // the count stay plain.
  EXPECT_EQ(for_terminal(progress_bar(0x0, 1, 2, Painter{true})),
            "0x0       [\x1b[36m====================>                   \x1b[0m] 1/2");
}

// The received count is right-aligned to the width of the total: "0 KB" gets two more spaces to
// match "3.0 MB". 1572864 is half of 3 * 1048576, hence 20 cells and a head. A size of 0 counts as
// complete and draws a full bar, unlike a flash segment with a total of 0, whose bar is empty.
TEST(Progress, DownloadBarCountsBytesAsPeopleReadThem) {
  Painter off{false};
  const std::string full(40, '=');
  struct Case {
    uint64_t received, size;
    std::string line;
  };
  const Case cases[] = {
      {0, 3 * 1048576, "[" + std::string(40, ' ') + "]   0 KB/3.0 MB"},
      {1572864, 3 * 1048576,
       "[" + std::string(20, '=') + ">" + std::string(19, ' ') + "] 1.5 MB/3.0 MB"},
      {2048, 2048, "[" + full + "] 2 KB/2 KB"},
      // More than the manifest announced is shown as all of it.
      {9000, 2048, "[" + full + "] 2 KB/2 KB"},
      {5, 0, "[" + full + "] 0 KB/0 KB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_bar(c.received, c.size, off), c.line) << c.received << "/" << c.size;
  }
}

// The percent is rounded down and capped at 100, and a total of 0 counts as done. The two largest
// cases need arithmetic wider than 32 bits, since 4294967295 * 100 does not fit in them; one byte
// short of the total must still give 99, so that 100 means finished.
TEST(Progress, PercentForJsonLines) {
  EXPECT_EQ(progress_percent(0, 0), 100);
  EXPECT_EQ(progress_percent(1, 3), 33);
  EXPECT_EQ(progress_percent(5, 4), 100);
  EXPECT_EQ(progress_percent(4294967295u, 4294967295u), 100);
  EXPECT_EQ(progress_percent(4294967294u, 4294967295u), 99);
}

// Blanks around the answer are dropped, but the word must be all lower or all upper case: "YES"
// passes and "Yes" does not.
TEST(Confirm, OnlyExactYesAnswers) {
  const std::pair<const char*, bool> cases[] = {
      {"y", true},      {"Y", true},     {"yes", true},  {"YES", true},
      {"  y \t", true}, {"Yes", false},  {"yES", false}, {"n", false},
      {"", false},      {"yess", false}, {"ye", false},
  };
  for (const auto& [answer, yes] : cases) EXPECT_EQ(is_yes(answer), yes) << '"' << answer << '"';
}

namespace ev = korl_core::event;

// One event, the stream it belongs on and its exact unstyled text. The name in `what` identifies
// the case when a test fails.
struct EventCase {
  const char* what;
  ev::Event event;
  int fd;  // -1: nothing is written
  std::string text;
};

void PrintTo(const EventCase& c, std::ostream* os) {
  *os << c.what;
}

class EventForPeople : public testing::TestWithParam<EventCase> {};

// The text as it reaches the terminal: rendered, then through the writer's filter.
TEST_P(EventForPeople, StreamAndText) {
  const auto& c = GetParam();
  Rendered r = render_event(c.event, Painter{false});
  EXPECT_EQ(for_terminal(r.text), c.text);
  // For events that print nothing the empty text is the whole expectation, so the stream is
  // compared only when there is text.
  if (!c.text.empty()) {
    EXPECT_EQ(r.fd, c.fd);
  }
}

ev::Frame frame(uint64_t address, std::optional<std::string> function,
                std::optional<std::string> file, std::optional<uint32_t> line) {
  return ev::Frame{address, std::move(function), std::move(file), line};
}

// With `usb` set, the port gets the identity whose description the expected rows show as "CP210x
// bridge"; without it that column is blank.
korl_core::espflash::Port port(std::string path, bool usb, std::string description) {
  korl_core::espflash::Port p;
  p.path = std::move(path);
  if (usb) p.usb = korl_core::espflash::Usb{0x10C4, 0xEA60};
  p.description = std::move(description);
  return p;
}

// Some rules the table fixes: a warning that carries a count of lost lines is a "=>" status, not a
// "warn:" line; an expectation's index starts at 0 but is shown from 1; Flashed with 0 bytes reads
// "the app"; 4300 ms shows as 4.3s. Partition percentages drop the remainder, so 1048575 of
// 2097152 gives 49%, and an empty partition is left out, which avoids dividing by zero. Adjacent
// literals such as "\x9b" "8m" are split because a hex escape would otherwise take the following 8
// as another digit.
INSTANTIATE_TEST_SUITE_P(
    Output, EventForPeople,
    testing::Values(
        EventCase{"plain line", ev::Line{"hello", {}, {}, {}}, 1, "hello\n"},
        EventCase{"defmt line", ev::Line{"low battery", ev::Level::warn, "app", "src/main.rs:12"},
                  1, "[WARN ] low battery (src/main.rs:12)\n"},
        EventCase{"info without location", ev::Line{"up", ev::Level::info, {}, {}}, 1,
                  "[INFO ] up\n"},
        EventCase{"reset", ev::Reset{}, 2, "=> board reset\n"},
        EventCase{"warning", ev::Warning{"symbols missing"}, 2, "warn: symbols missing\n"},
        EventCase{"events lost", ev::Warning{"1,204 lines of the board were lost in the hand-over",
                                             1204},
                  2, "=> 1,204 lines of the board were lost in the hand-over\n"},
        EventCase{
            "panic with frames",
            ev::Panic{"oops",
                      {frame(0x42000010, "app::main", "src/main.rs", 7),
                       frame(0x42000020, {}, "src/lib.rs", {}), frame(0x40000000, {}, {}, {})}},
            1,
            "panic: oops\n"
            "  0x42000010 app::main\n      at src/main.rs:7\n"
            "  0x42000020 ??\n      at src/lib.rs\n"
            "  0x40000000 ??\n      at ??\n"},
        EventCase{"bytes", ev::Bytes{"0aff"}, -1, ""},
        EventCase{"boot after power-on",
                  ev::Boot{korl_core::boot::BootReason::power_on, 1, "rst:0x1 (POWERON)"}, 2,
                  "=> board booted: power-on (rst:0x1 (POWERON))\n"},
        EventCase{"boot after watchdog",
                  ev::Boot{korl_core::boot::BootReason::watchdog, {}, "rst:0x7 (TG0WDT)"}, 2,
                  "warn: board booted: watchdog reset (rst:0x7 (TG0WDT))\n"},
        EventCase{"boot after panic", ev::Boot{korl_core::boot::BootReason::panic, {}, "r"}, 2,
                  "warn: board booted: reset after a panic (r)\n"},
        EventCase{"exception", ev::Exception{"LoadProhibited", 0x1c, {}}, 1,
                  "exception: LoadProhibited at 0x0000001c\n"},
        EventCase{"exception without address", ev::Exception{"IllegalInstruction", {}, {}}, 1,
                  "exception: IllegalInstruction\n"},
        EventCase{"diagnostic as the compiler rendered it",
                  korl_core::cargo::Diagnostic{"warning", {}, "unused", {}, {}, {}, "warning: unused\n  --> x\n"},
                  2, "warning: unused\n  --> x\n"},
        EventCase{"diagnostic without rendering",
                  korl_core::cargo::Diagnostic{"error", {}, "mismatched types", {}, {}, {}, {}}, 2,
                  "error: mismatched types\n"},
        EventCase{"size in a partition", ev::Size{524288, 40960, 1048576}, 2,
                  "=> image 512 KB of a 1.0 MB app partition (50%), 40 KB of static RAM\n"},
        EventCase{"size without a partition", ev::Size{524288, 40960, {}}, 2,
                  "=> image 512 KB, 40 KB of static RAM\n"},
        EventCase{"size with an empty partition", ev::Size{2048, 1024, 0}, 2,
                  "=> image 2 KB, 1 KB of static RAM\n"},
        EventCase{"size percent drops the remainder", ev::Size{1048575, 0, 1048576 * 2}, 2,
                  "=> image 1024 KB of a 2.0 MB app partition (49%), 0 KB of static RAM\n"},
        EventCase{"expected", ev::Expected{"ready", 1}, 2, "=> expectation 2 met: `ready`\n"},
        EventCase{"rejected", ev::Rejected{"panic"}, -1, ""},
        EventCase{"matched", ev::Matched{"x"}, -1, ""},
        EventCase{"timeout", ev::Timeout{1000}, -1, ""}, EventCase{"done", ev::Done{}, -1, ""},
        EventCase{"attached", ev::Attached{port("/dev/ttyUSB0", true, "CP2102N")}, 1,
                  "attached /dev/ttyUSB0                             CP210x bridge  CP2102N\n"},
        EventCase{"attached without USB", ev::Attached{port("/dev/ttyS0", false, "serial")}, 1,
                  "attached /dev/ttyS0                                              serial\n"},
        EventCase{"detached", ev::Detached{"/dev/ttyUSB0"}, 1, "detached /dev/ttyUSB0\n"},
        EventCase{"reconnected", ev::Reconnected{"/dev/ttyACM0"}, 2,
                  "=> reconnected on /dev/ttyACM0\n"},
        EventCase{"flashing overall", ev::Flashing{42, {}}, 2, "=> flashing 42%\n"},
        EventCase{"flashing a segment", ev::Flashing{42, 0x10000}, -1, ""},
        EventCase{"flashed the app", ev::Flashed{0, 4300}, 2, "=> flashed the app in 4.3s\n"},
        EventCase{"flashed bytes", ev::Flashed{123456, 4300}, 2,
                  "=> flashed 123456 bytes in 4.3s\n"},
        // What a board or a recording sends reaches the terminal without what would act on the
        // terminal (its title, the clipboard, the cursor, the screen), but with the colours
        // firmware logs use.
        EventCase{"line with colours and other sequences",
                  ev::Line{"\x1b[0;32mI (31) wifi\x1b[0m\x1b]0;owned\x07 up\x1b]52;c;ZWNobyBoaQ==\x1b\\"
                           "\x1b[2J\x1b[1;1H\r\x08!\xc2\x9b" "8m\x1bPq#0\x1b\\\x1b(B\x1b[38:5:196mred\x1b[m",
                           {}, {}, {}},
                  1, "\x1b[0;32mI (31) wifi\x1b[0m up!\x1b[38:5:196mred\x1b[m\n"},
        EventCase{"panic message and frames from a recording",
                  ev::Panic{"oops\x1b]2;title\x07",
                            {frame(0x42000010, "main\x1b[5n", "src/\x1b]8;;http://x\x1b\\m.rs", 7)}},
                  1, "panic: oops\n  0x42000010 main\n      at src/m.rs:7\n"},
        EventCase{"boot text", ev::Boot{korl_core::boot::BootReason::power_on, 1, "rst\x1b]0;t\x07:0x1"},
                  2, "=> board booted: power-on (rst:0x1)\n"},
        EventCase{"warning text", ev::Warning{"lost\x1b[?1049h"}, 2, "warn: lost\n"}));

// Styling must not move columns: the styled row differs from the plain one in bytes but has the
// same visible width. A log line styles its level tag and its location and leaves the message
// plain, while a panic's heading is styled as a whole.
TEST(Output, StyledEventKeepsItsColumns) {
  Painter on{true};
  auto attached = render_event(ev::Attached{port("/dev/ttyUSB0", true, "CP2102N")}, on);
  auto plain = render_event(ev::Attached{port("/dev/ttyUSB0", true, "CP2102N")}, Painter{false});
  EXPECT_NE(attached.text, plain.text);
  EXPECT_EQ(visible_width(attached.text), visible_width(plain.text));
  EXPECT_EQ(for_terminal(render_event(ev::Line{"low", ev::Level::warn, {}, "a.rs:1"}, on).text),
            "\x1b[1;33m[WARN ]\x1b[0m low \x1b[2m(a.rs:1)\x1b[0m\n");
  EXPECT_EQ(for_terminal(render_event(ev::Line{"t", ev::Level::trace, {}, {}}, on).text),
            "\x1b[2m[TRACE]\x1b[0m t\n");
  EXPECT_EQ(for_terminal(render_event(ev::Panic{"x", {}}, on).text),
            "\x1b[1;31mpanic: x\x1b[0m\n");
}

// Values are rounded to the nearest, so 1023 bytes give 1 KB. The unit is chosen from the exact
// byte count before rounding, which is why 1048575 shows as 1024 KB and one byte more as 1.0 MB.
TEST(Output, ByteCounts) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 KB"},          {1023, "1 KB"},      {524288, "512 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {4194304 + 104858, "4.1 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
}

// Puts a file descriptor of this process on something else for the length of a test.
class Redirect {
 public:
  // The original is duplicated in the initializer list, before dup2 replaces it in the body. `to`
  // stays the caller's to close.
  Redirect(int fd, int to) : fd_(fd), saved_(dup(fd)) { dup2(to, fd); }
  // Restores the original stream first and only then closes the spare copy, which until then is
  // what keeps that stream reachable.
  ~Redirect() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(Output, JsonDocumentThatCannotBeWrittenIsAnError) {
  const nlohmann::ordered_json doc = {{"id", "esp32c6"}};
  // Every write to /dev/full fails with ENOSPC, which stands in for a full disk.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Declared outside the scope so that the checks run after standard output is restored; a failure
  // message printed earlier would go to the full device.
  korl_core::Result<void> written;
  {
    Redirect out(STDOUT_FILENO, full);
    written = print_json(doc);
  }
  ::close(full);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "failed to write standard output: " + std::string(std::strerror(ENOSPC)));

  // A reader that has gone (`korl chips --json | head -1`) is not korl's failure.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // With the read end closed, a write raises SIGPIPE, which would end the test process by default.
  // Ignored, the signal leaves the write to fail with EPIPE, the case that print_json must treat
  // as success.
  auto old = ::signal(SIGPIPE, SIG_IGN);  // as korl's programs do at start
  {
    Redirect out(STDOUT_FILENO, fds[1]);
    written = print_json(doc);
  }
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
  EXPECT_TRUE(written) << written.error().debug();
}

// Drops everything from an escape character through the next "m", so "\x1b[1;32mok\x1b[0m" gives
// "ok". It suits colour sequences only: after any other sequence it would also swallow text up to
// the next "m", or to the end if there is none.
std::string strip_escapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Every way korl writes to its streams passes the one filter at the writer: whatever a text came
// from, it loses what would act on the terminal (the clipboard, the screen, a C1 control sequence,
// a direction override); a board's line and a tool's output keep their colours, and korl's own
// lines keep only korl's styling, whatever colours a value in them carried.
TEST(Output, EveryWriterLetsColoursThroughOnlyFromBoardsAndTools) {
  // Between the letters a, b, c and d stand a clipboard write, a screen clear, a C1 control
  // sequence and a red "d", with a right-to-left override at the end. The literal is split after
  // "\x07" and "\x9b" because the following "b" and "5" would be read as further hex digits.
  const std::string hostile =
      "a\x1b]52;c;eA==\x07"
      "b\x1b[2J\xc2\x9b"
      "5nc\x1b[31md\x1b[0m\u202e";
  struct Case {
    const char* what;
    int fd;
    std::function<void()> write;
    std::string shown;  // without korl's own styling
    // Whether the red around "d" must survive: true for a tool's line and an event from a board,
    // false for korl's own messages.
    bool colour_kept;
  };
  const Case cases[] = {
      {"ok", STDOUT_FILENO, [&] { ok(hostile); }, "ok abcd<U+202E>\n", false},
      {"status", STDERR_FILENO, [&] { status(hostile); }, "=> abcd<U+202E>\n", false},
      {"warn", STDERR_FILENO, [&] { warn(hostile); }, "warn: abcd<U+202E>\n", false},
      {"error", STDERR_FILENO,
       [&] { error(korl_core::Error::io(korl_core::IoError::other(hostile))); },
       "error: abcd<U+202E>\n", false},
      {"needs a person", STDERR_FILENO, [&] { needs_person(hostile); },
       "needs a person: abcd<U+202E>\n", false},
      {"a text", STDOUT_FILENO, [&] { write_fd(STDOUT_FILENO, hostile + "\n"); },
       "abcd<U+202E>\n", false},
      {"a tool's line", STDERR_FILENO, [&] { tool_line(hostile); }, "abcd<U+202E>\n", true},
      {"an event", STDOUT_FILENO,
       [&] {
         (void)print_event(ev::Line{hostile, {}, {}, {}});
       },
       "abcd<U+202E>\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
      // This scope must close before the reading below. While the redirect stands, the stream is a
      // second copy of the pipe's write end, and the reader would never see the end of input. The
      // few bytes written fit in the pipe's buffer, so nothing has to read them meanwhile.
      Redirect to_pipe(c.fd, fds[1]);
      c.write();
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(fds[0]);
    // Looks for either character alone: the bell that ends the clipboard sequence or the bracket
    // that starts it. No expected text contains a bracket, so finding one means that part of the
    // sequence leaked.
    EXPECT_EQ(got.find_first_of("\x07]"), std::string::npos) << got;
    EXPECT_EQ(got.find("\xc2\x9b"), std::string::npos) << got;
    EXPECT_EQ(got.find("\x1b[2J"), std::string::npos) << got;
    EXPECT_EQ(got.find("\u202e"), std::string::npos) << got;
    EXPECT_EQ(strip_escapes(got), c.shown);
    // Compared on the raw bytes, since strip_escapes would remove the very colours in question.
    EXPECT_EQ(got.find("\x1b[31md\x1b[0m") != std::string::npos, c.colour_kept) << got;
  }
}

// Reads until `want` visible bytes have arrived or the writer has closed, within a deadline. A
// pseudo-terminal passes bytes on asynchronously, so the count is what tells that all have arrived.
std::string read_some(int fd, size_t want = SIZE_MAX) {
  // With the default `want` no text is ever long enough, so the read goes on until the writer
  // closes or five seconds pass.
  return korl_test::read_until(
      fd, [&](const std::string& text) { return strip_escapes(text).size() >= want; },
      std::chrono::seconds(5));
}

// Gives each test a pseudo-terminal: the slave end takes the place of standard error, so that
// progress is drawn as on a real terminal, and the master end reads back what was drawn.
class TerminalStderr : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave_, &raw);
    // Raw mode turns off output processing, which would otherwise change each "\n" into "\r\n" and
    // break the exact comparisons.
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    // The flag is shared by the whole process, so it is cleared before and after each test to keep
    // an open line from leaking into another one.
    LINE_OPEN.store(false);
  }
  void TearDown() override {
    LINE_OPEN.store(false);
    close(slave_);
    close(master_);
  }
  int master_ = -1, slave_ = -1;
};

// Each step starts with a carriage return and redraws the same line: 100 of 400 fills 10 cells,
// 200 fills 20. The first warning finds the line open and ends it with a newline; the second finds
// it closed and adds none.
TEST_F(TerminalStderr, OpenProgressLineIsEndedOnceBeforeTheNextLine) {
  {
    Redirect err(STDERR_FILENO, slave_);
    flash_progress_step(0x10000, 100, 400, false);
    flash_progress_step(0x10000, 200, 400, false);
    EXPECT_TRUE(LINE_OPEN.load());
    warn("first");
    warn("second");
  }
  EXPECT_FALSE(LINE_OPEN.load());
  std::string expected =
      "\r0x10000   [==========>                             ] 100/400"
      "\r0x10000   [====================>                   ] 200/400"
      "\nwarn: first\nwarn: second\n";
  // The slave end is still open here, so no end of input will come; the expected length is what
  // ends the read.
  EXPECT_EQ(strip_escapes(read_some(master_, expected.size())), expected);
}

TEST_F(TerminalStderr, CompletedSegmentEndsItsOwnLine) {
  {
    Redirect err(STDERR_FILENO, slave_);
    // A total of 0 counts as a finished segment: it draws 0/1 and its own newline and leaves
    // LINE_OPEN false. The tool's line after it therefore adds no empty line.
    flash_progress_step(0x0, 0, 0, false);
    EXPECT_FALSE(LINE_OPEN.load());
    tool_line("Flashing has completed!");
  }
  std::string expected =
      "\r0x0       [                                        ] 0/1\n"
      "Flashing has completed!\n";
  EXPECT_EQ(strip_escapes(read_some(master_, expected.size())), expected);
}

// A pipe is not a terminal, so the progress step must neither draw nor mark a line as open;
// otherwise the tool's line would begin with a stray newline.
TEST(NonTerminalStderr, ProgressDrawsNothingWhileToolLinesStillAppear) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Redirect err(STDERR_FILENO, fds[1]);
    flash_progress_step(0x10000, 100, 400, false);
    EXPECT_FALSE(LINE_OPEN.load());
    tool_line("Connecting...");
  }
  close(fds[1]);
  EXPECT_EQ(read_some(fds[0]), "Connecting...\n");
  close(fds[0]);
}

TEST(Output, EventLinesAreStampedCompactJson) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Taken before and after the writes, these two times bound the stamp that the first line must
  // carry.
  uint64_t before = ev::now_ms();
  {
    Redirect out(STDOUT_FILENO, fds[1]);
    auto sink = event_sink(true);
    EXPECT_TRUE(sink(ev::Reset{}));
    flash_progress_step(0x10000, 1, 3, true);
    flash_progress_step(0x0, 0, 0, true);
  }
  uint64_t after = ev::now_ms();
  close(fds[1]);
  std::string text = read_some(fds[0]);
  close(fds[0]);
  std::smatch m;
  // The line breaks inside the raw strings are part of the pattern and match the newline after
  // each document. The percents follow from the steps: 1 of 3 gives 33, and 0 of 0 gives 100.
  std::regex shape(
      R"(\{"ts":(\d+),"event":"reset"\}
)"
      R"(\{"ts":\d+,"event":"flashing","percent":33,"offset":65536\}
)"
      R"(\{"ts":\d+,"event":"flashing","percent":100,"offset":0\}
)");
  // The match holds iterators into `text`, so the string has to stay alive and unchanged until the
  // stamp is read from it.
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  uint64_t ts = std::stoull(m[1]);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

// Input that ends without a newline still counts as an answer, so a bare "yes" is accepted, while
// empty input means no.
TEST(Confirm, AsksOnStderrAndReadsOneLine) {
  struct Case {
    std::string typed;
    bool yes;
    std::string left;  // what stays unread on standard input
  };
  const Case cases[] = {
      {" y \nnext\n", true, "next\n"}, {"Yes\n", false, ""}, {"", false, ""}, {"yes", true, ""}};
  for (const auto& c : cases) {
    int in[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(err), 0);
    // The whole input is written and its write end closed before the question is asked, so confirm
    // meets the end of input instead of waiting for more.
    ASSERT_EQ(write(in[1], c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    close(in[1]);
    bool answer;
    {
      Redirect input(STDIN_FILENO, in[0]);
      Redirect error(STDERR_FILENO, err[1]);
      answer = confirm("remove it?");
    }
    close(err[1]);
    EXPECT_EQ(answer, c.yes) << c.typed;
    // The question ends in a space without a newline, so the answer is typed on the same line.
    EXPECT_EQ(strip_escapes(read_some(err[0])), "? remove it? [y/N] ");
    // Confirm must take nothing past the first newline. Had it read ahead into a buffer, "next\n"
    // would be missing from the pipe here.
    EXPECT_EQ(read_some(in[0]), c.left);
    close(in[0]);
    close(err[0]);
  }
}

TEST(LogTime, UtcOnTheGregorianCalendar) {
  // Inputs are milliseconds. 1709164799999 lies one millisecond before 2024-02-29, so rounding up
  // would show the wrong day.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00Z"},
      {951782400000, "2000-02-29 00:00:00Z"},   // a century that is a leap year
      {1709164799999, "2024-02-28 23:59:59Z"},  // milliseconds dropped, never rounded up
      {4102444800000, "2100-01-01 00:00:00Z"},  // one that is not
      {253402300799000, "9999-12-31 23:59:59Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(utc_time(ms), text) << ms;
  // A damaged line's time far beyond any calendar still gives a date instead of failing.
  EXPECT_TRUE(utc_time(UINT64_MAX).ends_with("Z"));
}

// agent.log, korl.toml and boards.toml can hold anything a JSON or TOML escape writes; none of it
// may reach the terminal as a control sequence.
TEST(Output, TextFromFilesIsShownWithoutControlSequences) {
  // The raw literals hand the backslashes to the JSON parser, which turns them into real control
  // characters. The entry therefore holds them in memory, and it is the rendering that has to
  // remove them.
  auto entry = korl_core::audit::read_entry(
      R"({"ts":0,"client":"cl\u001b[2Jaude","tool":"fl\u001b]0;x\u0007ash","board":"b\u009b1m1",)"
      R"("outcome":"failed","detail":{"code":"io","message":"bad\r\u001b[31m day"},"ms":1})");
  ASSERT_TRUE(entry) << entry.error().debug();
  // The row is compared without for_terminal, so log_lines must clean its values itself; it drops
  // even the colour in the message, which the writer's filter would let through.
  std::string log = log_lines(std::span(&*entry, 1), Painter{false});
  EXPECT_EQ(log,
            "1970-01-01 00:00:00Z claude         flash          failed      1ms b1\n    bad day\n");

  korl_core::config::Names names;
  // The id is stored with its escape sequence both here and in the policy. The name has to be
  // looked up by the raw id and cleaned only afterwards; cleaning first would search for "esp1"
  // and find no name.
  names.names["esp\x1b[8m1"] = "lab\x1b]2;t\x07-bench";
  korl_core::config::AgentPolicy policy;
  policy.boards = {"esp\x1b[8m1"};
  std::string lines = policy_lines("korl.toml", policy, names, false, Painter{false});
  EXPECT_NE(lines.find("  boards: esp1 (lab-bench)\n"), std::string::npos) << lines;
}

// A right-to-left override in a board's name, an id or a description a device reports would
// reverse the rest of its row: every listing shows such a character as its code.
TEST(Output, NamesInRowsKeepTheirDirectionToThemselves) {
  const std::string rlo = "\u202e";
  korl_core::config::Names names;
  names.names["58CF0123"] = "lab" + rlo + "3c";
  korl_core::espflash::Port named;
  named.path = "/dev/ttyUSB0";
  // The serial number in this identity equals the key in `names`, so the listing shows the name;
  // the second port has no USB identity and falls back to its description.
  named.usb = korl_core::espflash::Usb{0x303A, 0x1001, "58CF0123"};
  korl_core::espflash::Port unnamed = port("/dev/ttyUSB1", false, "bridge" + rlo + "2");
  const korl_core::espflash::Port both[] = {named, unnamed};
  korl_core::config::AgentPolicy policy;
  // One board with a name and one without, so the override is tried both in a name and in a bare
  // id.
  policy.boards = {"58CF0123", "b" + rlo + "1"};
  auto entry = korl_core::audit::read_entry(
      R"({"ts":0,"client":"cl\u202eaude","tool":"flash","board":"b\u202e1","outcome":"ok","ms":1})");
  ASSERT_TRUE(entry) << entry.error().debug();
  const Painter off{false};
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> shows;
  };
  const Case cases[] = {
      {"devices", ports_table(both, names, off), {"lab<U+202E>3c", "bridge<U+202E>2"}},
      {"policy",
       policy_lines("korl.toml", policy, names, false, off),
       {"58CF0123 (lab<U+202E>3c), b<U+202E>1"}},
      {"log", log_lines(std::span(&*entry, 1), off), {"cl<U+202E>aude", "b<U+202E>1"}},
      {"attached", render_event(ev::Attached{unnamed}, off).text, {"bridge<U+202E>2"}},
  };
  // The texts are checked as the renderers return them, so the character must already be replaced
  // while the row is built. The first check rules out the raw character anywhere, the second
  // requires its code in the right place, so that dropping it silently would fail as well.
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.find(rlo), std::string::npos) << c.what << ": " << c.text;
    for (const auto& shown : c.shows) {
      EXPECT_NE(c.text.find(shown), std::string::npos) << c.what << ": " << c.text;
    }
  }
}

}  // namespace
}  // namespace korl_cli::output
