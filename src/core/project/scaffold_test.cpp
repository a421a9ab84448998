/*
 * Runs the name, location, chip and creation steps of a new project against temporary folders,
 * with fake programs in place of esp-generate and rustup. The first two tests call the checks
 * directly; the `Creating` tests share a fixture that gives each test its own korl home, fakes and
 * work folder. A fake's output, exit code or script is set before the call under test, and the
 * recorded calls, the returned error and the files on disk are compared afterwards. Several
 * expectations read the new project back through `context`, `config` and `cargo::Project`, so
 * those modules must agree with what `create` writes.
 */
#include "core/project/scaffold.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/project/cargo.hpp"
#include "core/project/config/config.hpp"
#include "core/project/context.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace korl_core::scaffold {
namespace {

namespace fs = std::filesystem;
using korl_test::read_file;

// `create` needs somewhere to send the tool's output. This sink drops each line, because the tests
// judge files and errors instead.
const exec::Output kQuiet = exec::Lines{[](std::string) {}};

// Each row pairs a name with the one reason expected in the middle of the full message. A name
// that breaks several rules must report the first, so reordering the checks in `check_name` can
// fail rows here.
TEST(Scaffold, NameRulesApplyInOrder) {
  struct Case {
    std::string name;
    std::string reason;  // empty: accepted
  };
  const std::string chars = "use only ASCII letters, digits, `-` and `_`";
  const std::string letter = "start it with a letter";
  const std::string keyword = "it is a Rust keyword";
  const std::string cargo = "cargo uses it for its own build folders";
  const std::string builtin = "it is the name of a crate built into Rust";
  const std::string windows = "it is a reserved device name on Windows";
  // Neighbouring rows mark where a rule stops: 64 characters pass and 65 fail, and `com0` and
  // `con1` pass while `COM3` and `con` do not. Keywords, cargo folders and built-in crates are
  // compared by case, so `Match`, `Build` and `Core` pass. Device names are refused in either
  // case, as `Aux` and `lpt9` show.
  const Case cases[] = {
      {"", "it is empty"},
      {std::string(65, 'a'), "keep it to 64 characters"},
      {std::string(64, 'a'), ""},
      // Bytes are counted first: 33 two-byte letters are too long before they are non-ASCII.
      {[] {
         // 33 times two bytes is 66, two over the limit, although 33 characters would fit. A check
         // that counted characters would report the character rule instead.
         std::string s;
         for (int i = 0; i < 33; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "keep it to 64 characters"},
      {"caf\xc3\xa9", chars},
      {"my app", chars},
      {"a.b", chars},
      {"_demo", letter},
      {"1st", letter},
      {"-x", letter},  // the character rule allows it, the first-letter rule does not
      {"match", keyword},
      {"Self", keyword},
      {"gen", keyword},
      {"Match", ""},
      {"build", cargo},
      {"Build", ""},
      {"incremental", cargo},
      {"proc-macro", builtin},
      {"proc_macro", builtin},
      {"std", builtin},
      {"Core", ""},
      {"COM3", windows},
      {"Aux", windows},
      {"lpt9", windows},
      {"con", windows},
      {"com0", ""},
      {"con1", ""},
      {"blinky-c6_2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_name(c.name);
    // Accepted names leave the loop body here, since the lines below read an error that a
    // successful result does not have.
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << r.error().debug();
      continue;
    }
    // ASSERT returns from the whole test, so a wrongly accepted name stops the table before
    // `r.error()` is read.
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<error::BadProjectName>()) << r.error().debug();
    EXPECT_EQ(r.error().message(),
              "`" + c.name + "` cannot be a project name: " + c.reason + ". Pick another name.");
  }
}

// A missing parent passes, a file as parent fails, and a project path must be entirely free.
TEST(Scaffold, LocationRefusesAFileAsParentAndAnythingAtTheProjectPath) {
  korl_test::TempDir work;
  work.write("file", "x");
  work.write("ws/taken", "a file counts like a folder");
  fs::create_directories(work / "ws/folder");
  // The link points at a real folder, so `linked` covers a taken name that is not itself a folder.
  fs::create_symlink(work / "ws/folder", work / "ws/linked");

  EXPECT_TRUE(check_location(work / "not/yet", "blinky"));
  EXPECT_TRUE(check_location(work / "ws", "blinky"));

  auto parent = check_location(work / "file", "blinky");
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message(),
            (work / "file").string() + " is not a folder. Pick a folder to create the project in.");
  // A file, a folder and a link all give the same error type and the same text, which calls each
  // of them a folder.
  for (const char* name : {"taken", "folder", "linked"}) {
    auto r = check_location(work / "ws", name);
    ASSERT_FALSE(r) << name;
    ASSERT_TRUE(r.error().is<error::ProjectExists>()) << r.error().debug();
    EXPECT_EQ(r.error().message(), (work / "ws" / name).string() +
                                       " already exists. Pick another name or location, or move "
                                       "that folder away first.");
  }
}

// GoogleTest builds a new fixture for every test, so fakes, recorded calls and created folders
// never carry over from one test to the next.
class Creating : public testing::Test {
 protected:
  // The fake goes into korl's own bin folder because `resolve` accepts esp-generate only there; a
  // copy on PATH does not count.
  void SetUp() override {
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"esp-generate"});
  }

  // `fw` is not created here, so `create` has to make the parent itself. Port, board id and
  // options stay empty and the run stays headless unless a test changes the request.
  NewProject request(std::string name = "blinky") const {
    NewProject project;
    project.name = std::move(name);
    project.dir = work_ / "fw";
    return project;
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir work_;
};

