/*
 * Turns an error value into what the rest of the program shows or sends: a sentence for the user,
 * a code with its names, a debug line and a small JSON report. An Error holds one alternative of a
 * variant; code() and message() visit it, and overload resolution picks the code_of or sentence
 * function for the type held, while debug() looks the type's name up by variant index. A new kind
 * of error therefore needs a sentence, a code_of and a row in kVariantNames at the matching place.
 * The JSON readers go the other way and report bad input as Io errors.
 */
#include "core/base/error.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace korl_core {
namespace {

// These are passed to the sentences as arguments, so a changed address needs changing here alone.
// The install script's stands in three sentences, each time inside a command the user is told to
// run in a shell.
constexpr const char* kInstallerLink = "https://rustup.rs";
constexpr const char* kIssuesLink = "https://github.com/korl-dev/korl/issues";
constexpr const char* kInstallScript = "https://korl.dev/install.sh";
constexpr std::string_view kDriverLink = kCh34xDriverLink;

// The two spellings of one code: snake goes into JSON and is looked up when reading it back, camel
// serves code_debug_name. The views point at string literals, so they stay valid for the whole
// run.
struct CodeNames {
  std::string_view snake;
  std::string_view camel;
};
// One row per entry of KORL_ERROR_CODES, in list order: an entry KORL_X(Foo, foo) becomes {"foo",
// "Foo"}. The row number is used as the numeric value of the code, so the enum has to count from 0
// in the same order. Too many rows would not compile, but too few would leave empty names at the
// end.
constexpr std::array<CodeNames, kErrorCodeCount> kCodeNames = {{
#define KORL_X(Name, snake) {#snake, #Name},
    KORL_ERROR_CODES(KORL_X)
#undef KORL_X
}};

// A value in a sentence came from a file, an argument, a board or a tool: it keeps none of its
// control sequences (colours included: SGR 8 would hide the rest of the line), its direction
// stays within it and a line break of its own is shown, not taken.
std::string text(const std::string& s) { return text::in_sentence(s); }
// Lets a sentence wrap a number just as it wraps a string; digits hold nothing that needs
// cleaning.
std::string text(uint64_t v) { return std::to_string(v); }
// Returns a reference into the error, which outlives the format call that uses it.
const std::string& text(const IoError& e) { return e.text; }

using namespace error;

// From here on, one overload for each kind of error. The visit in Error::message is compiled for
// every alternative of the variant, so a kind that no overload accepts is a build error and not an
// empty message.
std::string sentence(const NotProject& e) { return fmt::format("{} has no Cargo.toml. Run `korl new <name>` to start a project, or pass --dir.", text(e.value)); }
std::string sentence(const RustNotFound&) { return fmt::format("rustup and cargo are required. Install them from {}, then run `korl setup`.", kInstallerLink); }
std::string sentence(const XtensaToolchainMissing& e) { return fmt::format("the {} needs the `esp` toolchain (Espressif's Rust fork for Xtensa chips) and rustup has no toolchain named `esp`. Run `korl setup --chip {}`.", text(e.chip), text(e.chip)); }
// Ports belong to a group (dialout, uucp) whose members may open them.
std::string join_group_advice(const std::string& group) { return fmt::format("The port belongs to the group {}, which you are not in: add yourself with `sudo usermod -aG {} $USER`, then log out and back in.", group, group); }
// "Did you mean a or b? " when a name came near some, else nothing.
std::string suggestion(const std::vector<std::string>& closest) {
  // Returns nothing at all, not even a space, because callers put the result directly before their
  // next sentence. The text returned below ends in a space of its own for the same reason.
  if (closest.empty()) return {};
  std::vector<std::string> shown;
  // Names are cleaned one by one before they are joined, so the separators that join_or adds are
  // not touched.
  for (const auto& name : closest) shown.push_back(text(name));
  // The name before :: is looked up among namespaces and types only, so this reaches the namespace
  // text even though functions called text are declared above.
  return fmt::format("Did you mean {}? ", text::join_or(shown));
}
std::string sentence(const UnknownChip& e) { return fmt::format("unknown chip '{}'. {}Run `korl chips` to list them.", text(e.value), suggestion(e.closest)); }
std::string sentence(const UnknownBoard& e) { return fmt::format("unknown board '{}'. {}Run `korl boards` to list them.", text(e.value), suggestion(e.closest)); }
std::string sentence(const BoardChipMismatch& e) { return fmt::format("board '{}' does not use chip '{}'; omit --chip or choose the board's chip", text(e.board), text(e.chip)); }
std::string sentence(const BadProjectName& e) { return fmt::format("`{}` cannot be a project name: {}. Pick another name.", text(e.name), text(e.reason)); }
std::string sentence(const ProjectExists& e) { return fmt::format("{} already exists. Pick another name or location, or move that folder away first.", text(e.value)); }
std::string sentence(const NotADirectory& e) { return fmt::format("{} is not a folder. Pick a folder to create the project in.", text(e.value)); }
std::string sentence(const Dependencies& e) { return fmt::format("cannot resolve dependencies: {}", text(e.value)); }
std::string sentence(const Spawn& e) { return fmt::format("failed to run {}: {}", text(e.command), text(e.source)); }
// The value is the whole sentence. It is passed as an argument and not as the format string, so
// braces in it are printed instead of being read as placeholders.
std::string sentence(const CommandFailed& e) { return fmt::format("{}", text(e.value)); }
std::string sentence(const WriteFailed& e) { return fmt::format("failed to write {}: {}", text(e.path), text(e.source)); }
std::string sentence(const DeleteFailed& e) { return fmt::format("could not delete {}: {}. Check that you may change that folder, or delete the file yourself.", text(e.path), text(e.source)); }
std::string sentence(const ShellUnsupported& e) { return fmt::format("unsupported shell '{}': add `eval \"$(korl env)\"` (or the lines `korl env` prints) to your shell config yourself", text(e.value)); }
std::string sentence(const ToolMissing& e) {
  // With a copy on the PATH, a bare "not installed" would contradict what the user sees in a
  // terminal, so this sentence names both the folder korl uses and the place of the other copy.
  if (e.on_path) {
    return fmt::format("`{}` is not installed where korl runs it: korl uses its own copy in {}, not {} on your PATH. Run `korl setup`.", text(e.value), text(e.korls_folder), text(*e.on_path));
  }
  return fmt::format("`{}` is not installed. Run `korl setup`.", text(e.value));
}
// Differs from BoardUnreachable in that the board did answer, so the advice is about the driver of
// the USB bridge or another port, not about the cable or a busy port.
std::string sentence(const UploadCorrupted& e) { return fmt::format("the board answered, but its bootloader rejected the {} data korl sent: it arrived corrupted, and a slower baud or BOOT and RESET will not fix that. A USB serial bridge on the wrong driver does this, such as a WCH CH34x or CH9102 on macOS's built-in driver (a /dev/cu.usbmodem… port instead of /dev/cu.wchusbserial…). Install the bridge maker's driver (WCH's: {}) and turn it on in System Settings > General > Login Items & Extensions > Driver Extensions, or plug the cable into the board's native USB port (labelled USB on ESP32-S3 DevKits), then try again.", text(e.command), kDriverLink); }
std::string sentence(const Fetch& e) { return fmt::format("could not fetch {}: {}", text(e.url), text(e.detail)); }
std::string sentence(const Manifest& e) { return fmt::format("unexpected answer from the release API: {}", text(e.value)); }
std::string sentence(const ToolUnavailable& e) { return fmt::format("no {} build is published for {}. Install it yourself and put it on the PATH, or open an issue at {}", text(e.tool), text(e.target), kIssuesLink); }
std::string sentence(const ArchiveMissing& e) { return fmt::format("{} did not contain a `{}` binary. Nothing was installed.", text(e.file), text(e.name)); }
std::string sentence(const UnsupportedPlatform& e) { return fmt::format("no korl release is published for {}. Build from source: `cmake -S . -B build && cmake --build build --target korl` in a checkout of korl", text(e.value)); }
// Kept apart from SignatureInvalid: here there was no signature to check, so there is no reason to
// quote and the user is told to try later.
std::string sentence(const SignatureMissing& e) { return fmt::format("the release API listed {} without a signature, so korl will not install it. Nothing was installed; try again later.", text(e.file)); }
std::string sentence(const SignatureInvalid& e) { return fmt::format("{} does not carry a valid korl release signature: {}. Nothing was installed. Try again later, and report it at {} if it keeps happening.", text(e.file), text(e.reason), kIssuesLink); }
std::string sentence(const ManagedByApp& e) { return fmt::format("this korl is the command-line tool inside {}, and it updates with the app. Update the app instead; it checks for updates itself.", text(e.app)); }
std::string sentence(const BundleInvalid& e) { return fmt::format("the downloaded app {} failed its integrity check: {}. Nothing was replaced; try the update again.", text(e.path), text(e.detail)); }
std::string sentence(const NotATty& e) { return fmt::format("`{}` needs a terminal. Run it in one, or drop -i and say what you want with flags.", text(e.value)); }
std::string sentence(const NothingSelected&) { return "nothing selected. Pass --home, --xtensa, --targets, --shell, --self or --all, or -i to choose in a terminal."; }
std::string sentence(const BadPattern& e) { return fmt::format("invalid pattern `{}` (--until, --expect, --reject): {}", text(e.pattern), text(e.message)); }
std::string sentence(const BadDuration& e) { return fmt::format("invalid --timeout `{}`: use a number of seconds, or a number with s, m or h, like 30s or 2m", text(e.value)); }
std::string sentence(const MonitorClosed& e) { return fmt::format("the monitor exited before a line matched `{}`", text(e.value)); }
std::string sentence(const Rejected& e) { return fmt::format("a line matched --reject `{}`: {}", text(e.pattern), text(e.line)); }
std::string sentence(const ImageTooLarge& e) { return fmt::format("the image is {} bytes and the app partition holds {}. Shrink the firmware (opt-level = \"z\", fewer features), or give it a bigger partition with `[flash] size` or a partition table in espflash.toml.", text(e.flash), text(e.partition)); }
std::string sentence(const BoardLeased& e) {
  // A holder stopped in its terminal does not release the board by itself, so "wait for it" would
  // be useless advice; the process number tells the user which one to continue or end.
  if (e.stopped_pid) return fmt::format("{} is leased by {} (process {}), which is stopped in its terminal: the board is released only once it goes on there (fg) and finishes, or is ended. Continue or end it, or pick another board from `korl devices`.", text(e.board), text(e.holder), *e.stopped_pid);
  return fmt::format("{} is leased by {}. Wait for it to be released, or pick another board from `korl devices`.", text(e.board), text(e.holder)); }
std::string sentence(const BoardGone& e) { return fmt::format("{} did not come back within {}. Press its reset button or replug it, then try again.", text(e.board), text(e.after)); }
std::string sentence(const NotAttached& e) { return fmt::format("nothing is monitoring {}. Attach to it first.", text(e.value)); }
std::string sentence(const SessionClosed& e) { return fmt::format("monitor session {} is closed. Attach to the board again.", text(e.value)); }
std::string sentence(const MonitorExtraArgs&) { return "arguments after -- are for espflash monitor, which --until, --expect, --reject, --timeout, --json, --record and --input do not run: korl reads the port itself. Drop them, or drop those flags."; }
std::string sentence(const Recording& e) { return fmt::format("could not read the recording {}: {}", text(e.path), text(e.detail)); }
std::string sentence(const Config& e) { return fmt::format("{}: {}. Fix the file, or delete it to go back to the defaults.", text(e.path), text(e.message)); }
std::string sentence(const BoardNotAttached& e) {
  // When naming is set, the user was giving a name to a board, and the sentence ends in a command
  // ready to run: value X with naming bench gives "korl boards name --unseen X bench". Otherwise
  // the board was wanted for use, and the advice is to plug it in or pick another.
  if (e.naming) return fmt::format("no board {} has been seen on this computer. {}To name a board that has not been seen here yet, plug it in and name it by its port (`korl devices` lists them), or name it as typed with `korl boards name --unseen {} {}`", text(e.value), suggestion(e.closest), text(e.value), text(*e.naming));
  return fmt::format("board `{}` is not connected. {}Plug it in, or pick another with --port from `korl devices`; a project's default board is `[board] id` in korl.toml.", text(e.value), suggestion(e.closest)); }
std::string sentence(const BadBoardName& e) { return fmt::format("`{}` cannot be a board name: use letters, digits, `-`, `_` or `.`, starting with a letter or digit.", text(e.value)); }
// The id appears twice: once as the owner of the name and once in the rename command, which has to
// address the board that holds the name now.
std::string sentence(const NameTaken& e) { return fmt::format("the name `{}` already belongs to board {}. Pick another name, or rename that board first with `korl boards name {} <new-name>`.", text(e.name), text(e.id), text(e.id)); }
std::string sentence(const PolicyNotEditable& e) { return fmt::format("{} sets the agent policy as an inline table or with dotted keys, which korl cannot change in place. Move it into an `[agent]` section, or edit the file by hand.", text(e.path)); }
// The problem follows the path with only a space between, so it has to be worded as the rest of a
// sentence about that file, without a full stop at its end.
std::string sentence(const ClientConfig& e) { return fmt::format("{} {}. Fix or move it, then try again.", text(e.path), text(e.problem)); }
std::string sentence(const ClientNotFound& e) { return fmt::format("`{}` is not on the PATH, in ~/.local/bin or in Homebrew's bin. Install it, or run `{}` in a terminal where it is.", text(e.program), text(e.command)); }
std::string sentence(const ClientCommandFailed& e) { return fmt::format("`{}` failed: {}. Run it in a terminal to see why.", text(e.command), text(e.detail)); }
std::string sentence(const KorlNotFound& e) { return fmt::format("the korl command-line tool is not in {}, beside this app or on the PATH, and MCP clients start korl through it. Install it beside korl-desktop (`cmake --install build --prefix ~/.local` in a checkout of korl), or link the one beside the app with Install Command Line Tool, then try again.", text(e.bin)); }
std::string sentence(const HubUnreachable& e) { return fmt::format("lost the board hub on {}: {}. The korl process serving it (the desktop app, `korl mcp` or `korl monitor`) may have quit; run the command again.", text(e.path), text(e.detail)); }
// The first field that is set decides the sentence, so the order of the tests matters when more
// than one is. Each of these optional fields carries the name of the process that holds the
// boards; with none set, only the socket path is known and the general sentence is used.
std::string sentence(const HubServed& e) {
  if (e.stopped) return fmt::format("a stopped {} (process {}) serves the boards: `fg` it or end it.", text(*e.stopped), e.pid);
  // Placeholders are filled by position, so the process number is passed twice: after the name and
  // again for the kill command. With pid 812 the sentence says both "(process 812)" and "kill
  // 812".
  if (e.socket_gone) return fmt::format("{} (process {}) holds the boards, but its socket {} is gone, so no other korl can reach them: end that process (Ctrl+C in its terminal, or `kill {}`), then run the command again.", text(*e.socket_gone), e.pid, text(e.value), e.pid);
  if (e.refused) return fmt::format("{} (process {}) holds the boards, but its socket {} refused this user permission, so this korl cannot reach them: run the command as the user that process runs as, or have that user end it.", text(*e.refused), e.pid, text(e.value));
  if (e.silent) return fmt::format("{} (process {}) holds the boards but does not answer; ending it (Ctrl+C in its terminal, or `kill {}`) lets korl serve them.", text(*e.silent), e.pid, e.pid);
  return fmt::format("another korl process already serves the board hub on {}. Use that one, or quit it first.", text(e.value));
}
std::string sentence(const Interrupted& e) {
  // Without a signal there is nothing to say about who was killed or by what. With one, the
  // wording comes from killed_by_signal, so interruption_of can read the label and number back out
  // of the sentence.
  if (!e.signal) return "interrupted";
  return killed_by_signal(e.label.empty() ? "a program korl ran" : e.label, *e.signal);
}

// This sentence and the one for ChecksumMismatch contain line breaks of their own, so code that
// shows errors has to cope with more than one line.
std::string sentence(const EnvCapture& e) {
  return fmt::format("failed to load the environment from {}:\n{}", e.path, e.message);
}
std::string sentence(const ChecksumMismatch& e) {
  // The padding after "actual" lines the two checksums up under each other, so they can be
  // compared by eye.
  return fmt::format("checksum mismatch for {}:\n  expected {}\n  actual   {}\nNothing was installed.",
                     e.file, e.expected, e.actual);
}
std::string sentence(const ManagedByCargo& e) {
  return fmt::format(
      "this korl ({}) was installed by cargo. Update it by building an up-to-date checkout of korl "
      "and installing it with `cmake --install build --prefix ~/.local`, or switch to the released korl with `curl -fsSL {} | sh`.",
      e.path, kInstallScript);
}
std::string sentence(const NotBundled& e) {
  return fmt::format(
      "{} is not an installed app (it runs from a build folder), so it cannot update itself. "
      "Install korl with `curl -fsSL {} | sh -s -- --desktop`.",
      e.value, kInstallScript);
}
std::string sentence(const InstallFailed& e) {
  return fmt::format(
      "could not replace {}: {}. Re-run where you can write that file, or reinstall with "
      "`curl -fsSL {} | sh`",
      e.path, e.source.text, kInstallScript);
}
std::string sentence(const BoardUnreachable& e) {
  // The leading space belongs to the optional part: a port gives "the board on PORT: ...", and no
  // port gives "the board: ..." without a gap.
  std::string on = e.port ? " on " + *e.port : std::string();
  // A group means that the port's permissions are in the way, so the advice on joining it replaces
  // the hints about cable and port, which would not help.
  if (e.group) return fmt::format("could not talk to the board{}: {}. {}", on, e.detail, join_group_advice(*e.group));
  return fmt::format(
      "could not talk to the board{}: {}. Check the cable, pick the port with `korl devices`, and "
      "make sure nothing else has it open.",
      on, e.detail);
}
std::string sentence(const Timeout& e) {
  // A pattern is set when a line was being waited for; without one, only the time that ran out can
  // be named.
  if (e.pattern) return fmt::format("no line matched `{}` in {}", *e.pattern, e.after);
  return fmt::format("timed out after {}", e.after);
}
std::string sentence(const BuildFailed& e) {
  // The number of errors is preferred to the exit code. One error reads "1 error. Fix it and build
  // again", three read "3 errors. Fix them and build again". With none counted, the sentence falls
  // back to the exit code and points at cargo's own output.
  if (e.errors > 0) {
    bool one = e.errors == 1;
    return fmt::format("cargo build failed with {} error{}. Fix {} and build again.", e.errors,
                       one ? "" : "s", one ? "it" : "them");
  }
  return fmt::format("cargo build failed (exit code {}); its output above says why", e.code);
}
std::string sentence(const PortRequired& e) {
  // The same error covers two opposite cases: an empty list means that no board was found,
  // otherwise the choice between those listed is left to the user.
  if (e.ports.empty()) return "no board found. Connect one, or pass --port.";
  return fmt::format(
      "several boards are connected ({}). Pass --port, or pin one in espflash_ports.toml.",
      fmt::join(e.ports, ", "));
}
std::string sentence(const PolicyDenied& e) {
  // The action serves both as the verb of the sentence and as the key to set in korl.toml. For
  // "flash" on board bench the advice is [agent] boards = ["bench"] and flash = true; for "reset"
  // listing the board is enough, so the second part is left out.
  std::string and_clause = e.action == "reset" ? "" : fmt::format(" and {} = true", e.action);
  return fmt::format(
      "korl.toml does not let an agent {} board {}. A person can run the command, or allow it in "
      "the project's korl.toml with [agent] boards = [\"{}\"]{}.",
      e.action, e.board, e.board, and_clause);
}
// Carries a message and a code made elsewhere. Both are passed on unchanged, here and in code_of,
// so the error reads the same as where it arose.
std::string sentence(const Remote& e) { return e.value.message; }
std::string sentence(const Io& e) { return e.value.text; }

// The type alone fixes the code in these overloads, hence the unnamed parameters. Remote, the last
// one, is the exception and reads its code from the value.
ErrorCode code_of(const NotProject&) { return ErrorCode::NotProject; }
ErrorCode code_of(const RustNotFound&) { return ErrorCode::RustNotFound; }
ErrorCode code_of(const XtensaToolchainMissing&) { return ErrorCode::XtensaToolchainMissing; }
ErrorCode code_of(const UnknownChip&) { return ErrorCode::UnknownChip; }
ErrorCode code_of(const UnknownBoard&) { return ErrorCode::UnknownBoard; }
ErrorCode code_of(const BoardChipMismatch&) { return ErrorCode::BoardChipMismatch; }
ErrorCode code_of(const BadProjectName&) { return ErrorCode::BadProjectName; }
ErrorCode code_of(const ProjectExists&) { return ErrorCode::ProjectExists; }
ErrorCode code_of(const NotADirectory&) { return ErrorCode::NotADirectory; }
ErrorCode code_of(const Dependencies&) { return ErrorCode::Dependencies; }
ErrorCode code_of(const EnvCapture&) { return ErrorCode::EnvCapture; }
ErrorCode code_of(const Spawn&) { return ErrorCode::Spawn; }
ErrorCode code_of(const CommandFailed&) { return ErrorCode::CommandFailed; }
ErrorCode code_of(const WriteFailed&) { return ErrorCode::WriteFailed; }
ErrorCode code_of(const DeleteFailed&) { return ErrorCode::DeleteFailed; }
ErrorCode code_of(const ShellUnsupported&) { return ErrorCode::ShellUnsupported; }
ErrorCode code_of(const ToolMissing&) { return ErrorCode::ToolMissing; }
ErrorCode code_of(const BoardUnreachable&) { return ErrorCode::BoardUnreachable; }
ErrorCode code_of(const UploadCorrupted&) { return ErrorCode::UploadCorrupted; }
ErrorCode code_of(const Fetch&) { return ErrorCode::Fetch; }
ErrorCode code_of(const Manifest&) { return ErrorCode::Manifest; }
ErrorCode code_of(const ToolUnavailable&) { return ErrorCode::ToolUnavailable; }
ErrorCode code_of(const ArchiveMissing&) { return ErrorCode::ArchiveMissing; }
ErrorCode code_of(const ChecksumMismatch&) { return ErrorCode::ChecksumMismatch; }
ErrorCode code_of(const UnsupportedPlatform&) { return ErrorCode::UnsupportedPlatform; }
ErrorCode code_of(const SignatureMissing&) { return ErrorCode::SignatureMissing; }
ErrorCode code_of(const SignatureInvalid&) { return ErrorCode::SignatureInvalid; }
ErrorCode code_of(const ManagedByApp&) { return ErrorCode::ManagedByApp; }
ErrorCode code_of(const ManagedByCargo&) { return ErrorCode::ManagedByCargo; }
ErrorCode code_of(const BundleInvalid&) { return ErrorCode::BundleInvalid; }
ErrorCode code_of(const NotBundled&) { return ErrorCode::NotBundled; }
ErrorCode code_of(const InstallFailed&) { return ErrorCode::InstallFailed; }
ErrorCode code_of(const NotATty&) { return ErrorCode::NotATty; }
ErrorCode code_of(const NothingSelected&) { return ErrorCode::NothingSelected; }
ErrorCode code_of(const BadPattern&) { return ErrorCode::BadPattern; }
ErrorCode code_of(const BadDuration&) { return ErrorCode::BadDuration; }
ErrorCode code_of(const Timeout&) { return ErrorCode::Timeout; }
ErrorCode code_of(const MonitorClosed&) { return ErrorCode::MonitorClosed; }
ErrorCode code_of(const Rejected&) { return ErrorCode::Rejected; }
ErrorCode code_of(const BuildFailed&) { return ErrorCode::BuildFailed; }
ErrorCode code_of(const ImageTooLarge&) { return ErrorCode::ImageTooLarge; }
ErrorCode code_of(const BoardLeased&) { return ErrorCode::BoardLeased; }
ErrorCode code_of(const BoardGone&) { return ErrorCode::BoardGone; }
ErrorCode code_of(const NotAttached&) { return ErrorCode::NotAttached; }
ErrorCode code_of(const SessionClosed&) { return ErrorCode::SessionClosed; }
ErrorCode code_of(const PortRequired&) { return ErrorCode::PortRequired; }
ErrorCode code_of(const MonitorExtraArgs&) { return ErrorCode::MonitorExtraArgs; }
ErrorCode code_of(const Recording&) { return ErrorCode::Recording; }
ErrorCode code_of(const Config&) { return ErrorCode::Config; }
ErrorCode code_of(const BoardNotAttached&) { return ErrorCode::BoardNotAttached; }
ErrorCode code_of(const BadBoardName&) { return ErrorCode::BadBoardName; }
ErrorCode code_of(const NameTaken&) { return ErrorCode::NameTaken; }
ErrorCode code_of(const PolicyDenied&) { return ErrorCode::PolicyDenied; }
ErrorCode code_of(const PolicyNotEditable&) { return ErrorCode::PolicyNotEditable; }
ErrorCode code_of(const ClientConfig&) { return ErrorCode::ClientConfig; }
ErrorCode code_of(const ClientNotFound&) { return ErrorCode::ClientNotFound; }
ErrorCode code_of(const ClientCommandFailed&) { return ErrorCode::ClientCommandFailed; }
ErrorCode code_of(const KorlNotFound&) { return ErrorCode::KorlNotFound; }
ErrorCode code_of(const HubUnreachable&) { return ErrorCode::HubUnreachable; }
ErrorCode code_of(const HubServed&) { return ErrorCode::HubServed; }
ErrorCode code_of(const Interrupted&) { return ErrorCode::Interrupted; }
ErrorCode code_of(const Io&) { return ErrorCode::Io; }
ErrorCode code_of(const Remote& e) { return e.value.code; }

// Has to follow the order of the alternatives in Error::Variant, because debug() indexes it with
// the variant's index. The array size catches a row too many, but two swapped rows would compile
// and mislabel errors, and a missing row would shift the names after it. kCodeNames cannot stand
// in for it: that table goes by code, and a Remote can have the code of another kind.
constexpr std::array<std::string_view, std::variant_size_v<Error::Variant>> kVariantNames = {{
    "NotProject",
    "RustNotFound",
    "XtensaToolchainMissing",
    "UnknownChip",
    "UnknownBoard",
    "BoardChipMismatch",
    "BadProjectName",
    "ProjectExists",
    "NotADirectory",
    "Dependencies",
    "EnvCapture",
    "Spawn",
    "CommandFailed",
    "WriteFailed",
    "DeleteFailed",
    "ShellUnsupported",
    "ToolMissing",
    "BoardUnreachable",
    "UploadCorrupted",
    "Fetch",
    "Manifest",
    "ToolUnavailable",
    "ArchiveMissing",
    "ChecksumMismatch",
    "UnsupportedPlatform",
    "SignatureMissing",
    "SignatureInvalid",
    "ManagedByApp",
    "ManagedByCargo",
    "BundleInvalid",
    "NotBundled",
    "InstallFailed",
    "NotATty",
    "NothingSelected",
    "BadPattern",
    "BadDuration",
    "Timeout",
    "MonitorClosed",
    "Rejected",
    "BuildFailed",
    "ImageTooLarge",
    "BoardLeased",
    "BoardGone",
    "NotAttached",
    "SessionClosed",
    "PortRequired",
    "MonitorExtraArgs",
    "Recording",
    "Config",
    "BoardNotAttached",
    "BadBoardName",
    "NameTaken",
    "PolicyDenied",
    "PolicyNotEditable",
    "ClientConfig",
    "ClientNotFound",
    "ClientCommandFailed",
    "KorlNotFound",
    "HubUnreachable",
    "HubServed",
    "Remote",
    "Interrupted",
    "Io",
}};

}  // namespace

