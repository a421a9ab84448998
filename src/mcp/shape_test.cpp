/*
 * Exercises event shaping through its public functions. Most tests build a batch from event values
 * with the helpers below, run shape_events, and compare the JSON, the text, the counts and the
 * number of input events consumed. Tests of source snippets work in a temporary directory and
 * check which file names yield source lines and which do not. The summary, cleaning and boot
 * reason functions are also called directly.
 */
#include "mcp/shape.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/model/event.hpp"
#include "support/temp_home.hpp"

namespace {

namespace shape = korl_mcp::shape;
namespace event = korl_core::event;
using korl_core::boot::BootReason;
using korl_core::hub::ring::Sequenced;
namespace fs = std::filesystem;

// Numbers the events consecutively from `first` and gives them all the same time, so expected JSON
// can be spelled out in full.
std::vector<Sequenced> numbered(std::vector<event::Event> events, std::uint64_t first = 1) {
  std::vector<Sequenced> batch;
  for (auto& e : events) batch.push_back(Sequenced{first++, 1000, std::move(e)});
  return batch;
}

// Leaves module and location empty, so only text and level decide whether two of these lines
// collapse.
event::Line line(std::string text, std::optional<event::Level> level = std::nullopt) {
  return event::Line{std::move(text), level, std::nullopt, std::nullopt};
}

// A panic with a single frame whose address and function are fixed; tests vary only the file and
// the line.
event::Panic panic_at(std::string file, std::uint32_t at) {
  return event::Panic{"boom", {event::Frame{0x42000010, "main", std::move(file), at}}};
}

// Limits high enough not to stop the shaping in tests about something else.
constexpr std::size_t kAll = 1000;
constexpr std::size_t kRoomy = 1 << 20;

TEST(Shape, AnEmptyBatchShowsNothing) {
  auto shaped = shape::shape_events({}, std::nullopt, 200, 16384);
  EXPECT_TRUE(shaped.events.empty());
  EXPECT_EQ(shaped.text, "");
  EXPECT_EQ(shaped.consumed, 0u);
  EXPECT_FALSE(shaped.truncated);
  EXPECT_EQ(shape::summarize(shaped.counts), "nothing");
}

TEST(Shape, EqualLinesCollapseIntoOneRun) {
  // Numbering starts at 7, so the three info lines are 7 to 9. The coloured one joins them because
  // texts are compared after cleaning, and the change to warn starts a second run.
  auto shaped = shape::shape_events(
      numbered({line("tick", event::Level::info), line("tick", event::Level::info),
                line("\x1b[32mtick\x1b[0m", event::Level::info), line("tick", event::Level::warn),
                line("tick", event::Level::warn)},
               7),
      std::nullopt, kAll, kRoomy);
  ASSERT_EQ(shaped.events.size(), 2u);
  EXPECT_EQ(shaped.events[0].dump(),
            R"({"seq":7,"ts":1000,"event":"line","text":"tick","level":"info","repeat":3,)"
            R"("last_seq":9})");
  // The literals are split after \x97 because a hex escape takes in every hex digit that follows,
  // and the repeat count would become part of it.
  EXPECT_EQ(shaped.text,
            "[INFO ] tick \xC3\x97"
            "3\n[WARN ] tick \xC3\x97"
            "2\n");
  // Counts are per run and consumed is per input event, hence 2 against 5.
  EXPECT_EQ(shaped.counts.lines, 2u);
  EXPECT_EQ(shaped.consumed, 5u);
  EXPECT_EQ(shape::summarize(shaped.counts), "2 lines");
}

// A session's warnings reach the agent in its words, in the events and in their text.
TEST(Shape, WarningsAreWordedForTheAgent) {
  const std::string said =
      "defmt frames are decoded with the firmware that sent them, and /work/blinky has no built "
      "firmware: run `korl build` there, or use the project whose korl.toml names this board";
  auto shaped = shape::shape_events(numbered({event::Warning{said}}), std::nullopt, kAll, kRoomy);
  ASSERT_EQ(shaped.events.size(), 1u);
  const std::string message = shaped.events[0]["message"].get<std::string>();
  // Looks for one phrase of the reworded message, so the rest of the wording can change without
  // breaking this test.
  EXPECT_NE(message.find("build it with the build tool"), std::string::npos) << message;
  // The text must repeat the object's message exactly, which fails if the rewording happens after
  // the text is made.
  EXPECT_EQ(shaped.text, "warning: " + message + "\n");
}

TEST(Shape, FlashingRunShowsItsLastReport) {
  std::vector<event::Event> events;
  for (std::uint8_t p : {0, 25, 50, 75, 100}) events.push_back(event::Flashing{p, std::nullopt});
  auto shaped = shape::shape_events(numbered(events), std::nullopt, kAll, kRoomy);
  ASSERT_EQ(shaped.events.size(), 1u);
  // Unlike a run of lines, a flashing run does not say how many reports it covers.
  EXPECT_FALSE(shaped.events[0].contains("repeat"));
  EXPECT_EQ(shaped.text, "--- flashing 100% ---\n");
  EXPECT_EQ(shaped.counts.others, 1u);
  EXPECT_EQ(shaped.consumed, 5u);
}

TEST(Shape, EveryKindHasItsText) {
  struct Case {
    event::Event e;
    std::string text;
    // A pointer to member lets each row name the counter it should raise.
    std::uint64_t shape::Counts::*count;
  };
  // The second row shows that a tab stays, a carriage return goes and the module is not printed.
  // Size has no wording of its own, so it takes the fallback form: its kind, then its fields as
  // JSON, null included.
  const Case cases[] = {
      {line("ready", event::Level::error), "[ERROR] ready\n", &shape::Counts::lines},
      {event::Line{"x\ty\r", std::nullopt, std::string("app"), std::string("src/main.rs:3")},
       "x\ty (src/main.rs:3)\n", &shape::Counts::lines},
      {event::Boot{BootReason::watchdog, 7, "rst:0x7 (TG0WDT_SYS_RST)"},
       "--- boot: watchdog reset (rst:0x7 (TG0WDT_SYS_RST)) ---\n", &shape::Counts::boots},
      {event::Reset{}, "--- reset ---\n", &shape::Counts::resets},
      {event::Panic{"  boom  ", {}}, "PANIC: boom\n", &shape::Counts::panics},
      {event::Exception{"LoadProhibited", 0x1234, {}}, "EXCEPTION: LoadProhibited at 0x00001234\n",
       &shape::Counts::exceptions},
      {event::Warning{"slow"}, "warning: slow\n", &shape::Counts::warnings},
      {event::Flashed{4096, 120}, "--- flashed 4096 bytes in 120 ms ---\n", &shape::Counts::others},
      {event::Detached{"/dev/ttyACM0"}, "--- /dev/ttyACM0 left the USB bus ---\n",
       &shape::Counts::others},
      {event::Reconnected{"/dev/ttyACM0"}, "--- reconnected on /dev/ttyACM0 ---\n",
       &shape::Counts::others},
      {event::Size{1000, 200, std::nullopt},
       "size: {\"flash\":1000,\"ram\":200,\"app_partition\":null}\n", &shape::Counts::others},
  };
  for (const auto& c : cases) {
    auto shaped = shape::shape_events(numbered({c.e}), std::nullopt, kAll, kRoomy);
    EXPECT_EQ(shaped.text, c.text);
    // Each batch holds one event, so the named counter must be exactly 1.
    EXPECT_EQ(shaped.counts.*c.count, 1u) << c.text;
  }
}

TEST(Shape, LimitsStopTheShapingWhereTheCallerCanGoOn) {
  std::vector<event::Event> five;
  for (int i = 0; i < 5; ++i) five.push_back(line("line " + std::to_string(i)));
  // Two of five events are shown, so a caller would go on from the third.
  auto by_events = shape::shape_events(numbered(five), std::nullopt, 2, kRoomy);
  EXPECT_EQ(by_events.events.size(), 2u);
  EXPECT_EQ(by_events.consumed, 2u);
  EXPECT_TRUE(by_events.truncated);

  // The first event is shown even when its text alone is over the limit.
  auto by_bytes = shape::shape_events(numbered(five), std::nullopt, kAll, 3);
  EXPECT_EQ(by_bytes.events.size(), 1u);
  EXPECT_EQ(by_bytes.consumed, 1u);
  EXPECT_TRUE(by_bytes.truncated);

  // The event limit has no exception for the first event, so 0 shows and consumes nothing.
  EXPECT_EQ(shape::shape_events(numbered(five), std::nullopt, 0, kRoomy).consumed, 0u);
}

TEST(Shape, CrashFramesInTheProjectShowTheirSourceLines) {
  korl_test::TempDir project;
  project.write("src/main.rs", "fn main() {\r\n    panic!();\n}\n// 4\n// 5\n// 6\n");
  // The second panic names the same file by its absolute path. It lies inside the project, so only
  // its line number, 9 of 6, keeps the source away.
  auto shaped = shape::shape_events(
      numbered({panic_at("src/main.rs", 2), panic_at((project.path() / "src/main.rs").string(), 9),
                panic_at("src/main.rs", 0)}),
      project.path(), kAll, kRoomy);
  ASSERT_EQ(shaped.events.size(), 3u);
  EXPECT_EQ(shaped.events[0]["frames"][0]["source"],
            "     1 | fn main() {\n>    2 |     panic!();\n     3 | }\n     4 | // 4\n"
            "     5 | // 5\n");
  EXPECT_FALSE(shaped.events[1]["frames"][0].contains("source"));  // past the end
  EXPECT_FALSE(shaped.events[2]["frames"][0].contains("source"));  // line 0
  // Searching from position 1 skips the "PANIC" at the very start, so the cut leaves the first
  // event's text alone. Snippet lines are indented six columns further than in the JSON.
  EXPECT_EQ(shaped.text.substr(0, shaped.text.find("PANIC", 1)),
            "PANIC: boom\n    0x42000010 main at src/main.rs:2\n"
            "           1 | fn main() {\n      >    2 |     panic!();\n"
            "           3 | }\n           4 | // 4\n           5 | // 5\n");
  EXPECT_EQ(shaped.counts.panics, 3u);
}

// The file name comes from what the agent built: nothing outside the project is read, and
// nothing that is not a regular file.
TEST(Shape, SnippetsComeOnlyFromRegularFilesInsideTheProject) {
  korl_test::TempDir dir;
  // A marker with a space: the temporary folder's random name, which the text shows, is letters
  // and digits and once spelt the word the marker used to be.
  auto secret = dir.write("secret/id_rsa", "private key 1\nprivate key 2\n");
  dir.write("proj/src/main.rs", "a\nb\n");
  fs::path root = dir.path() / "proj";
  // The link itself sits inside the project, but its target does not, so a check of the unresolved
  // name would let it through.
  fs::create_symlink(secret, root / "src/link.rs");
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // this test, not just fail it.
  ASSERT_EQ(::mkfifo((root / "src/fifo.rs").c_str(), 0600), 0);
  // Covers parent steps from the root and from a subfolder, absolute names with and without "..",
  // a link, a FIFO and an endless device.
  const std::string outside[] = {"../secret/id_rsa", "src/../../secret/id_rsa",
                                 secret.string(),    (root / ".." / "secret/id_rsa").string(),
                                 "src/link.rs",      "src/fifo.rs",
                                 "/dev/zero"};
  for (const auto& file : outside) {
    auto shaped = shape::shape_events(numbered({panic_at(file, 1)}), root, kAll, kRoomy);
    EXPECT_FALSE(shaped.events[0]["frames"][0].contains("source")) << file;
    // The text is checked as well as the object, since either could carry the file's contents.
    EXPECT_EQ(shaped.text.find("private key"), std::string::npos) << file;
  }
  // The counterpart: an ordinary file under the same root does get its source, so the absences
  // above are not due to snippets failing altogether.
  auto inside = shape::shape_events(numbered({panic_at("src/main.rs", 1)}), root, kAll, kRoomy);
  EXPECT_TRUE(inside.events[0]["frames"][0].contains("source"));
  // Without a root no file is looked up, even under a name that worked just before.
  auto without_root =
      shape::shape_events(numbered({panic_at("src/main.rs", 1)}), std::nullopt, kAll, kRoomy);
  EXPECT_FALSE(without_root.events[0]["frames"][0].contains("source"));
}

TEST(Shape, EqualFramesWithoutSourceCollapse) {
  event::Frame frame{0x40380000, "loop_forever", "src/lib.rs", 7};
  event::Frame other{0x40380010, std::nullopt, std::nullopt, std::nullopt};
  // No root is given, so the frames carry no source, which is what lets the four equal ones
  // collapse.
  auto shaped = shape::shape_events(
      numbered({event::Exception{
          "IllegalInstruction", std::nullopt, {frame, frame, frame, frame, other}}}),
      std::nullopt, kAll, kRoomy);
  EXPECT_EQ(shaped.text,
            "EXCEPTION: IllegalInstruction\n"
            "    0x40380000 loop_forever at src/lib.rs:7 \xC3\x97"
            "4\n"
            "    0x40380010 ??\n");
}

TEST(Shape, SummariesAndCleanText) {
  EXPECT_EQ(shape::summarize({.lines = 1, .panics = 2}), "1 line, 2 panics");
  EXPECT_EQ(shape::summarize({.others = 3}), "3 other events");
  // Positional initialisers follow the field order, but the expected text puts panics before
  // exceptions; with every count at 1 the two orders need not agree.
  EXPECT_EQ(shape::summarize({1, 1, 1, 1, 1, 1, 1}),
            "1 line, 1 boot, 1 panic, 1 exception, 1 reset, 1 warning, 1 other event");
  // An unfinished sequence takes the rest of the text with it, and a lone escape at the end simply
  // goes. C2 85 and C2 9F are dropped, while C2 A0, the first character past that range, stays.
  const std::pair<std::string, std::string> cleaned[] = {
      {"a\tb", "a\tb"},      {"\x1b[1;31mred\x1b[0m", "red"},
      {"line\r\n", "line"},  {"\x1bXok", "Xok"},
      {"cut\x1b[12", "cut"}, {"del\x7f\xc2\x85\xc2\x9f.\xc2\xa0", "del.\xc2\xa0"},
      {"end\x1b", "end"},
  };
  for (const auto& [in, out] : cleaned) EXPECT_EQ(shape::clean_text(in), out) << in;
}

TEST(Shape, BootReasonsOfTheShownEvents) {
  auto shaped =
      shape::shape_events(numbered({event::Boot{BootReason::power_on, 1, "rst:0x1"}, line("x"),
                                    event::Boot{BootReason::panic, 12, "rst:0xc"}}),
                          std::nullopt, kAll, kRoomy);
  // The line between the two boots adds nothing, and the reasons keep the order of the events.
  EXPECT_EQ(shape::boot_reasons(shaped.events),
            (std::vector<BootReason>{BootReason::power_on, BootReason::panic}));
  // An unrecognised name gives nullopt, not BootReason::unknown; that fallback is applied only
  // when the text is written.
  EXPECT_EQ(shape::boot_reason(shape::Json{{"reason", "nope"}}), std::nullopt);
}

}  // namespace
