/*
 * Checks how espflash is run and how its output is read, from pure text parsing up to real child
 * processes. The parsing tests feed hand-written text to the parsers and compare whole values or
 * exact messages, so a changed word or key order fails them. The run tests put a fake espflash
 * into a temporary korl home, call the same functions korl uses, then look at the arguments,
 * environment and error that came of it. The progress tests push lines through one FlashProgress
 * in sequence, where each answer depends on the lines before it.
 */
#include "core/hub/espflash.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace korl_core::espflash {
namespace {

// Builds the result of a finished run without starting one. A POSIX wait status keeps the exit
// code in its second byte and a terminating signal in the low bits, so 2 becomes 2 << 8 = 512,
// which decodes as a normal exit with code 2 and not as a death by signal.
exec::Captured captured(int exit_code, std::string out, std::string err) {
  return exec::Captured{exec::ExitStatus::from_wait(exit_code << 8), std::move(out),
                        std::move(err)};
}

// Mixes \r\n with \n endings and puts log lines ahead of the chip line, so a parser that kept the
// carriage return or expected the chip line first would fail. The run test below prints the same
// text from the fake program.
const std::string kBoardInfo =
    "[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/ttyUSB0'\n"
    "[2025-01-01T10:00:00Z INFO ] Connecting...\n"
    "[2025-01-01T10:00:01Z INFO ] Using flash stub\r\n"
    "Chip type:         esp32c3 (revision v0.4)\r\n"
    "Crystal frequency: 40 MHz\n"
    "Flash size:        4MB\n"
    "Features:          WiFi, BLE\n"
    "MAC address:       60:55:f9:c0:1a:2b\n";

TEST(EspflashTest, ParsesBoardInformation) {
  auto info = parse_board_info(kBoardInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (BoardInfo{"esp32c3", "v0.4", "40 MHz", "4MB", "WiFi, BLE",
                              "60:55:f9:c0:1a:2b"}));
  // The comparison is on the serialized text, so it fixes the order of the keys as well as their
  // values; ordered_json keeps them as to_json inserted them.
  nlohmann::ordered_json j = *info;
  EXPECT_EQ(json::compact(j),
            R"({"chip":"esp32c3","revision":"v0.4","crystal":"40 MHz","flash_size":"4MB",)"
            R"("features":"WiFi, BLE","mac":"60:55:f9:c0:1a:2b"})");
}

TEST(EspflashTest, ChipLineVariants) {
  struct Case {
    std::string text;
    // Absent means the whole parse gives nothing, while an empty string means board info was
    // returned with an empty chip name. The "(revision)" case depends on that difference.
    std::optional<std::string> chip;
    std::optional<std::string> revision;
  };
  // A blank chip line does not end the search: in the third case the second line supplies esp32c6.
  // The revision is what remains of the parenthesis once the word "revision", even repeated, and
  // the closing brackets are gone, so "(revisionrevision v1))" gives v1 and "(revision)" gives
  // none.
  const std::vector<Case> cases = {
      {"Chip type: esp32 (revision v3.1)", "esp32", "v3.1"},
      {"Chip type: esp32s3", "esp32s3", std::nullopt},
      {"Chip type:   \nChip type: esp32c6 (v0.1)", "esp32c6", "v0.1"},
      {"Chip type:", std::nullopt, std::nullopt},
      {"Chip type: (revision)", "", std::nullopt},
      {"Chip type: esp32h2 (revisionrevision v1))", "esp32h2", "v1"},
      {"  Chip type: esp32c2  ", "esp32c2", std::nullopt},
      {"Chip typo: esp32", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = parse_board_info(c.text);
    ASSERT_EQ(info.has_value(), c.chip.has_value()) << c.text;
    if (!info) continue;
    EXPECT_EQ(info->chip, *c.chip) << c.text;
    EXPECT_EQ(info->revision, c.revision) << c.text;
    EXPECT_FALSE(info->crystal) << c.text;
  }
  // Fields the board did not report are written as null and not left out, so a reader of the JSON
  // finds the same six keys whatever espflash printed.
  nlohmann::ordered_json j = *parse_board_info("Chip type: esp32");
  EXPECT_EQ(json::compact(j),
            R"({"chip":"esp32","revision":null,"crystal":null,"flash_size":null,)"
            R"("features":null,"mac":null})");
}

TEST(EspflashTest, BoardErrorExplainsTheFailure) {
  struct Case {
    std::string name;
    int exit_code;
    std::string out;
    std::string err;
    std::string detail;  // of BoardUnreachable on /dev/ttyUSB0
  };
  // The order of preference for the detail is the cross line, then the "Error:" line, then the
  // exit status. A cross line that is there but blank still counts as found: it leads to the exit
  // status, not back to the "Error:" line above it.
  const std::vector<Case> cases = {
      {"cross line wins", 1, "",
       "Error: espflash::connection_failed\n\n  \u00d7 Failed to connect to the device\n",
       "Failed to connect to the device"},
      {"error line alone", 1, "", "Error: espflash::connection_failed\n",
       "espflash::connection_failed"},
      {"empty cross line gives the exit status", 2, "", "Error: espflash::x\n\u00d7   \n",
       "espflash exited with exit status: 2"},
      {"no chip line after success", 0, "Chip type:\n", "", "espflash exited with exit status: 0"},
  };
  for (const auto& c : cases) {
    Error e = board_error("/dev/ttyUSB0", captured(c.exit_code, c.out, c.err));
    const auto* unreachable = e.get<error::BoardUnreachable>();
    ASSERT_TRUE(unreachable) << c.name << ": " << e.debug();
    EXPECT_EQ(unreachable->port, "/dev/ttyUSB0") << c.name;
    EXPECT_EQ(unreachable->detail, c.detail) << c.name;
  }
  // Here the error text has no newline at its end, so the last line must be read even when it is
  // unterminated.
  EXPECT_EQ(board_error("/dev/ttyUSB0", captured(1, "", "Error: espflash::connection_failed"))
                .message(),
            "could not talk to the board on /dev/ttyUSB0: espflash::connection_failed. Check the "
            "cable, pick the port with `korl devices`, and make sure nothing else has it open.");

  Error no_port = board_error(std::nullopt, captured(1, "", ""));
  ASSERT_TRUE(no_port.is<error::BoardUnreachable>());
  EXPECT_FALSE(no_port.get<error::BoardUnreachable>()->port);

  // The corrupted-upload lines may be split over both streams.
  Error corrupted = board_error(
      std::nullopt,
      captured(1, "The bootloader returned an error\nError while running FlashData command",
               "Other (0x07)"));
  // Two of the three lines come from stdout and the last from stderr, so both streams have to be
  // considered together. The command name is taken from the "Error while running ... command"
  // line.
  ASSERT_TRUE(corrupted.is<error::UploadCorrupted>()) << corrupted.debug();
  EXPECT_EQ(corrupted.get<error::UploadCorrupted>()->command, "FlashData");
}

// espflash itself, played by the fake installed where korl keeps its tools.
class EspflashRunTest : public ::testing::Test {
 protected:
  // GoogleTest calls this after the fixture's members are built, so home_ already has its folder
  // when the fake is placed in it.
  void SetUp() override {
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"espflash"});
  }
  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  // Set in the test process itself; finding it in a recorded call shows that the child received
  // this process's environment.
  korl_test::ScopedEnv marker_{"KORL_TEST_MARKER", "inherited"};
};

