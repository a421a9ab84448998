// Whole-file writes that never leave a half-written file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace korl_core::files {

// The sibling a rewrite goes through: the file's name with ".new" appended.
std::filesystem::path sibling_new(const std::filesystem::path& path);

// Creates missing parent folders, writes `content` to the sibling, flushes it and renames it over
// `path`. Any failure is WriteFailed naming `path`; the old file is then left as it was.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view content);

// The whole file; Io on failure (a missing file is Io with ENOENT).
Result<std::string> read_all(const std::filesystem::path& path);
// The bytes from offset `start` up to `end`, fewer when the file ends sooner; Io on failure.
Result<std::string> read_range(const std::filesystem::path& path, uint64_t start, uint64_t end);

}  // namespace korl_core::files
