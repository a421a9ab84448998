// The project and shell commands as a user runs them: deps, context and env, for people and for
// programs, in temporary projects and homes.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using korl_test::run_korl;
using korl_test::RunOptions;

// Runs the korl program against a small Rust project laid out on disk and compares what it prints
// and the status it ends with. The fixture writes the project's three files before each test; a
// test adds a lock file only when its case needs one, since having none is a case of its own. Most
// results go through one exact comparison of status, output and errors, while the longer context
// documents are checked by their pieces or as parsed JSON. The last tests cover the shell text of
// env, first as printed and then evaluated by bash.
constexpr const char* kSparse = "sparse+https://index.crates.io/";

// Without a source the entry has no source line at all, which `deps --json` must report as null.
// The blank line at the end lets entries be joined with a plain +.
std::string lock_entry(std::string_view name, std::string_view version,
                       std::optional<std::string_view> source = kSparse) {
  std::string entry = fmt::format("[[package]]\nname = \"{}\"\nversion = \"{}\"\n", name, version);
  if (source) entry += fmt::format("source = \"{}\"\n", *source);
  return entry + "\n";
}

class ProjectCommands : public testing::Test {
 protected:
  // A project "blinky" for the ESP32-C6 in <tmp>/ws/fw, whose workspace lock file is <tmp>/ws.
  void SetUp() override {
    work_.write("ws/fw/Cargo.toml",
                "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n\n[dependencies]\n"
                "esp-hal = { version = \"1.0.0\", features = [\"esp32c6\", \"unstable\"] }\n"
                "defmt = \"1.0\"\n");
    work_.write("ws/fw/.cargo/config.toml", "[build]\ntarget = \"riscv32imac-unknown-none-elf\"\n");
    work_.write("ws/fw/korl.toml", "[board]\nid = \"303a:1001:AA\"\n");
  }

  // Goes one folder above the project, so korl finds it only by looking upwards from ws/fw. A test
  // that never calls this runs without a lock file.
  void lock(const std::string& text) const { work_.write("ws/Cargo.lock", text); }
  std::string project() const { return (work_ / "ws/fw").string(); }