TEST_F(EspflashRunTest, BoardInfoRunsTheManagedProgramOnThePort) {
  fakes_.stdout_of("espflash", kBoardInfo);
  auto info = board_info("/dev/ttyUSB1");
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->chip, "esp32c3");
  EXPECT_EQ(info->mac, "60:55:f9:c0:1a:2b");

  auto calls = fakes_.calls("espflash");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"board-info", "--non-interactive", "--port", "/dev/ttyUSB1"}));
  EXPECT_EQ(calls[0].env["KORL_TEST_MARKER"], "inherited");
  // Asked with contains, because indexing a missing key with [] would add it to the map.
  EXPECT_FALSE(calls[0].env.contains("RUST_LOG"));
}

TEST_F(EspflashRunTest, BoardInfoFailures) {
  // No port given: espflash picks one, and the error names none.
  fakes_.stderr_of("espflash", "Error: espflash::no_serial\n\n  \u00d7 No serial ports found\n");
  // A non-zero exit is what sends board_info down the connection-failure path; the same missing
  // chip line with exit code 0 ends in a different error further down.
  fakes_.exit_code("espflash", 1);
  auto failed = board_info(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(fakes_.calls("espflash").at(0).args,
            (std::vector<std::string>{"board-info", "--non-interactive"}));
  const auto* unreachable = failed.error().get<error::BoardUnreachable>();
  ASSERT_TRUE(unreachable) << failed.error().debug();
  EXPECT_FALSE(unreachable->port);
  EXPECT_EQ(unreachable->detail, "No serial ports found");

  // A clean exit without a chip line is a failure of korl's reading, not of the connection: it
  // says so with what espflash printed, never "exited with exit status: 0".
  struct Unread {
    std::string out, err, message;
  };
  // Longer than the message may quote. The joined text is "start / " plus 700 characters, 708 in
  // all, and only the last 600 are kept behind the ellipsis, hence substr(100) of the 700.
  const std::string many(700, 'x');
  // The quoted output is stdout followed by stderr, with blank lines dropped, colour sequences and
  // carriage returns removed, and the rest joined by " / " so that the message stays on one line.
  const std::vector<Unread> unread = {
      {"", "", "`espflash board-info` gave no board info korl could read; it printed nothing"},
      {"Chip type:\n", "\n",
       "`espflash board-info` gave no board info korl could read; it printed: Chip type:"},
      {"[INFO] Serial port: '/dev/ttyUSB1'\r\n\x1b[31mConnecting...\x1b[0m\n\n",
       "Chip kind: esp32c9\n",
       "`espflash board-info` gave no board info korl could read; it printed: [INFO] Serial "
       "port: '/dev/ttyUSB1' / Connecting... / Chip kind: esp32c9"},
      {"start\n" + many, "",
       "`espflash board-info` gave no board info korl could read; it printed: \u2026" +
           many.substr(100)},
  };
  // Replaces the exit code 1 set for the first run, since these cases are about a run that
  // succeeded.
  fakes_.exit_code("espflash", 0);
  for (const auto& c : unread) {
    fakes_.stdout_of("espflash", c.out);
    fakes_.stderr_of("espflash", c.err);
    auto no_chip = board_info("/dev/ttyUSB1");
    ASSERT_FALSE(no_chip) << c.out;
    EXPECT_TRUE(no_chip.error().is<error::CommandFailed>()) << no_chip.error().debug();
    EXPECT_EQ(no_chip.error().message(), c.message);
  }

  // $$ is the shell's own process id, so the fake dies by a signal and has no exit code to report.
  // That must come back as Interrupted, not as an unreachable board.
  fakes_.script("espflash", "kill -TERM $$");
  auto killed = board_info("/dev/ttyUSB1");
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().is<error::Interrupted>()) << killed.error().debug();
}

