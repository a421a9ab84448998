/*
 * Drives the fetch functions with real curl and tar processes against a test server and temporary
 * folders. Besides the kind of error, the failure tests look at what is left on disk: the old
 * program must stay, and no staging file or work folder may remain. The server's list of requests
 * shows how often curl asked and that a refused file name leads to no request at all. Variables
 * such as TMPDIR are redirected, so leftovers can be found by looking into one known folder.
 */
#include "core/toolchain/fetch.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/release_server.hpp"
#include "support/temp_home.hpp"

namespace korl_core::fetch {
namespace {

namespace fs = std::filesystem;

TEST(Fetch, BaseAddressesComeFromTheEnvironmentWithoutTrailingSlashes) {
  struct Case {
    std::optional<std::string> base, tools;
    std::string release_base, tools_base;
  };
  // When only KORL_BASE_URL is set it serves both addresses, and with both set each goes its own
  // way. Blank values and values that are not UTF-8 count as unset and give the built-in
  // addresses.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://releases.korl.dev", "https://tools.korl.dev"},
      {"http://127.0.0.1:9/", std::nullopt, "http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://a//", "http://t/x/", "http://a", "http://t/x"},
      {"   ", "\t", "https://releases.korl.dev", "https://tools.korl.dev"},
      {"", "http://t", "https://releases.korl.dev", "http://t"},
      {"///", std::nullopt, "", ""},                             // only slashes: present and empty
      {" http://a ", std::nullopt, " http://a ", " http://a "},  // not trimmed
      {"http://\xff", std::nullopt, "https://releases.korl.dev", "https://tools.korl.dev"},
  };
  for (const auto& c : cases) {
    korl_test::ScopedEnv base("KORL_BASE_URL", c.base);
    korl_test::ScopedEnv tools("KORL_TOOLS_URL", c.tools);
    EXPECT_EQ(release_base(), c.release_base) << c.base.value_or("(unset)");
    EXPECT_EQ(tools_base(), c.tools_base) << c.base.value_or("(unset)");
  }
  // The triple is fixed at compile time, so this expectation fits a build that takes the last
  // branch of host_target, not one for aarch64.
  EXPECT_EQ(host_target(), "x86_64-unknown-linux-gnu");
}

TEST(Fetch, TextCarriesTheHttpStatusAndFailsOnlyWhenCurlDoes) {
  korl_test::ReleaseServer server;
  server.put("v1/latest.txt", "version=0.2.0\n");
  server.put("missing.txt", "no such product\n");
  server.status("missing.txt", 404);

  // The body ends in a newline and the trailer starts with one, hence the empty line between them.
  EXPECT_EQ(text(server.url() + "/v1/latest.txt?product=cli").value_or("(failed)"),
            "version=0.2.0\n\nhttp_status=200\n");
  EXPECT_EQ(text(server.url() + "/missing.txt").value_or("(failed)"),
            "no such product\n\nhttp_status=404\n");
  // One request per call: the query string arrives unchanged, and the 404 is not tried again
  // although text() allows one retry.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"/v1/latest.txt?product=cli", "/missing.txt"}));

  // Nothing listens on port 9 of the loopback address.
  auto refused = text("http://127.0.0.1:9/v1/latest.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::Fetch);
  EXPECT_EQ(refused.error().get<error::Fetch>()->url, "http://127.0.0.1:9/v1/latest.txt");
  // 7 is curl's exit code for a failed connection, so the detail carries curl's own words and not
  // the fallback "no response".
  EXPECT_NE(refused.error().get<error::Fetch>()->detail.find("curl: (7)"), std::string::npos)
      << refused.error().debug();

  // An address that looks like an option stays an address.
  auto option = text("--version");
  // Read as an option, --version would make curl print its version and succeed, so the failure
  // proves that it was taken as an address.
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().code(), ErrorCode::Fetch);
}

// curl says what went wrong once per attempt; the failure says it once.
TEST(Fetch, AFailureRepeatedOnEveryTryIsToldOnce) {
  korl_test::ReleaseServer server;
  server.put("busy.txt", "try later\n");
  // curl counts 503 among the passing errors worth another try, unlike 404.
  server.status("busy.txt", 503);
  auto busy = small_file(server.url() + "/busy.txt");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "could not fetch " + server.url() +
                                        "/busy.txt: curl: (22) The requested URL returned error: "
                                        "503");
  // The first try and the two retries that small_file allows.
  EXPECT_EQ(server.requests().size(), 3u);
}

