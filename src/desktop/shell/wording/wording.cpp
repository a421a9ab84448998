/*
 * Turns a core error into the sentence that a person reads in the desktop window. error() sends an
 * error reported by another process straight to worded(), offers the rest to from_data(), and
 * falls back to worded() when that returns an empty string. worded() looks the code up in the
 * constant table kFixed and hands the message to message_rule() where the entry is empty.
 * folder_error() steps in front of error() for one kind, a folder that is not a project. The other
 * functions word board holders, byte counts, stopped recordings and system features; holder_name()
 * and size_text() also supply parts of from_data()'s sentences.
 */
#include "desktop/shell/wording/wording.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace korl_desktop::wording {
namespace {

using korl_core::ErrorCode;
namespace error_kind = korl_core::error;

// Compared as a whole string in holder_name(), so a holder with so much as a trailing space does
// not count as this application.
constexpr std::string_view kThisApp = "korl desktop";
// Shared by several codes in kFixed. Since a fixed sentence wins in worded(), the core's own
// message for those codes is not shown.
constexpr std::string_view kNotValid = "The request was not valid.";
// A missing and an invalid signature read the same, so both codes point here.
constexpr std::string_view kSignature =
    "The update did not carry a valid korl signature, so it was not installed. Try again later.";
// Used for both ManagedByApp and ManagedByCargo; the sentence does not say which of the two
// applies.
constexpr std::string_view kManaged = "This copy of korl is updated another way.";
// How the sentences of a missing tool end; whatever shows one offers the way to the page.
constexpr std::string_view kToolchainPage = "on the Toolchain page.";
// What to do about a folder that is not a project.
constexpr std::string_view kNotProjectAdvice =
    "Open the project's own folder, or start one with New project.";

// The sentences that name the computer's own system. On Linux the driver is the kernel's and
// access to a serial port comes with the dialout group; the file manager stands for Finder.
#if defined(__APPLE__)
constexpr std::string_view kUploadCorrupted =
    "The board answered, but what was sent to it arrived corrupted, so it could not be flashed. "
    "Its USB serial chip is probably on the Mac's built-in driver. Install the chip maker's "
    "driver and turn it on in System Settings, under General, Login Items & Extensions, Driver "
    "Extensions, or plug the cable into the board's other USB port, labelled USB.";
// The form without a program name, for when just the code is known, as with an error reported by
// another process.
constexpr std::string_view kClientNotFound =
    "The agent's app was not found on this Mac. Install it, then check again.";
// The one placeholder takes the program's name in from_data(). Both platform branches must keep
// exactly one.
constexpr std::string_view kClientNotFoundNamed =
    "{} was not found on this Mac. Install it, then check again.";
// The placeholders are the path and then the system's error text. The other platform's sentence
// must keep the same number and order, because from_data() passes the same arguments to either.
constexpr std::string_view kDeleteFailed =
    "Could not delete {}: {}. Check that you may change that folder in Finder.";
#else
constexpr std::string_view kUploadCorrupted =
    "The board answered, but what was sent to it arrived corrupted, so it could not be flashed. "
    "Its USB serial chip is probably on the system's built-in serial driver. Install the chip "
    "maker's serial driver and make sure your user is in the dialout group, or plug the cable "
    "into the board's other USB port, labelled USB.";
constexpr std::string_view kClientNotFound =
    "The agent's app was not found on this computer. Install it, then check again.";
constexpr std::string_view kClientNotFoundNamed =
    "{} was not found on this computer. Install it, then check again.";
constexpr std::string_view kDeleteFailed =
    "Could not delete {}: {}. Check that you may change that folder in your file manager.";
#endif

// Fixed sentences by code; an empty entry means the code takes the message rule.
constexpr auto kFixed = [] {
  // The empty braces make every entry an empty view, which worded() reads as "no fixed sentence".
  // A code left out of the list below therefore compiles and takes the message rule without any
  // notice here; the table in the test is what asks for a decision on a new code.
  std::array<std::string_view, korl_core::kErrorCodeCount> t{};
  // The code's numeric value is the index, so the order of the calls below does not matter. The
  // views point at string literals or constants, which live as long as the program.
  auto set = [&t](ErrorCode code, std::string_view s) { t[static_cast<size_t>(code)] = s; };
  set(ErrorCode::NotProject, "The folder has no Cargo.toml, so it is not a Rust project.");
  set(ErrorCode::RustNotFound,
      "rustup and cargo are not installed. Install them from https://rustup.rs, then check the "
      "toolchain again.");
  set(ErrorCode::XtensaToolchainMissing,
      "This chip needs Espressif's Rust fork for Xtensa chips. Install it with Install Xtensa "
      "toolchain on the Toolchain page.");
  set(ErrorCode::UnknownChip, "korl does not know this chip.");
  set(ErrorCode::UnknownBoard, "korl does not know this board.");
  set(ErrorCode::BoardChipMismatch,
      "The board does not use this chip. Choose the board's own chip.");
  set(ErrorCode::BadProjectName, "That cannot be a project name. Pick another name.");
  set(ErrorCode::DeleteFailed, "Could not delete the file.");
  set(ErrorCode::ShellUnsupported, kNotValid);
  set(ErrorCode::ToolMissing,
      "A tool korl needs is not installed. Install the toolchain on the Toolchain page.");
  set(ErrorCode::BoardUnreachable,
      "Could not talk to the board. Check the cable, and make sure no other app has the port "
      "open.");
  set(ErrorCode::UploadCorrupted, kUploadCorrupted);
  set(ErrorCode::UnsupportedPlatform, "No korl release is published for this computer.");
  set(ErrorCode::SignatureMissing, kSignature);
  set(ErrorCode::SignatureInvalid, kSignature);
  set(ErrorCode::ManagedByApp, kManaged);
  set(ErrorCode::ManagedByCargo, kManaged);
  set(ErrorCode::BundleInvalid,
      "The downloaded update failed its integrity check, so nothing was replaced. Try again "
      "later.");
  set(ErrorCode::NotBundled,
      "korl is running from a build folder, not as an installed app, so it cannot update "
      "itself.");
  set(ErrorCode::InstallFailed, "Could not replace an installed file.");
  set(ErrorCode::NotATty, kNotValid);
  set(ErrorCode::NothingSelected, kNotValid);
  set(ErrorCode::BadPattern, kNotValid);
  set(ErrorCode::BadDuration, kNotValid);
  set(ErrorCode::Timeout, "Timed out.");
  set(ErrorCode::MonitorClosed, "The monitor stopped before the line it waited for.");
  set(ErrorCode::Rejected, "The board printed a line that was not expected.");
  set(ErrorCode::BuildFailed, "The build failed. The output says why.");
  set(ErrorCode::ImageTooLarge, "The firmware is larger than the app partition.");
  set(ErrorCode::BoardLeased, "The board is in use. Try again once it is done.");
  set(ErrorCode::BoardGone,
      "The board did not come back. Press its reset button or plug it in again.");
  set(ErrorCode::NotAttached, "The board's monitor is not open. Start the monitor first.");
  set(ErrorCode::SessionClosed, "The monitor session ended. Start the monitor again.");
  set(ErrorCode::PortRequired, "No board is plugged in. Connect one with a USB cable.");
  set(ErrorCode::MonitorExtraArgs, kNotValid);
  set(ErrorCode::BoardNotAttached, "The board is not plugged in. Plug it in with a data cable.");
  set(ErrorCode::BadBoardName,
      "That cannot be a board name. Use ASCII letters, digits, -, _ and ., starting with a "
      "letter or digit.");
  set(ErrorCode::NameTaken, "Another board already has that name. Pick another name.");
  set(ErrorCode::PolicyDenied,
      "The project's korl.toml does not let agents do that to this board. Allow it on the AI "
      "agents page.");
  set(ErrorCode::PolicyNotEditable,
      "The project's korl.toml sets the agent permissions in a way the app cannot change in "
      "place. Edit the file by hand.");
  set(ErrorCode::ClientNotFound, kClientNotFound);
  set(ErrorCode::ClientCommandFailed, "The agent's command failed.");
  set(ErrorCode::KorlNotFound,
      "The korl command-line tool is not installed, and agents start korl through it.");
  set(ErrorCode::HubUnreachable, "Lost the connection to the boards. Try again.");
  set(ErrorCode::HubServed, "Another korl app or terminal already has the boards open.");
  set(ErrorCode::Interrupted, "Stopped.");
  return t;
}();

// Whether the text at `at` starts with white space, Unicode's as well as ASCII's.
bool space_at(std::string_view text, size_t at) {
  // An `at` equal to the size gives an empty rest, which counts as white space; a larger one would
  // make substr throw.
  auto rest = text.substr(at);
  auto trimmed = korl_core::text::trim_unicode(rest);
  // The trimmed view lies inside `rest`, so its start moves only when something was cut from the
  // front. A rest that is all white space trims to nothing and is caught by the first test. Space
  // cut from the end alone leaves the start in place and gives false.
  return trimmed.empty() || trimmed.data() != rest.data();
}

// Finds the first word past any leading white space, decides whether it is plain, and then changes
// at most the first byte, so the result is as long as the message.
std::string message_rule(std::string_view message) {
  if (message.empty()) return {};
  auto trimmed = korl_core::text::trim_unicode(message);
  // The distance between the two pointers is the byte offset of the first word. A message of white
  // space alone has no word, so the offset is set to the end instead of being taken from an empty
  // view.
  size_t word = trimmed.empty() ? message.size() : trimmed.data() - message.data();
  // Advances over the letters a to z by direct comparison, so the locale plays no part and any
  // byte of a multi-byte UTF-8 character stops it.
  size_t end = word;
  while (end < message.size() && message[end] >= 'a' && message[end] <= 'z') ++end;
  // Plain means at least one letter, then white space or the end. "failed to write" stops at 6 on
  // a space and passes. "error2 happened" stops at 5 on the digit and fails, as do "e.g. this" at
  // the full stop and "can't read" at the apostrophe. "Permission denied" fails because end never
  // leaves word. White space alone passes, but has no letter to change.
  bool plain =
      word == message.size() || (end > word && (end == message.size() || space_at(message, end)));
  // Paths, quoted text, names with digits and text that already has a capital come back byte for
  // byte.
  if (!plain) return std::string(message);
  std::string out(message);
  // The first character is either white space (left alone) or the word's own lower-case letter.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Drops the backquotes that mark code in the core's texts: "`-` and `_`" becomes "- and _".
std::string without_backquotes(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c != '`'; });
  return out;
}