TEST_F(EspflashRunTest, EraseFlash) {
  std::vector<std::string> lines;
  fakes_.stdout_of("espflash", "Erasing flash...\nFlash has been erased!\n");
  // The callback receives lines without their newline, as the comparison below shows.
  auto erased = erase_flash("/dev/ttyUSB1", exec::Lines{[&](std::string l) {
                              lines.push_back(std::move(l));
                            }});
  ASSERT_TRUE(erased) << erased.error().debug();
  EXPECT_EQ(lines, (std::vector<std::string>{"Erasing flash...", "Flash has been erased!"}));
  EXPECT_EQ(fakes_.calls("espflash").at(0).args,
            (std::vector<std::string>{"erase-flash", "--non-interactive", "--port", "/dev/ttyUSB1"}));

  fakes_.exit_code("espflash", 2);
  auto failed = erase_flash(std::nullopt, exec::Lines{[](std::string) {}});
  ASSERT_FALSE(failed);
  // Unlike board_info, a failed erase is reported by command name and exit code.
  EXPECT_EQ(failed.error().message(), "espflash erase-flash failed (exit code 2)");
}

TEST_F(EspflashRunTest, MonitorHandsTheTerminalToEspflashWithItsArguments) {
  struct Case {
    std::string name;
    std::optional<std::string_view> port;
    std::optional<uint32_t> baud;
    std::optional<std::filesystem::path> elf;
    bool defmt;
    bool interactive;
    std::vector<std::string> extra;
    std::vector<std::string> want;
  } cases[] = {
      {"port, elf, defmt, one extra",
       "/dev/ttyACM0",
       std::nullopt,
       "/p/target/fw",
       true,
       false,
       {"--no-reset"},
       {"monitor", "--port", "/dev/ttyACM0", "--non-interactive", "--elf", "/p/target/fw",
        "--log-format", "defmt", "--no-reset"}},
      {"speed, a person at the terminal",
       std::nullopt,
       460800,
       std::nullopt,
       false,
       true,
       {},
       {"monitor", "--monitor-baud", "460800"}},
  };
  // Compares the argument list alone, without running anything. The order matters for the end of
  // the list: extra arguments come last, after the ones korl adds.
  for (const auto& c : cases) {
    EXPECT_EQ(monitor_args(c.port, c.baud, c.elf, c.defmt, c.interactive, c.extra), c.want)
        << c.name;
  }
  auto monitored = monitor_command("/dev/ttyACM0", std::nullopt, std::nullopt, false, false, {});
  ASSERT_TRUE(monitored) << monitored.error().debug();
  // Passing interactive as false is what adds --non-interactive here, as in the first case above.
  EXPECT_EQ(fakes_.calls("espflash").at(0).args,
            (std::vector<std::string>{"monitor", "--port", "/dev/ttyACM0", "--non-interactive"}));

  fakes_.exit_code("espflash", 2);
  auto failed = monitor_command(std::nullopt, std::nullopt, std::nullopt, false, false, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "espflash monitor failed (exit code 2)");
  // Death by SIGINT is kept apart from the non-zero exit just above, which gives a CommandFailed
  // message instead.
  fakes_.script("espflash", "kill -INT $$");
  auto stopped = monitor_command(std::nullopt, std::nullopt, std::nullopt, false, false, {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<error::Interrupted>()) << stopped.error().debug();
}

// Uses no fixture, so nothing is installed in the temporary home's bin folder and the start itself
// has to fail.
TEST(EspflashMissingTest, ARunWithoutTheManagedProgramIsASpawnError) {
  korl_test::TempHome home;
  auto info = board_info("/dev/ttyUSB1");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is<error::Spawn>()) << info.error().debug();
  // The message must name the full path in korl's own folder, which also shows that the managed
  // copy was the one tried, whatever espflash the machine may have elsewhere.
  EXPECT_NE(info.error().message().find((home.korl_home() / "bin" / "espflash").string()),
            std::string::npos);
}