// The service's answers are a few hundred bytes: a larger one is refused as it arrives, whether
// or not it says its size first, rather than held whole in memory.
TEST(Fetch, TextRefusesAnAnswerLargerThanItsLimit) {
  korl_test::ReleaseServer server;
  server.put("v1/fits.txt", std::string(kTextLimit - 100, 'v'));
  // One byte over the limit is already too much.
  server.put("v1/announced.txt", std::string(kTextLimit + 1, 'v'));
  // 256 << 20 is 256 MiB, far beyond the limit, so the capture has to stop reading long before the
  // end.
  server.endless("v1/streamed.txt", uint64_t{256} << 20);
  // The body has 100 bytes less than the limit and the trailer adds 17, which leaves 83 below it.
  EXPECT_EQ(text(server.url() + "/v1/fits.txt").value_or("(failed)").size(), kTextLimit - 83);
  for (const char* path : {"/v1/announced.txt", "/v1/streamed.txt"}) {
    SCOPED_TRACE(path);
    auto refused = text(server.url() + path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::Fetch);
  }
}

TEST(Fetch, DownloadChecksTheDigestAndSavesOnlyUnderAPlainName) {
  korl_test::ReleaseServer server;
  korl_test::TempDir dir;
  const fs::path served = server.put("files/tool.tar.gz", "archive bytes");
  const std::string digest = korl_test::sha256_of(served);
  EXPECT_EQ(sha256_file(served).value_or("(failed)"), digest);
  // Every artifact points at the same served file and only the name and digest vary, so a failure
  // comes from one of those two. The 13 is the length of "archive bytes".
  auto artifact = [&](std::string file, std::string sha) {
    return Artifact{std::move(file), server.url() + "/files/tool.tar.gz", std::move(sha), 13,
                    std::nullopt};
  };

  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // upper-case digest must still match.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::uint64_t> told;
  // Neither "new" nor "folder" exists yet; download has to create both levels.
  auto ok = download(artifact("tool.tar.gz", upper), dir / "new" / "folder",
                     [&](std::uint64_t received) { told.push_back(received); });
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(*ok, dir / "new" / "folder" / "tool.tar.gz");
  EXPECT_EQ(korl_test::read_file(*ok), "archive bytes");
  // The bytes that have arrived, told as they grow and last as the whole file.
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), 13u);
  // How many sizes are told depends on timing, since a file this small may be complete before the
  // first poll. Only the order and the last value are certain.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));

  const std::string wrong(64, '0');
  auto mismatch = download(artifact("tool.tar.gz", wrong), dir / "m");
  ASSERT_FALSE(mismatch);
  ASSERT_EQ(mismatch.error().code(), ErrorCode::ChecksumMismatch);
  auto* e = mismatch.error().get<error::ChecksumMismatch>();
  EXPECT_EQ(e->file, "tool.tar.gz");
  EXPECT_EQ(e->expected, wrong);
  EXPECT_EQ(e->actual, digest);
  EXPECT_TRUE(fs::exists(dir / "m" / "tool.tar.gz"));  // left for the caller to remove

  // The artifact's digest would be right, so the failure has to come from the 404 and not from the
  // comparison.
  auto gone = download(Artifact{"x", server.url() + "/nothing", digest, {}, {}}, dir / "g");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), ErrorCode::Fetch);
  EXPECT_NE(gone.error().message().find("404"), std::string::npos) << gone.error().message();

  // Taken before the loop, so that the later comparison shows the names were refused before curl
  // ran.
  const std::size_t before = server.requests().size();
  for (std::string bad : {"../x", "/etc/x", "a/b", "..", ".", ""}) {
    auto refused = download(artifact(bad, digest), dir / "r" / "in");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code(), ErrorCode::Manifest) << bad;
  }
  EXPECT_EQ(server.requests().size(), before);  // nothing was fetched for them
  // Joined to r/in, the name "../x" would have been saved as r/x.
  EXPECT_FALSE(fs::exists(dir / "r" / "x"));
}

TEST(Fetch, ExtractWantsTheProgramAtTheArchivesTop) {
  korl_test::TempDir dir;
  const fs::path good = korl_test::make_archive(dir.path(), "good.tar.gz", {{"espflash", "#!"}});
  // The folder is left out on purpose for this first call; the same archive unpacks once it
  // exists.
  auto found = extract(good, dir / "out-good", "espflash");
  EXPECT_FALSE(found);  // the folder must exist: tar does not create it
  fs::create_directories(dir / "out-good");
  found = extract(good, dir / "out-good", "espflash");
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(*found, dir / "out-good" / "espflash");

  const fs::path nested =
      korl_test::make_archive(dir.path(), "nested.tar.gz", {{"bin/espflash", "#!"}});
  fs::create_directories(dir / "out-nested");
  // tar succeeds here, but the program lies in bin/ and extract looks only at the top level, so
  // the error is about the missing program and not about the command.
  auto missing = extract(nested, dir / "out-nested", "espflash");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "nested.tar.gz did not contain a `espflash` binary. Nothing was installed.");

  const fs::path broken = dir.write("broken.tar.gz", "not gzip at all");
  auto failed = extract(broken, dir / "out-nested", "espflash");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::CommandFailed);
  // The code in the message is tar's own exit status. This message gives the archive's full path,
  // while the one for a missing program gives only its file name.
  EXPECT_EQ(failed.error().message(), "extracting " + broken.string() + " failed (exit code 2)");
}

