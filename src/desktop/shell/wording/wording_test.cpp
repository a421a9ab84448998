/*
 * Pins the desktop's sentences word for word, mostly through tables of input and expected text
 * that a loop runs through the functions of wording.hpp. One table covers the full set of error
 * codes in order; others take the message rule, errors with data, holders and sizes at their
 * boundaries. The tests use only the public functions, so the fixed table and the message rule are
 * reached through worded() and error(). The size test also changes the process's locale and has to
 * put it back before it ends.
 */
#include "desktop/shell/wording/wording.hpp"

#include <clocale>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/locale.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::wording {
namespace {

using korl_core::Error;
using korl_core::ErrorCode;
using korl_core::IoError;
namespace e = korl_core::error;

// The constants of the same text in wording.cpp sit in an unnamed namespace and cannot be reached
// from here. The copies are written out, so a change of wording has to be made in both places.
const std::string kNotValid = "The request was not valid.";
// Expected for both the missing and the invalid signature.
const std::string kSignature =
    "The update did not carry a valid korl signature, so it was not installed. Try again later.";
// Expected for both codes of a copy that is managed elsewhere.
const std::string kManaged = "This copy of korl is updated another way.";

// Every code with a message whose first word is plain: the codes without a fixed sentence show it
// capitalised, all others their own sentence.
TEST(Wording, EveryCodeHasItsSentence) {
  // Starts with a plain lower-case word, so the rule visibly changes it. No fixed sentence
  // contains this text, which makes it clear which of the two ways a code took.
  const std::string msg = "failed to write /tmp/x";
  const std::string rule = "Failed to write /tmp/x";
  // One row for each code, in the order of the enum. A row with `rule` states that the code has no
  // entry in kFixed; giving it a sentence there means changing the row here.
  const std::pair<ErrorCode, std::string> table[] = {
      {ErrorCode::NotProject, "The folder has no Cargo.toml, so it is not a Rust project."},
      {ErrorCode::RustNotFound,
       "rustup and cargo are not installed. Install them from https://rustup.rs, then check the "
       "toolchain again."},
      {ErrorCode::XtensaToolchainMissing,
       "This chip needs Espressif's Rust fork for Xtensa chips. Install it with Install Xtensa "
       "toolchain on the Toolchain page."},
      {ErrorCode::UnknownChip, "korl does not know this chip."},
      {ErrorCode::UnknownBoard, "korl does not know this board."},
      {ErrorCode::BoardChipMismatch,
       "The board does not use this chip. Choose the board's own chip."},
      {ErrorCode::BadProjectName, "That cannot be a project name. Pick another name."},
      {ErrorCode::ProjectExists, rule},
      {ErrorCode::NotADirectory, rule},
      {ErrorCode::Dependencies, rule},
      {ErrorCode::EnvCapture, rule},
      {ErrorCode::Spawn, rule},
      {ErrorCode::CommandFailed, rule},
      {ErrorCode::WriteFailed, rule},
      {ErrorCode::DeleteFailed, "Could not delete the file."},
      {ErrorCode::ShellUnsupported, kNotValid},
      {ErrorCode::ToolMissing,
       "A tool korl needs is not installed. Install the toolchain on the Toolchain page."},
      {ErrorCode::BoardUnreachable,
       "Could not talk to the board. Check the cable, and make sure no other app has the port "
       "open."},
      {ErrorCode::UploadCorrupted,
       "The board answered, but what was sent to it arrived corrupted, so it could not be "
       "flashed. Its USB serial chip is probably on the system's built-in serial driver. Install "
       "the chip maker's serial driver and make sure your user is in the dialout group, or plug "
       "the cable into the board's other USB port, labelled USB."},
      {ErrorCode::Fetch, rule},
      {ErrorCode::Manifest, rule},
      {ErrorCode::ToolUnavailable, rule},
      {ErrorCode::ArchiveMissing, rule},
      {ErrorCode::ChecksumMismatch, rule},
      {ErrorCode::UnsupportedPlatform, "No korl release is published for this computer."},
      {ErrorCode::SignatureMissing, kSignature},
      {ErrorCode::SignatureInvalid, kSignature},
      {ErrorCode::ManagedByApp, kManaged},
      {ErrorCode::ManagedByCargo, kManaged},
      {ErrorCode::BundleInvalid,
       "The downloaded update failed its integrity check, so nothing was replaced. Try again "
       "later."},
      {ErrorCode::NotBundled,
       "korl is running from a build folder, not as an installed app, so it cannot update "
       "itself."},
      {ErrorCode::InstallFailed, "Could not replace an installed file."},
      {ErrorCode::NotATty, kNotValid},
      {ErrorCode::NothingSelected, kNotValid},
      {ErrorCode::BadPattern, kNotValid},
      {ErrorCode::BadDuration, kNotValid},
      {ErrorCode::Timeout, "Timed out."},
      {ErrorCode::MonitorClosed, "The monitor stopped before the line it waited for."},
      {ErrorCode::Rejected, "The board printed a line that was not expected."},
      {ErrorCode::BuildFailed, "The build failed. The output says why."},
      {ErrorCode::ImageTooLarge, "The firmware is larger than the app partition."},
      {ErrorCode::BoardLeased, "The board is in use. Try again once it is done."},
      {ErrorCode::BoardGone,
       "The board did not come back. Press its reset button or plug it in again."},
      {ErrorCode::NotAttached, "The board's monitor is not open. Start the monitor first."},
      {ErrorCode::SessionClosed, "The monitor session ended. Start the monitor again."},
      {ErrorCode::PortRequired, "No board is plugged in. Connect one with a USB cable."},
      {ErrorCode::MonitorExtraArgs, kNotValid},
      {ErrorCode::Recording, rule},
      {ErrorCode::Config, rule},
      {ErrorCode::BoardNotAttached, "The board is not plugged in. Plug it in with a data cable."},
      {ErrorCode::BadBoardName,
       "That cannot be a board name. Use ASCII letters, digits, -, _ and ., starting with a "
       "letter or digit."},
      {ErrorCode::NameTaken, "Another board already has that name. Pick another name."},
      {ErrorCode::PolicyDenied,
       "The project's korl.toml does not let agents do that to this board. Allow it on the AI "
       "agents page."},
      {ErrorCode::PolicyNotEditable,
       "The project's korl.toml sets the agent permissions in a way the app cannot change in "
       "place. Edit the file by hand."},
      {ErrorCode::ClientConfig, rule},
      {ErrorCode::ClientNotFound,
       "The agent's app was not found on this computer. Install it, then check again."},
      {ErrorCode::ClientCommandFailed, "The agent's command failed."},
      {ErrorCode::KorlNotFound,
       "The korl command-line tool is not installed, and agents start korl through it."},
      {ErrorCode::HubUnreachable, "Lost the connection to the boards. Try again."},
      {ErrorCode::HubServed, "Another korl app or terminal already has the boards open."},
      {ErrorCode::Interrupted, "Stopped."},
      {ErrorCode::Io, rule},
  };
  // A code added to the enum stops the build here until it has a row, so nobody can forget to
  // choose between a fixed sentence and the rule.
  static_assert(std::size(table) == korl_core::kErrorCodeCount);
  // Counts by index rather than walking the rows, since the index is itself compared with the code
  // below.
  for (size_t i = 0; i < std::size(table); ++i) {
    const auto& [code, want] = table[i];
    // All rows share the same checks, so the name of the code is attached to tell which row a
    // failure belongs to.
    SCOPED_TRACE(std::string(korl_core::code_name(code)));
    // Together with the row count this proves that no code is missing or listed twice: a repeated
    // code would sit at an index that is not its own value.
    EXPECT_EQ(static_cast<size_t>(code), i) << "the table follows the codes' order";
    // Goes to worded() directly; the check after it takes the longer way, through the Remote
    // branch of error(), and must end at the same sentence.
    EXPECT_EQ(worded(code, msg), want);
    // An error from another process is worded by its code and message alone.
    EXPECT_EQ(error(Error::from_report({code, msg})), want);
  }
}

// Most inputs are near misses that must come back unchanged: a path, a capital, a digit or a mark
// inside the first word, an opening quote, a letter outside ASCII. A message of core text often
// starts with a name or a path, where a changed letter would make it wrong.
TEST(Wording, MessageRuleCapitalisesOnlyAPlainLowerCaseFirstWord) {
  // Each pair is the message and what becomes of it. "x" shows that the end of the text closes a
  // word as a space does. "über alles" stays because its first byte is not in a to z, so the word
  // counts as having no plain letter at all.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"failed to write /a/b", "Failed to write /a/b"},
      {"permission denied", "Permission denied"},
      {"x", "X"},
      {"/home/me/blink already exists", "/home/me/blink already exists"},
      {"Permission denied", "Permission denied"},
      {"error2 happened", "error2 happened"},
      {"e.g. this", "e.g. this"},
      {"`cargo` failed", "`cargo` failed"},
      {"\"quoted\" text", "\"quoted\" text"},
      {"can't read", "can't read"},
      {"über alles", "über alles"},
      // The first word is found past white space, Unicode's too; the first character itself is
      // then white space and stays as it is.
      {"  lower case", "  lower case"},
      {"\u00a0lower", "\u00a0lower"},
      // A word ends at Unicode white space as well.
      {"no\u3000break", "No\u3000break"},
      {"   ", "   "},
  };
  // The input is attached to each check, so a failure shows the message that caused it.
  for (const auto& [in, want] : cases) {
    // Io has no fixed sentence, which is what lets the message get as far as the rule.
    EXPECT_EQ(worded(ErrorCode::Io, in), want) << in;
    // The same text inside a real error of this process: from_data() has no branch for it, so it
    // must reach the rule unaltered by the core.
    EXPECT_EQ(error(Error::io(IoError::other(in))), want) << in;
  }
}