TEST(EspflashTest, ParseErrorPrefersTheCrossLine) {
  EXPECT_EQ(parse_error("Error: a\n  \u00d7 b  \n"), "b");
  EXPECT_EQ(parse_error("  Error:   a  "), "a");
  EXPECT_EQ(parse_error("Error:\n\u00d7 b"), "b");
  // A bare cross line settles the search with no result, even though a usable "Error:" line
  // follows. The case before it is the reverse: an empty "Error:" line does not stop the cross
  // line from being used.
  EXPECT_FALSE(parse_error("\u00d7\nError: a"));
  EXPECT_FALSE(parse_error("nothing here"));
}

TEST(EspflashTest, FlashSizeAndFields) {
  EXPECT_EQ(flash_size("App/part. size:    1,234,567/4,128,768 bytes, 29.91%"), 1234567u);
  // Leading spaces, a plus sign and a missing "/total" part are all accepted.
  EXPECT_EQ(flash_size("  App/part. size: +42"), 42u);
  // No digits, nothing before the slash, a prefix in the wrong case, and a number above the
  // largest uint64_t (about 1.8e19): each gives no size, not a zero or a cut-off value.
  for (const char* line : {"App/part. size: abc", "App/part. size: /5", "app/part. size: 1",
                           "App/part. size: 99999999999999999999/1"}) {
    EXPECT_FALSE(flash_size(line)) << line;
  }
  // Fields are read as hexadecimal: 1a is 1 * 16 + 10 = 26.
  EXPECT_EQ(field("FlashData { sequence: 1a, data }", "sequence"), 26u);
  EXPECT_EQ(field("X { offset: 0000010000 }", "offset"), 0x10000u);
  // Nine hex digits, 0x100000000, is 2^32, one more than a uint32_t can hold, so the field is
  // refused and not wrapped to 0.
  EXPECT_FALSE(field("X { offset: 100000000 }", "offset"));
  EXPECT_FALSE(field("X { offset: zz }", "offset"));
  // The name directly after the brace, with no space between, is not recognised as a field.
  EXPECT_FALSE(field("X {offset: 10 }", "offset"));
}