// Builds a sentence from the values the error carries. Each get() yields a pointer that is null
// for another kind, so a kind without a branch here, or one whose extra condition fails, runs
// through to the empty string at the end.
std::string from_data(const korl_core::Error& e) {
  using namespace error_kind;
  if (auto* v = e.get<NotProject>())
    return fmt::format("{} has no Cargo.toml, so it is not a Rust project. {}", v->value,
                       kNotProjectAdvice);
  if (auto* v = e.get<XtensaToolchainMissing>())
    return fmt::format(
        "The {} needs Espressif's Rust fork for Xtensa chips, which is not installed. Install it "
        "with Install Xtensa toolchain on the Toolchain page.",
        v->chip);
  if (auto* v = e.get<BoardChipMismatch>())
    return fmt::format("The {} does not use the {}. Choose the board's own chip.", v->board,
                       v->chip);
  // The reason is set in the middle of the sentence, after the colon, and the full stop is added
  // here.
  if (auto* v = e.get<BadProjectName>())
    return fmt::format("{} cannot be a project name: {}. Pick another name.", v->name,
                       without_backquotes(v->reason));
  // fmt::runtime turns off the compile-time check of the format string, so placeholders that ask
  // for more arguments than are passed would throw when the error is shown, not fail the build.
  if (auto* v = e.get<DeleteFailed>())
    return fmt::format(fmt::runtime(kDeleteFailed), v->path, v->source.text);
  if (auto* v = e.get<ToolMissing>()) {
    // A copy on PATH would be taken for korl's own.
    if (v->on_path) {
      return fmt::format(
          "{} is not installed where korl runs it: korl uses its own copy in {}, not {}. Install "
          "the toolchain on the Toolchain page.",
          v->value, v->korls_folder, *v->on_path);
    }
    return fmt::format("{} is not installed. Install the toolchain on the Toolchain page.",
                       v->value);
  }
  if (auto* v = e.get<BoardUnreachable>()) {
    // With a group known, the advice is to join it rather than to check the cable. The group is
    // passed twice, once for the explanation and once for the command the person can copy.
    if (v->group) {
      return fmt::format(
          "Could not talk to the board{}: {}. The port belongs to the group {}, which you are not "
          "in: add yourself with `sudo usermod -aG {} $USER`, then log out and back in.",
          v->port ? " on " + *v->port : std::string(), v->detail, *v->group, *v->group);
    }
    // The port brings its own leading " on ", so without a port the sentence closes up with no gap
    // before the colon.
    return fmt::format(
        "Could not talk to the board{}: {}. Check the cable, and make sure no other app has the "
        "port open.",
        v->port ? " on " + *v->port : std::string(), v->detail);
  }
  if (auto* v = e.get<InstallFailed>())
    return fmt::format("Could not replace {}: {}.", v->path, v->source.text);
  if (auto* v = e.get<Timeout>()) return fmt::format("Timed out after {}.", v->after);
  if (auto* v = e.get<BuildFailed>()) {
    // A build can fail without a counted error. The Problems tab would then have nothing to show,
    // so the sentence points at the output instead.
    if (v->errors == 0) return "The build failed. The output says why.";
    if (v->errors == 1) return "The build failed with 1 error. The Problems tab shows it.";
    return fmt::format("The build failed with {} errors. The Problems tab lists them.", v->errors);
  }
  // Both sizes go through size_text() and may come out in different units: 1048576 against 1047552
  // bytes reads "1.0 MB" against "1023 KB".
  if (auto* v = e.get<ImageTooLarge>())
    return fmt::format(
        "The firmware is {} and the app partition holds only {}. Make the firmware smaller, with "
        "opt-level = \"z\" or fewer features, or give it a bigger partition in espflash.toml.",
        size_text(v->flash), size_text(v->partition));
  // holder_name() returns nothing when this application holds the board itself, and "this app"
  // fills that place.
  if (auto* v = e.get<BoardLeased>())
    return fmt::format("The board is in use by {}. Try again once it is done.",
                       holder_name(v->holder).value_or("this app"));
  if (auto* v = e.get<BoardGone>())
    return fmt::format(
        "The board did not come back within {}. Press its reset button or plug it in again, then "
        "try again.",
        v->after);
  // An empty list of ports means that no board is there at all. It is let through to the code's
  // fixed sentence, which says to connect one.
  if (auto* v = e.get<PortRequired>(); v && !v->ports.empty())
    return fmt::format(
        "Several boards are plugged in ({}) and this project is not bound to one. Unplug the "
        "others, or put the board's id under [board] in the project's korl.toml.",
        fmt::join(v->ports, ", "));
  // The name is text the person typed. isolated() keeps a right-to-left name from reordering the
  // sentence around it and spells out direction controls, such as <U+202E>.
  if (auto* v = e.get<BadBoardName>())
    return fmt::format(
        "{} cannot be a board name. Use ASCII letters, digits, -, _ and ., starting with a "
        "letter or digit.",
        korl_core::text::isolated(v->value));
  if (auto* v = e.get<NameTaken>())
    return fmt::format(
        "Another board is already called {}. Pick another name, or rename that board first.",
        korl_core::text::isolated(v->name));
  if (auto* v = e.get<PolicyDenied>())
    return fmt::format(
        "The project's korl.toml does not let agents {} this board. Allow it on the AI agents "
        "page.",
        v->action);
  if (auto* v = e.get<PolicyNotEditable>())
    return fmt::format(
        "{} sets the agent permissions as an inline table or with dotted keys, which the app "
        "cannot change in place. Move them into an [agent] section, or edit the file by hand.",
        v->path);
  if (auto* v = e.get<ClientNotFound>())
    return fmt::format(fmt::runtime(kClientNotFoundNamed), v->program);
  if (auto* v = e.get<ClientCommandFailed>())
    return fmt::format("The command failed: {}.", v->detail);
  // Killed by a signal, which no stop of ours sends: the program keeps its own lower-case name.
  if (auto* v = e.get<Interrupted>(); v && v->signal)
    return korl_core::killed_by_signal(v->label.empty() ? "A program korl ran" : v->label,
                                       *v->signal) +
           ".";
  // Empty tells error() to go on to the code's sentence. An Interrupted without a signal ends here
  // and so reads "Stopped."
  return {};
}

}  // namespace