  // No colour, and no ports but the ones a test lists.
  RunOptions plain(std::optional<std::string> extra_ports = std::nullopt) const {
    RunOptions o;
    o.env = {
        {"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}, {"KORL_EXTRA_PORTS", extra_ports}};
    return o;
  }

  // GoogleTest builds a new fixture object for each test, so no files carry over from one test to
  // the next.
  korl_test::TempHome home_;
  korl_test::TempDir work_;
};

// One run and its exact result. Checks outside a table leave `args` empty, because check() never
// reads it.
struct Expect {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

void check(const korl_test::RunResult& r, const Expect& e) {
  // ASSERT_FALSE returns from this helper alone: after a timeout the calling test goes on with its
  // next case.
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, e.status) << r.err;
  EXPECT_EQ(r.out, e.out);
  EXPECT_EQ(r.err, e.err);
}

TEST_F(ProjectCommands, DepsListsTrackedPackagesForPeopleAndPrograms) {
  // The entries are deliberately out of order: the output must be sorted by name and then version,
  // keep both versions of defmt, and drop heapless, which korl does not track.
  lock("version = 4\n\n" + lock_entry("esp-hal", "1.0.0") + lock_entry("heapless", "0.8.0") +
       lock_entry("defmt", "1.0.1") + lock_entry("defmt", "0.3.10", std::nullopt));
  const Expect cases[] = {
      {{"deps", "--dir", project()}, 0, "defmt 0.3.10\ndefmt 1.0.1\nesp-hal 1.0.0\n", ""},
      {{"deps", "--dir", project(), "--json"},
       0,
       "[\n"
       "  {\n    \"name\": \"defmt\",\n    \"version\": \"0.3.10\",\n    \"source\": null\n  },\n"
       "  {\n    \"name\": \"defmt\",\n    \"version\": \"1.0.1\",\n"
       "    \"source\": \"sparse+https://index.crates.io/\"\n  },\n"
       "  {\n    \"name\": \"esp-hal\",\n    \"version\": \"1.0.0\",\n"
       "    \"source\": \"sparse+https://index.crates.io/\"\n  }\n"
       "]\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    check(run_korl(c.args, plain()), c);
  }
}

TEST_F(ProjectCommands, DepsWithNothingTrackedPrintsNothingOrAnEmptyList) {
  // The lock file exists but holds only an untracked package, so this is a success with status 0,
  // unlike a missing lock file, which ends with status 1.
  lock(lock_entry("heapless", "0.8.0"));
  check(run_korl({"deps", "--dir", project()}, plain()), {{}, 0, "", ""});
  check(run_korl({"deps", "--dir", project(), "--json"}, plain()), {{}, 0, "[]\n", ""});
}

TEST_F(ProjectCommands, RelativeFolderIsTakenFromTheWorkingFolder) {
  lock(lock_entry("esp-hal", "1.0.0"));
  auto options = plain();
  options.cwd = work_ / "ws";
  check(run_korl({"deps", "--dir", "fw"}, options), {{}, 0, "esp-hal 1.0.0\n", ""});
  // With no --dir, the working folder itself is the project.
  options.cwd = work_ / "ws/fw";
  auto r = run_korl({"context", "--json"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  // canonical() resolves symbolic links, so the comparison also holds where the temporary folder
  // is reached through one.
  EXPECT_EQ(nlohmann::json::parse(r.out)["project"]["dir"], fs::canonical(project()).string());
}

TEST_F(ProjectCommands, FailuresEndWithOneErrorLine) {
  const std::string missing = (work_ / "nowhere").string();
  const std::string not_project =
      "error: " + missing +
      " has no Cargo.toml. Run `korl new <name>` to start a project, or pass --dir.\n";
  const std::string no_lock =
      "error: cannot resolve dependencies: no Cargo.lock; run `korl build` first\n";
  // With --json too, an error stays one plain line on the error stream and the output stays empty,
  // so a program never has to parse half a document.
  const Expect cases[] = {
      {{"deps", "--dir", missing}, 1, "", not_project},
      {{"deps", "--dir", missing, "--json"}, 1, "", not_project},
      {{"deps", "--dir", project()}, 1, "", no_lock},
      {{"deps", "--dir", project(), "--json"}, 1, "", no_lock},
      {{"context", "--dir", missing}, 1, "", not_project},
      {{"context", "--dir", missing, "--json"}, 1, "", not_project},
      {{"context", "--dir", project(), "--board", "nope"},
       1,
       "",
       "error: unknown board 'nope'. Run `korl boards` to list them.\n"},
  };
  for (const auto& c : cases) {
    // The whole command is traced, since several cases end in the same `--json`.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    check(run_korl(c.args, plain()), c);
  }
}

TEST_F(ProjectCommands, ContextMarkdownShowsTheProjectAndTheAttachedBoards) {
  lock(lock_entry("esp-hal", "1.0.0") + lock_entry("defmt", "1.0.1"));
  // JSON has no hexadecimal numbers: 12346 is 0x303a and 4097 is 0x1001, the first two parts of
  // the id in korl.toml.
  const auto ports = work_.write(
      "ports.json",
      R"([{"path": "/dev/ttyKORL0", "usb": {"vid": 12346, "pid": 4097}, "description": "x"}])");
  auto r =
      run_korl({"context", "--dir", project(), "--board", "xiao-esp32c6"}, plain(ports.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      r.out.starts_with("# blinky\n\nBare-metal Rust firmware (esp-hal, `no_std`) for the "
                        "ESP32-C6, built and flashed with korl.\n\n## The korl loop\n"))
      << r.out;
  // The newlines around a piece make it match a whole line; the last piece starts with a space
  // because it is only the end of one. Their order is not checked.
  for (const char* line : {
           "\n- Chip: ESP32-C6 (`esp32c6`), target `riscv32imac-unknown-none-elf`, toolchain "
           "`stable`\n",
           "\n- Board: `xiao-esp32c6` (Seeed Studio XIAO ESP32C6)\n",
           "\n- Bound board: `303a:1001:AA` (korl.toml `[board] id`); agents may flash and reset "
           "it\n",
           "\n- esp-hal 1.0.0 (resolved in Cargo.lock)\n",
           "\n- esp-hal features: esp32c6, unstable\n",
           "\n- Other esp-rs crates: defmt 1.0.1\n",
           "\n- Logging: defmt over esp-println; korl decodes the frames against the release "
           "binary.\n",
           " They are at https://github.com/esp-rs/esp-hal/tree/esp-hal-v1.0.0/examples; keep to "
           "the ones that support this chip.\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  // The text is printed as it is: no newline of korl's own after the last line.
  EXPECT_TRUE(r.out.ends_with("\n\n## Attached\n\n- `/dev/ttyKORL0`, native USB\n")) << r.out;
}

TEST_F(ProjectCommands, ContextJsonAlwaysCarriesAttached) {
  // No lock file: the requirements of Cargo.toml stand in.
  auto r = run_korl({"context", "--dir", project(), "--json"}, plain());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // ordered_json keeps the keys as printed; plain json would sort them and hide a change of order.
  auto doc = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "chip", "board", "bound", "locked", "crates",
                                            "hal_features", "binary", "examples", "attached"}));
  EXPECT_EQ(doc["attached"], nlohmann::ordered_json::array());
  EXPECT_EQ(doc["locked"], false);
  EXPECT_EQ(doc["bound"], "303a:1001:AA");
  EXPECT_EQ(doc["chip"]["id"], "esp32c6");
  EXPECT_TRUE(doc["board"].is_null());
  // The versions are the requirements as written, so defmt is "1.0" here, where the locked test
  // above gets 1.0.1.
  EXPECT_EQ(doc["crates"].dump(), R"([{"name":"defmt","version":"1.0","source":null},)"
                                  R"({"name":"esp-hal","version":"1.0.0","source":null}])");
  EXPECT_EQ(doc["hal_features"].dump(), R"(["esp32c6","unstable"])");
  EXPECT_TRUE(doc["examples"].is_null());
  // Looks at the raw text, because parsing discards the indentation.
  EXPECT_TRUE(r.out.starts_with("{\n  \"project\": {\n    \"dir\": ")) << "two-space indentation";
}

TEST_F(ProjectCommands, EnvPrintsThePathExportThenTheToolchainScript) {
  // `$PATH` stays literal here, for the user's shell to expand.
  const std::string path_line =
      "export PATH=\"" + (home_.korl_home() / "bin").string() + ":$PATH\"\n";
  // No toolchain script has been copied yet, and env must still succeed with the PATH line alone.
  check(run_korl({"env"}, plain()), {{}, 0, path_line, ""});

  fs::create_directories(home_.korl_home());
  fs::copy_file(fs::path(KORL_TEST_DATA_DIR) / "export-esp.sh",
                home_.korl_home() / "export-esp.sh");
  check(run_korl({"env"}, plain()),
        {{},
         0,
         path_line + korl_test::read_file(fs::path(KORL_TEST_DATA_DIR) / "export-esp.sh"),
         ""});
}

TEST_F(ProjectCommands, EnvOutputWorksInAShell) {
  fs::create_directories(home_.korl_home());
  fs::copy_file(fs::path(KORL_TEST_DATA_DIR) / "export-esp.sh",
                home_.korl_home() / "export-esp.sh");
  // After -c, bash takes "bash" as $0 and the korl program as $1. PATH is set to a known value
  // first so that the final one can be compared in full.
  auto r = korl_test::run_program(
      {"/bin/bash", "-c",
       "PATH=/usr/bin:/bin; eval \"$(\"$1\" env)\"; printf '%s\\n' \"$PATH\" "
       "\"$RUSTUP_TOOLCHAIN\"",
       "bash", KORL_PROGRAM},
      plain());
  ASSERT_EQ(r.status, 0) << r.err;
  // The script's own export comes later and so goes in front.
  EXPECT_EQ(
      r.out,
      "/opt/esp/.rustup/toolchains/esp/xtensa-esp-elf/esp-14.2.0_20241119/xtensa-esp-elf/bin:" +
          (home_.korl_home() / "bin").string() + ":/usr/bin:/bin\nesp\n");
}

}  // namespace