// The code has to be one of the listed ones, since the index is not checked. The view returned
// points into the static table and stays valid.
std::string_view code_name(ErrorCode code) { return kCodeNames[static_cast<std::size_t>(code)].snake; }
std::string_view code_debug_name(ErrorCode code) {
  return kCodeNames[static_cast<std::size_t>(code)].camel;
}
// The reverse of code_name: the number of the row whose snake name matches exactly, case included,
// is the code's value. An unknown or empty name gives nullopt, which leaves the caller to decide
// what that means.
std::optional<ErrorCode> code_from_name(std::string_view snake) {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i) {
    if (kCodeNames[i].snake == snake) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

// Keeps the number next to the text, so callers can still test for a certain errno after the
// message has been made.
IoError IoError::from_errno(int value) { return IoError{value, std::strerror(value)}; }
// The category of the code is not kept, so the number can be read as an errno only when the code
// came from the system's category.
IoError IoError::from(const std::error_code& code) { return IoError{code.value(), code.message()}; }
// For failures with no system call behind them; the number 0 stands for "no errno".
IoError IoError::other(std::string text) { return IoError{0, std::move(text)}; }
// Has to be called straight after the call that failed, because later library calls may overwrite
// errno.
IoError IoError::last() { return from_errno(errno); }

ErrorCode Error::code() const {
  // The generic lambda is instantiated once per alternative, and each instance binds to its own
  // code_of at compile time.
  return std::visit([](const auto& v) { return code_of(v); }, v_);
}
std::string killed_by_signal(std::string_view what, int signal) {
  // Gives the abbreviation without its SIG prefix, or null for a number that has none. So
  // ("cargo", 9) becomes "cargo was killed by signal 9 (SIGKILL)", and a signal without an
  // abbreviation is shown by number alone.
  const char* name = ::sigabbrev_np(signal);
  return name ? fmt::format("{} was killed by signal {} (SIG{})", what, signal, name)
              : fmt::format("{} was killed by signal {}", what, signal);
}
// Undoes killed_by_signal for a sentence that arrives as plain text. The phrase below has to match
// the wording used there, spaces included; if only one of the two changes, signals are no longer
// recognised. Text that does not fit gives an Interrupted with nothing filled in.
error::Interrupted interruption_of(std::string_view sentence) {
  constexpr std::string_view kKilled = " was killed by signal ";
  // The last occurrence is taken, so a label that itself contains the phrase stays whole. In
  // "cargo was killed by signal 9 (SIGKILL)" it is found at 5: the label is the first 5 characters
  // and the number starts after the phrase.
  const auto at = sentence.rfind(kKilled);
  if (at == std::string_view::npos) return {};
  int signal = 0;
  const auto digits = sentence.substr(at + kKilled.size());
  // Reading stops at the first character that is not a digit, so "9 (SIGKILL)" gives 9 and the
  // name in parentheses is ignored. It works on a pointer range, so the view need not end in a
  // null character.
  const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), signal);
  // Refuses a missing number and one too large for an int. The sign is tested as well because
  // from_chars accepts a minus, and 0 is not a signal that can kill a program.
  if (read.ec != std::errc{} || signal <= 0) return {};
  return error::Interrupted{signal, std::string(sentence.substr(0, at))};
}

