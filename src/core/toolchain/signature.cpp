/*
 * Checks that a file was signed with minisign by the holder of a given public key, under the
 * expected version and file name. verify_with() decodes key and signature, hashes the file and
 * makes two Ed25519 checks, one over the digest and one over the signature joined with its trusted
 * comment. Only then is the comment compared with the expected text, since before the second check
 * it could be anyone's. A refusal becomes SignatureInvalid with a reason, while an error in
 * reading the file is passed on as it is.
 */
#include "core/toolchain/signature.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/toolchain/fetch.hpp"

namespace korl_core::signature {
namespace {

constexpr std::size_t kKeyIdBytes = 8;

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view kOtherKey =
    "The signature was created with a different key than the one provided";
constexpr std::string_view kVerificationFailed = "The signature verification failed";
constexpr std::string_view kLegacy = "Only non-legacy signatures can be verified as a stream";

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  // True for the "ED" kind, which signs the BLAKE2b-512 digest of the file; false for "Ed", which
  // signs the file's bytes themselves.
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  // Covers the bytes of `signature` followed by the trusted comment, which ties the comment to
  // this one signature.
  std::array<unsigned char, crypto_sign_BYTES> global{};
};

// The whole text as base64 of exactly `size` bytes.
std::optional<std::vector<unsigned char>> base64(std::string_view text, std::size_t size) {
  // The spare byte lets a text that is one byte too long decode, to be refused by the length
  // check; a still longer one runs out of buffer and fails in the decoder.
  std::vector<unsigned char> out(size + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first character that is not base64 and still
  // reports success, so `end` must be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::expected<PublicKey, std::string_view> parse_key(std::string_view text) {
  auto bytes = base64(text::trim(text), 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES);
  if (!bytes) return std::unexpected(kInvalidEncoding);
  // A public key starts with "Ed" for both kinds of signature, so "ED" is refused here although
  // parse_signature() accepts it.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(kUnexpectedAlgorithm);
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

// The four lines of a .minisig file: untrusted comment, signature, trusted comment, global
// signature. A CR before a line break belongs to the break.
std::expected<Signature, std::string_view> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines;
  // Reads one line more than the four wanted: a blank fifth is dropped below, another makes the
  // count wrong. A line break after the fourth line leaves the text empty and so opens no fifth.
  while (!text.empty() && lines.size() < 5) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read again.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  while (lines.size() > 4 && lines.back().empty()) lines.pop_back();
  constexpr std::string_view kUntrusted = "untrusted comment:";
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(kInvalidEncoding);
  }
  auto bytes = base64(text::trim(lines[1]), 2 + kKeyIdBytes + crypto_sign_BYTES);
  auto global = base64(text::trim(lines[3]), crypto_sign_BYTES);
  if (!bytes || !global) return std::unexpected(kInvalidEncoding);
  Signature sig;
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(kUnsupportedAlgorithm);
  }
  std::memcpy(sig.key_id.data(), bytes->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), bytes->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  // Kept byte for byte, without trimming, because the global signature covers exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global.data(), global->data(), crypto_sign_BYTES);
  return sig;
}

// BLAKE2b-512 of the file, read in blocks so that any size is checked in constant memory.
Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>> file_digest(
    const std::filesystem::path& path) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  KORL_CHECK(fetch::read_blocks(path, [&](const unsigned char* data, std::size_t size) {
    crypto_generichash_update(&state, data, size);
  }));
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

std::optional<std::string> key_id(std::string_view public_key) {
  auto key = parse_key(public_key);
  if (!key) return std::nullopt;
  std::uint64_t id = 0;
  // The id is stored with its lowest byte first, so the loop runs from the last byte to the first:
  // 01 02 03 04 05 06 07 08 gives "0807060504030201". The fixed width keeps leading zeros.
  for (std::size_t i = kKeyIdBytes; i-- > 0;) id = (id << 8) | key->id[i];
  return fmt::format("{:016X}", id);
}

std::string trusted_comment(std::string_view version, std::string_view file) {
  return fmt::format("korl {} {}", version, file);
}

Result<void> verify_with(std::string_view public_key, const std::filesystem::path& path,
                         std::string_view signature_text, std::string_view version) {
  // Only the name counts, not the folder, and it is part of the expected comment. The file must
  // therefore still carry the name it was signed under when it is checked.
  std::string file = text::lossy_utf8(path.filename().native());
  auto invalid = [&](std::string reason) {
    return fail(error::SignatureInvalid{file, std::move(reason)});
  };
  // sodium_init() returns 1 when the library is already started, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return invalid("the signature library could not start");
  auto key = parse_key(public_key);
  if (!key) return invalid(std::string(key.error()));
  auto sig = parse_signature(signature_text);
  if (!sig) return invalid(fmt::format("the signature does not decode: {}", sig.error()));
  // The id proves nothing by itself; comparing it first gives a wrong key its own reason instead
  // of a failed verification.
  if (sig->key_id != key->id) return invalid(std::string(kOtherKey));
  if (!sig->prehashed) return invalid(std::string(kLegacy));

  auto digest = KORL_TRY(file_digest(path));
  if (crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(),
                                  key->key.data()) != 0) {
    return invalid(std::string(kVerificationFailed));
  }
  std::vector<unsigned char> signed_comment(sig->signature.begin(), sig->signature.end());
  signed_comment.insert(signed_comment.end(), sig->trusted_comment.begin(),
                        sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global.data(), signed_comment.data(), signed_comment.size(),
                                  key->key.data()) != 0) {
    return invalid(std::string(kVerificationFailed));
  }
  std::string expected = trusted_comment(version, file);
  // A genuine signature of another release passes both checks above: one made for version 3.2.0
  // but offered as 3.3.0 is refused only here.
  if (sig->trusted_comment != expected) {
    return invalid(fmt::format("it was signed as `{}`, not `{}`", sig->trusted_comment, expected));
  }
  return {};
}

}  // namespace korl_core::signature