// The code is used as an index as it stands, so it must be one of the values counted by
// kErrorCodeCount. The message matters only where the table has no sentence.
std::string worded(ErrorCode code, std::string_view message) {
  auto fixed = kFixed[static_cast<size_t>(code)];
  if (!fixed.empty()) return std::string(fixed);
  return message_rule(message);
}

// Takes the path-free sentence from kFixed and adds the same advice that from_data() gives after
// the path.
std::string folder_error(const korl_core::Error& e) {
  if (!e.is<error_kind::NotProject>()) return error(e);
  return fmt::format("{} {}", kFixed[static_cast<size_t>(ErrorCode::NotProject)],
                     kNotProjectAdvice);
}

// Remote comes first because its code and message sit inside its value; the kinds from_data()
// knows by their fields are not there to be read.
std::string error(const korl_core::Error& e) {
  if (auto* remote = e.get<error_kind::Remote>())
    return worded(remote->value.code, remote->value.message);
  if (auto sentence = from_data(e); !sentence.empty()) return sentence;
  return worded(e.code(), e.message());
}

// The order of the tests matters: this application's own name and the agent form also start with
// "korl", so they must be tried before the general prefix, which would call them a terminal.
std::optional<std::string> holder_name(std::string_view holder) {
  constexpr std::string_view agent = "korl mcp (";
  if (holder == kThisApp) return std::nullopt;
  // The prefix is 10 characters long, so "korl mcp (Claude Code)" with 22 leaves 22 - 10 - 1 = 11
  // for the name. The size test keeps that subtraction from wrapping below zero. Empty brackets
  // pass and give an empty name.
  if (holder.size() > agent.size() && holder.starts_with(agent) && holder.ends_with(')'))
    return "the agent " +
           std::string(holder.substr(agent.size(), holder.size() - agent.size() - 1));
  if (holder.starts_with("korl")) return "korl in a terminal";
  return std::string(holder);
}

