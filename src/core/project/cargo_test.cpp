/*
 * Checks how cargo projects are opened, built, cleaned and flashed, first on plain text and
 * temporary folders, then with fake cargo, rustup and espflash programs in place of the real ones.
 * The parsing tests are tables of input and wanted result. The later tests use a workbench that
 * writes a small project into a temporary home, scripts what the fake programs print and how they
 * end, and reads back the recorded calls. Events from a build go through a collecting sink, so a
 * test can check their order as well as the returned value. The toolchain environment is cached
 * across calls, so tests that change the process environment must drop that cache before the code
 * under test reads it.
 */
#include "core/project/cargo.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/toolchain/env.hpp"
#include "support/fake_programs.hpp"
#include "support/firmware_fixture.hpp"
#include "support/temp_home.hpp"

namespace korl_core::cargo {
namespace {

struct LookupCase {
  // Printed when the case fails, since the table gives the cases no other name.
  const char* what;
  std::string text;
  std::string table;
  std::string key;
  // An empty optional means the key was not found. That differs from an empty string, which the
  // "empty value" case wants for a key that is there with nothing between its quotes.
  std::optional<std::string> want;
};

// The lookup works on lines and is no full TOML reader, and these cases pin where it stops. One
// pair of outer quotes is removed but escapes are not decoded, so the value written as "x\"#y"
// comes back with its backslash. A value that is not a string comes back as its text, and the
// split is at the first equals sign, so `k = x=y` gives `x=y`. Project::open leans on several of
// these rules, for instance for the first [[bin]] table and for the comment after a pinned
// channel.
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
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong case does not hide the results of the cases after
    // it.
    EXPECT_EQ(toml_string(c.text, c.table, c.key), c.want) << c.what;
  }
}

struct ChipCase {
  const char* what;
  std::string manifest;
  std::string target;
  const char* want;  // the chip id, or null for none
};

// The manifest matters only for a triple that several chips share: xtensa-esp32s3-none-elf gives
// esp32s3 even though the manifest quotes esp32c6. For the shared riscv32imac triple exactly one
// quoted id must fit, so quoting both esp32c6 and esp32h2 gives none rather than the first. The
// last case ends its triple with a blank, which shows that the triple is not trimmed before it is
// compared.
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
      // Must be ASSERT, because the next line reads through the pointer. It ends the whole test,
      // so the cases after a failing one do not run.
      ASSERT_NE(chip, nullptr) << c.what;
      EXPECT_EQ(chip->id, c.want) << c.what;
      // Identity is checked besides the id because ProjectOpen compares chips by address. A copy
      // of the catalog entry would have the right id and still break that comparison.
      EXPECT_EQ(chip, chips::find(c.want)) << c.what << ": a pointer into the catalog";
    }
  }
}

struct OpenCase {
  const char* what;
  std::map<std::string, std::string> files;  // below the project folder
  std::string name;
  std::optional<std::string> channel;
  std::optional<std::string> target;
  // The chip id, or null when the project is to have no chip.
  const char* chip;
  bool defmt;
};

// Each case sets one fact apart: which name wins, which side file is missing, what counts as
// defmt. Both `defmt = "0.3"` and the inline table count, because having the key in [dependencies]
// is enough. A [dependencies.defmt] table does not count, which follows from the lookup treating a
// dotted table as a different table.
TEST(ProjectOpen, ReadsTheThreeProjectFiles) {
  const std::string toolchain = "[toolchain]\nchannel = \"esp\" # pinned\n";
  // This triple is shared by several chips, so it gives a chip only together with a manifest that
  // quotes one. The full project does and becomes esp32c6, while the case with a bare [package]
  // keeps the target and has no chip.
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
    // A new folder for each case, so a side file written for one case cannot be read by the next.
    // The project folder inside it is always called "proj", which is the name the workspace case
    // expects back.
    korl_test::TempDir dir;
    for (const auto& [rel, text] : c.files) dir.write("proj/" + rel, text);
    auto project = Project::open(dir / "proj");
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful result. The other checks that print r.error() rely on the same thing.
    ASSERT_TRUE(project) << c.what << ": " << project.error().debug();
    EXPECT_EQ(project->dir, dir / "proj") << c.what;
    EXPECT_EQ(project->name, c.name) << c.what;
    EXPECT_EQ(project->channel, c.channel) << c.what;
    EXPECT_EQ(project->target, c.target) << c.what;
    EXPECT_EQ(project->chip, c.chip ? chips::find(c.chip) : nullptr) << c.what;
    EXPECT_EQ(project->defmt, c.defmt) << c.what;
  }
}

// Four ways for the manifest to be unreadable, with one error for them all: a folder without it,
// bytes that are not UTF-8, a directory of that name, and a project folder that does not exist.
TEST(ProjectOpen, OnlyAnUnreadableManifestFails) {
  korl_test::TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  // The byte 0xe9 would open a three-byte UTF-8 sequence, but a quote follows it, so the text is
  // not valid UTF-8.
  dir.write("latin1/Cargo.toml", "[package]\nname = \"caf\xe9\"\n");
  std::filesystem::create_directories(dir / "folder/Cargo.toml");
  for (const char* name : {"empty", "latin1", "folder", "missing"}) {
    std::filesystem::path folder = dir / name;
    auto project = Project::open(folder);
    ASSERT_FALSE(project) << name;
    ASSERT_TRUE(project.error().is<error::NotProject>()) << project.error().debug();
    // rfind with position 0 can match only at the start, so this is a "starts with" test. What
    // follows in the message is left open.
    EXPECT_EQ(project.error().message().rfind(folder.string() + " has no Cargo.toml.", 0), 0u)
        << project.error().message();
  }
}

