/*
 * Checks the line-based TOML lookup, the choice of a chip from a target triple, and the opening of
 * whole projects. The first two are plain functions of text and run from tables of cases. The
 * project tests write small folders into a temporary directory, open them and compare the
 * resulting fields. Table rows carry a label that is printed on failure, since one test body
 * serves many rows.
 */
#include "core/cargo.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace korl_core::cargo {
namespace {

// One lookup and its expected answer. An unset `want` means that nothing was found, which differs
// from an empty string: `k = ""` is found and gives "".
struct LookupCase {
  const char* what;
  std::string text;
  std::string table;
  std::string key;
  std::optional<std::string> want;
};

// The rows pin down where a value ends. In `k = "x\"#y" # c` the escaped quote keeps the string
// open, so the first # belongs to the value and only the second starts a comment; the backslash
// stays in the result because escapes are not decoded. A repeated table is not merged: `b` in the
// second [p] is not found, as the search ends with the first [p].
TEST(TomlString, FindsKeysTheWayProjectReadersNeed) {
  const LookupCase cases[] = {
      {"basic string", "[toolchain]\nchannel = \"esp\"\n", "toolchain", "channel", "esp"},
      {"comment after value", "[toolchain]\nchannel = \"esp\" # pinned\n", "toolchain", "channel",
       "esp"},
      {"number sign inside double quotes stays", "[a]\nk = \"x#y\" # c\n", "a", "k", "x#y"},
      {"number sign inside single quotes stays", "[a]\nk = 'x#y'\n", "a", "k", "x#y"},
      {"escaped quote does not end the string", "[a]\nk = \"x\\\"#y\" # c\n", "a", "k", "x\\\"#y"},
      {"literal string loses its quotes", "[a]\nk = 'v'\n", "a", "k", "v"},
      {"empty value", "[a]\nk = \"\"\n", "a", "k", ""},
      {"number comes back as digits", "[a]\nk = 42\n", "a", "k", "42"},
      {"inline table comes back as text", "[dependencies]\ndefmt = { version = \"0.3\" }\n",
       "dependencies", "defmt", "{ version = \"0.3\" }"},
      {"value keeps later equals signs", "[a]\nk = x=y\n", "a", "k", "x=y"},
      {"blanks inside the header", "[  connection ]\nserial = \"/dev/x\"\n", "connection", "serial",
       "/dev/x"},
      {"array table header", "[[bin]]\nname = \"app\"\n[[bin]]\nname = \"other\"\n", "bin", "name",
       "app"},
      {"CRLF line ends", "[a]\r\nk = \"v\"\r\n", "a", "k", "v"},
      {"last line without line feed", "[a]\nk = v", "a", "k", "v"},
      {"spaces around the key", "[a]\n   k   =   v  \n", "a", "k", "v"},
      {"key needs an exact match", "[a]\nkey = v\n", "a", "k", std::nullopt},
      {"line without equals sign is skipped", "[a]\njunk\nk = v\n", "a", "k", "v"},
      {"top-level keys are never found", "k = v\n[a]\n", "a", "k", std::nullopt},
      {"only the first table of a name is searched", "[p]\na = 1\n[q]\n[p]\nb = 2\n", "p", "b",
       std::nullopt},
      {"the next header ends the table", "[a]\n[b]\nk = v\n", "a", "k", std::nullopt},
      {"dotted sub-table is another table", "[dependencies.defmt]\nversion = \"1\"\n",
       "dependencies", "version", std::nullopt},
      {"commented-out header", "# [a]\nk = v\n", "a", "k", std::nullopt},
      {"missing table", "[b]\nk = v\n", "a", "k", std::nullopt},
      {"empty text", "", "a", "k", std::nullopt},
  };
  // EXPECT lets the loop go on, so one run reports every row that breaks.
  for (const auto& c : cases) {
    EXPECT_EQ(toml_string(c.text, c.table, c.key), c.want) << c.what;
  }
}

// `want` is a plain pointer so that null can stand for "no chip"; the loop must test it before
// using it as text.
struct ChipCase {
  const char* what;
  std::string manifest;
  std::string target;
  const char* want;  // the chip id, or null for none
};

// A triple of a single chip ignores the manifest: the S3 triple gives esp32s3 even though
// "esp32c6" is quoted. For a shared triple exactly one quoted id must fit, so quoting both esp32c6
// and esp32h2 gives none. The last row differs from a known triple only by a trailing space.
TEST(ParseChip, ATargetSharedByChipsIsSettledByTheOneChipTheManifestQuotes) {
  const std::string riscv_imac = "riscv32imac-unknown-none-elf";
  const ChipCase cases[] = {
      {"a target of one chip whatever the manifest says", "features = [\"esp32c6\"]",
       "xtensa-esp32s3-none-elf", "esp32s3"},
      {"the quoted chip decides", "esp-hal = { features = [\"esp32c6\"] }", riscv_imac, "esp32c6"},
      {"esp32c6 does not match inside esp32c61", "features = [\"esp32c61\"]", riscv_imac,
       "esp32c61"},
      {"two quoted chips give none", "a = [\"esp32c6\"]\nb = [\"esp32h2\"]", riscv_imac, nullptr},
      {"no quoted chip gives none", "[package]\nname = \"blinky\"", riscv_imac, nullptr},
      {"an unquoted id does not count", "# esp32c6", riscv_imac, nullptr},
      {"the other shared triple", "features = [\"esp32c2\"]", "riscv32imc-unknown-none-elf",
       "esp32c2"},
      {"an unknown triple", "features = [\"esp32c6\"]", "thumbv7em-none-eabihf", nullptr},
      {"the triple must match exactly", "", "xtensa-esp32s3-none-elf ", nullptr},
  };
  for (const auto& c : cases) {
    const chips::Chip* chip = parse_chip(c.manifest, c.target);
    if (c.want == nullptr) {
      EXPECT_EQ(chip, nullptr) << c.what;
    } else {
      // ASSERT leaves the test here, because the next checks read through the pointer.
      ASSERT_NE(chip, nullptr) << c.what;
      EXPECT_EQ(chip->id, c.want) << c.what;
      // Comparing addresses rather than ids would catch a chip that is a copy and not the
      // catalog's own entry.
      EXPECT_EQ(chip, chips::find(c.want)) << c.what << ": a pointer into the catalog";
    }
  }
}

// The files of one project and the fields that opening it must give. Files left out of the map are
// not created, which is how the rows cover missing side files.
struct OpenCase {
  const char* what;
  std::map<std::string, std::string> files;  // below the project folder
  std::string name;
  std::optional<std::string> channel;
  std::optional<std::string> target;
  const char* chip;
  bool defmt;
};

// The name falls back step by step: the first [[bin]] gives "app" before the package's "blinky",
// and a manifest with neither takes the folder's name, "proj". A side file with one bad byte is
// dropped whole: in the last row the target line stands before the \xfe byte, yet no target is
// reported.
TEST(ProjectOpen, ReadsTheThreeProjectFiles) {
  const std::string toolchain = "[toolchain]\nchannel = \"esp\" # pinned\n";
  // Several chips share this triple, so the chip depends on the manifest: the full project quotes
  // "esp32c6" and gets it, while the row with a bare package gets none.
  const std::string c6 = "[build]\ntarget = \"riscv32imac-unknown-none-elf\"\n";
  const OpenCase cases[] = {
      {"a full project",
       {{"Cargo.toml",
         "[package]\nname = \"blinky\"\n[dependencies]\n"
         "esp-hal = { version = \"1\", features = [\"esp32c6\"] }\n"
         "defmt = { version = \"0.3\" }\n"},
        {"rust-toolchain.toml", toolchain},
        {".cargo/config.toml", c6}},
       "blinky",
       "esp",
       "riscv32imac-unknown-none-elf",
       "esp32c6",
       true},
      {"the first bin table wins over the package",
       {{"Cargo.toml", "[package]\nname = \"blinky\"\n[[bin]]\nname = \"app\"\n"}},
       "app",
       std::nullopt,
       std::nullopt,
       nullptr,
       false},
      {"a workspace root takes the folder's name",
       {{"Cargo.toml", "[workspace]\nmembers = [\"a\"]\n"}},
       "proj",
       std::nullopt,
       std::nullopt,
       nullptr,
       false},
      {"no config: no target and no chip",
       {{"Cargo.toml", "[package]\nname = \"p\"\n[dependencies]\ndefmt = \"0.3\"\n"},
        {"rust-toolchain.toml", "[toolchain]\nchannel = 'stable'\n"}},
       "p",
       "stable",
       std::nullopt,
       nullptr,
       true},
      {"defmt only as a dev-dependency or its own table does not count",
       {{"Cargo.toml",
         "[package]\nname = \"p\"\n[dev-dependencies]\ndefmt = \"0.3\"\n"
         "[dependencies.defmt]\nversion = \"0.3\"\n"},
        {".cargo/config.toml", "[build]\ntarget = \"xtensa-esp32-none-elf\"\n"}},
       "p",
       std::nullopt,
       "xtensa-esp32-none-elf",
       "esp32",
       false},
      {"a shared target the manifest does not settle",
       {{"Cargo.toml", "[package]\nname = \"p\"\n"}, {".cargo/config.toml", c6}},
       "p",
       std::nullopt,
       "riscv32imac-unknown-none-elf",
       nullptr,
       false},
      {"side files that are not UTF-8 are as good as missing",
       {{"Cargo.toml", "[package]\nname = \"p\"\n"},
        {"rust-toolchain.toml", toolchain + "# \xff\n"},
        {".cargo/config.toml", c6 + "# \xfe\n"}},
       "p",
       std::nullopt,
       std::nullopt,
       nullptr,
       false},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps the config file of one project from giving a target to
    // the next.
    korl_test::TempDir dir;
    for (const auto& [rel, text] : c.files) dir.write("proj/" + rel, text);
    auto project = Project::open(dir / "proj");
    // The streamed message is evaluated only when the check fails, so error() is not called on an
    // opened project.
    ASSERT_TRUE(project) << c.what << ": " << project.error().debug();
    EXPECT_EQ(project->dir, dir / "proj") << c.what;
    EXPECT_EQ(project->name, c.name) << c.what;
    EXPECT_EQ(project->channel, c.channel) << c.what;
    EXPECT_EQ(project->target, c.target) << c.what;
    // A null id must not reach find, whose string_view parameter cannot be built from a null
    // pointer.
    EXPECT_EQ(project->chip, c.chip ? chips::find(c.chip) : nullptr) << c.what;
    EXPECT_EQ(project->defmt, c.defmt) << c.what;
  }
}

// Four ways to have no readable manifest: a folder without one, a manifest that is not UTF-8, a
// directory named Cargo.toml, and a project folder that does not exist. All must give the same
// error type.
TEST(ProjectOpen, OnlyAnUnreadableManifestFails) {
  korl_test::TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  // The byte \xe9 would open a multi-byte UTF-8 sequence, but a quote follows it, so the text is
  // invalid.
  dir.write("latin1/Cargo.toml", "[package]\nname = \"caf\xe9\"\n");
  std::filesystem::create_directories(dir / "folder/Cargo.toml");
  for (const char* name : {"empty", "latin1", "folder", "missing"}) {
    std::filesystem::path folder = dir / name;
    auto project = Project::open(folder);
    ASSERT_FALSE(project) << name;
    ASSERT_TRUE(project.error().is<error::NotProject>()) << project.error().debug();
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
    // rest of the message free.
    EXPECT_EQ(project.error().message().rfind(folder.string() + " has no Cargo.toml.", 0), 0u)
        << project.error().message();
  }
}

// The manifest has no name of its own, so the name must come from the path. The last component of
// "blinky/" is empty and that of "blinky/." is a dot, yet both must give "blinky".
TEST(ProjectOpen, TheFolderNameIsTheLastRealComponent) {
  korl_test::TempDir dir;
  dir.write("blinky/Cargo.toml", "[workspace]\n");
  for (const char* given : {"blinky", "blinky/", "blinky/.", "./blinky"}) {
    auto project = Project::open(dir.path() / given);
    ASSERT_TRUE(project) << given;
    EXPECT_EQ(project->name, "blinky") << given;
    // Path equality compares components without normalising them, so a `dir` that had been tidied
    // up would fail for "blinky/.".
    EXPECT_EQ(project->dir, dir.path() / given) << "kept as given";
  }
  // This path leads to the temporary directory itself, which has no manifest until the next write;
  // the same path then opens.
  auto parent = Project::open(dir.path() / "blinky/..");
  EXPECT_FALSE(parent) << "no Cargo.toml above";
  dir.write("Cargo.toml", "[workspace]\n");
  auto up = Project::open(dir.path() / "blinky/..");
  ASSERT_TRUE(up);
  // The `..` is not resolved to the real directory's name, so no name is left.
  EXPECT_EQ(up->name, "");
}

// Opens one project before and after it gets a target, then a second one whose binary path is
// taken by a directory.
TEST(ProjectOpen, TheReleaseBinaryIsARegularFileUnderTheTarget) {
  korl_test::TempDir dir;
  dir.write("p/Cargo.toml", "[package]\nname = \"blinky\"\n");
  const std::string triple = "riscv32imc-unknown-none-elf";
  // The literal is split because E is a hex digit: written in one piece, the escape would swallow
  // it.
  dir.write("p/target/" + triple + "/release/blinky",
            "\x7f"
            "ELF");
  auto bare = Project::open(dir / "p");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->release_binary()) << "no target triple, whatever target/ holds";

  dir.write("p/.cargo/config.toml", "[build]\ntarget = \"" + triple + "\"\n");
  // The project has to be opened again, since `bare` holds what was read before the config file
  // existed.
  auto project = Project::open(dir / "p");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->release_binary(), dir / "p/target" / triple / "release/blinky");

  dir.write("q/Cargo.toml", "[package]\nname = \"blinky\"\n");
  dir.write("q/.cargo/config.toml", "[build]\ntarget = \"" + triple + "\"\n");
  std::filesystem::create_directories(dir / "q/target" / triple / "release/blinky");
  auto folder = Project::open(dir / "q");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->release_binary()) << "a folder of that name is no binary";
}

}  // namespace
}  // namespace korl_core::cargo