// Searches for the exact phrase, full stop included. A sentence reworded above must keep it word
// for word, or whatever shows the sentence no longer offers the way to the page.
bool sends_to_toolchain(std::string_view sentence) {
  return sentence.find(kToolchainPage) != std::string_view::npos;
}

// The words are a static constant, so the returned reference and its views stay valid for the
// whole run.
const SystemWords& system_words() {
#if defined(__APPLE__)
  static constexpr SystemWords kWords{"Show in Finder", "Reveal in Finder", "this Mac"};
#else
  static constexpr SystemWords kWords{"Open Containing Folder", "Open in File Manager",
                                      "this computer"};
#endif
  return kWords;
}

// The byte count, not the event count, decides whether anything was kept. With "The disk is full",
// 1 event and 300 bytes it gives "The disk is full. It keeps the 1 event recorded before then (1
// KB)."
std::string recording_stopped(std::string_view why, std::uint64_t events, std::uint64_t bytes) {
  std::string text(why);
  // The reason may come with or without its full stop; one is added only when missing, so the next
  // sentence never follows a double one.
  if (!text.empty() && text.back() != '.') text += '.';
  if (bytes == 0) return text + " Nothing was recorded before then, so no file was kept.";
  return fmt::format("{} It keeps the {} {} recorded before then ({}).", text, events,
                     events == 1 ? "event" : "events", size_text(bytes));
}

std::string size_text(uint64_t bytes) {
  // Rounds up by adding the remainder test to the quotient, which cannot overflow as adding 1023
  // to the byte count first could. 1025 bytes give 1 + 1 = 2.
  uint64_t kilobytes = bytes / 1024 + (bytes % 1024 != 0);
  // The limit applies to the rounded figure, so 1023 * 1024 + 1 bytes round to 1024 and read "1.0
  // MB", not "1024 KB". Megabytes are the largest unit, however big the count.
  if (kilobytes <= 1023) return fmt::format("{} KB", kilobytes);
  // {fmt} formats without the locale unless asked, so the decimal mark is always a full stop.
  return fmt::format("{:.1f} MB", static_cast<double>(kilobytes) / 1024.0);
}

}  // namespace korl_desktop::wording
