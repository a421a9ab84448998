/*
 * Pins down the grammar of the korl command line through Cli::parse_args, which returns either a
 * parsed Cli or a ParseExit carrying a status and the text for two streams. Two tables drive most
 * of the work: one pairs a line with the command record it must produce, the other pairs a line
 * with the status and a piece of the text the parser prints. Both feed their lines through
 * parse_line, which splits on blanks and puts the program name in front. The tests after the
 * tables cover what a row cannot express: listing order, agreement between two ways of asking for
 * help, exact help wording, and arguments holding blanks or invalid bytes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.hpp"

namespace korl_cli {
namespace {

// Splitting is on whitespace alone, with no quoting or escapes, so a row cannot hold a value that
// contains a blank. An empty line yields just {"korl"}, which is how the `""` row tests a call
// without arguments.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out{"korl"};
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::variant<Cli, ParseExit> parse_line(const std::string& line) {
  auto args = words(line);
  return Cli::parse_args(args);
}

// `agent allow` hands the policy code its own action, not a look-alike to be mapped.
static_assert(std::is_same_v<decltype(Allow::action), korl_core::config::Action>);

// `expected` is compared as a whole, so a row fails when another command was chosen as well as
// when one field differs.
struct RecordCase {
  std::string line;
  Commands expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RecordCase. It makes a failing row show its command line instead of a dump of the object's
// bytes.
void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << "korl " << c.line;
}

class ParsesIntoRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(ParsesIntoRecord, Fields) {
  auto outcome = parse_line(GetParam().line);
  // FAIL returns from the test body, which keeps the std::get below from throwing on the wrong
  // alternative. Both texts are printed because help goes to one stream and errors to the other.
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    FAIL() << "status " << exit->status << ": " << exit->err << exit->out;
  }
  EXPECT_EQ(std::get<Cli>(outcome).command, GetParam().expected);
}

// The records are filled by position, so inserting or reordering a field in one of them shifts the
// meaning of its rows here. In the second `new` row, "p" and "id" land in the fifth and sixth
// places, and the trailing true is `-i`. Lists differ in how they gather values: `--boards a,b
// --boards c` splits at commas and appends, giving {"a", "b", "c"}, whereas `setup --chip
// esp32c3,esp32s3` stays one string. The largest numbers are the last that fit: 4294967295 for 32
// bits and 18446744073709551615 for 64; the next table refuses each plus one.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParsesIntoRecord,
    testing::Values(
        RecordCase{"new blink -o wifi -o embassy --option alloc",
                   New{"blink", {}, {}, ".", {}, {}, {"wifi", "embassy", "alloc"}, false}},
        RecordCase{"new -i blink --chip esp32c3 --board b --dir d --port p --board-id id",
                   New{"blink", "esp32c3", "b", "d", "p", "id", {}, true}},
        RecordCase{"build", Build{".", false, {}}},
        RecordCase{"build --dir fw --json -- --features x", Build{"fw", true, {"--features", "x"}}},
        // Everything after the separator belongs to cargo, help and version included.
        RecordCase{"build -- --help --version --",
                   Build{".", false, {"--help", "--version", "--"}}},
        RecordCase{"build --", Build{".", false, {}}},
        RecordCase{"flash --baud 4294967295 -i --monitor",
                   Flash{".", {}, 4294967295u, true, true, false, {}}},
        RecordCase{"flash --baud +9600", Flash{".", {}, 9600u, false, false, false, {}}},
        RecordCase{"run --expect a --expect b --reject panic --timeout 30s",
                   Run{".", {}, {}, {"a", "b"}, {"panic"}, "30s", false, {}}},
        RecordCase{"run --until ready --port /dev/ttyUSB0 -- -v",
                   Run{".", "/dev/ttyUSB0", "ready", {}, {}, {}, false, {"-v"}}},
        RecordCase{"monitor --baud 921600 --record out.jsonl --input",
                   Monitor{".", {}, 921600u, {}, {}, {}, {}, false, "out.jsonl", true, {}}},
        RecordCase{"replay rec.jsonl --fast", Replay{"rec.jsonl", true, {}, {}, {}, {}, false}},
        // After the separator a command without extra arguments takes positional values.
        RecordCase{"replay -- -odd.jsonl", Replay{"-odd.jsonl", false, {}, {}, {}, {}, false}},
        RecordCase{"erase --port /dev/ttyACM0", Erase{"/dev/ttyACM0"}},
        RecordCase{"clean", Clean{"."}},
        RecordCase{"devices --all --probe --json", Devices{true, true, false, true}},
        RecordCase{"devices --watch", Devices{false, false, true, false}},
        RecordCase{"info", Info{{}, false}}, RecordCase{"chips --json", Chips{true}},
        RecordCase{"boards --json", Boards{true, {}}},
        RecordCase{"boards name /dev/cu.usbmodem1101 bench",
                   Boards{false, Name{"/dev/cu.usbmodem1101", "bench"}}},
        RecordCase{"boards --json name a b", Boards{true, Name{"a", "b"}}},
        RecordCase{"boards name --unseen 58:CF:79:0A:11:23 bench",
                   Boards{false, Name{"58:CF:79:0A:11:23", "bench", true}}},
        RecordCase{"board xiao-esp32c6 --json", Board{"xiao-esp32c6", true}},
        RecordCase{"deps", Deps{".", false}}, RecordCase{"doctor", Doctor{false}},
        RecordCase{"setup --chip esp32c3,esp32s3 --shell", Setup{"esp32c3,esp32s3", true}},
        RecordCase{"uninstall --self --all -i",
                   Uninstall{false, false, false, false, true, true, true}},
        RecordCase{"log --tail 0", Log{false, 0u}},
        RecordCase{"log --tail +3 --json", Log{true, 3u}},
        RecordCase{"log --tail 18446744073709551615", Log{false, 18446744073709551615u}},
        RecordCase{"agent", Agent{".", false, {}}},
        RecordCase{"agent set --flash off --erase on",
                   Agent{".", false, Set{{}, false, false, Toggle::Off, Toggle::On}}},
        RecordCase{"agent set --boards a,b --boards c",
                   Agent{".", false, Set{{"a", "b", "c"}, false, false, {}, {}}}},
        RecordCase{"agent set --bound-board --flash on",
                   Agent{".", false, Set{{}, false, true, Toggle::On, {}}}},
        // --dir and --json of agent are accepted on either side of its subcommand.
        RecordCase{"agent --json set --flash on",
                   Agent{".", true, Set{{}, false, false, Toggle::On, {}}}},
        RecordCase{"agent set --flash on --json",
                   Agent{".", true, Set{{}, false, false, Toggle::On, {}}}},
        RecordCase{"agent --dir fw set --no-boards",
                   Agent{"fw", false, Set{{}, true, false, {}, {}}}},
        RecordCase{"agent allow reset", Agent{".", false, Allow{Action::Reset, {}}}},
        RecordCase{"agent allow erase --board bench --dir fw",
                   Agent{"fw", false, Allow{Action::Erase, "bench"}}},
        RecordCase{"env", Env{}},
        RecordCase{"context --board xiao-esp32c6 --json", Context{".", "xiao-esp32c6", true}},
        RecordCase{"mcp", Mcp{}},
        RecordCase{"mcp install --client vscode --print", Mcp{Install{Client::VsCode, true}}},
        RecordCase{"mcp install --client claude-desktop",
                   Mcp{Install{Client::ClaudeDesktop, false}}},
        RecordCase{"update --check --quiet", Update{true, false, true}}));

// Lines the parser answers itself: a help or version request (0, standard output) or a failure
// (2, standard error). `mentions` is a piece of what it prints.
struct ExitCase {
  std::string line;
  int status;
  // Matched as a case-sensitive substring. An empty string would be found in any output, so a row
  // needs some text here to prove anything.
  std::string mentions;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << "korl " << c.line;
}

class AnsweredByParser : public testing::TestWithParam<ExitCase> {};

TEST_P(AnsweredByParser, StatusAndStream) {
  auto outcome = parse_line(GetParam().line);
  auto* exit = std::get_if<ParseExit>(&outcome);
  // Stops the test here, since the checks below dereference the pointer.
  ASSERT_NE(exit, nullptr) << "parsed: korl " << GetParam().line;
  EXPECT_EQ(exit->status, GetParam().status);
  // Status 0 means the text belongs on standard output and any other status on standard error. The
  // opposite stream must stay empty, so output captured by a script is never mixed with messages.
  const std::string& shown = GetParam().status == 0 ? exit->out : exit->err;
  const std::string& silent = GetParam().status == 0 ? exit->err : exit->out;
  EXPECT_NE(shown.find(GetParam().mentions), std::string::npos) << shown;
  EXPECT_EQ(silent, "");
}

// Several rows mirror accepted lines above. `build --help -- x` is answered by the parser because
// the flag precedes the separator, while `build -- --help` passes it on. `boards name --json a b`
// is refused although `boards --json name a b` parses, unlike `agent`, which takes the flag on
// either side. A repeated `--dir` or `--json` is an error, not a case of the last one winning. The
// `--version` rows hold the version number itself and must change along with it.
INSTANTIATE_TEST_SUITE_P(
    Grammar, AnsweredByParser,
    testing::Values(
        ExitCase{"--version", 0, "korl 0.1.1\n"}, ExitCase{"-V", 0, "korl 0.1.1"},
        ExitCase{"--help", 0, "Usage: korl"}, ExitCase{"-h", 0, "Usage: korl"},
        ExitCase{"help", 0, "Usage: korl [OPTIONS] SUBCOMMAND"},
        ExitCase{"help boards name", 0, "Usage: korl boards name"},
        ExitCase{"boards help", 0, "Usage: korl boards [OPTIONS] [SUBCOMMAND]"},
        ExitCase{"agent set --help", 0, "--no-boards"},
        ExitCase{"build --help -- x", 0, "Usage: korl build"}, ExitCase{"", 2, "Usage: korl"},
        ExitCase{"nope", 2, "nope"}, ExitCase{"help nope", 2, "nope"},
        ExitCase{"build --version", 2, "--version"}, ExitCase{"build --dir", 2, "--dir"},
        ExitCase{"build --features x", 2, "--features"}, ExitCase{"build foo", 2, "foo"},
        ExitCase{"build foo -- x", 2, "foo"}, ExitCase{"build chips", 2, "chips"},
        ExitCase{"build --json --json", 2, "--json"}, ExitCase{"build --json=false", 2, "json"},
        ExitCase{"build --dir a --dir b", 2, "--dir"},
        ExitCase{"flash --baud 4294967296", 2, "4294967296"}, ExitCase{"flash --baud -1", 2, "-1"},
        ExitCase{"flash --baud fast", 2, "fast"},
        ExitCase{"monitor --baud 0", 2, "'0' is no serial speed; give one such as 115200"},
        // espflash would be handed `--baud 0`: refused as the monitor's speed is.
        ExitCase{"flash --baud 0", 2, "'0' is no serial speed; give one such as 115200"},
        ExitCase{"flash --baud +0", 2, "'+0' is no serial speed"},
        ExitCase{"monitor --baud +00", 2, "'+00' is no serial speed"},
        ExitCase{"monitor --baud 4294967296", 2, "4294967296"}, ExitCase{"run -i", 2, "-i"},
        ExitCase{"new", 2, "NAME"}, ExitCase{"replay", 2, "PATH"}, ExitCase{"clean -- x", 2, "x"},
        ExitCase{"erase -- x", 2, "x"}, ExitCase{"devices --watch --probe", 2, "--watch"},
        ExitCase{"devices --all --watch", 2, "--watch"}, ExitCase{"boards name a", 2, "NAME"},
        ExitCase{"boards name --json a b", 2, "--json"}, ExitCase{"board", 2, "ID"},
        ExitCase{"info extra", 2, "extra"}, ExitCase{"log --tail -1", 2, "-1"},
        ExitCase{"log --tail 3x", 2, "3x"}, ExitCase{"log --tail", 2, "--tail"},
        ExitCase{"log --tail 18446744073709551616", 2, "18446744073709551616"},
        ExitCase{"agent set", 2, "--bound-board"},
        ExitCase{"agent set --flash maybe", 2, "{on,off}"},
        ExitCase{"agent set --boards a --no-boards", 2, "--no-boards"},
        ExitCase{"agent set --no-boards --bound-board", 2, "--bound-board"},
        ExitCase{"agent set --boards a --bound-board", 2, "--bound-board"},
        ExitCase{"agent allow", 2, "ACTION"},
        ExitCase{"agent allow wipe", 2, "{flash,erase,reset}"},
        ExitCase{"mcp install", 2, "--client"},
        ExitCase{"mcp install --client Cursor", 2, "claude-code"},
        ExitCase{"env --json", 2, "--json"}, ExitCase{"uninstall --binary", 2, "--binary"}));

TEST(Grammar, TopHelpListsSubcommandsInOrder) {
  auto outcome = parse_line("--help");
  const auto& help = std::get<ParseExit>(outcome).out;
  // Starting at the heading keeps a command name in the usage text above it from counting as a
  // list entry.
  size_t at = help.find("Subcommands:");
  ASSERT_NE(at, std::string::npos);
  for (size_t i = 0; i < kCommandCount; ++i) {
    // Each search starts at the previous hit, so a command listed too early is not found and the
    // test fails. The newline and indent tie the match to the start of an entry, and the trailing
    // blank keeps "board" from matching "boards".
    size_t next = help.find("\n  " + std::string(command_name(i)) + " ", at);
    ASSERT_NE(next, std::string::npos) << command_name(i);
    at = next;
  }
}

// A line that names its command builds only that command's part of the grammar; `help` builds
// the whole. Each command's help must read the same either way.
TEST(Grammar, ACommandNamedFirstHasTheWholeGrammarsOptions) {
  for (size_t i = 0; i < kCommandCount; ++i) {
    const std::string name(command_name(i));
    auto alone = parse_line(name + " --help");
    auto whole = parse_line("help " + name);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(alone)) << name;
    ASSERT_TRUE(std::holds_alternative<ParseExit>(whole)) << name;
    EXPECT_EQ(std::get<ParseExit>(alone).out, std::get<ParseExit>(whole).out) << name;
    // Equality alone would also hold if both outputs were empty.
    EXPECT_NE(std::get<ParseExit>(alone).out, "") << name;
  }
}

TEST(Grammar, HiddenQuietIsAcceptedButNotListed) {
  auto outcome = parse_line("update --help");
  const auto& help = std::get<ParseExit>(outcome).out;
  // Shows that the help text really arrived; without it, the absence check below would pass on an
  // empty string. That the flag is accepted is covered by the `update --check --quiet` row.
  EXPECT_NE(help.find("--check"), std::string::npos);
  EXPECT_EQ(help.find("--quiet"), std::string::npos);
}

// The command line, the agent server's setup tool and setup itself default to the RISC-V chips.
TEST(Grammar, SetupHelpStatesItsDefaultOfEveryRiscVChip) {
  auto outcome = parse_line("setup --help");
  const auto& help = std::get<ParseExit>(outcome).out;
  // The two literals join into one unbroken string, so wrapping the help text inside this sentence
  // would fail the test just as rewording it would.
  EXPECT_NE(help.find("Default: every RISC-V chip. Xtensa chips (esp32, esp32s2, esp32s3) also "
                      "install Espressif's Rust fork via espup"),
            std::string::npos)
      << help;
}

TEST(Grammar, ArgumentThatIsNotUtf8IsAParseFailure) {
  // The byte 0xFF cannot occur anywhere in valid UTF-8, so the value is malformed after its first
  // two letters. The length 3 counts 'f', 'w' and that byte.
  std::vector<std::string> args{"korl", "build", "--dir", std::string("fw\xff", 3)};
  auto outcome = Cli::parse_args(args);
  auto* exit = std::get_if<ParseExit>(&outcome);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 2);
  EXPECT_NE(exit->err.find("UTF-8"), std::string::npos);
}

TEST(Grammar, ValuesWithSpacesAndDashesPassUnchanged) {
  // Built by hand because words() would break "boot ok: -1" into three arguments. The value after
  // `--until` has to survive as one piece, and past the separator "-x" must not be read as an
  // option.
  std::vector<std::string> args{"korl", "run", "--until", "boot ok: -1", "--", "a b", "-x"};
  auto outcome = Cli::parse_args(args);
  ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
  // The qualification is needed: a test body is a member of a class derived from testing::Test,
  // whose own member Run would hide the record's name.
  const auto& run = std::get<korl_cli::Run>(std::get<Cli>(outcome).command);
  EXPECT_EQ(run.until, "boot ok: -1");
  // The extra parentheses stop the preprocessor from taking the comma inside the braces as a
  // separator between macro arguments.
  EXPECT_EQ(run.extra, (std::vector<std::string>{"a b", "-x"}));
}

}  // namespace
}  // namespace korl_cli