// The manifest has no package or bin name, so the name has to come from the path. The last
// component as std::filesystem sees it is empty for "blinky/" and "." for "blinky/.", so taking it
// directly would give the wrong name for two of the four spellings. The `dir` field must still
// hold the path as it was given.
TEST(ProjectOpen, TheFolderNameIsTheLastRealComponent) {
  korl_test::TempDir dir;
  dir.write("blinky/Cargo.toml", "[workspace]\n");
  for (const char* given : {"blinky", "blinky/", "blinky/.", "./blinky"}) {
    auto project = Project::open(dir.path() / given);
    ASSERT_TRUE(project) << given;
    EXPECT_EQ(project->name, "blinky") << given;
    EXPECT_EQ(project->dir, dir.path() / given) << "kept as given";
  }
  // The temporary folder itself has no manifest yet, so this open fails. Once the manifest is
  // written below, the same path opens, but a path ending in `..` offers no folder name, and the
  // project gets an empty name instead of an error.
  auto parent = Project::open(dir.path() / "blinky/..");
  EXPECT_FALSE(parent) << "no Cargo.toml above";
  dir.write("Cargo.toml", "[workspace]\n");
  auto up = Project::open(dir.path() / "blinky/..");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->name, "");
}

TEST(ProjectOpen, TheReleaseBinaryIsARegularFileUnderTheTarget) {
  korl_test::TempDir dir;
  dir.write("p/Cargo.toml", "[package]\nname = \"blinky\"\n");
  const std::string triple = "riscv32imc-unknown-none-elf";
  // The literal is split after \x7f because E is a hexadecimal digit: written together, the escape
  // would run on into the letter.
  dir.write("p/target/" + triple + "/release/blinky",
            "\x7f"
            "ELF");
  auto bare = Project::open(dir / "p");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->release_binary()) << "no target triple, whatever target/ holds";

  // The first Project was read before this file existed and does not change, so the folder has to
  // be opened again for the target to be seen.
  dir.write("p/.cargo/config.toml", "[build]\ntarget = \"" + triple + "\"\n");
  auto project = Project::open(dir / "p");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->release_binary(), dir / "p/target" / triple / "release/blinky");

  dir.write("q/Cargo.toml", "[package]\nname = \"blinky\"\n");
  dir.write("q/.cargo/config.toml", "[build]\ntarget = \"" + triple + "\"\n");
  // Puts a directory exactly where the binary would be, so a test for mere existence would wrongly
  // find one.
  std::filesystem::create_directories(dir / "q/target" / triple / "release/blinky");
  auto folder = Project::open(dir / "q");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->release_binary()) << "a folder of that name is no binary";
}

// ---- Builds, cleaning and flashing, run against the fake cargo, rustup and tools ----

using json::Json;
using korl_test::FakePrograms;
using korl_test::TempHome;
namespace fs = std::filesystem;

// The `target` object shared by the message builders. It is const and they copy it; artifact()
// changes the name only in its own copy.
const Json kTarget = {{"kind", {"bin"}},   {"crate_types", {"bin"}},
                      {"name", "blinky"},  {"src_path", "/p/src/main.rs"},
                      {"edition", "2021"}, {"doc", true},
                      {"doctest", false},  {"test", true}};

// Line and column are Json values rather than integers so that the cases can pass what a typed
// parameter could not hold, such as -1, 4294967296 or 12.5. The line serves as both start and end,
// and the other numbers are fixed filler that no wanted result depends on.
Json span(const std::string& file, Json line, Json column, bool primary) {
  return {{"byte_end", 10},
          {"byte_start", 5},
          {"column_end", 10},
          {"column_start", column},
          {"expansion", nullptr},
          {"file_name", file},
          {"is_primary", primary},
          {"label", nullptr},
          {"line_end", line},
          {"line_start", line},
          {"suggested_replacement", nullptr},
          {"suggestion_applicability", nullptr},
          {"text", Json::array()}};
}

// A compiler-message line as cargo writes it.
std::string compiler_message(const std::string& level, const std::string& message,
                             Json spans = Json::array(), Json code = nullptr) {
  // The rendered text must be built exactly as diag() builds it, "<level>: <message>" and a line
  // feed, since the comparison with the parsed message covers that field too.
  Json m = {{"rendered", level + ": " + message + "\n"},
            {"$message_type", "diagnostic"},
            {"children", Json::array()},
            {"code", std::move(code)},
            {"level", level},
            {"message", message},
            {"spans", std::move(spans)}};
  Json line = {{"reason", "compiler-message"},
               {"package_id", "path+file:///p#blinky@0.1.0"},
               {"manifest_path", "/p/Cargo.toml"},
               {"target", kTarget},
               {"message", std::move(m)}};
  return json::compact(line);
}

// A compiler-artifact line. A null executable makes it a library, which the parser ignores and the
// build does not measure; `filenames` then gets a filler path so that the line stays well formed.
std::string artifact(const std::string& name, Json executable) {
  Json target = kTarget;
  target["name"] = name;
  Json line = {{"reason", "compiler-artifact"},
               {"package_id", "path+file:///p#blinky@0.1.0"},
               {"manifest_path", "/p/Cargo.toml"},
               {"target", std::move(target)},
               {"profile", {{"opt_level", "s"}, {"debuginfo", 2}}},
               {"features", Json::array()},
               {"filenames", Json::array({executable.is_string() ? executable : Json("/p/lib")})},
               {"executable", executable},
               {"fresh", false}};
  return json::compact(line);
}

// It claims success whatever the build did. SendsEveryMessageAsItComesAndCountsErrors prints it
// and ends cargo with code 101, and still expects a failure, so the outcome rests on the exit code
// and not on this line.
const std::string kBuildFinished = R"({"reason":"build-finished","success":true})";