// Covers the default chip, a chip implied by a board, a conflict between the two, and the tools
// each chip needs. The fakes change as the test proceeds, so its blocks depend on their order.
TEST_F(Creating, ResolveChoosesTheChipAndRequiresTheTools) {
  // This listing has no `esp` line, which is what makes the esp32s3 row fail while the RISC-V rows
  // pass.
  fakes_.stdout_of("rustup", "stable-x86_64-unknown-linux-gnu (default)\n");
  struct Case {
    std::optional<std::string_view> chip, board;
    std::string want_chip;   // empty: fails
    std::string want_board;  // empty: no catalog board
    std::string error;
  };
  const std::string s3 =
      "the esp32s3 needs the `esp` toolchain (Espressif's Rust fork for Xtensa chips) and rustup "
      "has no toolchain named `esp`. Run `korl setup --chip esp32s3`.";
  // With neither argument the chip is esp32c6. A board alone brings its own chip, and naming both
  // works only when they match: xiao-esp32c6 with esp32c3 is refused rather than one overriding
  // the other.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "esp32c6", "", ""},
      {"esp32c3", std::nullopt, "esp32c3", "", ""},
      {std::nullopt, "xiao-esp32c6", "esp32c6", "xiao-esp32c6", ""},
      {"esp32c6", "xiao-esp32c6", "esp32c6", "xiao-esp32c6", ""},
      {"esp32c3", "xiao-esp32c6", "", "",
       "board 'xiao-esp32c6' does not use chip 'esp32c3'; omit --chip or choose the board's chip"},
      {std::nullopt, "nope", "", "", "unknown board 'nope'. Run `korl boards` to list them."},
      {"esp32s3", std::nullopt, "", "", s3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip.value_or("-")) + " " + std::string(c.board.value_or("-")));
    auto r = resolve(c.chip, c.board);
    if (c.want_chip.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->chip->id, c.want_chip);
    // `board` is null when only a chip was asked for, so it is turned into an empty string before
    // the comparison.
    EXPECT_EQ(r->board ? std::string(r->board->id) : "", c.want_board);
  }
  // Only the Xtensa chip asked rustup.
  EXPECT_EQ(fakes_.calls("rustup").size(), 1u);

  // The same chip now resolves, because the listing has gained a line reading `esp`.
  fakes_.stdout_of("rustup", "stable-x86_64-unknown-linux-gnu (default)\nesp\n");
  auto xtensa = resolve("esp32s3", std::nullopt);
  ASSERT_TRUE(xtensa) << xtensa.error().debug();
  EXPECT_EQ(xtensa->chip->id, "esp32s3");
  // When rustup itself exits with a failure, the toolchain is reported as missing.
  fakes_.exit_code("rustup", 1);
  auto listing_failed = resolve("esp32", std::nullopt);
  ASSERT_FALSE(listing_failed);
  EXPECT_TRUE(listing_failed.error().is<error::XtensaToolchainMissing>());

  // Only korl's copy is removed; the one on PATH remains and is named in the message. The default
  // chip needs no rustup, so the failing fake above does not affect this result.
  fs::remove(home_.korl_home() / "bin/esp-generate");
  auto missing = resolve(std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "`esp-generate` is not installed where korl runs it: korl uses its own copy in " +
                (home_.korl_home() / "bin").string() + ", not " +
                (korl_test::FakePrograms::bin_dir() / "esp-generate").string() +
                " on your PATH. Run `korl setup`.");
}

