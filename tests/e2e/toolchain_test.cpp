// setup, doctor, update and uninstall as a user runs them, against a release service on
// 127.0.0.1 with real curl, tar and minisign signatures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using korl_test::colourless;
using korl_test::RunOptions;

// A release service that offers korl 0.2.0 for this machine, signed with the tests' release key,
// and a released copy of korl (built to trust that key) in a folder of its own.
class Update : public testing::Test {
 protected:
  // Builds a valid release before each test. The archive comes first because the answer needs its
  // digest and the signature is made over its bytes; a test then spoils whichever part it is
  // about.
  void SetUp() override {
    // korl() hands this folder to the program as TMPDIR. It starts out empty, so anything found in
    // it after a run was left there by korl.
    fs::create_directories(home_.root() / "tmp");
    // The "korl" inside the archive is a shell script that prints its version, so running the
    // program after an update tells whether the file was really replaced.
    archive_ = korl_test::make_archive(server_.root(), "korl-0.2.0.tar.gz",
                                       {{"korl", "#!/bin/sh\necho korl 0.2.0\n"}});
    answer(korl_test::sha256_of(archive_), true);
    sign("korl 0.2.0 korl-0.2.0.tar.gz");
    korl_test::serve_tools(server_, {{"espflash", "3.3.0"}});
  }

  // The release answer for korl 0.2.0 with this digest, with or without a signature address.
  void answer(const std::string& sha256, bool with_signature) {
    // The size is a fixed figure, not the archive's real length: 2048 / 1024 gives the "(2 KB)"
    // that the update test expects in the download line.
    std::string text =
        "version=0.2.0\nnotes_url=https://korl.dev/notes/0.2.0\n"
        "file=korl-0.2.0.tar.gz\nurl=" +
        server_.url() + "/korl-0.2.0.tar.gz\nsha256=" + sha256 + "\nsize=2048\n";
    if (with_signature) {
      text += "signature_url=" + server_.url() + "/korl-0.2.0.tar.gz.minisig\n";
    }
    // A later call replaces the earlier answer, which is how a test case swaps in a wrong digest
    // or drops the signature address.
    server_.put("v1/latest.txt", text);
  }

  void sign(const std::string& comment, const korl_test::SigningKey& key, bool legacy = false) {
    server_.put("korl-0.2.0.tar.gz.minisig", korl_test::minisign(key, archive_, comment, legacy));
  }
  void sign(const std::string& comment) { sign(comment, korl_test::test_release_key()); }

  // Each test gets its own copy because a successful update overwrites the program file. The
  // folder the copy lands in matters too: korl decides from its own path whether it may update
  // itself.
  fs::path copy_to(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(KORL_TEST_KEYED, path, fs::copy_options::overwrite_existing);
    return path;
  }

  // Runs the given copy, not a korl found elsewhere, against the test's release service. The
  // argument list is taken by value because the program's path is put in front of it. TMPDIR
  // points into the test's home so that leftover downloads can be looked for.
  korl_test::RunResult korl(const fs::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    return korl_test::run_program(args, colourless({{"KORL_BASE_URL", server_.url()},
                                               {"XDG_RUNTIME_DIR", std::nullopt},
                                               {"TMPDIR", (home_.root() / "tmp").string()}}));
  }

  // Members are destroyed in reverse order, so the server is gone before the temporary home is
  // removed.
  korl_test::TempHome home_;
  korl_test::ReleaseServer server_;
  fs::path archive_;
};

