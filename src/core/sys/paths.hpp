// Where korl keeps its own files: the home folder (normally ~/.korl, moved by KORL_HOME) and the
// fixed names under it, plus cargo's bin folder and the user's home folder. Nothing here fails.
#pragma once

#include <filesystem>
#include <optional>

namespace korl_core::paths {

// KORL_HOME when set and not empty (unchanged, even when relative); else the user's home folder
// joined with ".korl"; else a private folder of this user under /tmp (see private_home_under).
// Computed afresh at every call.
std::filesystem::path home();
std::filesystem::path hub_socket();  // home/hub.sock
std::filesystem::path bin_dir();     // home/bin
std::filesystem::path sessions();    // home/sessions
std::filesystem::path agent_log();   // home/agent.log
// home/.korl-home: tells korl's home from a folder that merely holds a `bin` folder, so that
// uninstalling removes only a folder korl made its own.
std::filesystem::path home_marker();
// Creates the home folder when missing and then writes the marker into it: a folder that was
// there before is left unmarked. Called where korl first puts its files in the home; a failure is
// ignored, as the marker only tells uninstalling that the folder is korl's.
void mark_home();

// CARGO_HOME/bin when CARGO_HOME is set and not empty, else <user home>/.cargo/bin; absent when
// the user has no home folder.
std::optional<std::filesystem::path> cargo_bin();

// HOME when set and not empty, else this user's entry in the password database; absent when
// neither gives a folder.
std::optional<std::filesystem::path> user_home();

// The path made canonical (absolute, links resolved), or unchanged when that fails, for example
// because it does not exist: the caller's own error then names the path as the user wrote it.
std::filesystem::path absolute(const std::filesystem::path& path);

namespace detail {
// A user without a home folder must not get a predictable folder in world-writable /tmp, from
// which korl would later run programs and source a script: another user could plant it first.
// So the home is <root>/korl-<uid>, created with mode 0700 and accepted only when it is a real
// folder (not a link) owned by this user with no group or other permissions. Otherwise it is a
// fresh folder from mkdtemp under root, made once and kept in `fresh`. When even that fails the
// result is a path below /dev/null, so that every use of it fails instead of landing elsewhere.
std::filesystem::path private_home_under(const std::filesystem::path& root,
                                         std::optional<std::filesystem::path>& fresh);
}  // namespace detail

}  // namespace korl_core::paths
