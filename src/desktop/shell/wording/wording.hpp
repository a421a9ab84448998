// The desktop's sentences for core errors. The core words its errors for a terminal (flags,
// subcommands); a person in a window reads these instead, in toasts, banners, rows and dialogs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace korl_desktop::wording {

// The sentence for an error: one built from its data where its kind has one, else the fixed
// sentence of its code, else the core's text after the message rule. Interrupted reads
// "Stopped." unless a signal ended the program, which is then named with it; a caller that
// knows no stop of its own was asked for words an Interrupted without a signal itself.
std::string error(const korl_core::Error& error);
// The sentence for an error shown after the folder it is about ("Could not open ~/x: …"): a
// folder that is not a project is not named a second time.
std::string folder_error(const korl_core::Error& error);

// The fixed sentence of a code, or, for a code without one, the message with its first letter
// capitalised when its first word is a plain lower-case word. Errors that came from another
// process arrive as a code and a message and are worded here.
std::string worded(korl_core::ErrorCode code, std::string_view message);

// Whether a sentence sends the person to the Toolchain page, so that what shows it can offer the
// way there.
bool sends_to_toolchain(std::string_view sentence);

// Who holds a board, in words; nothing when the holder is this application ("korl desktop").
std::optional<std::string> holder_name(std::string_view holder);

// Words for what only one system has, the few that sentences around them are built from. On
// Linux the file manager stands for Finder and "this computer" for "this Mac".
struct SystemWords {
  std::string_view show_file;    // shows where a file lies: "Show in Finder"
  std::string_view show_folder;  // opens a folder: "Reveal in Finder"
  std::string_view computer;     // the machine korl runs on: "this Mac"
};
const SystemWords& system_words();

// What a recording that stopped on a failed write says: why (a sentence), and what its file
// kept: "<why> It keeps the 141 events recorded before then (1.0 MB)." or, with nothing kept,
// "<why> Nothing was recorded before then, so no file was kept."
std::string recording_stopped(std::string_view why, std::uint64_t events, std::uint64_t bytes);

// A byte count as people read it: whole kilobytes (rounded up) up to 1023 KB, else megabytes
// with one decimal, always with a full stop whatever the locale.
std::string size_text(uint64_t bytes);

}  // namespace korl_desktop::wording
