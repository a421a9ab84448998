/*
 * Pins the user-visible side of the error type: its code names, its sentences, the underlying
 * system error and the JSON report. table() builds one sample of each variant, and the first test
 * walks it to check order, code and exact text, while a second list covers sentences whose wording
 * depends on the fields. The remaining tests take an error through source(), or through report(),
 * report_from_json and from_report, as a reader on the other side of a JSON channel would see it.
 * Sentences are compared whole, so a change of wording in the error code needs the same change
 * here.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/base/json.hpp"

namespace korl_core {
namespace {

using namespace error;

// One expected result of the table: an error built from sample fields, with the code name and the
// full sentence it must give. The samples are short and distinct, so a field put in the wrong
// place of a sentence shows up in the comparison.
struct Row {
  // Rows name a variant struct such as NotProject{"/p"} here, so this relies on the implicit
  // conversion from a variant to Error.
  Error error;
  // A view is enough because each row passes a string literal, which outlives the vector that
  // table() returns.
  std::string_view code;
  std::string sentence;
};

// Shared by the rows whose variant wraps a system error. Going through from_errno makes the
// sentence end in the system's text for EACCES, "Permission denied", which those rows expect word
// for word.
IoError denied() { return IoError::from_errno(EACCES); }

// One row per variant, in declaration order.
std::vector<Row> table() {
  // A row's position matters: the test compares it with the variant's index, so a new variant
  // needs its row at the same place as in the variant's declaration, not at the end. The vector
  // copies its rows out of the initializer list, so Error has to stay copyable.
  return {
      {NotProject{"/p"}, "not_project", "/p has no Cargo.toml. Run `korl new <name>` to start a project, or pass --dir."},
      {RustNotFound{}, "rust_not_found", "rustup and cargo are required. Install them from https://rustup.rs, then run `korl setup`."},
      {XtensaToolchainMissing{"esp32"}, "xtensa_toolchain_missing", "the esp32 needs the `esp` toolchain (Espressif's Rust fork for Xtensa chips) and rustup has no toolchain named `esp`. Run `korl setup --chip esp32`."},
      {UnknownChip{"esp99"}, "unknown_chip", "unknown chip 'esp99'. Run `korl chips` to list them."},
      {UnknownBoard{"b"}, "unknown_board", "unknown board 'b'. Run `korl boards` to list them."},
      {BoardChipMismatch{"b", "c"}, "board_chip_mismatch", "board 'b' does not use chip 'c'; omit --chip or choose the board's chip"},
      {BadProjectName{"1x", "it starts with a digit"}, "bad_project_name", "`1x` cannot be a project name: it starts with a digit. Pick another name."},
      {ProjectExists{"/p"}, "project_exists", "/p already exists. Pick another name or location, or move that folder away first."},
      {NotADirectory{"/f"}, "not_a_directory", "/f is not a folder. Pick a folder to create the project in."},
      {Dependencies{"x"}, "dependencies", "cannot resolve dependencies: x"},
      {EnvCapture{"/h/export-esp.sh", "boom\nline two"}, "env_capture", "failed to load the environment from /h/export-esp.sh:\nboom\nline two"},
      {Spawn{"cargo", IoError::from_errno(ENOENT)}, "spawn", "failed to run cargo: No such file or directory"},
      {CommandFailed{"it failed"}, "command_failed", "it failed"},
      {WriteFailed{"/f", denied()}, "write_failed", "failed to write /f: Permission denied"},
      {DeleteFailed{"/f", denied()}, "delete_failed", "could not delete /f: Permission denied. Check that you may change that folder, or delete the file yourself."},
      {ShellUnsupported{"fish"}, "shell_unsupported", "unsupported shell 'fish': add `eval \"$(korl env)\"` (or the lines `korl env` prints) to your shell config yourself"},
      {ToolMissing{"espflash"}, "tool_missing", "`espflash` is not installed. Run `korl setup`."},
      {BoardUnreachable{"/dev/ttyUSB0", "no answer"}, "board_unreachable", "could not talk to the board on /dev/ttyUSB0: no answer. Check the cable, pick the port with `korl devices`, and make sure nothing else has it open."},
      {UploadCorrupted{"flash"}, "upload_corrupted", "the board answered, but its bootloader rejected the flash data korl sent: it arrived corrupted, and a slower baud or BOOT and RESET will not fix that. A USB serial bridge on the wrong driver does this, such as a WCH CH34x or CH9102 on macOS's built-in driver (a /dev/cu.usbmodem… port instead of /dev/cu.wchusbserial…). Install the bridge maker's driver (WCH's: https://www.wch-ic.com/downloads/CH34XSER_MAC_ZIP.html) and turn it on in System Settings > General > Login Items & Extensions > Driver Extensions, or plug the cable into the board's native USB port (labelled USB on ESP32-S3 DevKits), then try again."},
      {Fetch{"http://x", "404"}, "fetch", "could not fetch http://x: 404"},
      {Manifest{"bad"}, "manifest", "unexpected answer from the release API: bad"},
      {ToolUnavailable{"espflash", "x86_64-unknown-linux-gnu"}, "tool_unavailable", "no espflash build is published for x86_64-unknown-linux-gnu. Install it yourself and put it on the PATH, or open an issue at https://github.com/korl-dev/korl/issues"},
      {ArchiveMissing{"a.tgz", "espflash"}, "archive_missing", "a.tgz did not contain a `espflash` binary. Nothing was installed."},
      {ChecksumMismatch{"a.tgz", "aa", "bb"}, "checksum_mismatch", "checksum mismatch for a.tgz:\n  expected aa\n  actual   bb\nNothing was installed."},
      {UnsupportedPlatform{"plan9"}, "unsupported_platform", "no korl release is published for plan9. Build from source: `cmake -S . -B build && cmake --build build --target korl` in a checkout of korl"},
      {SignatureMissing{"a.tgz"}, "signature_missing", "the release API listed a.tgz without a signature, so korl will not install it. Nothing was installed; try again later."},
      {SignatureInvalid{"a.tgz", "bad key"}, "signature_invalid", "a.tgz does not carry a valid korl release signature: bad key. Nothing was installed. Try again later, and report it at https://github.com/korl-dev/korl/issues if it keeps happening."},
      {ManagedByApp{"korl.app"}, "managed_by_app", "this korl is the command-line tool inside korl.app, and it updates with the app. Update the app instead; it checks for updates itself."},
      {ManagedByCargo{"/c/korl"}, "managed_by_cargo", "this korl (/c/korl) was installed by cargo. Update it by building an up-to-date checkout of korl and installing it with `cmake --install build --prefix ~/.local`, or switch to the released korl with `curl -fsSL https://korl.dev/install.sh | sh`."},
      {BundleInvalid{"/a", "bad"}, "bundle_invalid", "the downloaded app /a failed its integrity check: bad. Nothing was replaced; try the update again."},
      {NotBundled{"/b"}, "not_bundled", "/b is not an installed app (it runs from a build folder), so it cannot update itself. Install korl with `curl -fsSL https://korl.dev/install.sh | sh -s -- --desktop`."},
      {InstallFailed{"/k", denied()}, "install_failed", "could not replace /k: Permission denied. Re-run where you can write that file, or reinstall with `curl -fsSL https://korl.dev/install.sh | sh`"},
      {NotATty{"korl setup -i"}, "not_a_tty", "`korl setup -i` needs a terminal. Run it in one, or drop -i and say what you want with flags."},
      {NothingSelected{}, "nothing_selected", "nothing selected. Pass --home, --xtensa, --targets, --shell, --self or --all, or -i to choose in a terminal."},
      {BadPattern{"(", "missing )"}, "bad_pattern", "invalid pattern `(` (--until, --expect, --reject): missing )"},
      {BadDuration{"x"}, "bad_duration", "invalid --timeout `x`: use a number of seconds, or a number with s, m or h, like 30s or 2m"},
      {Timeout{"30s", "ready"}, "timeout", "no line matched `ready` in 30s"},
      {MonitorClosed{"ready"}, "monitor_closed", "the monitor exited before a line matched `ready`"},
      {Rejected{"panic", "panicked at x"}, "rejected", "a line matched --reject `panic`: panicked at x"},
      {BuildFailed{1, 101}, "build_failed", "cargo build failed with 1 error. Fix it and build again."},
      {ImageTooLarge{2000, 1000}, "image_too_large", "the image is 2000 bytes and the app partition holds 1000. Shrink the firmware (opt-level = \"z\", fewer features), or give it a bigger partition with `[flash] size` or a partition table in espflash.toml."},
      {BoardLeased{"b1", "korl mcp"}, "board_leased", "b1 is leased by korl mcp. Wait for it to be released, or pick another board from `korl devices`."},
      {BoardGone{"b1", "5s"}, "board_gone", "b1 did not come back within 5s. Press its reset button or replug it, then try again."},
      {NotAttached{"b1"}, "not_attached", "nothing is monitoring b1. Attach to it first."},
      {SessionClosed{7}, "session_closed", "monitor session 7 is closed. Attach to the board again."},
      {PortRequired{{}}, "port_required", "no board found. Connect one, or pass --port."},
      {MonitorExtraArgs{}, "monitor_extra_args", "arguments after -- are for espflash monitor, which --until, --expect, --reject, --timeout, --json, --record and --input do not run: korl reads the port itself. Drop them, or drop those flags."},
      {Recording{"/r", "bad"}, "recording", "could not read the recording /r: bad"},
      {Config{"/k.toml", "line 2: bad"}, "config", "/k.toml: line 2: bad. Fix the file, or delete it to go back to the defaults."},
      {BoardNotAttached{"b1"}, "board_not_attached", "board `b1` is not connected. Plug it in, or pick another with --port from `korl devices`; a project's default board is `[board] id` in korl.toml."},
      {BadBoardName{"-x"}, "bad_board_name", "`-x` cannot be a board name: use letters, digits, `-`, `_` or `.`, starting with a letter or digit."},
      {NameTaken{"lab", "b1"}, "name_taken", "the name `lab` already belongs to board b1. Pick another name, or rename that board first with `korl boards name b1 <new-name>`."},
      {PolicyDenied{"flash", "b1"}, "policy_denied", "korl.toml does not let an agent flash board b1. A person can run the command, or allow it in the project's korl.toml with [agent] boards = [\"b1\"] and flash = true."},
      {PolicyNotEditable{"/k.toml"}, "policy_not_editable", "/k.toml sets the agent policy as an inline table or with dotted keys, which korl cannot change in place. Move it into an `[agent]` section, or edit the file by hand."},
      {ClientConfig{"/c.json", "is not JSON"}, "client_config", "/c.json is not JSON. Fix or move it, then try again."},
      {ClientNotFound{"claude", "claude mcp add"}, "client_not_found", "`claude` is not on the PATH, in ~/.local/bin or in Homebrew's bin. Install it, or run `claude mcp add` in a terminal where it is."},
      {ClientCommandFailed{"claude mcp add", "exit 1"}, "client_command_failed", "`claude mcp add` failed: exit 1. Run it in a terminal to see why."},
      {KorlNotFound{"/h/.korl/bin"}, "korl_not_found", "the korl command-line tool is not in /h/.korl/bin, beside this app or on the PATH, and MCP clients start korl through it. Install it beside korl-desktop (`cmake --install build --prefix ~/.local` in a checkout of korl), or link the one beside the app with Install Command Line Tool, then try again."},
      {HubUnreachable{"/h/hub.sock", "reset"}, "hub_unreachable", "lost the board hub on /h/hub.sock: reset. The korl process serving it (the desktop app, `korl mcp` or `korl monitor`) may have quit; run the command again."},
      {HubServed{"/h/hub.sock"}, "hub_served", "another korl process already serves the board hub on /h/hub.sock. Use that one, or quit it first."},
      {Remote{{ErrorCode::BoardLeased, "b is leased by x. Wait…"}}, "board_leased", "b is leased by x. Wait…"},
      {Interrupted{}, "interrupted", "interrupted"},
      {Io{IoError::other("disk on fire")}, "io", "disk on fire"},
  };
}

// Size and index together prove that each variant has exactly one row. A duplicate row in place of
// a missing one would pass the size check but fail the index check.
TEST(Error, EveryVariantHasItsCodeAndSentence) {
  auto rows = table();
  // Fatal, unlike the checks in the loop: with a row missing, each row after the gap would have
  // the wrong index and bury the real cause under follow-on failures.
  ASSERT_EQ(rows.size(), std::variant_size_v<Error::Variant>);
  // Collects the codes met so far, to show both that no two variants share one and, after the
  // loop, that no code is left without a variant.
  std::set<ErrorCode> seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // index() is the zero-based place of the held alternative, so the NotProject row must give 0
    // and RustNotFound 1. Swapping two rows fails at both of them.
    EXPECT_EQ(r.error.variant().index(), i) << "row " << i << " is out of declaration order";
    EXPECT_EQ(code_name(r.error.code()), r.code) << r.error.debug();
    EXPECT_EQ(r.error.message(), r.sentence) << r.error.debug();
    // Remote has no code of its own but passes on the one in its report. Its row carries
    // BoardLeased, which the BoardLeased row has already put in the set, so inserting it again
    // would be reported as a shared code.
    if (!r.error.is<Remote>()) {
      // insert() returns false in its second member when the value was already there, which is how
      // a second variant with the same code is caught.
      EXPECT_TRUE(seen.insert(r.error.code()).second) << "code shared: " << r.code;
    }
  }
  // The loop proves the codes distinct and this proves them complete: a code counted in
  // kErrorCodeCount that no row produces leaves the set one short.
  EXPECT_EQ(seen.size(), kErrorCodeCount);
}

// Covers the wordings that a single row per variant cannot reach. BuildFailed with 1 error is in
// the table; here 2 gives "errors" and "them", and 0 drops the count for the exit code. For
// HubServed, the position of the name decides the sentence: second means stopped, fifth means not
// answering, sixth means permission refused. Signal 99 has no name to show, so only its number
// appears.
TEST(Error, ConditionalSentences) {
  struct Case {
    // No code is listed beside it, since the code of each variant is already checked through the
    // table.
    Error error;
    std::string sentence;
  } cases[] = {
      // A copy on PATH is none of korl's: the sentence says which one korl runs.
      {ToolMissing{"cargo-espflash", "/usr/bin/cargo-espflash", "/h/.korl/bin"}, "`cargo-espflash` is not installed where korl runs it: korl uses its own copy in /h/.korl/bin, not /usr/bin/cargo-espflash on your PATH. Run `korl setup`."},
      // A hub whose serving korl was stopped in its terminal is named, not blamed on the cable.
      {HubServed{"/h/hub.sock", "korl monitor", 4242}, "a stopped korl monitor (process 4242) serves the boards: `fg` it or end it."},
      // One that runs but answers nothing is named too, with the way out for a caller that cannot wait.
      {HubServed{"/h/hub.sock", std::nullopt, 4242, std::nullopt, "korl monitor"}, "korl monitor (process 4242) holds the boards but does not answer; ending it (Ctrl+C in its terminal, or `kill 4242`) lets korl serve them."},
      // One whose socket refuses this user is named without a `kill` this user may not do.
      {HubServed{"/h/hub.sock", std::nullopt, 4242, std::nullopt, std::nullopt, "korl monitor"}, "korl monitor (process 4242) holds the boards, but its socket /h/hub.sock refused this user permission, so this korl cannot reach them: run the command as the user that process runs as, or have that user end it."},
      // A holder stopped in its terminal releases nothing by waiting: the way on says so.
      {BoardLeased{"b1", "korl erase", 4242}, "b1 is leased by korl erase (process 4242), which is stopped in its terminal: the board is released only once it goes on there (fg) and finishes, or is ended. Continue or end it, or pick another board from `korl devices`."},
      {BoardUnreachable{std::nullopt, "no answer"}, "could not talk to the board: no answer. Check the cable, pick the port with `korl devices`, and make sure nothing else has it open."},
      {Timeout{"2m", std::nullopt}, "timed out after 2m"},
      {BuildFailed{2, 101}, "cargo build failed with 2 errors. Fix them and build again."},
      {BuildFailed{0, 101}, "cargo build failed (exit code 101); its output above says why"},
      {PortRequired{{"/dev/ttyUSB0", "/dev/ttyACM0"}}, "several boards are connected (/dev/ttyUSB0, /dev/ttyACM0). Pass --port, or pin one in espflash_ports.toml."},
      {PolicyDenied{"reset", "b1"}, "korl.toml does not let an agent reset board b1. A person can run the command, or allow it in the project's korl.toml with [agent] boards = [\"b1\"]."},
      {PolicyDenied{"erase", "b1"}, "korl.toml does not let an agent erase board b1. A person can run the command, or allow it in the project's korl.toml with [agent] boards = [\"b1\"] and erase = true."},
      // A child that a signal ended is named with it; without a signal it was a stop.
      {Interrupted{9, "cargo build"}, "cargo build was killed by signal 9 (SIGKILL)"},
      {Interrupted{11, {}}, "a program korl ran was killed by signal 11 (SIGSEGV)"},
      {Interrupted{99, "tar"}, "tar was killed by signal 99"},
  };
  // A failed case does not stop the loop, and debug() in the output tells which one it was, as
  // several cases share a variant.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.sentence) << c.error.debug();
}

// Callers branch on the system error behind an Error without parsing its sentence. In files.cpp,
// open_own and lock_sibling read errno_value through source(), where 0 marks a text made by
// IoError::other instead of a system error.
TEST(Error, SourceIsTheUnderlyingIoError) {
  Error spawn = Spawn{"x", IoError::from_errno(ENOENT)};
  // Must be fatal, because the next line dereferences the pointer.
  ASSERT_NE(spawn.source(), nullptr);
  EXPECT_EQ(spawn.source()->errno_value, ENOENT);
  // A variant that wraps no IoError gives a null pointer, the case in which write_failed in
  // files.cpp falls back to the error's message.
  EXPECT_EQ(Error(NotProject{"/p"}).source(), nullptr);
}

TEST(ErrorReport, JsonFormKeepsCodeFirstAndRoundTrips) {
  Error gone = BoardGone{"b1", "30s"};
  nlohmann::ordered_json j = gone.report();
  // Compared as text, not as a JSON value, so that key order, the absence of further keys and the
  // compact form are all pinned.
  EXPECT_EQ(j.dump(), R"({"code":"board_gone","message":"b1 did not come back within 30s. Press its reset button or replug it, then try again."})");

  auto back = report_from_json(j);
  ASSERT_TRUE(back);
  // Only the code and the sentence cross over. "b1" and "30s" arrive as part of the message and
  // not as fields, so the checks below compare code and message and leave the variant aside.
  Error remote = Error::from_report(*back);
  EXPECT_EQ(remote.code(), ErrorCode::BoardGone);
  EXPECT_EQ(remote.message(), gone.message());
}

TEST(ErrorReport, ReadingRejectsBadReports) {
  // In turn: a code that no variant has, a missing code, a missing message, and a message given
  // twice.
  for (const char* text : {R"({"code":"no_such_code","message":"m"})", R"({"message":"m"})",
                           R"({"code":"io"})", R"({"code":"io","message":"a","message":"b"})"}) {
    auto j = json::parse_strict(text);
    // Either step may do the refusing. The repeated key has to be caught while parsing, since a
    // parsed object holds one value per key; the short circuit keeps a failed parse from being
    // dereferenced.
    bool ok = j && report_from_json(*j).has_value();
    EXPECT_FALSE(ok) << text;
  }
  // The counterpart to the rejections: an unknown key is ignored and the order of keys is free
  // when reading, although report() writes the code first.
  auto extra = json::parse_strict(R"({"message":"m","extra":1,"code":"io"})");
  // Separates a parse failure from a refused report, and guards the dereference that follows.
  ASSERT_TRUE(extra);
  EXPECT_TRUE(report_from_json(*extra));
}

}  // namespace
}  // namespace korl_core
