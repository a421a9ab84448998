// Release signatures: a downloaded release is installed only when a minisign signature by the
// release key covers it and its trusted comment says it is korl's release of the expected version
// under the expected file name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace korl_core::signature {

// The release public key built into korl (minisign's base64 form, 56 characters). A build-time
// setting; the test programs link a key of their own in its place.
std::string_view release_public_key();

// The key id of a base64 public key as 16 upper-case hexadecimal digits; nothing when the text is
// no public key.
std::optional<std::string> key_id(std::string_view public_key);

// "korl <version> <file>": the only trusted comment a release is signed with.
std::string trusted_comment(std::string_view version, std::string_view file);

// Checks the file at `path` against the text of its .minisig file: a prehashed signature (BLAKE2b-
// 512 of the file, read in blocks) by `public_key`, the global signature over the trusted comment,
// and that comment against trusted_comment(version, file name). SignatureInvalid naming the file
// with the reason; Io when the file cannot be read. Legacy signatures, which sign the bytes
// themselves, are refused.
Result<void> verify_with(std::string_view public_key, const std::filesystem::path& path,
                         std::string_view signature_text, std::string_view version);

}  // namespace korl_core::signature