// The fake exits with 1 after it has written part of a project, so cleanup has real files to
// remove.
TEST_F(Creating, AFailedTemplateRunLeavesNoProjectFolder) {
  fakes_.exit_code("esp-generate", 1);
  const auto* chip = chips::find("esp32c6");
  auto r = create(*chip, nullptr, request(), kQuiet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "esp-generate failed (exit code 1)");
  EXPECT_EQ(fakes_.calls("esp-generate").size(), 1u) << "the fake wrote a partial project";
  EXPECT_FALSE(fs::exists(work_ / "fw/blinky"));
  EXPECT_TRUE(fs::is_directory(work_ / "fw")) << "the parent folder stays";
}

// The script takes the last two arguments as parent folder and project name, the order in which
// `create` must pass them. It exits successfully, so the failure comes from the completing step
// and not from the tool.
TEST_F(Creating, AProjectThatCannotBeCompletedIsRemovedToo) {
  // A template that makes the folder but no Cargo.toml: the agent guide cannot be written.
  fakes_.script("esp-generate", "mkdir -p \"${@: -2:1}/${@: -1}/src\"\n");
  auto r = create(*chips::find("esp32c6"), nullptr, request(), kQuiet);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::NotProject>()) << r.error().debug();
  // Named where the user looks for it: the folder it was made in is gone.
  EXPECT_EQ(r.error().get<error::NotProject>()->value, (work_ / "fw/blinky").string());
  EXPECT_FALSE(fs::exists(work_ / "fw/blinky"));
  // An empty parent shows that the private folder used for the work is gone as well, not just the
  // final name.
  EXPECT_TRUE(fs::is_empty(work_ / "fw"));
  // So the same name can be tried again.
  fs::remove(fakes_.scenario() / "esp-generate.sh");
  // Without the script the fake makes its usual project again, so success here depends on the
  // failed run having left nothing behind.
  EXPECT_TRUE(create(*chips::find("esp32c6"), nullptr, request(), kQuiet));
}

// Quotes, line breaks, backslashes and tabs in a port must be escaped. Otherwise the second port
// would end its string early and add a `baud` key of its own.
TEST_F(Creating, ThePortIsWrittenAsOneTomlString) {
  const std::string ports[] = {
      "/dev/ttyACM0",
      "/dev/tty\"evil\"\nbaud = 1",
      "C:\\ports\\COM3",
      "/dev/tab\there",
  };
  // The counter gives the folders p0 to p3, since `create` refuses a name that is already taken.
  int n = 0;
  for (const auto& port : ports) {
    SCOPED_TRACE(port);
    auto req = request(fmt::format("p{}", n++));
    req.port = port;
    auto folder = create(*chips::find("esp32c6"), nullptr, req, kQuiet);
    ASSERT_TRUE(folder) << folder.error().debug();
    const std::string text = read_file(*folder / "espflash_ports.toml");
    EXPECT_TRUE(text.starts_with("[connection]\nserial = \"")) << text;
    // One line break ends the table header and one ends the `serial` line. A raw break from the
    // port would make three.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    toml::table parsed = toml::parse(text);
    EXPECT_EQ(parsed.size(), 1u);
    ASSERT_NE(parsed["connection"].as_table(), nullptr);
    EXPECT_EQ(parsed["connection"].as_table()->size(), 1u) << text;
    // Parsing must give back the exact port, so escaping may neither lose nor alter a character.
    EXPECT_EQ(parsed["connection"]["serial"].value<std::string>(), port);
  }
  EXPECT_EQ(read_file(work_ / "fw/p0/espflash_ports.toml"),
            "[connection]\nserial = \"/dev/ttyACM0\"\n");
}

