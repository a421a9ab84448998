// Reading a whole file whose name an agent chose (a recording, a source file named in the debug
// information of firmware it built): only a regular file is read, and only up to a cap, so that
// a FIFO or a device cannot hang the server and a huge file cannot fill its memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/base/descriptor.hpp"

namespace korl_mcp::bounded {

// The file opened for reading, or why it was not: the system's error text, "it is not a regular
// file", or "it is larger than <n> MiB".
std::expected<korl_core::Fd, std::string> open(const std::filesystem::path& path,
                                               std::uint64_t max_bytes);
// "it is larger than <n> MiB"
std::string too_large(std::uint64_t max_bytes);
// The file's bytes, or why they were not read, as open() says; also a file that grew past the cap
// while it was read is too large.
std::expected<std::string, std::string> read(const std::filesystem::path& path,
                                             std::uint64_t max_bytes);

}  // namespace korl_mcp::bounded