TEST(Fetch, InstallReplacesTheProgramInOneRename) {
  korl_test::TempDir dir;
  const fs::path source = dir.write("new-espflash", "new");
  const fs::path destination = dir / "bin" / "espflash";
  ASSERT_TRUE(install(source, destination));  // parent folders made
  // The first call had no file to replace; putting old content back makes the second one rename
  // over an existing program.
  dir.write("bin/espflash", "old");
  ASSERT_TRUE(install(source, destination));
  EXPECT_EQ(korl_test::read_file(destination), "new");
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  // The mask removes the file type but keeps the set-user-ID, set-group-ID and sticky bits, so the
  // comparison also shows that none of these is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(dir / "bin" / "espflash.new"));

  // A folder in the program's place cannot be renamed over: it stays, and no .new is left.
  dir.write("busy/espflash/inside", "x");
  // The copy to espflash.new succeeds and only the rename fails, so this reaches the branch that
  // removes the staging file.
  auto failed = install(source, dir / "busy" / "espflash");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::InstallFailed);
  EXPECT_EQ(failed.error().get<error::InstallFailed>()->path, (dir / "busy" / "espflash").string());
  EXPECT_TRUE(fs::exists(dir / "busy" / "espflash" / "inside"));
  EXPECT_FALSE(fs::exists(dir / "busy" / "espflash.new"));
}

TEST(Fetch, FetchBinaryInstallsAToolOrNothingAndLeavesNoWorkFolder) {
  korl_test::ReleaseServer server;
  korl_test::TempDir dir;
  // Work folders are created below TMPDIR, so an empty dir/tmp later proves that they were
  // removed.
  korl_test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  // The folder must exist, because WorkFolder::create falls back to /tmp when TMPDIR does not name
  // a folder.
  fs::create_directories(dir / "tmp");
  // Built in the server's root, so the archive can be fetched under its own file name.
  const fs::path archive =
      korl_test::make_archive(server.root(), "espflash.tar.gz", {{"espflash", "v2"}});
  const std::string digest = korl_test::sha256_of(archive);
  const Artifact good{"espflash.tar.gz", server.url() + "/espflash.tar.gz", digest, {}, {}};
  const fs::path destination = dir / "home" / "bin" / "espflash";

  ASSERT_TRUE(fetch_binary(good, "espflash", destination));
  EXPECT_EQ(korl_test::read_file(destination), "v2");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));

  // Known old content, against which each failing case below is checked for having left the
  // installed program alone.
  dir.write("home/bin/espflash", "v1");
  struct Case {
    const char* what;
    Artifact artifact;
    std::string program;
    ErrorCode code;
  };
  // The cases stop at different steps: the digest comparison, the search for the unpacked program,
  // the transfer and the check of the file name.
  const Case cases[] = {
      {"wrong digest",
       {"espflash.tar.gz", good.url, std::string(64, 'a'), {}, {}},
       "espflash",
       ErrorCode::ChecksumMismatch},
      {"missing program", good, "cargo-espflash", ErrorCode::ArchiveMissing},
      {"no such file",
       {"espflash.tar.gz", server.url() + "/none", digest, {}, {}},
       "espflash",
       ErrorCode::Fetch},
      {"escaping name", {"../espflash", good.url, digest, {}, {}}, "espflash", ErrorCode::Manifest},
  };
  for (const auto& c : cases) {
    auto r = fetch_binary(c.artifact, c.program, destination);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what << ": " << r.error().debug();
    EXPECT_EQ(korl_test::read_file(destination), "v1") << c.what;
    // Besides a forgotten work folder this would reveal the escaping name, since "../espflash"
    // seen from a work folder lies directly in dir/tmp.
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "espflash")) << c.what;
  }
}

TEST(Fetch, WorkFoldersAreFreshAndPrivate) {
  korl_test::TempDir dir;
  korl_test::ScopedEnv tmp("TMPDIR", dir.path().string());
  fs::path kept;
  {
    // Both folders exist at once with the same prefix, so only the random characters can keep
    // their names apart.
    auto a = WorkFolder::create("korl-fetch-espflash-");
    auto b = WorkFolder::create("korl-fetch-espflash-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(a->path().parent_path(), dir.path());
    EXPECT_TRUE(a->path().filename().string().starts_with("korl-fetch-espflash-"));
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder would not pass as one.
    ASSERT_EQ(::lstat(a->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A copy, because the path inside the object is gone once the block ends.
    kept = a->path();
    // The temporary stream is closed at the end of this statement. The file makes the folder
    // non-empty, so its removal has to include the contents.
    std::ofstream(kept / "inside") << "x";
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace korl_core::fetch
