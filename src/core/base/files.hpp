// Whole-file writes that never leave a half-written file behind, and whole-file reads with limits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"

namespace korl_core::files {

// The mode of a new file that may hold secrets (tokens in a client's configuration).
inline constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The sibling a rewrite goes through: the file's name with ".new" appended.
std::filesystem::path sibling_new(const std::filesystem::path& path);

// What a write does with a symbolic link at its path: follow it to its target (a user who keeps
// korl.toml in a dotfile repository links it there), or replace the link itself (korl's own files,
// where a link is someone else's doing and its target is none of korl's business).
enum class Links : uint8_t { follow, replace };

// Creates missing parent folders, writes `content` to the sibling, flushes it and renames it over
// `path`. Any failure is WriteFailed naming `path`; the old file is then left as it was. Writers
// of one file take turns; a symbolic link is handled as `links` says. A file that exists keeps its
// mode; a new one (or one that replaces a link) gets `new_file` less the umask.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view content,
                          std::filesystem::perms new_file = std::filesystem::perms(0666),
                          Links links = Links::follow);

// `path` opened for writing with the extra `flags` (O_APPEND, O_TRUNC, O_NOFOLLOW), created with
// `mode` less the umask when missing, only when it is a regular file: the open never waits (a
// FIFO at the name would block it for ever) and never makes a terminal korl's own. Io on failure,
// "not a regular file" for anything else at the name (a link too, with O_NOFOLLOW).
Result<Fd> open_for_writing(const std::filesystem::path& path, int flags, mode_t mode);
// open_for_writing of a file that korl makes and keeps for itself beside another (a lock file,
// the staging sibling of a rewrite), never through a symbolic link; what stands there instead is
// refused with a text that says how to clear the way.
Result<Fd> open_own(const std::filesystem::path& path, mode_t mode);

// The sibling that edits of a file lock: the file's name with ".lock" appended.
std::filesystem::path sibling_lock(const std::filesystem::path& path);

// Locks `path` for an edit that reads, changes and writes it back, until the descriptor goes:
// two such edits at once would otherwise both read the old text, and the second write would lose
// the first one's change. The lock is held on the ".lock" sibling (created when missing, never
// removed), since the file itself is replaced by every write; a symbolic link is followed as
// write_atomic follows it, so that every name of one file shares one lock. Waits for the edit
// under way. Fails with WriteFailed naming `path`. Taking the lock again in the same process
// while it is held waits forever: callers take it once, around the whole edit.
Result<Fd> lock_edits(const std::filesystem::path& path);

// How much a whole-file read takes: text that people and tools write (project files, the ports
// file, the update cache, lock files) stays far below kTextLimit; firmware images, recordings and
// the agent log may be large.
inline constexpr uint64_t kTextLimit = uint64_t{16} << 20;
inline constexpr uint64_t kLargeLimit = uint64_t{1} << 30;

// `path` opened for blocking reads, only when it is a regular file of at most `max_bytes`: the
// open itself never waits (on a FIFO without a writer, say). Fails as read_all does.
Result<Fd> open_regular(const std::filesystem::path& path, uint64_t max_bytes);
// The whole file, read only when it is a regular file (a FIFO or a device would block or never
// end) of at most `max_bytes`. Io on failure: a missing file is Io with ENOENT, a folder with
// EISDIR, anything else but a regular file "not a regular file", a larger one "larger than 16 MiB"
// (its limit).
Result<std::string> read_all(const std::filesystem::path& path, uint64_t max_bytes = kTextLimit);
// The bytes from offset `start` up to `end`, fewer when the file ends sooner; Io on failure,
// and a file that is not a regular one fails as in read_all.
Result<std::string> read_range(const std::filesystem::path& path, uint64_t start, uint64_t end);

}  // namespace korl_core::files
