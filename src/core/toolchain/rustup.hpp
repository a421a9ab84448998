// korl's only way of talking to rustup, which the user installs and korl never does. Every
// rustup command runs in the toolchain environment, so the `esp` toolchain that espup installed
// is seen alike by every command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace korl_core::rustup {

// Succeeds when both rustup and cargo are on the toolchain environment's PATH; RustNotFound
// otherwise, or the environment's own EnvCapture failure.
Result<void> ensure();

// The version `<program> --version` prints in the toolchain environment ("rustup", "cargo"):
// the second word of its first non-blank line. Nothing when it cannot be found or read.
std::optional<std::string> program_version(std::string_view program);

// The arguments that change the stable toolchain: subcommand, action, "--toolchain", "stable",
// then the items ("component", "add", {"rust-src"}).
std::vector<std::string> change_args(std::string_view subcommand, std::string_view action,
                                     const std::vector<std::string>& items);

// Runs rustup with these arguments, its standard output sent to our standard error so that ours
// stays free for JSON. Failures as for capture.
Result<void> run(const std::vector<std::string>& args);

// rustup's standard output for these arguments (invalid UTF-8 replaced). A non-zero exit is
// CommandFailed naming "rustup <args>", an end by a signal Interrupted; standard error is dropped.
Result<std::string> capture(const std::vector<std::string>& args);

// The installed names of a kind ("component" or "target") of the stable toolchain, in rustup's
// order. Empty without a stable toolchain or when the toolchain listing fails; a failed listing of
// the kind is its error.
Result<std::vector<std::string>> installed(std::string_view kind);
// The same from a listing of `rustup toolchain list` already at hand: empty when it names no
// stable toolchain, so that rustup is never asked about a toolchain it would have to install.
Result<std::vector<std::string>> installed(std::string_view kind, std::string_view toolchains);

// The wanted names not among the installed ones (compared exactly), in wanted order.
std::vector<std::string> missing(const std::vector<std::string>& wanted,
                                 const std::vector<std::string>& installed);

// Whether a listing of `rustup toolchain list` names the toolchain: a line's first word is the
// name itself or the name followed by "-" and the host ("stable-x86_64-unknown-linux-gnu").
bool toolchain_list_has(std::string_view listing, std::string_view name);

// The first word of every line that has one, in order; rustup's notes such as "(default)" after
// it are dropped.
std::vector<std::string> parse_first_words(std::string_view text);

}  // namespace korl_core::rustup