// The wanted counterpart of compiler_message(). Everything after the message is optional, because
// a diagnostic may lack a place or a code.
Diagnostic diag(std::string level, std::string message, std::optional<std::string> file = {},
                std::optional<uint32_t> line = {}, std::optional<uint32_t> column = {},
                std::optional<std::string> code = {}) {
  // Has to come before the return statement, which moves `level` and `message` away.
  std::string rendered = level + ": " + message + "\n";
  return Diagnostic{std::move(level), std::move(code),    std::move(message), std::move(file), line,
                    column,           std::move(rendered)};
}

// Two rules separate the outcomes. A line that is not a JSON object with a string `reason` is text
// and is kept word for word, including cut-off JSON. A line that has such a reason but lacks what
// its kind needs, like an artifact without a target name, is ignored rather than shown as text. A
// compiler message with an empty body still gives a diagnostic, with empty strings and no place.
TEST(ParseMessage, ReadsTheLinesCargoWrites) {
  // The primary span comes second on purpose: a reader that took the first span would report
  // src/macro.rs:3:1 instead of src/main.rs:12:5.
  Json two_spans = {span("src/macro.rs", 3, 1, false), span("src/main.rs", 12, 5, true)};
  Json m = Json::parse(compiler_message("warning", "unused", {span("src/a.rs", 1, 2, true)}));
  Json bare = m;
  bare["message"] = {{"spans", Json::array()}};
  // 4294967296 is one more than the largest 32-bit unsigned value and -1 is below the smallest.
  // Both positions are dropped, not wrapped or clamped, while the file name stays.
  Json odd_numbers =
      Json::parse(compiler_message("error", "x", {span("a.rs", -1, 4294967296, true)}));
  // The two ends of the accepted range, 4294967295 and 0, both kept as they are.
  Json big_ok = Json::parse(compiler_message("error", "x", {span("a.rs", 4294967295u, 0, true)}));
  // Line and column are judged separately: 12.5 is no whole number and is dropped, and the column
  // 3 survives.
  Json float_line = Json::parse(compiler_message("error", "x", {span("a.rs", 12.5, 3, true)}));
  Json no_name = Json::parse(artifact("blinky", "/p/blinky"));
  no_name["target"].erase("name");
  Json no_message = m;
  no_message.erase("message");

  struct Case {
    const char* what;
    std::string line;
    Message want;
  };
  const Case cases[] = {
      {"plain text", "   Compiling blinky v0.1.0 (/p)",
       TextLine{"   Compiling blinky v0.1.0 (/p)"}},
      {"JSON without a reason", R"({"message":"x"})", TextLine{R"({"message":"x"})"}},
      {"a reason that is no string", R"({"reason":1})", TextLine{R"({"reason":1})"}},
      {"a JSON array", "[1,2]", TextLine{"[1,2]"}},
      {"cut-off JSON", R"({"reason":"compiler-message")",
       TextLine{R"({"reason":"compiler-message")"}},
      {"the build's end", kBuildFinished, Ignored{}},
      {"a build script's run", R"({"reason":"build-script-executed","package_id":"x"})", Ignored{}},
      {"an artifact", artifact("blinky", "/p/target/x/release/blinky"),
       Artifact{"blinky", "/p/target/x/release/blinky"}},
      {"a library artifact has no executable", artifact("esp_hal", nullptr), Ignored{}},
      {"an artifact without a target name", json::compact(no_name), Ignored{}},
      {"a compiler message without its message", json::compact(no_message), Ignored{}},
      {"the second span is the primary one",
       compiler_message("error", "mismatched types", two_spans,
                        {{"code", "E0308"}, {"explanation", "..."}}),
       diag("error", "mismatched types", "src/main.rs", 12, 5, "E0308")},
      {"no spans, no code", compiler_message("error", "aborting due to 2 previous errors"),
       diag("error", "aborting due to 2 previous errors")},
      {"spans without a primary one", compiler_message("warning", "w", {span("a.rs", 1, 1, false)}),
       diag("warning", "w")},
      {"positions that do not fit 32 bits", json::compact(odd_numbers), diag("error", "x", "a.rs")},
      {"the largest position", json::compact(big_ok), diag("error", "x", "a.rs", 4294967295u, 0)},
      {"a fractional line", json::compact(float_line), diag("error", "x", "a.rs", {}, 3)},
      {"a message with nothing in it", json::compact(bare), Diagnostic{"", {}, "", {}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_message(c.line), c.want) << c.what;
  }
}

// A project folder inside a temporary home, with the fakes first on PATH.
struct Workbench {
  // Must stay before `dir`, whose initializer calls home.root(); members are set up in the order
  // they are declared.
  TempHome home;
  FakePrograms fakes;
  fs::path dir = home.root() / "blinky";

  // Writes the project and opens it. The default manifest quotes esp32c6, which settles the shared
  // default triple, so a plain project() has that chip. Passing no target skips writing the config
  // file but does not remove one that an earlier call on the same workbench left.
  Project project(const std::map<std::string, std::string>& extra_files = {},
                  std::optional<std::string> target = "riscv32imac-unknown-none-elf") {
    home.dir().write("blinky/Cargo.toml",
                     "[package]\nname = \"blinky\"\n[dependencies]\n"
                     "esp-hal = { version = \"1\", features = [\"esp32c6\"] }\n");
    if (target)
      home.dir().write("blinky/.cargo/config.toml", "[build]\ntarget = \"" + *target + "\"\n");
    // Written last, so an extra file replaces a default one of the same path. Several tests swap
    // in their own Cargo.toml this way.
    for (const auto& [rel, text] : extra_files) home.dir().write("blinky/" + rel, text);
    auto p = Project::open(dir);
    EXPECT_TRUE(p) << p.error().debug();
    return *p;
  }
  // Sets what the fake cargo prints on standard output and how it exits. Each entry gets its own
  // line feed, because build() reads the stream line by line; an empty list makes cargo print
  // nothing.
  void cargo_prints(const std::vector<std::string>& lines, int code = 0) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    fakes.stdout_of("cargo", out);
    fakes.exit_code("cargo", code);
  }
};