// Each kind with data is built as the core would hand it over and passed to error(). Kinds that
// word themselves in several ways appear once for each way, with the fields changed that decide
// between them.
TEST(Wording, ErrorsWithDataHaveTheirOwnSentences) {
  // ToolMissing turns on whether a copy is on PATH, BoardUnreachable on port and group,
  // BuildFailed on 0, 1 or more errors, BoardLeased on the holder, and PortRequired on whether its
  // list is empty. Some fields must leave no trace in the sentence, such as the 101 in BuildFailed
  // or the second value of NameTaken. UploadCorrupted is compared with worded() and an empty
  // message, which shows that its data adds nothing to the fixed sentence.
  const std::pair<Error, std::string> cases[] = {
      {e::NotProject{"/home/me/notes"},
       "/home/me/notes has no Cargo.toml, so it is not a Rust project. Open the project's own "
       "folder, or start one with New project."},
      {e::XtensaToolchainMissing{"ESP32-S3"},
       "The ESP32-S3 needs Espressif's Rust fork for Xtensa chips, which is not installed. "
       "Install it with Install Xtensa toolchain on the Toolchain page."},
      {e::BoardChipMismatch{"ESP32-C3-DevKitM-1", "ESP32-S3"},
       "The ESP32-C3-DevKitM-1 does not use the ESP32-S3. Choose the board's own chip."},
      {e::BadProjectName{"9lives", "use only ASCII letters, digits, `-` and `_`"},
       "9lives cannot be a project name: use only ASCII letters, digits, - and _. Pick another "
       "name."},
      {e::DeleteFailed{"/x/y", IoError::other("Permission denied")},
       "Could not delete /x/y: Permission denied. Check that you may change that folder in your "
       "file manager."},
      {e::ToolMissing{"espflash"},
       "espflash is not installed. Install the toolchain on the Toolchain page."},
      // A copy on PATH is not korl's: the sentence says which one korl runs.
      {e::ToolMissing{"espflash", "/usr/local/bin/espflash", "/home/me/.korl/bin"},
       "espflash is not installed where korl runs it: korl uses its own copy in "
       "/home/me/.korl/bin, not /usr/local/bin/espflash. Install the toolchain on the Toolchain "
       "page."},
      {e::BoardUnreachable{"/dev/ttyUSB0", "no answer"},
       "Could not talk to the board on /dev/ttyUSB0: no answer. Check the cable, and make sure "
       "no other app has the port open."},
      {e::BoardUnreachable{std::nullopt, "no answer"},
       "Could not talk to the board: no answer. Check the cable, and make sure no other app has "
       "the port open."},
      {e::BoardUnreachable{"/dev/ttyACM0", "Permission denied", "dialout"},
       "Could not talk to the board on /dev/ttyACM0: Permission denied. The port belongs to the "
       "group dialout, which you are not in: add yourself with `sudo usermod -aG dialout "
       "$USER`, then log out and back in."},
      {e::UploadCorrupted{"espflash flash"}, worded(ErrorCode::UploadCorrupted, "")},
      {e::InstallFailed{"/opt/korl/korl", IoError::other("Read-only file system")},
       "Could not replace /opt/korl/korl: Read-only file system."},
      {e::Timeout{"30s", "ready"}, "Timed out after 30s."},
      {e::BuildFailed{0, 101}, "The build failed. The output says why."},
      {e::BuildFailed{1, 101}, "The build failed with 1 error. The Problems tab shows it."},
      {e::BuildFailed{2, 101}, "The build failed with 2 errors. The Problems tab lists them."},
      {e::ImageTooLarge{1048576, 1047552},
       "The firmware is 1.0 MB and the app partition holds only 1023 KB. Make the firmware "
       "smaller, with opt-level = \"z\" or fewer features, or give it a bigger partition in "
       "espflash.toml."},
      {e::BoardLeased{"b1", "korl desktop"},
       "The board is in use by this app. Try again once it is done."},
      {e::BoardLeased{"b1", "korl mcp (Claude Code)"},
       "The board is in use by the agent Claude Code. Try again once it is done."},
      {e::BoardLeased{"b1", "korl flash"},
       "The board is in use by korl in a terminal. Try again once it is done."},
      {e::BoardGone{"b1", "10s"},
       "The board did not come back within 10s. Press its reset button or plug it in again, then "
       "try again."},
      {e::PortRequired{{"/dev/ttyUSB0", "/dev/ttyACM0"}},
       "Several boards are plugged in (/dev/ttyUSB0, /dev/ttyACM0) and this project is not bound "
       "to one. Unplug the others, or put the board's id under [board] in the project's "
       "korl.toml."},
      {e::PortRequired{{}}, "No board is plugged in. Connect one with a USB cable."},
      {e::BadBoardName{"-x"},
       "-x cannot be a board name. Use ASCII letters, digits, -, _ and ., starting with a letter "
       "or digit."},
      // A name written right to left keeps its direction to itself: the sentence reads left to
      // right and ends with its full stop.
      {e::BadBoardName{"\u0645\u0637\u0628\u062e"},
       "\u2068\u0645\u0637\u0628\u062e\u2069 cannot be a board name. Use ASCII letters, digits, "
       "-, _ and ., starting with a letter or digit."},
      {e::BadBoardName{"lab\u202ec6"},
       "lab<U+202E>c6 cannot be a board name. Use ASCII letters, digits, -, _ and ., starting "
       "with a letter or digit."},
      {e::NameTaken{"lamp", "ABC123"},
       "Another board is already called lamp. Pick another name, or rename that board first."},
      {e::PolicyDenied{"erase", "b1"},
       "The project's korl.toml does not let agents erase this board. Allow it on the AI agents "
       "page."},
      {e::PolicyNotEditable{"/p/korl.toml"},
       "/p/korl.toml sets the agent permissions as an inline table or with dotted keys, which the "
       "app cannot change in place. Move them into an [agent] section, or edit the file by "
       "hand."},
      {e::ClientNotFound{"codex", "codex mcp add korl"},
       "codex was not found on this computer. Install it, then check again."},
      {e::ClientCommandFailed{"claude mcp add", "exit status 1"},
       "The command failed: exit status 1."},
      // Kinds without a sentence of their own fall to the code's sentence or the message rule.
      {e::UnknownChip{"esp99"}, "korl does not know this chip."},
      {e::Interrupted{}, "Stopped."},
      // A signal nobody here sent is no stop: the killed program and the signal are named.
      {e::Interrupted{9, "espflash board-info"},
       "espflash board-info was killed by signal 9 (SIGKILL)."},
      {e::Interrupted{11, {}}, "A program korl ran was killed by signal 11 (SIGSEGV)."},
  };
  // debug() prints the error itself with a failure, since several rows are of the same kind and
  // the kind alone would not tell them apart.
  for (const auto& [err, want] : cases) EXPECT_EQ(error(err), want) << err.debug();
}