std::string debug(std::string_view message) {
  return "[2025-01-01T10:00:02Z DEBUG] " + std::string(message);
}

// size is set to 0 because FlashLine compares all its fields, including the one that has no
// meaning for this kind.
FlashLine progress(uint32_t offset, uint32_t done, uint32_t total) {
  return FlashLine{.kind = FlashLine::Kind::Written, .size = 0, .written = {offset, done, total}};
}

TEST(EspflashTest, ProgressFollowsTheCommandsSentToTheBootloader) {
  const FlashLine hidden = FlashLine::hidden();
  struct Step {
    // An absent expectation means the line is ordinary and goes on to people; hidden means it is
    // swallowed.
    std::string line;
    std::optional<FlashLine> expected;
  };
  // The sequence number counts the blocks already finished: block 0 adds nothing to the 0 of 4
  // reported at the begin, and block 1 means one is done. A repeated number is hidden, so progress
  // is not reported twice. The first FlashMd5 completes the region at 4 of 4 and closes it, which
  // is why the second one is hidden. Lines without the full timestamped prefix are not taken for
  // debug output, even when they mention a command.
  const std::vector<Step> steps = {
      {"[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/ttyUSB0'", std::nullopt},
      {"App/part. size:    1,234,567/4,128,768 bytes, 29.91%",
       FlashLine{.kind = FlashLine::Kind::Size, .size = 1234567, .written = {}}},
      {debug("Writing command: SpiAttach { pins: 0 }"), hidden},
      {debug("Writing command: FlashDeflBegin { size: 1000, blocks: 4, block_size: 4000, "
             "offset: 10000, supports_encryption: false }"),
       progress(0x10000, 0, 4)},
      {debug("Writing command: FlashDeflData { pad_to: 0, pad_byte: ff, sequence: 0 }"), hidden},
      {debug("Writing command: FlashDeflData { pad_to: 0, pad_byte: ff, sequence: 1 }"),
       progress(0x10000, 1, 4)},
      {debug("Writing command: FlashDeflData { pad_to: 0, pad_byte: ff, sequence: 1 }"), hidden},
      {debug("Writing command: FlashDeflData { sequence: 2 }"), progress(0x10000, 2, 4)},
      {"  [2025-01-01T10:00:02Z TRACE] Writing command: FlashDeflData { sequence: 3 }",
       progress(0x10000, 3, 4)},
      {debug("Writing command: FlashMd5 { offset: 10000, size: 1000 }"), progress(0x10000, 4, 4)},
      {debug("Writing command: FlashMd5 { offset: 10000, size: 1000 }"), hidden},
      {debug("Received response"), hidden},
      {debug(""), hidden},
      {"[2025-01-01T10:00:02Z DEBUG]", std::nullopt},
      {"[DEBUG] Writing command: FlashBegin { offset: 0, blocks: 1 }", std::nullopt},
      {"Flashing has completed!", std::nullopt},
  };
  // One follower takes all the steps, so their order matters and an early mismatch can cause later
  // ones.
  FlashProgress p;
  for (const auto& s : steps) EXPECT_EQ(p.line(s.line), s.expected) << s.line;
}