std::string Error::message() const {
  return std::visit([](const auto& v) { return sentence(v); }, v_);
}
std::string Error::debug() const {
  // The kind's name followed by the full sentence in parentheses; an Interrupted without a signal
  // gives "Interrupted(interrupted)". A Remote shows as Remote here, whatever code it carries.
  return fmt::format("{}({})", kVariantNames[v_.index()], message());
}
// Gives the underlying system error for the kinds listed, else null, also for a Remote. The
// pointer leads into this Error and is valid only while it lives and keeps its value. Nothing
// forces a new kind with an IoError to be added here; left out, it would just report no source.
const IoError* Error::source() const {
  if (auto* s = get<Spawn>()) return &s->source;
  if (auto* w = get<WriteFailed>()) return &w->source;
  if (auto* d = get<DeleteFailed>()) return &d->source;
  if (auto* i = get<InstallFailed>()) return &i->source;
  if (auto* o = get<Io>()) return &o->value;
  return nullptr;
}

void to_json(nlohmann::ordered_json& j, const ErrorReport& r) {
  // Replaces whatever j held. The ordered type keeps keys as inserted, so code comes before
  // message in the output.
  j = nlohmann::ordered_json::object();
  j["code"] = std::string(code_name(r.code));
  j["message"] = r.message;
}