// These kinds have neither a branch in from_data() nor an entry in kFixed, so what is shown is the
// core's message(). The test therefore also depends on the core's wording: a change there can fail
// it with nothing changed in the desktop's sentences.
TEST(Wording, ErrorWithoutFixedSentenceShowsTheCoreTextByTheRule) {
  // The three rows are a message shown with a capital, one that begins with a path and is left
  // alone, and one that has its capital already.
  const std::pair<Error, std::string> cases[] = {
      {e::WriteFailed{"/x/korl.toml", IoError::other("No space left on device")},
       "Failed to write /x/korl.toml: No space left on device"},
      {e::ProjectExists{"/home/me/blink"},
       "/home/me/blink already exists. Pick another name or location, or move that folder away "
       "first."},
      {Error::io(IoError::other("Permission denied")), "Permission denied"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(error(err), want) << err.debug();
}

// Covers the three forms a holder starting with "korl" can take, and their edges, where one
// character moves a holder from one form to another.
TEST(Wording, HolderNames) {
  // "korl mcp (" has no closing bracket and so is not an agent, while "korl mcp ()" is one with an
  // empty name. "korl desktop " with its trailing space is not this application and falls to the
  // terminal wording. An empty holder comes back as an empty string, which is not the same as
  // nullopt: that is kept for this application.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"korl desktop", std::nullopt},
      {"korl mcp (Claude Code)", "the agent Claude Code"},
      {"korl mcp ()", "the agent "},
      {"korl mcp (", "korl in a terminal"},
      {"korl mcp", "korl in a terminal"},
      {"korl run", "korl in a terminal"},
      {"korl erase", "korl in a terminal"},
      {"korl desktop ", "korl in a terminal"},
      {"picocom", "picocom"},
      {"", ""},
  };
  // Compares optionals, so a missing name and an empty one are told apart.
  for (const auto& [holder, want] : cases) EXPECT_EQ(holder_name(holder), want) << holder;
}

// The first half checks rounding and the change of unit; the second repeats two megabyte values
// under a locale that writes a decimal comma.
TEST(Wording, SizeTextsRoundUpToKilobytesAndKeepAFullStop) {
  // The values sit on both sides of each step: 1024 and 1025 around a whole kilobyte, 1023 * 1024
  // and one byte more around the change to megabytes. 1500000 bytes round up to 1465 KB, and 1465
  // / 1024 is about 1.43, shown as "1.4 MB".
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 KB"},
      {1, "1 KB"},
      {1024, "1 KB"},
      {1025, "2 KB"},
      {1023 * 1024, "1023 KB"},
      {1023 * 1024 + 1, "1.0 MB"},
      {1048576, "1.0 MB"},
      {1500000, "1.4 MB"},
      {4 * 1048576, "4.0 MB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(size_text(bytes), want) << bytes;

  // The directory and the LOCPATH guard are declared before the locale made with them. Locals are
  // destroyed in reverse order, so both outlast it.
  korl_test::TempDir dir;
  // Starts from an unset LOCPATH, so a value from the surrounding environment does not decide
  // where the locale is looked for.
  korl_test::ScopedEnv locpath("LOCPATH", std::nullopt);
  auto locale = korl_test::decimal_comma_locale(dir, locpath);
  // Not each system can supply such a locale. The test ends here as skipped, but the table above
  // has run by then and its failures still count.
  if (!locale) GTEST_SKIP() << "no German locale can be made here";
  char check[16];
  // snprintf follows the C locale, unlike {fmt}, and so serves as the probe.
  std::snprintf(check, sizeof check, "%.1f", 1.5);
  // Without this, the two checks below would also pass under the plain C locale and prove nothing
  // about the decimal mark.
  EXPECT_STREQ(check, "1,5") << "the locale is in force";
  // The same inputs and texts as in the table above; the locale must make no difference.
  EXPECT_EQ(size_text(1048576), "1.0 MB");
  EXPECT_EQ(size_text(1500000), "1.4 MB");
  // The locale belongs to the whole process. Left in force, it would put a comma into numbers that
  // later tests in the same program print through the C library.
  std::setlocale(LC_ALL, "C");
}

// What only macOS has gets Linux's own words: the file manager for Finder, the computer for the
// Mac. Each pair, and the sentences built from them, read as Linux writes them.
TEST(Wording, LinuxHasItsOwnWordsForWhatOnlyMacOSHas) {
#if defined(__APPLE__)
  // GTEST_SKIP returns from the test, so on macOS the checks below are compiled but do not run.
  GTEST_SKIP() << "macOS keeps its own words";
#endif
  // A reference is enough, as system_words() returns a constant that lasts for the whole run.
  const auto& words = system_words();
  // Reads the fields by name, so reordering SystemWords without its initialisers shows up here as
  // swapped words.
  const std::pair<std::string_view, std::string_view> table[] = {
      {words.show_file, "Open Containing Folder"},
      {words.show_folder, "Open in File Manager"},
      {words.computer, "this computer"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each word
  // that differs.
  for (const auto& [text, want] : table) EXPECT_EQ(text, want);
}

}  // namespace
}  // namespace korl_desktop::wording
