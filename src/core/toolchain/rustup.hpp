// korl's only way of talking to rustup, which the user installs and korl never does. Every
// rustup command runs in the toolchain environment, so the `esp` toolchain that espup installed
// is seen alike by every command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace korl_core::rustup {

// Succeeds when both rustup and cargo are on the toolchain environment's PATH; RustNotFound
// otherwise, or the environment's own EnvCapture failure.
Result<void> ensure();

// rustup's standard output for these arguments (invalid UTF-8 replaced). A non-zero exit is
// CommandFailed naming "rustup <args>", an end by a signal Interrupted; standard error is dropped.
Result<std::string> capture(const std::vector<std::string>& args);

// Whether a listing of `rustup toolchain list` names the toolchain: a line's first word is the
// name itself or the name followed by "-" and the host ("stable-x86_64-unknown-linux-gnu").
bool toolchain_list_has(std::string_view listing, std::string_view name);

// The first word of every line that has one, in order; rustup's notes such as "(default)" after
// it are dropped.
std::vector<std::string> parse_first_words(std::string_view text);

}  // namespace korl_core::rustup