TEST_F(Creating, OnlyTheAskedForFilesAreWritten) {
  const auto* c6 = chips::find("esp32c6");
  auto plain = create(*c6, nullptr, request("plain"), kQuiet);
  ASSERT_TRUE(plain) << plain.error().debug();
  EXPECT_FALSE(fs::exists(*plain / "korl.toml"));
  EXPECT_FALSE(fs::exists(*plain / "espflash_ports.toml"));
  const std::string readme = read_file(*plain / "README.md");
  EXPECT_TRUE(readme.starts_with("# plain\n\nBare-metal Rust (esp-hal) for the ESP32-C6, "));
  EXPECT_EQ(readme.find("Board:"), std::string::npos);
  // The guide is generated again from the finished folder and must match, although the file was
  // written before the project took its final name.
  EXPECT_EQ(read_file(*plain / "AGENTS.md"),
            context::markdown(*context::gather(*plain, std::nullopt)));

  auto board = boards::find("xiao-esp32c6");
  ASSERT_TRUE(board);
  auto req = request("bound");
  // The two board inputs are separate: this id of a connected board ends up in korl.toml, while
  // the catalog board passed to `create` supplies the README line.
  req.board_id = "303a:1001:F0F5BD0A1B2C";
  auto bound = create(*c6, *board, req, kQuiet);
  ASSERT_TRUE(bound) << bound.error().debug();
  EXPECT_EQ(read_file(*bound / "korl.toml"),
            *config::ProjectConfig::bound_to("303a:1001:F0F5BD0A1B2C").text());
  const std::string bound_readme = read_file(*bound / "README.md");
  const std::string board_line = fmt::format(
      "\nBoard: `xiao-esp32c6` \u2014 [{}]({}). Run `korl board xiao-esp32c6` for pin facts.\n",
      (*board)->name, (*board)->link);
  // The board line has to close the README, directly after the standard text.
  EXPECT_TRUE(bound_readme.ends_with("in `.cargo/config.toml`.\n" + board_line)) << bound_readme;
  // A later context finds the board in the files written here.
  EXPECT_EQ(context::recorded_board(*bound), *board);
  fs::remove(*bound / "AGENTS.md");
  EXPECT_EQ(context::recorded_board(*bound), *board) << "from README.md alone";
}

// Opens each created project as any other cargo project and checks that target, channel and chip
// are recovered from its files. Xtensa chips use the `esp` channel, RISC-V chips `stable`.
TEST_F(Creating, TheNewProjectOpensForItsChip) {
  struct Case {
    const char* chip;
    const char* target;
    std::optional<std::string> channel;
  };
  const Case cases[] = {
      {"esp32c6", "riscv32imac-unknown-none-elf", "stable"},
      {"esp32c3", "riscv32imc-unknown-none-elf", "stable"},
      {"esp32s3", "xtensa-esp32s3-none-elf", "esp"},
  };
  for (const Case& c : cases) {
    // The chip is part of the name, so the three projects can share one parent folder.
    auto folder =
        create(*chips::find(c.chip), nullptr, request(std::string("fw_") + c.chip), kQuiet);
    ASSERT_TRUE(folder) << folder.error().debug();
    auto project = cargo::Project::open(*folder);
    ASSERT_TRUE(project) << project.error().debug();
    EXPECT_EQ(project->name, std::string("fw_") + c.chip);
    EXPECT_EQ(project->target, c.target);
    EXPECT_EQ(project->channel, c.channel);
    ASSERT_NE(project->chip, nullptr);
    EXPECT_EQ(project->chip->id, c.chip);
  }
}

}  // namespace
}  // namespace korl_core::scaffold
