/*
 * Checks how a board is picked and named, first on values alone, then through real files. The
 * table tests hand resolve() a project, names and attached boards directly, so they touch neither
 * disk nor ports. The fixture tests go through resolve_board() and name_board(), which gather the
 * same inputs from a temporary home, a project directory and a simulated port listing. Within the
 * fixture tests, files are rewritten between calls, so the order of steps in a test matters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/model/espflash.hpp"
#include "core/project/config/choice.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "support/temp_home.hpp"

namespace korl_core::config {
namespace {

using korl_test::read_file;
using korl_test::ScopedEnv;
using korl_test::TempDir;
using korl_test::TempHome;

// Fields are id, then path. The two boards share no id or path, so a result shows which one was
// picked wherever it stands in the list.
const Attached kC6{"58CF0123", "/dev/cu.usbmodem1101"};
const Attached kS3{"7C9EBD4A", "/dev/cu.usbserial-110"};

ChosenBoard chosen(std::string id, std::string port, std::optional<std::string> name,
                   ChoiceSource source) {
  return ChosenBoard{std::move(id), std::move(port), std::move(name), source};
}

TEST(BoardChoice, RulesInOrder) {
  // The second entry is keyed by a port path instead of a board id. An unlisted port gets its path
  // as id, so target() finds the name "loose" for /dev/cu.usbserial-99 by the same lookup as for a
  // real id.
  const Names names{{{"58CF0123", "lab-c6"}, {"/dev/cu.usbserial-99", "loose"}}};
  struct Case {
    const char* what;
    ProjectConfig project;
    std::vector<Attached> attached;
    std::optional<std::string> text;
    std::optional<std::string> pinned;
    // Holds either the board or the error expected, and the loop below branches on which. A row
    // that wants a failure therefore needs no separate flag.
    Result<ChosenBoard> want;
  } cases[] = {
      {"port path of an attached board",
       {},
       {kC6, kS3},
       "/dev/cu.usbmodem1101",
       {},
       chosen("58CF0123", "/dev/cu.usbmodem1101", "lab-c6", ChoiceSource::Given)},
      {"board id in another letter case",
       {},
       {kS3, kC6},
       "58cf0123",
       {},
       chosen("58CF0123", "/dev/cu.usbmodem1101", "lab-c6", ChoiceSource::Given)},
      {"board name",
       {},
       {kS3, kC6},
       "lab-c6",
       {},
       chosen("58CF0123", "/dev/cu.usbmodem1101", "lab-c6", ChoiceSource::GivenName)},
      // Names match exactly, but the one it was meant for is offered.
      {"names match exactly",
       {},
       {kC6},
       "LAB-C6",
       {},
       fail(error::BoardNotAttached{"LAB-C6", {"lab-c6"}})},
      {"named board not attached",
       {},
       {kS3},
       "lab-c6",
       {},
       fail(error::BoardNotAttached{"lab-c6"})},
      {"unlisted port path",
       {},
       {kC6},
       "/dev/cu.usbserial-99",
       {},
       chosen("/dev/cu.usbserial-99", "/dev/cu.usbserial-99", "loose", ChoiceSource::Given)},
      {"unlisted port path without a name",
       {},
       {},
       "/dev/rfcomm0",
       {},
       chosen("/dev/rfcomm0", "/dev/rfcomm0", std::nullopt, ChoiceSource::Given)},
      {"no leading slash, no match",
       {},
       {kC6},
       "usbmodem1101",
       {},
       fail(error::BoardNotAttached{"usbmodem1101"})},
      {"given text wins over the project",
       ProjectConfig::bound_to("58CF0123"),
       {kC6, kS3},
       "7c9ebd4a",
       "/dev/cu.usbmodem1101",
       chosen("7C9EBD4A", "/dev/cu.usbserial-110", std::nullopt, ChoiceSource::Given)},
      {"bound board over the only attached one",
       ProjectConfig::bound_to("58CF0123"),
       {kS3, kC6},
       {},
       {},
       chosen("58CF0123", "/dev/cu.usbmodem1101", "lab-c6", ChoiceSource::FromProject)},
      {"bound board by name",
       ProjectConfig::bound_to("lab-c6"),
       {kC6},
       {},
       {},
       chosen("58CF0123", "/dev/cu.usbmodem1101", "lab-c6", ChoiceSource::FromProject)},
      {"bound board not attached",
       ProjectConfig::bound_to("58CF0123"),
       {kS3},
       {},
       {},
       fail(error::BoardNotAttached{"58CF0123"})},
      {"empty bound id falls through to the pinned port",
       ProjectConfig::bound_to(""),
       {kC6, kS3},
       {},
       "/dev/cu.usbmodem1101",
       chosen("58CF0123", "/dev/cu.usbmodem1101", "lab-c6", ChoiceSource::FromProject)},
      {"pinned port not attached",
       {},
       {kS3},
       {},
       "/dev/cu.usbmodem1101",
       chosen("/dev/cu.usbmodem1101", "/dev/cu.usbmodem1101", std::nullopt,
              ChoiceSource::FromProject)},
      {"only attached board",
       {},
       {kC6},
       {},
       {},
       chosen("58CF0123", "/dev/cu.usbmodem1101", "lab-c6", ChoiceSource::OnlyBoard)},
      {"several attached boards",
       {},
       {kC6, kS3},
       {},
       {},
       fail(error::PortRequired{{"/dev/cu.usbmodem1101 (lab-c6)", "/dev/cu.usbserial-110"}})},
      {"no board attached", {}, {}, {}, {}, fail(error::PortRequired{{}})},
  };
  for (const auto& c : cases) {
    // The views borrow from the strings of the row, which outlive the call. An empty optional must
    // stay empty: a present but empty text would go to find() instead of falling through to the
    // project's board.
    std::optional<std::string_view> text, pinned;
    if (c.text) text = *c.text;
    if (c.pinned) pinned = *c.pinned;
    auto got = resolve(c.project, names, c.attached, text, pinned);
    if (c.want) {
      // The assertion has to end the test here, because the next line dereferences the result. The
      // rows after a failed one are then not run.
      ASSERT_TRUE(got) << c.what << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what << ": chose " << got->id;
      // Failures are compared by their report, not by their fields, so two errors that report
      // alike count as equal.
      EXPECT_EQ(got.error().report(), c.want.error().report()) << c.what;
    }
  }
}

TEST(BoardChoice, PortRequiredSaysWhatIsAttached) {
  // With no text, no bound board, no pin and nothing attached, resolve() falls through to
  // PortRequired with an empty list, which has its own wording.
  auto none = resolve({}, {}, {}, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no board found. Connect one, or pass --port.");
  const Attached two[] = {kC6, kS3};
  // The name is stored under the id in lower case while the attached board reports 58CF0123. The
  // expected message still shows lab-c6, so name lookup must ignore the letter case of an id.
  auto several = resolve({}, Names{{{"58cf0123", "lab-c6"}}}, two, {}, {});
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().message(),
            "several boards are connected (/dev/cu.usbmodem1101 (lab-c6), "
            "/dev/cu.usbserial-110). Pass --port, or pin one in espflash_ports.toml.");
}

// Whole strings are compared, so the order of the keys counts too, and a board without a name must
// lack the key instead of carrying null.
TEST(BoardChoice, JsonFormNamesHowTheBoardWasSelected) {
  struct Case {
    ChosenBoard board;
    std::string json;
  } cases[] = {
      {chosen("58CF0123", "/dev/a", "lab-c6", ChoiceSource::Given),
       R"({"id":"58CF0123","port":"/dev/a","name":"lab-c6","selected_by":"flag"})"},
      {chosen("58CF0123", "/dev/a", std::nullopt, ChoiceSource::GivenName),
       R"({"id":"58CF0123","port":"/dev/a","selected_by":"name"})"},
      {chosen("x", "/dev/x", std::nullopt, ChoiceSource::FromProject),
       R"({"id":"x","port":"/dev/x","selected_by":"project"})"},
      {chosen("x", "/dev/x", std::nullopt, ChoiceSource::OnlyBoard),
       R"({"id":"x","port":"/dev/x","selected_by":"single"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(nlohmann::ordered_json(c.board).dump(), c.json);
}

// The machine's listing with simulated boards in front of it, as tests and people without
// hardware do; the fake device paths never clash with real ports.
class WithBoards : public ::testing::Test {
 protected:
  // ports_file() writes into dir_ while extra_ is being initialised. Members are built in the
  // order they are declared, so dir_ must stay declared above extra_.
  WithBoards() : extra_("KORL_EXTRA_PORTS", ports_file()) {}

  std::string ports_file() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The serial number becomes the board's id: the tests below expect 58CF0123 for this port.
    list.push_back(espflash::Port{
        .path = "/dev/korl-test-c6",
        .usb = espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "58CF0123"},
        .description = "simulated ESP32-C6"});
    return dir_.write("ports.json", list.dump()).string();
  }

  TempHome home_;
  TempDir dir_;
  ScopedEnv extra_;
};

TEST_F(WithBoards, ResolveBoardReadsTheProjectNamesAndPorts) {
  TempDir project;
  home_.dir().write("home/.korl/boards.toml", "[names]\n58CF0123 = \"lab-c6\"\n");
  // The project binds the board by its name, not its id. find() turns lab-c6 into 58CF0123 through
  // boards.toml, then matches that against the listing to get the port.
  project.write("korl.toml", "[board]\nid = \"lab-c6\"\n");
  auto by_project = resolve_board(project.path(), std::nullopt);
  ASSERT_TRUE(by_project) << by_project.error().debug();
  EXPECT_EQ(*by_project,
            chosen("58CF0123", "/dev/korl-test-c6", "lab-c6", ChoiceSource::FromProject));

  // Emptying korl.toml removes the binding, which would otherwise win before the pinned port is
  // looked at.
  project.write("korl.toml", "");
  project.write("espflash_ports.toml", "[connection]\nserial = \"/dev/korl-test-c6\"\n");
  EXPECT_EQ(espflash::pinned_port(project.path()), "/dev/korl-test-c6");
  auto by_pin = resolve_board(project.path(), std::nullopt);
  ASSERT_TRUE(by_pin) << by_pin.error().debug();
  EXPECT_EQ(*by_pin, chosen("58CF0123", "/dev/korl-test-c6", "lab-c6", ChoiceSource::FromProject));

  // Without a directory no project is loaded, so the pin written above plays no part.
  auto by_name = resolve_board(std::nullopt, "lab-c6");
  ASSERT_TRUE(by_name) << by_name.error().debug();
  EXPECT_EQ(by_name->source, ChoiceSource::GivenName);
}

TEST_F(WithBoards, BrokenFilesStopTheChoiceEvenWithAPortGiven) {
  TempDir project;
  project.write("korl.toml", "[board]\nport = 1\n");
  // The port given is attached and would settle the choice alone, but the project is loaded before
  // the rules run, so its error comes back first.
  auto bad_project = resolve_board(project.path(), "/dev/korl-test-c6");
  ASSERT_FALSE(bad_project);
  EXPECT_EQ(bad_project.error().code(), ErrorCode::Config);

  home_.dir().write("home/.korl/boards.toml", "[names]\nx = 1\n");
  // Passing no directory skips the broken korl.toml, so the error can only come from boards.toml.
  auto bad_names = resolve_board(std::nullopt, "/dev/korl-test-c6");
  ASSERT_FALSE(bad_names);
  EXPECT_EQ(bad_names.error().code(), ErrorCode::Config);
}

// A boards.toml of tens of thousands of names: the offer for an unknown board keeps the first
// place of each spelling (attached boards first, then names in id order) and holds each once,
// however far apart its two places in the file are.
TEST_F(WithBoards, AnUnknownBoardAmongManyNamesIsOfferedTheNearOnesOnce) {
  std::string file = "[names]\n";
  for (int i = 0; i < 30000; ++i) file += fmt::format("B{:07d} = \"board-{:05d}\"\n", i, i);
  // "lab-c5" is both a name (of A0000001) and an id (of another board), far apart in the file.
  file += "A0000001 = \"lab-c5\"\n58CF0123 = \"lab-c6\"\n\"lab-c5\" = \"other\"\n";
  home_.dir().write("home/.korl/boards.toml", file);

  // The attached board offers lab-c6 first. A0000001 sorts before the B ids, so lab-c5 is offered
  // next as its name, and its later turn as an id is dropped as a duplicate. In this test the
  // local variable hides the chosen() helper.
  auto chosen = resolve_board(std::nullopt, "lab-c7");
  ASSERT_FALSE(chosen);
  // The pointer refers into the error held by the result, so the result must outlive it. It is
  // null when the error is of another kind.
  const auto* missing = chosen.error().get<error::BoardNotAttached>();
  ASSERT_NE(missing, nullptr) << chosen.error().debug();
  // The attached board's name comes first; B..., then "lab-c5" once.
  EXPECT_EQ(missing->closest, (std::vector<std::string>{"lab-c6", "lab-c5"}));

  // One added digit turns 2999 into 02999, but also into 12999 or 29990. Among equally near names
  // the first offered leads, and B0002999 has the lowest id of them.
  auto near_many = resolve_board(std::nullopt, "board-2999");
  ASSERT_FALSE(near_many);
  const auto* many = near_many.error().get<error::BoardNotAttached>();
  ASSERT_NE(many, nullptr) << near_many.error().debug();
  // Calling front() on an empty vector is undefined, so the test must stop here if nothing was
  // offered.
  ASSERT_FALSE(many->closest.empty());
  EXPECT_EQ(many->closest.front(), "board-02999");
}

TEST_F(WithBoards, NameBoardByNameIdOrPortPath) {
  struct Case {
    const char* what;
    std::string board;
    std::string name;
    Named want;
    // The whole of boards.toml after the naming. The rows share one file and build on each other:
    // the second finds the board by the name the first stored, and the third keeps the second's
    // entry. Entries come out in id order, and a path is quoted because a bare TOML key cannot
    // hold a slash.
    std::string file;
  } cases[] = {
      {"port path of an attached board names its id",
       "/dev/korl-test-c6",
       "lab-c6",
       {"58CF0123", "lab-c6"},
       "[names]\n58CF0123 = \"lab-c6\"\n"},
      {"current name renames that board",
       "lab-c6",
       "bench",
       {"58CF0123", "bench"},
       "[names]\n58CF0123 = \"bench\"\n"},
      {"unattached port path is named itself",
       "/dev/rfcomm0",
       "radio",
       {"/dev/rfcomm0", "radio"},
       "[names]\n\"/dev/rfcomm0\" = \"radio\"\n58CF0123 = \"bench\"\n"},
  };
  for (const auto& c : cases) {
    auto named = name_board(c.board, c.name);
    ASSERT_TRUE(named) << c.what << ": " << named.error().debug();
    EXPECT_EQ(*named, c.want) << c.what;
    EXPECT_EQ(read_file(Names::path()), c.file) << c.what;
  }
  // This id matches neither a simulated board nor a stored entry, so it is used as typed. The name
  // bench already belongs to 58CF0123 from the second row.
  auto taken = name_board("7C9EBD4A", "bench");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), ErrorCode::NameTaken);
  // A refused name must leave the file just as the last row wrote it.
  EXPECT_EQ(read_file(Names::path()), cases[2].file);
}

TEST(PinnedPort, ReadsTheConnectionSerial) {
  TempDir project;
  EXPECT_EQ(espflash::pinned_port(project.path()), std::nullopt);
  // A serial key under another table is no pin; only the one in [connection] counts.
  project.write("espflash_ports.toml", "[flash]\nserial = \"/dev/other\"\n");
  EXPECT_EQ(espflash::pinned_port(project.path()), std::nullopt);
  project.write("espflash_ports.toml",
                "# pinned\n[connection]\nserial = \"/dev/cu.usbmodem1101\" # left socket\n");
  EXPECT_EQ(espflash::pinned_port(project.path()), "/dev/cu.usbmodem1101");
}

}  // namespace
}  // namespace korl_core::config
