// The line that gives every new terminal korl's environment, appended once to the user's shell
// start-up file.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace korl_core::shell {

// What is appended: every new shell then runs `korl env` and takes what it prints.
inline constexpr std::string_view kEnvLine = "eval \"$(korl env)\"";

// ~/.zshrc for zsh, ~/.bashrc for bash, chosen by the last component of SHELL (compared
// exactly); anything else, or no user home folder, is ShellUnsupported naming the shell.
Result<std::filesystem::path> rc_file();

// Appends `line` (with a line break before it when the file does not end with one) unless a
// line of the file, trimmed, already equals it. A file that cannot be read counts as empty.
// Only WriteFailed.
Result<void> append_once(const std::filesystem::path& file, std::string_view line);

// rc_file() then append_once(kEnvLine); gives the start-up file's path.
Result<std::filesystem::path> add_line();

// Whether a line of the file, trimmed, is exactly kEnvLine; false when it cannot be read.
bool has_line(const std::filesystem::path& file);

// Takes every kEnvLine line (trimmed) out of the file; the other lines stay as they were. The new
// text replaces the file in one rename beside the file a link names, with its mode, so that a
// failed write loses nothing and a linked start-up file stays a link. Io when it cannot be read,
// WriteFailed when it cannot be written.
Result<void> remove_line(const std::filesystem::path& file);

}  // namespace korl_core::shell