Result<ErrorCode> code_from_json(const nlohmann::ordered_json& j) {
  // This test has to come first: get_ref below throws when the value is not a string, while
  // callers expect a failed Result.
  if (!j.is_string()) return fail(Error::io(IoError::other("error code is not a string")));
  auto code = code_from_name(j.get_ref<const std::string&>());
  if (!code) {
    return fail(Error::io(
        IoError::other(fmt::format("unknown error code `{}`", j.get_ref<const std::string&>()))));
  }
  return *code;
}

// Checks the shape step by step so that each failure names what is wrong: not an object, no code,
// no message text, and last a code that is not a known name. Keys other than these two are
// ignored.
Result<ErrorReport> report_from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return fail(Error::io(IoError::other("error report is not an object")));
  auto code = j.find("code");
  auto message = j.find("message");
  if (code == j.end()) return fail(Error::io(IoError::other("error report has no `code`")));
  // The test against end() has to come first, as the iterator may only be followed when the key
  // was found. An empty message is accepted.
  if (message == j.end() || !message->is_string()) {
    return fail(Error::io(IoError::other("error report has no `message` text")));
  }
  ErrorReport r;
  // Only the presence of the code was checked above; its type and spelling are checked here.
  r.code = KORL_TRY(code_from_json(*code));
  r.message = message->get<std::string>();
  return r;
}

}  // namespace korl_core
