/*
 * Signs small files, then checks which combinations of key, bytes, version and file name
 * verify_with accepts, and the exact reason it gives for refusing the others. Signatures come from
 * korl_test::minisign and are either used as made, edited, or paired with inputs they were not
 * made for. reason_of turns an outcome into text, so a pass, a refusal and an error of another
 * kind are all compared as strings. The reasons are matched word for word, so a change of wording
 * in the verifier fails here.
 */
#include "core/toolchain/signature.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/release_server.hpp"
#include "support/temp_home.hpp"

namespace korl_core::signature {
namespace {

namespace fs = std::filesystem;

// An unexpected pass gives "(verified)", which matches no expected reason, and an error of another
// kind gives its debug text, so a failed comparison shows what happened instead.
std::string reason_of(const Result<void>& r) {
  if (r) return "(verified)";
  if (auto* invalid = r.error().get<error::SignatureInvalid>()) return invalid->reason;
  return r.error().debug();
}

TEST(Signature, KeyIdsAreTheKeysOwnInUpperCaseHex) {
  EXPECT_EQ(key_id(korl_test::test_release_key().public_key), "51980BEE35D5AA3A");
  // minisign names a key the same way in the comment of its public key file, without the leading
  // zeros that korl always writes.
  korl_test::TempDir dir;
  for (int i = 0; i < 4; ++i) {
    const auto folder = dir / fmt::format("k{}", i);
    auto key = korl_test::new_signing_key(folder);
    const std::string pub = korl_test::read_file(folder / "key.pub");
    auto id = key_id(key.public_key);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 16u);
    // An id of zeros alone would make find_first_not_of return npos; the cap at size() - 1 then
    // keeps one last digit. An id starting "0A5" has its first other digit at index 1 and loses
    // one zero.
    const std::string trimmed = id->substr(std::min(id->find_first_not_of('0'), id->size() - 1));
    EXPECT_EQ(pub.substr(0, pub.find('\n')), "untrusted comment: minisign public key " + trimmed);
  }
  EXPECT_EQ(key_id(release_public_key()), "51980BEE35D5AA3A");  // the tests' key is linked in
  EXPECT_EQ(key_id("not a key"), std::nullopt);
  EXPECT_EQ(trusted_comment("0.2.0", "korl.tar.gz"), "korl 0.2.0 korl.tar.gz");
}

TEST(Signature, OnlyAPrehashedSignatureByTheKeyForThisVersionAndNamePasses) {
  korl_test::TempDir dir;
  const auto key = korl_test::test_release_key();
  const auto other = korl_test::new_signing_key(dir / "other");
  const fs::path file = dir.write("korl.tar.gz", "release bytes\n");
  const std::string good = korl_test::minisign(key, file, "korl 0.2.0 korl.tar.gz");
  EXPECT_TRUE(verify_with(key.public_key, file, good, "0.2.0"));

  // Each copy differs from the good file in one respect: this one has the same bytes under another
  // name, and the next keeps the name, in a folder of its own, but has one byte more.
  const fs::path renamed = dir.write("korl-x.tar.gz", "release bytes\n");
  const fs::path tampered = dir.write("t/korl.tar.gz", "release bytes!\n");
  std::string changed_comment = good;
  // The edited comment agrees with version 0.2.1, which its case asks for, so the comparison of
  // comments would pass. Only the global signature over the comment can refuse it.
  changed_comment.replace(changed_comment.find("korl 0.2.0"), 10, "korl 0.2.1");

  const std::string other_version =
      "it was signed as `korl 0.2.0 korl.tar.gz`, not `korl 0.3.0 korl.tar.gz`";
  struct Case {
    const char* what;
    fs::path file;
    std::string signature;
    std::string version;
    std::string reason;
  };
  const Case cases[] = {
      {"another version", file, good, "0.3.0", other_version},
      {"another name", renamed, good, "0.2.0",
       "it was signed as `korl 0.2.0 korl.tar.gz`, not `korl 0.2.0 korl-x.tar.gz`"},
      {"another key", file, korl_test::minisign(other, file, "korl 0.2.0 korl.tar.gz"), "0.2.0",
       "The signature was created with a different key than the one provided"},
      {"legacy", file, korl_test::minisign(key, file, "korl 0.2.0 korl.tar.gz", true), "0.2.0",
       "Only non-legacy signatures can be verified as a stream"},
      {"a changed byte", tampered, good, "0.2.0", "The signature verification failed"},
      {"a changed trusted comment", file, changed_comment, "0.2.1",
       "The signature verification failed"},
      {"minisign's own comment", file, korl_test::minisign(key, file, "timestamp:1\tfile:x"),
       "0.2.0", "it was signed as `timestamp:1\tfile:x`, not `korl 0.2.0 korl.tar.gz`"},
      {"an empty signature", file, "", "0.2.0",
       "the signature does not decode: Invalid encoding in minisign data"},
      {"not a signature", file, "<html>Bad gateway</html>\n", "0.2.0",
       "the signature does not decode: Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    auto r = verify_with(key.public_key, c.file, c.signature, c.version);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::SignatureInvalid) << c.what;
    EXPECT_EQ(reason_of(r), c.reason) << c.what;
    // The error carries the bare file name, not the path: the tampered file in folder t is still
    // reported as korl.tar.gz.
    EXPECT_EQ(r.error().get<error::SignatureInvalid>()->file, c.file.filename().string());
  }

  // A public key that does not decode gives the bare reason, without the "the signature does not
  // decode:" in front that a bad signature gets.
  EXPECT_EQ(reason_of(verify_with("RWQ", file, good, "0.2.0")),
            "Invalid encoding in minisign data");
  // The key and the signature are accepted before the file is opened.
  auto missing = verify_with(key.public_key, dir / "gone.tar.gz", good, "0.2.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::Io);
}

TEST(Signature, ASignatureOfAnAlgorithmNotKnownIsRefused) {
  korl_test::TempDir dir;
  const auto key = korl_test::test_release_key();
  const fs::path file = dir.write("korl.tar.gz", "x");
  std::string sig = korl_test::minisign(key, file, "korl 1.0 korl.tar.gz");
  // "RUQ" is base64 of "ED" and the start of the key id; "RVQ" makes the algorithm "ET".
  ASSERT_NE(sig.find("\nRUQ"), std::string::npos);
  // Searching with the line feed in front ties the match to the start of a line, so the same
  // letters further inside the base64 text are not touched. Four characters are replaced by four,
  // and only the algorithm changes.
  sig.replace(sig.find("\nRUQ"), 4, "\nRVQ");
  EXPECT_EQ(reason_of(verify_with(key.public_key, file, sig, "1.0")),
            "the signature does not decode: This signature algorithm is not supported by this "
            "implementation");
  // The same signature with Windows line ends must still pass. A carriage return left on the
  // trusted comment would make it differ from `korl 1.0 korl.tar.gz`.
  std::string crlf;
  for (char c : korl_test::minisign(key, file, "korl 1.0 korl.tar.gz")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(verify_with(key.public_key, file, crlf, "1.0"));
}

}  // namespace
}  // namespace korl_core::signature