struct Collected {
  std::vector<event::Event> events;
  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive the build that uses the sink.
  EventSink sink() {
    return [this](event::Event e) { events.push_back(std::move(e)); };
  }
  // The events of one kind in the order they arrived. T has to be one of the alternatives of
  // event::Event, otherwise std::get_if does not compile.
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }
};

// Cargo's seven lines mix every kind the parser knows except an artifact. The order of the events
// is checked by index, and the duplicated error must both be sent twice and be counted twice.
TEST(Build, SendsEveryMessageAsItComesAndCountsErrors) {
  Workbench w;
  Project p = w.project();
  Json at = Json::array({span("src/main.rs", 12, 5, true)});
  w.cargo_prints(
      {"   Compiling blinky v0.1.0 (/p)", compiler_message("warning", "unused variable: `x`", at),
       compiler_message("error", "mismatched types", at, {{"code", "E0308"}}),
       compiler_message("error", "mismatched types", at, {{"code", "E0308"}}),
       R"({"reason":"build-script-executed","package_id":"x"})",
       compiler_message("error", "aborting due to 2 previous errors"), kBuildFinished},
      101);
  Collected got;
  auto r = build(p, {}, false, exec::Inherit{}, got.sink());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<error::BuildFailed>()) << r.error().debug();
  // The summary is a diagnostic of level error like the others and is sent, but it is not an
  // error in the code: only the two are counted.
  EXPECT_EQ(r.error().message(), "cargo build failed with 2 errors. Fix them and build again.");
  // Seven lines go in and five events come out, because the build-script and build-finished lines
  // are ignored. ASSERT keeps the indexing below within bounds.
  ASSERT_EQ(got.events.size(), 5u);
  EXPECT_EQ(std::get<event::Line>(got.events[0]),
            (event::Line{"   Compiling blinky v0.1.0 (/p)", {}, {}, {}}));
  EXPECT_EQ(std::get<event::Diagnostic>(got.events[1])->level, "warning");
  EXPECT_EQ(std::get<event::Diagnostic>(got.events[2]), std::get<event::Diagnostic>(got.events[3]))
      << "repeated messages are all sent";
  EXPECT_EQ(std::get<event::Diagnostic>(got.events[2])->place(), "src/main.rs:12:5");
  EXPECT_TRUE(std::get<event::Diagnostic>(got.events[4])->is_summary());
}

// The message with a count appears only when at least one real error was counted; otherwise the
// exit code is named. A summary line counts for nothing even when it is the only diagnostic, and
// the level must be exactly "error", so "ERROR" is not counted. With one error the wording turns
// singular: "1 error. Fix it".
TEST(Build, FailureWordingFollowsTheErrorCount) {
  struct Case {
    std::vector<std::string> lines;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {{}, 101, "cargo build failed (exit code 101); its output above says why"},
      {{"error: failed to parse manifest at `/p/Cargo.toml`"},
       101,
       "cargo build failed (exit code 101); its output above says why"},
      {{compiler_message("warning", "unused")},
       1,
       "cargo build failed (exit code 1); its output above says why"},
      {{compiler_message("error", "e")},
       101,
       "cargo build failed with 1 error. Fix it and build again."},
      {{compiler_message("error", "e"), compiler_message("ERROR", "not an error level")},
       101,
       "cargo build failed with 1 error. Fix it and build again."},
      {{compiler_message("error", "e"), compiler_message("error", "f")},
       101,
       "cargo build failed with 2 errors. Fix them and build again."},
      {{compiler_message("error", "e"),
        compiler_message("error", "aborting due to 1 previous error")},
       101,
       "cargo build failed with 1 error. Fix it and build again."},
      {{compiler_message("error", "e"), compiler_message("warning", "w"),
        compiler_message("error", "aborting due to 1 previous error; 1 warning emitted")},
       101,
       "cargo build failed with 1 error. Fix it and build again."},
      {{compiler_message("error", "aborting due to 1 previous error")},
       101,
       "cargo build failed (exit code 101); its output above says why"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Workbench w;
    w.cargo_prints(c.lines, c.code);
    Collected got;
    auto r = build(w.project(), {}, false, exec::Inherit{}, got.sink());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error::BuildFailed>());
    EXPECT_EQ(r.error().message(), c.want);
    // Each line in these cases is text or a diagnostic and so becomes one event, counted or not.
    EXPECT_EQ(got.events.size(), c.lines.size());
  }
}

// The fake writes to both streams so that a mix-up would show: standard error must reach the
// caller's line function and not the sink, and standard output the reverse. Both colour settings
// are run because they choose different message formats.
TEST(Build, RunsCargoInTheProjectWithStandardErrorToTheCaller) {
  for (bool color : {false, true}) {
    Workbench w;
    Project p = w.project();
    w.fakes.script("cargo",
                   "echo '   Compiling blinky' >&2\n"
                   "echo 'on standard output'\n"
                   "echo 'warning: unused manifest key' >&2\n");
    Collected got;
    std::vector<std::string> err;
    auto r = build(p, {"--features", "esp32c6"}, color,
                   exec::Lines{[&](std::string l) { err.push_back(std::move(l)); }}, got.sink());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, std::nullopt) << "cargo reported no firmware and none is in target/";
    EXPECT_EQ(err,
              (std::vector<std::string>{"   Compiling blinky", "warning: unused manifest key"}));
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(std::get<event::Line>(got.events[0]).text, "on standard output");

    auto calls = w.fakes.calls("cargo");
    ASSERT_EQ(calls.size(), 1u);
    const std::string format =
        color ? "--message-format=json-diagnostic-rendered-ansi" : "--message-format=json";
    // The caller's extra arguments come after the fixed ones, in the order given.
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{"build", "--release", format, "--features", "esp32c6"}));
    // The program may report its folder with symbolic links resolved, so the expected path is
    // resolved as well. Otherwise the test would fail where the temporary folder is reached
    // through a link.
    EXPECT_EQ(fs::path(calls[0].cwd), fs::canonical(w.dir));
    EXPECT_EQ(calls[0].env.count("RUSTUP_TOOLCHAIN"), 0u) << "the toolchain environment";
  }
}