TEST(EspflashTest, ProgressEdgeCases) {
  const FlashLine hidden = FlashLine::hidden();
  {
    // A begin without its numbers changes nothing; data without a region is hidden.
    FlashProgress p;
    // Without a block count there is no total to measure against, so no region is opened and the
    // data line after it has nothing to report on.
    EXPECT_EQ(p.line(debug("Writing command: FlashBegin { offset: 0 }")), hidden);
    EXPECT_EQ(p.line(debug("Writing command: FlashData { sequence: 5 }")), hidden);
    EXPECT_EQ(p.line(debug("Writing command: FlashEnd { reboot: false }")), hidden);
  }
  {
    // Sequence numbers past the total stop at the total.
    FlashProgress p;
    EXPECT_EQ(p.line(debug("Writing command: FlashBegin { offset: 0, blocks: 2 }")),
              progress(0, 0, 2));
    // Sequence 9 in a region of 2 blocks is cut to 2, which keeps done from passing total.
    EXPECT_EQ(p.line(debug("Writing command: FlashData { sequence: 9 }")), progress(0, 2, 2));
    EXPECT_EQ(p.line(debug("Writing command: FlashEnd { reboot: false }")), hidden);
    // The region is closed: a later data block reports nothing.
    EXPECT_EQ(p.line(debug("Writing command: FlashData { sequence: 0 }")), hidden);
  }
}

TEST(EspflashTest, MultiLineDebugPrintsAreHiddenUntilTheirBracketsClose) {
  FlashProgress p;
  const FlashLine hidden = FlashLine::hidden();
  // The brace left open here starts a continuation at depth 1. "data: [" raises it to 2, "],"
  // brings it back to 1 and "}" to 0; until then even a line that looks like the size summary is
  // hidden.
  EXPECT_EQ(p.line(debug("Writing command: FlashDeflData {")), hidden);
  EXPECT_EQ(p.line("    sequence: 0,"), hidden);
  EXPECT_EQ(p.line("    data: ["), hidden);
  EXPECT_EQ(p.line("        App/part. size: 12"), hidden);
  EXPECT_EQ(p.line("    ],"), hidden);
  EXPECT_EQ(p.line("}"), hidden);
  // Balanced again: an indented size line is an ordinary line once more.
  EXPECT_EQ(p.line("  App/part. size: 12"),
            (FlashLine{.kind = FlashLine::Kind::Size, .size = 12, .written = {}}));
  // A line starting with a letter ends a continuation at once.
  EXPECT_EQ(p.line(debug("Writing command: X {")), hidden);
  EXPECT_EQ(p.line("Flashing has completed!"), std::nullopt);
  // Indented, yet ordinary: the line before it dropped the brace left open by "X {", so the depth
  // does not linger and swallow later output.
  EXPECT_EQ(p.line("  still here"), std::nullopt);
}

TEST(EspflashTest, WrittenJson) {
  nlohmann::ordered_json j = Written{65536, 2, 4};
  EXPECT_EQ(json::compact(j), R"({"offset":65536,"done":2,"total":4})");
  // The keys are given in another order than they are written in, since reading goes by name.
  auto back = written_from_json(*json::parse_strict(R"({"total":4,"done":2,"offset":65536})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Written{65536, 2, 4}));
  // A negative offset does not fit the unsigned field and must be an error, not a huge number
  // after conversion.
  EXPECT_FALSE(written_from_json(*json::parse_strict(R"({"offset":-1,"done":2,"total":4})")));
  // A missing total is refused too, instead of falling back to the struct's default of 0.
  EXPECT_FALSE(written_from_json(*json::parse_strict(R"({"offset":1,"done":2})")));
}

}  // namespace
}  // namespace korl_core::espflash