TEST_F(Update, ReplacesAReleasedCopyWithTheSignedNewerBuild) {
  const fs::path program = copy_to(home_.root() / "opt" / "korl" / "bin" / "korl");
  auto check = korl(program, {"update", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "update korl 0.2.0 is available (you have 0.1.1)\n"
            "  release notes: https://korl.dev/notes/0.2.0\n"
            "  run korl update to install it\n");
  EXPECT_EQ(check.err, "=> checking for updates\n");

  auto r = korl(program, {"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "=> checking for updates\n=> downloading korl 0.2.0 (2 KB)\n");
  EXPECT_EQ(r.out, "ok updated korl 0.1.1 -> 0.2.0\n  " + program.string() +
                       "\n  signed by the korl release key 51980BEE35D5AA3A\n"
                       "  release notes: https://korl.dev/notes/0.2.0\n");
  // The original binary reports 0.1.1, so this output can come only from the script in the served
  // archive.
  EXPECT_EQ(korl_test::run_program({program.string(), "--version"}).out, "korl 0.2.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions with the set-id and
  // sticky bits, so 0755 here also means that none of those special bits is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_empty(home_.root() / "tmp"));  // no download folder left behind
  // No partly installed file may stay beside the program either.
  EXPECT_FALSE(fs::exists(program.string() + ".new"));
}

// Each case breaks one thing in a release that is otherwise good, then checks that korl fails with
// the right reason, that the old program still runs, and that neither the temporary folder nor the
// program's own folder keeps a leftover.
TEST_F(Update, ABadReleaseLeavesTheProgramAsItWas) {
  const fs::path program = copy_to(home_.root() / "opt" / "korl");
  // arrange runs after the loop has restored the good release, so it changes just the part its
  // case is about.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;  // the start of the error line
  };
  // Kept in memory because the tampering case overwrites the served archive, and the loop has to
  // put the real bytes back for the next case.
  const std::string genuine = korl_test::read_file(archive_);
  const std::string digest = korl_test::sha256_of(archive_);
  // The common start of the signature failures; each case adds the reason that follows it.
  const std::string refused =
      "error: korl-0.2.0.tar.gz does not carry a valid korl release "
      "signature: ";
  // A real key pair that korl was not built to trust, so the signature made with it is well formed
  // and fails on the key alone.
  const korl_test::SigningKey stranger = korl_test::new_signing_key(home_.root() / "stranger");
  // The lambdas capture by reference, so the strings and the key above must outlive the loop. The
  // wrong digest is 64 letters f, the length of a SHA-256 digest in hex, so it is refused for its
  // value and not for its form.
  const Case cases[] = {
      {"signed for another version", [&] { sign("korl 0.1.9 korl-0.2.0.tar.gz"); },
       refused + "it was signed as `korl 0.1.9 korl-0.2.0.tar.gz`, not `korl 0.2.0 "
                 "korl-0.2.0.tar.gz`. Nothing was installed. Try again later, and report it at "},
      {"signed by another key", [&] { sign("korl 0.2.0 korl-0.2.0.tar.gz", stranger); },
       refused + "The signature was created with a different key than the one provided. Nothing "
                 "was installed."},
      {"a legacy signature",
       [&] { sign("korl 0.2.0 korl-0.2.0.tar.gz", korl_test::test_release_key(), true); },
       refused + "Only non-legacy signatures can be verified as a stream. Nothing was installed."},
      // The service vouches for a changed archive's digest; only the signature can tell.
      {"tampered archive",
       [&] {
         // The archive is replaced before its digest is taken, so the answer matches the changed
         // bytes and the checksum passes. The signature still belongs to the genuine archive,
         // which is what makes the update fail.
         server_.put("korl-0.2.0.tar.gz", "tampered");
         answer(korl_test::sha256_of(server_.root() / "korl-0.2.0.tar.gz"), true);
       },
       refused + "The signature verification failed. Nothing was installed."},
      {"wrong digest", [&] { answer(std::string(64, 'f'), true); },
       "error: checksum mismatch for korl-0.2.0.tar.gz:\n  expected " + std::string(64, 'f') +
           "\n  actual   " + digest + "\nNothing was installed.\n"},
      {"no signature address", [&] { answer(digest, false); },
       "error: the release API listed korl-0.2.0.tar.gz without a signature, so korl will not "
       "install it. Nothing was installed; try again later.\n"},
      {"signature not served", [&] { server_.status("korl-0.2.0.tar.gz.minisig", 404); },
       "error: could not fetch " + server_.url() + "/korl-0.2.0.tar.gz.minisig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes whatever the previous case did, so the cases do not depend on their order. The
    // archive goes back before sign(), which signs the file on disk, and the status 200 lifts the
    // 404 that one case sets on the signature.
    server_.put("korl-0.2.0.tar.gz", genuine);
    answer(digest, true);
    sign("korl 0.2.0 korl-0.2.0.tar.gz");
    server_.status("korl-0.2.0.tar.gz.minisig", 200);
    c.arrange();
    auto r = korl(program, {"update"});
    EXPECT_EQ(r.status, 1);
    // The newline in front requires the error to begin a line of its own, after the status lines
    // korl has already printed to standard error.
    EXPECT_NE(r.err.find("\n" + c.error), std::string::npos) << r.err;
    EXPECT_EQ(korl_test::run_program({program.string(), "--version"}).out, "korl 0.1.1\n");
    EXPECT_TRUE(fs::is_empty(home_.root() / "tmp"));  // no download folder left behind
    EXPECT_FALSE(fs::exists(program.string() + ".new"));
  }
}

// Where the copy lies decides the refusal: one is in cargo's bin folder, the other next to the
// desktop app's program. Both are the same binary that updates itself happily from another folder.
TEST_F(Update, RefusesCopiesThatOthersUpdateBeforeAskingAnything) {
  const fs::path from_cargo = copy_to(home_.cargo_home() / "bin" / "korl");
  const fs::path in_app = copy_to(home_.root() / "app" / "korl");
  // An executable korl-desktop beside korl is what sets this folder apart from an ordinary one.
  // The file's contents do not matter here, as nothing runs it.
  home_.dir().write("app/korl-desktop", "#!/bin/sh\n");
  fs::permissions(home_.root() / "app" / "korl-desktop", fs::perms(0755));
  const std::pair<fs::path, std::string> cases[] = {
      {from_cargo, "error: this korl (" + from_cargo.string() + ") was installed by cargo."},
      {in_app, "error: this korl is the command-line tool inside " +
                   (home_.root() / "app").string() + ", and it updates with the app."},
  };
  for (const auto& [program, error] : cases) {
    auto r = korl(program, {"update"});
    EXPECT_EQ(r.status, 1) << program;
    // starts_with also shows that "=> checking for updates" was not printed first: the refusal
    // comes before the check begins.
    EXPECT_TRUE(r.err.starts_with(error)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The server recorded no request from either copy, so the refusal did not depend on a release
  // being available.
  EXPECT_TRUE(server_.requests().empty());
}

// A copy the system's package manager installed, under /usr: korl is copied into a folder of the
// test that a mount namespace of its own binds over /usr/games, and runs from there.
TEST_F(Update, ACopyUnderUsrIsLeftToThePackageManagerAndShowsNoNotice) {
  // Needs /usr/games as a place to mount on and a kernel that lets this user make namespaces: -r
  // maps the user to root inside a new user namespace and -m gives a mount namespace of its own.
  // Running /bin/true tries this out, and the test is skipped where it fails.
  if (!fs::is_directory("/usr/games") ||
      korl_test::run_program({"/usr/bin/unshare", "-rm", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "no mount namespace to put a copy under /usr";
  }
  const fs::path system = home_.root() / "usr-games";
  copy_to(system / "korl");
  const fs::path released = copy_to(home_.root() / "opt" / "korl");
  auto run = [&](const std::string& program, const std::vector<std::string>& args,
                 RunOptions options) {
    // For sh -c, the word "sh" becomes $0 and the folder to bind becomes $1. After the shift, "$@"
    // holds the program and its arguments, and exec puts korl in the shell's place so that its
    // exit status is the one returned. The mount is seen only inside the namespace and ends with
    // it, so the machine's own /usr/games is not changed.
    std::vector<std::string> argv{"/usr/bin/unshare",
                                  "-rm",
                                  "/bin/sh",
                                  "-c",
                                  "mount --bind \"$1\" /usr/games && shift && exec \"$@\"",
                                  "sh",
                                  system.string(),
                                  program};
    argv.insert(argv.end(), args.begin(), args.end());
    return korl_test::run_program(argv, options);
  };
  const RunOptions service = colourless({{"KORL_BASE_URL", server_.url()},
                                    {"XDG_RUNTIME_DIR", std::nullopt},
                                    {"TMPDIR", (home_.root() / "tmp").string()}});

  // The program is named by the path it has inside the namespace, and the error must show that
  // path, not the folder bound there.
  auto refused = run("/usr/games/korl", {"update"}, service);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error: this korl (/usr/games/korl) belongs to the system's package manager. Update "
            "it with that package manager instead.\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(server_.requests().empty());

  // A cache that knows of 0.2.0, checked just now so that no refresh starts: the released copy
  // shows the notice after a command, the system's copy does not.
  home_.dir().write("home/.korl/update-check",
                    "checked_at=" +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()) +
                        "\nlatest=0.2.0\n");
  // std::nullopt takes KORL_NO_UPDATE_CHECK out of the environment, as the notice would otherwise
  // be held back.
  const RunOptions checks_on = colourless({{"KORL_NO_UPDATE_CHECK", std::nullopt}});
  const std::string notice = "update: korl 0.2.0 is available (you have 0.1.1). Run korl update.\n";
  // The released copy goes through the same wrapper although it does not lie under /usr, so the
  // two runs differ in the program's path and in nothing else about their surroundings.
  auto from_release = run(released.string(), {"chips"}, checks_on);
  EXPECT_EQ(from_release.status, 0) << from_release.err;
  EXPECT_EQ(from_release.err, notice);
  auto from_system = run("/usr/games/korl", {"chips"}, checks_on);
  EXPECT_EQ(from_system.status, 0) << from_system.err;
  EXPECT_EQ(from_system.err, "");
  // The same standard output from both shows that the notice goes to standard error alone and
  // cannot disturb a script that reads the command's output.
  EXPECT_EQ(from_system.out, from_release.out);
  EXPECT_TRUE(server_.requests().empty());
}

// What the setup lines say of a tool archive's size: the manifest's size rounded to whole KB.
std::string archive_size(const korl_test::ReleaseServer& server, const std::string& tool) {
  const std::string manifest = korl_test::read_file(server.root() / "v1" / "tools.txt");
  // The newline ties the key to the start of a line. Without it, "espflash.size=" would also match
  // inside "cargo-espflash.size=" and could give the wrong tool's size.
  const std::string key = "\n" + tool + ".size=";
  // The newline put before the manifest lets its first line match too, and the - 1 takes that
  // extra character off the position again. With a manifest that starts "espflash.size=2048", the
  // 15-character key is found at 0, and 0 + 15 - 1 = 14 is the index of the 2. The tool must be
  // listed in the manifest.
  const std::size_t at = ("\n" + manifest).find(key) + key.size() - 1;
  // stod stops at the end of the line, so the rest of the manifest does no harm. Dividing as a
  // double before rounding makes 1536 bytes 1.5 and then "2 KB", where integer division would give
  // 1.
  return std::to_string(std::llround(std::stod(manifest.substr(at)) / 1024)) + " KB";
}

// A machine with rustup and cargo, and a release service whose tools manifest lists the four
// tools, `padding` letters larger each.
struct Machine {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  korl_test::ReleaseServer server;
  explicit Machine(std::size_t padding = 0) {
    // This rustup remembers what was added, in files under rustup-state in the scenario folder.
    // That lets a second setup find its components in place, and lets a test edit the state by
    // hand.
    fakes.script("rustup", korl_test::rustup_state_script());
    korl_test::serve_tools(server,
                           {{"espflash", "3.3.0"},
                            {"cargo-espflash", "3.3.0"},
                            {"esp-generate", "0.2.2"},
                            {"espup", "0.13.0"}},
                           padding);
  }
  RunOptions options() const { return colourless({{"KORL_TOOLS_URL", server.url()}}); }
  // The exact status line setup prints before a download. The size is read from the manifest being
  // served, so the expectation stays right when padding changes the archives.
  std::string downloading(const std::string& tool, const std::string& version) const {
    return "=> downloading " + tool + " " + version + " (" + archive_size(server, tool) + ")\n";
  }
};

// Runs setup twice on the same machine for a RISC-V chip and for an Xtensa chip, and compares both
// streams in full: results go to standard output, progress to standard error. The second run must
// report each part as already there and download nothing.
TEST(Toolchain, SetupPrintsALinePerStepAndASecondRunFindsEverythingInPlace) {
  // The expected lines hold the words BIN and EXPORT where a path belongs, because the paths are
  // not known until each case has made its own machine.
  struct Case {
    std::string chip;
    std::vector<std::string> first_out, second_out;
    std::vector<std::string> first_status;  // after the tools' downloads
  };
  const std::string imc = "riscv32imc-unknown-none-elf";
  const std::vector<std::string> installed = {"ok espflash 3.3.0", "ok cargo-espflash 3.3.0",
                                              "ok esp-generate 0.2.2"};
  const std::vector<std::string> current = {"ok espflash 3.3.0 already installed",
                                            "ok cargo-espflash 3.3.0 already installed",
                                            "ok esp-generate 0.2.2 already installed"};
  // Takes the first list by value, so the shared tool lines stay as they are for the next chip.
  auto plus = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const Case cases[] = {
      {"esp32c3",
       plus(installed, {"ok rust-src", "ok " + imc, "ok ready for esp32c3 (tools in BIN)"}),
       plus(current, {"ok rust-src already installed", "ok " + imc + " already installed",
                      "ok ready for esp32c3 (tools in BIN)"}),
       {"=> adding the rust-src component (rustup component add rust-src)",
        "=> adding Rust targets (rustup target add " + imc + ")"}},
      {"esp32s3",
       plus(installed, {"ok espup 0.13.0", "ok esp toolchain installed; korl sources EXPORT itself",
                        "ok ready for esp32s3 (tools in BIN)"}),
       plus(current, {"ok espup 0.13.0 already installed",
                      "ok esp toolchain (Espressif's Rust fork) already installed",
                      "ok ready for esp32s3 (tools in BIN)"}),
       {"=> installing Espressif's Rust fork for Xtensa chips (espup install, about 1 GB)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip);
    // A new machine for each chip; on a shared one the second chip would find the first one's
    // tools already installed.
    Machine m;
    const std::string bin = (m.home.korl_home() / "bin").string();
    const std::string export_file = (m.home.korl_home() / "export-esp.sh").string();
    // Puts this machine's paths in place of BIN and EXPORT and ends each line with a newline. The
    // loop copies each line because it edits it, and 3 and 6 are the lengths of the two words
    // replaced.
    auto text = [&](const std::vector<std::string>& lines) {
      std::string out;
      for (std::string line : lines) {
        if (auto at = line.find("BIN"); at != std::string::npos) line.replace(at, 3, bin);
        if (auto at = line.find("EXPORT"); at != std::string::npos) {
          line.replace(at, 6, export_file);
        }
        out += line + "\n";
      }
      return out;
    };
    const bool xtensa = c.chip == "esp32s3";
    // Built in the order setup works: the manifest, the three common tools, espup for an Xtensa
    // chip, and then the Rust steps.
    std::string first_err = "=> reading the tools manifest\n" + m.downloading("espflash", "3.3.0") +
                            m.downloading("cargo-espflash", "3.3.0") +
                            m.downloading("esp-generate", "0.2.2");
    if (xtensa) first_err += m.downloading("espup", "0.13.0");
    first_err += text(c.first_status);

    auto first = korl_test::run_korl({"setup", "--chip", c.chip}, m.options());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, text(c.first_out));
    EXPECT_EQ(first.err, first_err);  // no progress bar where standard error is no terminal

    auto second = korl_test::run_korl({"setup", "--chip", c.chip}, m.options());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, text(c.second_out));
    EXPECT_EQ(second.err, "=> reading the tools manifest\n");

    // espup ran once, for the Xtensa chip alone; rustup changed the toolchain once, for the RISC-V
    // chip alone.
    EXPECT_EQ(korl_test::read_file(m.fakes.scenario() / "espup.log"),
              xtensa ? "install --targets esp32s3 --export-file " + export_file + "\n" : "");
    std::vector<std::vector<std::string>> changes;
    // Both "component add" and "target add" have "add" as their second argument, while calls that
    // merely ask rustup something do not. The size test comes first because a call may have fewer
    // than two arguments. A RISC-V chip gives 2, one component and one target, and these must come
    // from the first run, as the second adds nothing.
    for (const auto& call : m.fakes.calls("rustup")) {
      if (call.args.size() > 1 && call.args[1] == "add") changes.push_back(call.args);
    }
    EXPECT_EQ(changes.size(), xtensa ? 0u : 2u);
  }
}

TEST(Toolchain, SetupDrawsEachDownloadOnATerminal) {
  // The padding makes the archives big enough that their sizes do not round to 0 KB, which the
  // loop checks before it trusts a size in the bar's text.
  Machine m(64 * 1024);
  // On a pseudo-terminal both streams arrive as one text, so the order of the status line, the bar
  // and the ok line can be checked.
  auto r = korl_test::run_korl_in_pty({"setup", "--chip", "esp32c3"}, m.options());
  ASSERT_EQ(r.status, 0) << r.text;
  const std::string full(40, '=');
  for (const auto& [tool, version] : std::vector<std::pair<std::string, std::string>>{
           {"espflash", "3.3.0"}, {"cargo-espflash", "3.3.0"}, {"esp-generate", "0.2.2"}}) {
    const std::string size = archive_size(m.server, tool);
    ASSERT_NE(size, "0 KB");
    // The status line, the bar redrawn on one line until it is full, then the tool's ok line.
    const std::size_t status = r.text.find(m.downloading(tool, version));
    // The carriage return takes each redraw back to the start of the line. The text searched for
    // runs from the full bar of 40 signs straight into the tool's ok line, so nothing may be
    // printed between them.
    const std::size_t bar = r.text.find("\r[" + full + "] " + size + "/" + size + "\nok " + tool +
                                        " " + version + "\n");
    ASSERT_NE(status, std::string::npos) << r.text;
    ASSERT_NE(bar, std::string::npos) << r.text;
    EXPECT_EQ(r.text.substr(status, bar - status).find('\n'),
              m.downloading(tool, version).size() - 1)
        << r.text;
  }
  // The steps rustup takes show rustup's own output, and no bar.
  const std::size_t rust = r.text.find("=> adding the rust-src component");
  // Guards the next check: if the line were missing, rust would be npos, a search from there finds
  // nothing, and the absence of a bar would seem proven.
  ASSERT_NE(rust, std::string::npos);
  EXPECT_EQ(r.text.find("\r[", rust), std::string::npos);
}

// PATH names an empty folder and the home is new, so no tool can be found. The status is still 0:
// doctor reports and does not judge. Parts needed by Xtensa chips alone are marked "--", as not
// installed, and not "!!", as missing.
TEST(Toolchain, DoctorReportsEveryCheckAndNeverFails) {
  korl_test::TempHome home;
  korl_test::TempDir empty;
  auto r = korl_test::run_korl({"doctor"}, colourless({{"PATH", empty.path().string()}}));
  EXPECT_EQ(r.status, 0);
  const std::string missing = "missing: run ";
  EXPECT_EQ(r.out,
            "  !! rustup                         missing: run install Rust from https://rustup.rs\n"
            "  !! cargo                          missing: run install Rust from https://rustup.rs\n"
            "  !! espflash                       missing: run korl setup\n"
            "  !! cargo-espflash                 missing: run korl setup\n"
            "  !! esp-generate                   missing: run korl setup\n"
            "  !! rust-src                       missing: run korl setup\n"
            "  !! riscv32imac-unknown-none-elf   missing: run korl setup --chip esp32c5\n"
            "  !! riscv32imc-unknown-none-elf    missing: run korl setup --chip esp32c2\n"
            "  -- espup                          not installed (korl setup --chip esp32s3)\n"
            "  -- esp toolchain                  not installed (korl setup --chip esp32s3)\n"
            "  -- export file                    not installed (korl setup --chip esp32s3)\n");

  auto json =
      korl_test::run_korl({"doctor", "--json"}, colourless({{"PATH", empty.path().string()}}));
  EXPECT_EQ(json.status, 0);
  // Checks just the start of the document, which fixes its shape and the first row; the statuses
  // of a whole report are compared in the next test.
  EXPECT_TRUE(
      json.out.starts_with("[\n  {\n    \"name\": \"rustup\",\n    \"status\": \"missing\",\n"))
      << json.out;
}

TEST(Toolchain, DoctorOnAMixedMachineRowByRow) {
  Machine m;
  // Setup for an Xtensa chip put the four tools, the esp toolchain and the export file in place;
  // then the esp toolchain went, and the stable toolchain has rust-src and one RISC-V target.
  ASSERT_EQ(korl_test::run_korl({"setup", "--chip", "esp32s3"}, m.options()).status, 0);
  // cargo's version line has a commit and a date after the number; doctor's row must show 1.83.0
  // alone.
  m.fakes.stdout_of("cargo", "cargo 1.83.0 (5ffbef321 2024-10-29)\n");
  const fs::path state = m.fakes.scenario() / "rustup-state";
  // The temporary stream is closed at the end of the statement, so the text is on disk before korl
  // starts. Truncating drops what setup had recorded there.
  auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
  };
  // The esp toolchain is left out of this list while its export file stays on disk, so the two
  // rows must come out differently: one not installed, the other ok.
  write(state / "toolchains", "stable-x86_64-unknown-linux-gnu (default)\n");
  write(state / "component", "rust-src\n");
  // riscv32imac is not listed, so its row says missing while the riscv32imc row says installed.
  write(state / "target", "riscv32imc-unknown-none-elf\n");
  // The last update check knew of newer cargo-espflash and espup, an older esp-generate, and korl
  // 0.2.0.
  write(m.home.korl_home() / "update-check",
        "checked_at=1\nlatest=0.2.0\ntool.espflash=3.3.0\ntool.cargo-espflash=3.4.0\n"
        "tool.esp-generate=0.2.1\ntool.espup=0.14.0\n");
  const std::string export_file = (m.home.korl_home() / "export-esp.sh").string();
  // The variable is taken out so that doctor compares the installed versions with those remembered
  // from the last update check.
  const RunOptions options = colourless({{"KORL_NO_UPDATE_CHECK", std::nullopt}});

  // A newer remembered version is what makes a tool outdated: cargo-espflash 3.3.0 against 3.4.0
  // is flagged, espflash is equal and passes, and esp-generate 0.2.2 passes although 0.2.1 is
  // remembered.
  auto r = korl_test::run_korl({"doctor"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "  ok rustup                         1.27.1\n"
      "  ok cargo                          1.83.0\n"
      "  ok espflash                       3.3.0\n"
      "  !! cargo-espflash                 3.3.0 installed, 3.4.0 available: run korl setup\n"
      "  ok esp-generate                   0.2.2\n"
      "  ok rust-src                       installed\n"
      "  !! riscv32imac-unknown-none-elf   missing: run korl setup --chip esp32c5\n"
      "  ok riscv32imc-unknown-none-elf    installed\n"
      "  !! espup                          0.13.0 installed, 0.14.0 available: run korl setup "
      "--chip esp32s3\n"
      "  -- esp toolchain                  not installed (korl setup --chip esp32s3)\n"
      "  ok export file                    " +
          export_file +
          "\n"
          "\n"
          "update korl 0.2.0 is available (you have 0.1.1). Run `korl update`.\n");
  EXPECT_EQ(r.err, "");

  // As JSON the document alone goes to standard output and the update to standard error.
  auto json = korl_test::run_korl({"doctor", "--json"}, options);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "warn: korl 0.2.0 is available (you have 0.1.1). Run `korl update`.\n");
  // parse throws on text after the document, so this also fails if the update line ever reaches
  // standard output.
  auto document = nlohmann::json::parse(json.out);
  std::vector<std::string> statuses;
  for (const auto& check : document) statuses.push_back(check["status"]);
  // In the order of the text report's rows. The tenth, the esp toolchain, is "missing" here
  // although the text marks it "--" and not "!!".
  EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "ok", "ok", "outdated", "ok", "ok", "missing",
                                                "ok", "outdated", "missing", "ok"}));
  // Row 8, counted from 0, is espup; an outdated tool carries both versions as separate fields, so
  // a reader of the JSON need not take a sentence apart.
  EXPECT_EQ(document[8]["detail"], (nlohmann::json{{"installed", "0.13.0"}, {"latest", "0.14.0"}}));
}

// Goes through three requests in turn: nothing selected, a home that must not be removed, and a
// normal removal. The notes file written on the way must survive the last two.
TEST(Toolchain, UninstallRemovesOnlyWhatItMayAndSaysSo) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  auto none = korl_test::run_korl({"uninstall"}, colourless());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "error: nothing selected. Pass --home, --xtensa, --targets, --shell, --self or --all, "
            "or -i to choose in a terminal.\n");

  // KORL_HOME naming the user's home folder is refused, and nothing goes.
  home.dir().write("home/notes.txt", "mine");
  auto refused = korl_test::run_korl({"uninstall", "--home"},
                                     colourless({{"KORL_HOME", home.home().string()}}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: korl will not remove " + home.home().string() +
                             ": it is your home folder or holds it. Remove it yourself if you "
                             "mean it\n");
  EXPECT_TRUE(fs::exists(home.home() / "notes.txt"));

  // The shell line goes from the file a linked start-up file names; the link and its mode stay.
  const fs::path target = home.dir().write("dotfiles/zshrc", "export A=1\neval \"$(korl env)\"\n");
  // A mode narrower than the usual default, so that rewriting the file as a new one with default
  // permissions would be noticed.
  fs::permissions(target, fs::perms(0600));
  // SHELL=/bin/zsh makes korl look at .zshrc, which here is a link to a file kept outside the home
  // folder.
  fs::create_symlink(target, home.home() / ".zshrc");
  // Gives korl's own home something to hold, so that --home has a folder to remove.
  home.dir().write("home/.korl/update-check", "latest=0.1.1\n");
  auto removed =
      korl_test::run_korl({"uninstall", "--home", "--shell"}, colourless({{"SHELL", "/bin/zsh"}}));
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "ok removed `eval \"$(korl env)\"` from " +
                             (home.home() / ".zshrc").string() + "\nok removed " +
                             home.korl_home().string() + "\n");
  // Replacing the path instead of the file behind it would turn the link into a plain file, so the
  // link, the text behind it and that file's mode are each checked.
  EXPECT_TRUE(fs::is_symlink(home.home() / ".zshrc"));
  EXPECT_EQ(korl_test::read_file(target), "export A=1\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(home.korl_home()));
  EXPECT_TRUE(fs::exists(home.home() / "notes.txt"));
}

// KORL_HOME naming a folder of the user's: korl writes into it, but uninstalling refuses to take
// it and says what in it is not korl's.
TEST(Toolchain, UninstallKeepsAFolderOfTheUsersThatKorlWroteInto) {
  // The folder and the user's file exist before korl first runs. korl may store its data there,
  // yet the folder does not become its own.
  korl_test::TempHome home;
  const fs::path stuff = home.root() / "stuff";
  home.dir().write("stuff/thesis.tex", "\\documentclass{article}\n");
  const auto in_stuff = colourless({{"KORL_HOME", stuff.string()}});
  // Naming a board is used because it makes korl write a file, boards.toml, into KORL_HOME.
  auto named = korl_test::run_korl({"boards", "name", "AA:00", "x"}, in_stuff);
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(fs::is_regular_file(stuff / "boards.toml"));
  // korl leaves its .korl-home marker out of a folder that already held the user's file; the
  // folder it creates itself, further down, does get one.
  EXPECT_FALSE(fs::exists(stuff / ".korl-home"));

  // The folder now holds boards.toml as well, but the error names thesis.tex alone: korl knows its
  // own files and lists just the others.
  auto refused = korl_test::run_korl({"uninstall", "--home"}, in_stuff);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: korl will not remove " + stuff.string() +
                             ": it holds what korl did not put there: thesis.tex. Remove it "
                             "yourself if you mean it\n");
  EXPECT_TRUE(fs::is_regular_file(stuff / "thesis.tex"));

  // A home that korl made itself goes whole.
  const fs::path made = home.root() / "made" / "korl";
  // Neither made nor made/korl exists yet, so it is korl that creates the folder and marks it as
  // its own.
  const auto in_made = colourless({{"KORL_HOME", made.string()}});
  ASSERT_EQ(korl_test::run_korl({"boards", "name", "AA:00", "x"}, in_made).status, 0);
  EXPECT_TRUE(fs::is_regular_file(made / ".korl-home"));
  auto removed = korl_test::run_korl({"uninstall", "--home"}, in_made);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "ok removed " + made.string() + "\n");
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