// Pins which file is measured when cargo names several or none. The order is: the last artifact
// named like the project, then the last artifact with an executable, then the release binary on
// disk, then nothing. No event of any kind is sent in the last case.
TEST(Build, MeasuresTheFirmwareCargoReported) {
  const fs::path small = korl_test::fixture("size.elf");
  const fs::path other = korl_test::fixture("riscv.elf");
  const std::string triple = "riscv32imac-unknown-none-elf";
  // The wanted size is worked out by the same size::measure that has its own rules, so this test
  // is about the choice of file and not about the arithmetic. The third number is the app
  // partition reported for a project that brings no partition table.
  auto measured = [&](const fs::path& file) {
    auto m = size::measure(korl_test::read_file(file), triple);
    EXPECT_TRUE(m) << m.error();
    return size::Size{m->first, m->second, 4128768};
  };
  // Were the two files to measure alike, a wrong choice would pass unnoticed.
  ASSERT_NE(measured(small), measured(other)) << "the fixtures must tell the choice apart";

  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool release_binary;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"the last artifact named like the binary",
       {artifact("blinky", other.string()), artifact("blinky", small.string()),
        artifact("helper", other.string()), artifact("esp_hal", nullptr)},
       false,
       small},
      {"else the last artifact",
       {artifact("a", small.string()), artifact("b", other.string())},
       false,
       other},
      {"else the release binary", {kBuildFinished}, true, small},
      {"else nothing", {kBuildFinished}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workbench w;
    Project p = w.project();
    // The file is created after the project was opened, as in a real build, so it is found only
    // because release_binary() looks at the disk when it is called.
    if (c.release_binary) {
      fs::create_directories(w.dir / "target" / triple / "release");
      fs::copy_file(small, w.dir / "target" / triple / "release" / "blinky");
    }
    w.cargo_prints(c.lines);
    Collected got;
    auto r = build(p, {}, false, exec::Inherit{}, got.sink());
    ASSERT_TRUE(r) << r.error().debug();
    if (!c.want) {
      EXPECT_EQ(*r, std::nullopt);
      EXPECT_TRUE(got.events.empty());
      continue;
    }
    EXPECT_EQ(*r, measured(*c.want));
    EXPECT_EQ(got.all<size::Size>(), std::vector<size::Size>{measured(*c.want)});
    EXPECT_TRUE(got.all<event::Warning>().empty());
  }
}

// The triple selects the memory map for measuring, so without one even a reported executable is
// not measured. That is silent: no size, no warning, and the build succeeds.
TEST(Build, WithoutATargetThereIsNoSize) {
  Workbench w;
  Project p = w.project({}, std::nullopt);
  w.cargo_prints({artifact("blinky", korl_test::fixture("size.elf").string())});
  Collected got;
  auto r = build(p, {}, false, exec::Inherit{}, got.sink());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_TRUE(got.events.empty());
}

// In contrast to a missing target, a target without a memory map is reported as a warning that
// names the file and the reason. The build still succeeds and returns no size.
TEST(Build, FirmwareThatCannotBeMeasuredIsAWarningNotAFailure) {
  Workbench w;
  Project p = w.project({}, "thumbv7em-none-eabihf");
  const fs::path firmware = korl_test::fixture("size.elf");
  w.cargo_prints({artifact("blinky", firmware.string())});
  Collected got;
  auto r = build(p, {}, false, exec::Inherit{}, got.sink());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(got.all<event::Warning>(),
            std::vector<event::Warning>{{"could not size " + firmware.string() +
                                         ": no memory map for thumbv7em-none-eabihf"}});
  EXPECT_TRUE(got.all<size::Size>().empty());
}

// Tests both sides of the limit: an image of 320 bytes fits a partition of 320 and fails at 319,
// so only a strictly larger image is refused.
TEST(Build, TheImageMustFitItsAppPartition) {
  // size.elf writes 0x140 = 320 bytes to flash.
  for (uint64_t partition : {320u, 319u}) {
    SCOPED_TRACE(partition);
    Workbench w;
    // espflash.toml points to the CSV by a name relative to the project, and the size field of the
    // factory row becomes the limit. The `nvs` row has a size of its own, 0x6000, that must not be
    // taken for it.
    Project p = w.project(
        {{"espflash.toml", "[idf]\npartition_table = \"partitions.csv\"\n"},
         {"partitions.csv", "nvs, data, nvs, 0x9000, 0x6000,\nfactory, app, factory, 0x10000, " +
                                std::to_string(partition) + ",\n"}});
    w.cargo_prints({artifact("blinky", korl_test::fixture("size.elf").string())});
    Collected got;
    auto r = build(p, {}, false, exec::Inherit{}, got.sink());
    const size::Size want{320, 192, partition};
    // Checked before looking at the result, since both partitions must produce this event: the
    // user sees the numbers even when the build then fails.
    EXPECT_EQ(got.all<size::Size>(), std::vector<size::Size>{want}) << "sent before any failure";
    if (partition == 320) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(*r, want);
    } else {
      ASSERT_FALSE(r);
      ASSERT_TRUE(r.error().is<error::ImageTooLarge>()) << r.error().debug();
      EXPECT_EQ(r.error().message(),
                "the image is 320 bytes and the app partition holds 319. Shrink the firmware "
                "(opt-level = \"z\", fewer features), or give it a bigger partition with `[flash] "
                "size` or a partition table in espflash.toml.");
    }
  }
}

TEST(Build, CargoEndedByASignalIsInterrupted) {
  Workbench w;
  Project p = w.project();
  // The script's shell sends the signal to itself, so cargo ends by a signal and has no exit code.
  // The result must then be Interrupted and not BuildFailed.
  w.fakes.script("cargo", "kill -TERM $$\n");
  Collected got;
  auto r = build(p, {}, false, exec::Inherit{}, got.sink());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::Interrupted>()) << r.error().debug();
}

// Goes through build() rather than calling prepare() directly, so it can also show whether cargo
// was started afterwards. The channel and the listed name must match exactly: "ESP" does not
// trigger the check, and "espresso" does not count as esp. A listing that exits with 1 is taken as
// no toolchain, even though esp is in its output.
TEST(Prepare, LooksForTheEspToolchainOnlyForTheEspChannel) {
  const std::string listing = "stable-x86_64-unknown-linux-gnu (default)\nnightly-2024-01-01\n";
  struct Case {
    const char* what;
    std::optional<std::string> channel;
    std::optional<std::string> target;
    std::string rustup_out;
    int rustup_exit;
    bool lists;                       // runs `rustup toolchain list`
    // When set, the build must fail and name this chip. With the channel pinned but no target
    // there is no chip to name, and esp32s3 stands in.
    std::optional<std::string> chip;  // named by XtensaToolchainMissing; none: prepared
  };
  const Case cases[] = {
      {"no rust-toolchain.toml", std::nullopt, "xtensa-esp32s3-none-elf", listing, 0, false,
       std::nullopt},
      {"the stable channel", "stable", "xtensa-esp32s3-none-elf", listing, 0, false, std::nullopt},
      {"only exactly esp", "ESP", std::nullopt, listing, 0, false, std::nullopt},
      {"esp is installed", "esp", "xtensa-esp32-none-elf", listing + "esp\n", 0, true,
       std::nullopt},
      {"esp missing, chip from the target", "esp", "xtensa-esp32-none-elf", listing, 0, true,
       "esp32"},
      {"esp missing, no chip", "esp", std::nullopt, listing + "espresso\n", 0, true, "esp32s3"},
      {"the listing fails", "esp", "xtensa-esp32s2-none-elf", listing + "esp\n", 1, true,
       "esp32s2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workbench w;
    std::map<std::string, std::string> files;
    if (c.channel) files["rust-toolchain.toml"] = "[toolchain]\nchannel = \"" + *c.channel + "\"\n";
    Project p = w.project(files, c.target);
    w.fakes.stdout_of("rustup", c.rustup_out);
    w.fakes.exit_code("rustup", c.rustup_exit);

    Collected got;
    auto r = build(p, {}, false, exec::Inherit{}, got.sink());
    auto rustup = w.fakes.calls("rustup");
    // The listing runs exactly once when the channel is esp. For other channels rustup must be
    // present but is not run.
    if (c.lists) {
      ASSERT_EQ(rustup.size(), 1u);
      EXPECT_EQ(rustup[0].args, (std::vector<std::string>{"toolchain", "list"}));
    } else {
      EXPECT_TRUE(rustup.empty());
    }
    if (!c.chip) {
      EXPECT_TRUE(r) << r.error().debug();
      EXPECT_EQ(w.fakes.calls("cargo").size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<error::XtensaToolchainMissing>()) << r.error().debug();
    EXPECT_EQ(r.error().message(),
              "the " + *c.chip +
                  " needs the `esp` toolchain (Espressif's Rust fork for Xtensa chips) and rustup "
                  "has no toolchain named `esp`. Run `korl setup --chip " +
                  *c.chip + "`.");
    EXPECT_TRUE(w.fakes.calls("cargo").empty()) << "cargo never starts";
  }
}

// Each round leaves one of the two programs on PATH, so each is the missing one once. Both give
// the same error, and the one that is there is not started either.
TEST(Prepare, NeedsRustupAndCargoOnThePath) {
  for (const char* present : {"cargo", "rustup"}) {
    SCOPED_TRACE(present);
    Workbench w;
    Project p = w.project();
    korl_test::TempDir only;
    FakePrograms::install_into(only.path(), {present});
    korl_test::ScopedEnv path("PATH", only.path().string());
    // The cached environment may stem from the full PATH. Without dropping it, prepare() could
    // answer from before the change and the missing program would not be noticed.
    env::detail::forget_cached();
    auto r = prepare(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error::RustNotFound>()) << r.error().debug();
    EXPECT_TRUE(w.fakes.calls().empty());
    // Dropped again so that nothing made under the narrowed PATH reaches a later test.
    env::detail::forget_cached();
  }
}

// One workbench serves both halves: first a success whose standard error must reach the caller as
// a line without its line feed, then the same command with exit code 101, which has to appear in
// the error.
TEST(Clean, RunsCargoCleanAndNamesItInItsFailure) {
  Workbench w;
  Project p = w.project();
  std::vector<std::string> lines;
  exec::Lines output{[&](std::string l) { lines.push_back(std::move(l)); }};
  w.fakes.stderr_of("cargo", "     Removed 120 files\n");
  ASSERT_TRUE(clean(p, output));
  EXPECT_EQ(lines, std::vector<std::string>{"     Removed 120 files"});
  auto calls = w.fakes.calls("cargo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"clean"});
  EXPECT_EQ(fs::path(calls[0].cwd), fs::canonical(w.dir));

  w.fakes.exit_code("cargo", 101);
  auto r = clean(p, output);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<error::CommandFailed>()) << r.error().debug();
  EXPECT_EQ(r.error().message(), "cargo clean failed (exit code 101)");
}

// The order matters because the extra arguments come last: a "--" among them would otherwise turn
// korl's own flags into plain arguments. "x y" stays a single argument, as nothing here passes
// through a shell. The log format is added only together with monitoring, so a defmt project
// without it gets the same line as any other.
TEST(FlashArgs, ComposesTheCargoEspflashCommandLine) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* what;
    bool defmt;
    std::optional<std::string_view> port;
    std::optional<uint32_t> baud;
    bool monitor, interactive;
    Args extra, want;
  };
  const Case cases[] = {
      {"nothing given",
       false,
       {},
       {},
       false,
       false,
       {},
       {"espflash", "flash", "--release", "--non-interactive"}},
      {"everything given",
       true,
       "/dev/ttyUSB0",
       460800,
       true,
       true,
       {"--chip=esp32c6"},
       {"espflash", "flash", "--release", "--port", "/dev/ttyUSB0", "--baud", "460800", "--monitor",
        "--log-format", "defmt", "--chip=esp32c6"}},
      {"defmt without monitoring adds nothing",
       true,
       {},
       {},
       false,
       false,
       {},
       {"espflash", "flash", "--release", "--non-interactive"}},
      {"monitoring without defmt",
       false,
       {},
       115200,
       true,
       false,
       {"--", "x y"},
       {"espflash", "flash", "--release", "--baud", "115200", "--monitor", "--non-interactive",
        "--", "x y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flash_args(c.defmt, c.port, c.baud, c.monitor, c.interactive, c.extra), c.want)
        << c.what;
  }
}

// cargo-espflash is looked for first, so it is the one named when both are missing. Both ways to
// flash are run on each case and must give the same message, with no fake program called and no
// line delivered.
TEST(FlashLogged, NeedsBothToolsBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> installed;
    bool cargo_espflash_is_a_folder;
    std::string missing;
  };
  const Case cases[] = {
      {{}, false, "cargo-espflash"},
      {{"espflash"}, false, "cargo-espflash"},
      {{"espflash"}, true, "cargo-espflash"},
      {{"cargo-espflash"}, false, "espflash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    Workbench w;
    Project p = w.project();
    if (!c.installed.empty()) FakePrograms::install_into(w.home.korl_home() / "bin", c.installed);
    // A directory of the tool's name exists at the right path but cannot be run, so it must count
    // as not installed.
    if (c.cargo_espflash_is_a_folder)
      fs::create_directories(w.home.korl_home() / "bin/cargo-espflash");
    std::vector<std::string> lines;
    auto logged = flash_logged(p, "/dev/ttyUSB0", std::nullopt, {},
                               [&](std::string l) { lines.push_back(std::move(l)); });
    auto direct = flash_command(p, std::nullopt, std::nullopt, true, true, {},
                                exec::Lines{[&](std::string l) { lines.push_back(l); }});
    for (const auto& r : {logged, direct}) {
      ASSERT_FALSE(r);
      ASSERT_TRUE(r.error().is<error::ToolMissing>()) << r.error().debug();
      // The fakes on PATH stand for copies the user had before korl, which korl does not run.
      EXPECT_EQ(r.error().message(),
                "`" + c.missing + "` is not installed where korl runs it: korl uses its own copy in " +
                    (w.home.korl_home() / "bin").string() + ", not " +
                    (FakePrograms::bin_dir() / c.missing).string() + " on your PATH. Run `korl setup`.");
    }
    EXPECT_TRUE(w.fakes.calls().empty()) << "nothing ran";
    EXPECT_TRUE(lines.empty());
  }
}

// A speed of 0 (an agent's flash names its own) would reach espflash as `--baud 0`.
TEST(FlashLogged, ASpeedOfZeroIsRefusedBeforeAnythingStarts) {
  Workbench w;
  Project p = w.project();
  // Both tools are installed so that the refusal can come only from the speed and not from the
  // check for missing tools.
  FakePrograms::install_into(w.home.korl_home() / "bin", {"cargo-espflash", "espflash"});
  std::vector<std::string> lines;
  auto logged = flash_logged(p, "/dev/ttyUSB0", 0u, {},
                             [&](std::string l) { lines.push_back(std::move(l)); });
  auto direct = flash_command(p, std::nullopt, 0u, false, false, {},
                              exec::Lines{[&](std::string l) { lines.push_back(l); }});
  for (const auto& r : {logged, direct}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "0 is no serial speed; give one such as 115200");
  }
  EXPECT_TRUE(w.fakes.calls().empty()) << "nothing ran";
}

TEST(FlashCommand, RunsCargoEspflashAsAskedWithTheSharedEnvironment) {
  Workbench w;
  // A value the flash must leave alone here, while flash_logged replaces it. The cache is dropped
  // next because the environment is otherwise the one made before this variable was set.
  korl_test::ScopedEnv log("RUST_LOG", "warn");
  env::detail::forget_cached();
  // Replaces the default manifest with one that depends on defmt, which is what brings
  // "--log-format defmt" into the first call's arguments.
  Project p =
      w.project({{"Cargo.toml", "[package]\nname = \"blinky\"\n[dependencies]\ndefmt = \"1\"\n"}});
  FakePrograms::install_into(w.home.korl_home() / "bin", {"cargo-espflash", "espflash"});
  w.fakes.stdout_of("cargo", "[INFO ] Flashing has completed!\n");
  // Makes only the second run fail, so the success and the failure can be checked with the same
  // fakes.
  w.fakes.exit_code("cargo", 2, 2);
  std::vector<std::string> lines;
  const exec::Output output = exec::Lines{[&](std::string l) { lines.push_back(std::move(l)); }};

  ASSERT_TRUE(flash_command(p, "/dev/ttyUSB1", 921600, true, false, {"-v"}, output));
  auto second = flash_command(p, std::nullopt, std::nullopt, false, true, {}, output);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "cargo espflash flash failed (exit code 2)");

  // The line appears twice because the failing run prints it too: output is handed on whatever the
  // exit code turns out to be.
  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO ] Flashing has completed!",
                                             "[INFO ] Flashing has completed!"}));
  auto calls = w.fakes.calls("cargo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"espflash", "flash", "--release", "--port", "/dev/ttyUSB1",
                                      "--baud", "921600", "--monitor", "--log-format", "defmt",
                                      "--non-interactive", "-v"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"espflash", "flash", "--release"}))
      << "interactive: espflash may ask which board";
  EXPECT_EQ(fs::path(calls[0].cwd), fs::canonical(w.dir));
  EXPECT_EQ(calls[0].env.at("RUST_LOG"), "warn") << "a person reads this output, not korl";
  // The scoped variable is restored by itself at the end of the test, but the cached environment
  // would still carry RUST_LOG=warn into later tests.
  env::detail::forget_cached();
}

TEST(ProjectLabel, NamesTheChipWhenItIsKnown) {
  Workbench w;
  EXPECT_EQ(w.project().label(), "blinky for the ESP32-C6");
  // This manifest quotes no chip id and the triple is a shared one, so the chip stays unknown and
  // the label falls back to the name.
  EXPECT_EQ(w.project({{"Cargo.toml", "[package]\nname = \"blinky\"\n"}}).label(), "blinky");
}

// Covers what sets the logged flash apart: both streams go to one function, monitoring is not
// asked for even in a defmt project, and the tool gets a more detailed log setting. That setting
// must be made on a copy of the environment, which the check against env::get() at the end
// confirms.
TEST(FlashLogged, StreamsBothOutputsWithConnectionLogging) {
  Workbench w;
  // A value that differs from the one the flash sets, so the test can tell an override from a
  // default used only when the variable is missing.
  korl_test::ScopedEnv log("RUST_LOG", "warn");
  env::detail::forget_cached();
  Project p =
      w.project({{"Cargo.toml", "[package]\nname = \"blinky\"\n[dependencies]\ndefmt = \"1\"\n"}});
  ASSERT_TRUE(p.defmt);
  FakePrograms::install_into(w.home.korl_home() / "bin", {"cargo-espflash", "espflash"});
  w.fakes.script("cargo",
                 "echo '[INFO ] Serial port: /dev/ttyUSB0'\n"
                 "echo '[DEBUG] Connecting...' >&2\n"
                 "echo '[INFO ] Flashing has completed!'\n");
  std::vector<std::string> lines;
  auto r = flash_logged(p, "/dev/ttyUSB0", 460800, {"--chip", "esp32c6"},
                        [&](std::string l) { lines.push_back(std::move(l)); });
  ASSERT_TRUE(r) << r.error().debug();
  std::sort(lines.begin(), lines.end());  // the two streams interleave as they will
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[DEBUG] Connecting...", "[INFO ] Flashing has completed!",
                                      "[INFO ] Serial port: /dev/ttyUSB0"}));

  auto calls = w.fakes.calls("cargo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"espflash", "flash", "--release", "--port",
                                                     "/dev/ttyUSB0", "--baud", "460800",
                                                     "--non-interactive", "--chip", "esp32c6"}));
  EXPECT_EQ(fs::path(calls[0].cwd), fs::canonical(w.dir));
  EXPECT_EQ(calls[0].env.at("RUST_LOG"), "info,espflash::connection=debug");
  // Takes the part of PATH before the first colon, the folder searched first. The managed folder
  // must stand there, ahead of the fakes' folder, or cargo would pick up another copy of its
  // subcommand.
  EXPECT_EQ(fs::path(calls[0].env.at("PATH").substr(0, calls[0].env.at("PATH").find(':'))),
            w.home.korl_home() / "bin")
      << "cargo finds cargo-espflash in the managed folder first";
  auto shared = env::get();
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)->at("RUST_LOG"), "warn") << "later builds keep their own log level";
  env::detail::forget_cached();
}

// The error carries only the label and the exit code, so the reason for the failure is in the
// lines alone. They must therefore arrive complete: the blank line is kept as an empty string, the
// indentation stays, and the final line feed does not add a fourth line.
TEST(FlashLogged, AFailedToolIsNamedAfterItsLinesArrived) {
  Workbench w;
  Project p = w.project();
  FakePrograms::install_into(w.home.korl_home() / "bin", {"cargo-espflash", "espflash"});
  w.fakes.stderr_of("cargo",
                    "Error: espflash::connection_failed\n\n  x Error while connecting to device\n");
  w.fakes.exit_code("cargo", 1);
  std::vector<std::string> lines;
  auto r = flash_logged(p, "/dev/ttyUSB0", std::nullopt, {},
                        [&](std::string l) { lines.push_back(std::move(l)); });
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<error::CommandFailed>()) << r.error().debug();
  EXPECT_EQ(r.error().message(), "cargo espflash flash failed (exit code 1)");
  EXPECT_EQ(lines, (std::vector<std::string>{"Error: espflash::connection_failed", "",
                                             "  x Error while connecting to device"}));
}

}  // namespace
}  // namespace korl_core::cargo
