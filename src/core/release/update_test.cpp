/*
 * Drives the update code end to end and in pieces. The pure decisions (which copies may be
 * replaced, when a refresh is due) are checked with tables of inputs, while the check and the
 * signed download run against a local release server. The cache file ties the parts together: a
 * command-line check writes it, and the notice, the refresh decision and the tool versions read it
 * back. Environment variables steer nearly all of this, so a test sets up its temporary home and
 * scoped variables before the first call and relies on their being undone in reverse order.
 */
#include "core/release/update.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <functional>
#include <map>
#include <thread>

#include "core/release/bundle.hpp"
#include "core/toolchain/signature.hpp"
#include "support/process.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Bundle, AnApplicationFolderHoldsAnExecutableKorlDesktopBesideKorl) {
  korl_test::TempHome home;
  const fs::path app = home.root() / "opt" / "korl";
  home.dir().write("opt/korl/korl", "#!/bin/sh\n");
  home.dir().write("opt/korl/korl-desktop", "#!/bin/sh\n");
  home.dir().write("plain/korl-desktop", "not a program\n");  // not executable
  // A directory normally carries execute bits too, so looking at the mode alone would take this
  // folder for the application's program.
  fs::create_directories(home.root() / "folder" / "korl-desktop");
  fs::permissions(app / "korl-desktop", fs::perms(0755));
  EXPECT_EQ(bundle::app_of(app / "korl"), app);
  EXPECT_EQ(bundle::app_of(home.root() / "plain" / "korl"), std::nullopt);
  EXPECT_EQ(bundle::app_of(home.root() / "folder" / "korl"), std::nullopt);
  // A bare name has an empty parent path. It must not be read as "the current folder", or the
  // answer would depend on where korl was started.
  EXPECT_EQ(bundle::app_of("korl"), std::nullopt);

  // The command-line link counts when it leads, through any links, to the folder's own korl.
  EXPECT_FALSE(bundle::linked_cli(app));
  // Creating a symlink makes no parent folders and throws when one is missing, so bin comes first.
  fs::create_directories(home.korl_home() / "bin");
  // Two links in a row, cli_link to hop to the real korl, show that the whole chain is followed
  // and not just its first step.
  fs::create_symlink(app / "korl", home.root() / "hop");
  fs::create_symlink(home.root() / "hop", bundle::cli_link());
  EXPECT_TRUE(bundle::linked_cli(app));
  fs::remove(home.root() / "hop");  // now dangling
  EXPECT_FALSE(bundle::linked_cli(app));
}

TEST(Update, InstallLocationRefusesCopiesOthersUpdate) {
  korl_test::TempHome home;
  const fs::path cargo_bin = home.cargo_home() / "bin";
  fs::create_directories(cargo_bin);

  // Only korl-desktop is created. The korl beside it does not exist, so the verdict rests on the
  // neighbour and not on the program being there.
  home.dir().write("opt/korl/korl-desktop", "");
  fs::permissions(home.root() / "opt" / "korl" / "korl-desktop", fs::perms(0755));
  auto app = install_location(home.root() / "opt" / "korl" / "korl");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().code(), ErrorCode::ManagedByApp);
  // The comma after the folder pins that the message names the folder itself: in a message naming
  // opt/korl/korl the folder would be followed by a slash.
  EXPECT_NE(app.error().message().find((home.root() / "opt" / "korl").string() + ","),
            std::string::npos)
      << app.error().message();

  // These are paths of the real machine, outside the temporary home. The application test comes
  // first in install_location, so an executable korl-desktop in the machine's own /usr/bin would
  // turn the first answer into ManagedByApp.
  for (const char* system : {"/usr/bin/korl", "/usr/libexec/korl/korl"}) {
    auto owned = install_location(system);
    ASSERT_FALSE(owned) << system;
    EXPECT_EQ(owned.error().message(),
              fmt::format("this korl ({}) belongs to the system's package manager. Update it "
                          "with that package manager instead.",
                          system));
  }
  // The roots are compared part by part. /usr/local/bin/korl lies under both /usr and /usr/local,
  // and the second lets it through; /usrx/bin/korl already differs at its first name, where a
  // comparison of plain text would have matched "/usr".
  EXPECT_TRUE(install_location("/usr/local/bin/korl"));
  EXPECT_TRUE(install_location("/usrx/bin/korl"));

  // install_location resolves cargo's folder but takes the program's path as given, so this
  // matches only while the temporary home's own path contains no links.
  auto cargo = install_location(cargo_bin / "korl");
  ASSERT_FALSE(cargo);
  EXPECT_EQ(cargo.error().code(), ErrorCode::ManagedByCargo);
  EXPECT_NE(cargo.error().message().find((cargo_bin / "korl").string()), std::string::npos);

  EXPECT_TRUE(install_location(home.root() / "opt" / "other" / "korl"));
  // Only the direct parent folder counts as cargo's, because cargo puts its programs straight into
  // bin; a deeper folder is someone else's.
  EXPECT_TRUE(install_location(cargo_bin / "sub" / "korl"));
  EXPECT_TRUE(install_location("korl"));  // no parent folder
}

TEST(Update, CargoBinFolderIsComparedResolved) {
  korl_test::TempHome home;
  // CARGO_HOME reached through a link, and without CARGO_HOME the one in the user's home.
  const fs::path real = home.root() / "real-cargo";
  fs::create_directories(real / "bin");
  fs::create_directory_symlink(real, home.root() / "cargo-link");
  {
    // The program is given by its real path and CARGO_HOME by the link. Resolving turns
    // cargo-link/bin into real-cargo/bin, and only then are the two equal.
    korl_test::ScopedEnv cargo("CARGO_HOME", (home.root() / "cargo-link").string());
    EXPECT_EQ(install_location(real / "bin" / "korl").error().code(), ErrorCode::ManagedByCargo);
  }
  // Unset, not empty, so that the fallback to .cargo in the user's home applies. If that folder
  // does not exist it cannot be resolved, and install_location compares the unresolved path
  // instead.
  korl_test::ScopedEnv no_cargo("CARGO_HOME", std::nullopt);
  EXPECT_EQ(install_location(home.home() / ".cargo" / "bin" / "korl").error().code(),
            ErrorCode::ManagedByCargo);
  // The same path was refused a moment ago. The variable is looked up again on each call, so
  // nothing may be remembered between calls.
  EXPECT_TRUE(install_location(real / "bin" / "korl"));
}

TEST(Update, OwnPathIsTheRunningProgramResolved) {
  auto path = own_path();
  ASSERT_TRUE(path) << path.error().debug();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(*path, fs::canonical(*path));
  // The running program here is the test binary, so renaming that build target breaks this line.
  EXPECT_EQ(path->filename(), "korl_core_tests");
}

// The cache as the update check writes it.
std::string cache_text(std::uint64_t checked_at, std::string_view latest,
                       std::optional<std::string_view> notes = std::nullopt) {
  // Keeps the key order of write_cache: checked_at, latest, notes_url, then tools. Absent notes
  // leave the line out altogether, which is what makes the notice's notes_url empty. The tool line
  // at the end is one the notice and refresh_due have to pass over.
  std::string text =
      "checked_at=" + std::to_string(checked_at) + "\nlatest=" + std::string(latest) + "\n";
  if (notes) text += "notes_url=" + std::string(*notes) + "\n";
  return text + "tool.espflash=3.3.0\n";
}

std::uint64_t now_s() {
  // Cuts to whole seconds just as the code under test does, so a time taken before a call is never
  // greater than the one the call stores, as long as the clock is not set back.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(Update, NoticeComesFromANewerLatestWhateverTheCachesAge) {
  korl_test::TempHome home;
  korl_test::ScopedEnv checks_on("KORL_NO_UPDATE_CHECK", std::nullopt);
  // The table below is laid out around this version. When the version is raised this stops the
  // test first, and the rows have to move with it.
  ASSERT_EQ(running_version(), "0.1.1");
  EXPECT_EQ(cache_path(), home.korl_home() / "update-check");

  EXPECT_EQ(notice(), std::nullopt);  // no cache at all

  struct Case {
    std::string cache;
    std::optional<std::string> latest;  // of the notice, when there is one
  };
  // checked_at plays no part here: a time of 1, in 1970, still gives a notice for 0.1.2. An equal
  // version gives none, and neither does 0.1.1-rc.1, since a pre-release sorts before its release.
  // The last two rows have no latest line at all.
  const Case cases[] = {
      {cache_text(now_s(), "0.2.0"), "0.2.0"},
      {cache_text(1, "0.1.2"), "0.1.2"},  // decades old
      {cache_text(now_s(), "0.1.1"), std::nullopt},
      {cache_text(now_s(), "0.1.1-rc.1"), std::nullopt},
      {cache_text(now_s(), "0.1.0"), std::nullopt},
      // A latest version with text after it is no version: never a notice, nor its text shown.
      {cache_text(now_s(), "9.0.0garbage"), std::nullopt},
      {cache_text(now_s(), "9.0.0\x1b[2J\x1b]0;pwned\x07"), std::nullopt},
      {"checked_at=1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    home.dir().write("home/.korl/update-check", c.cache);
    // A notice also needs a copy korl may replace, and that copy is the test binary. Run from
    // cargo's bin folder or from under /usr, the rows that expect a notice would fail.
    auto n = notice();
    ASSERT_EQ(n.has_value(), c.latest.has_value()) << c.cache;
    if (!n) continue;
    // The values follow the struct's field order: artifact, current, latest, notes_url, desktop,
    // newer. The artifact is empty because the cache stores no download, so a notice cannot be
    // passed to download as it is.
    EXPECT_EQ(*n, (UpdateCheck{std::nullopt, "0.1.1", *c.latest, std::nullopt, false, true}));
  }

  home.dir().write("home/.korl/update-check",
                   cache_text(now_s(), "1.0.0", "https://example.invalid/notes"));
  ASSERT_TRUE(notice());
  EXPECT_EQ(notice()->notes_url, "https://example.invalid/notes");
  {
    // Set but empty still turns the checks off, because only the variable's presence is tested.
    korl_test::ScopedEnv off("KORL_NO_UPDATE_CHECK", "");
    EXPECT_EQ(notice(), std::nullopt);
  }
  // A cache that cannot be read as a file is no cache; a FIFO in its place does not hold korl up.
  fs::remove(cache_path());
  fs::create_directories(cache_path());
  EXPECT_EQ(notice(), std::nullopt);
  fs::remove(cache_path());
  // A plain blocking open of a FIFO for reading waits until someone writes to it, so a mistake
  // here would show as a hanging test and not as a failed expectation.
  ASSERT_EQ(::mkfifo(cache_path().c_str(), 0600), 0);
  EXPECT_EQ(notice(), std::nullopt);
}

TEST(Update, RefreshIsDueOnceADayOrWhenTheCacheSaysNothingUsable) {
  // refresh_due takes the time as an argument, so a fixed one allows exact edges that a moving
  // clock would blur.
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    const char* what;
    std::optional<std::string> cache;
    std::optional<std::uint64_t> now;
    bool due;
  };
  // A readable checked_at is judged first: an age of 86,399 is under 86,400, so not due. A time
  // 5,000,000 seconds ahead counts as age 0, where an unsigned subtraction would wrap to a huge
  // age. 18446744073709551616 is one more than 64 bits hold, so it reads as no time. Only a stale
  // or unreadable checked_at lets failed_at decide: with 90,000 and 600 seconds the check is
  // stale, but 600 is under 3,600, so not due.
  const Case cases[] = {
      {"no cache", std::nullopt, now, true},
      {"86,399 seconds old", cache_text(now - 86'399, "0.1.1"), now, false},
      {"86,400 seconds old", cache_text(now - 86'400, "0.1.1"), now, true},
      {"in the future", cache_text(now + 5'000'000, "0.1.1"), now, false},
      {"checked just now", cache_text(now, "0.1.1"), now, false},
      {"empty checked_at", "checked_at=\nlatest=0.1.1\n", now, true},
      {"checked_at not a number", "checked_at=yesterday\n", now, true},
      {"negative checked_at", "checked_at=-5\n", now, true},
      {"checked_at past 64 bits", "checked_at=18446744073709551616\n", now, true},
      {"checked_at with a plus", "checked_at=+" + std::to_string(now - 10) + "\n", now, false},
      {"no checked_at", "latest=0.2.0\n", now, true},
      {"empty cache", "", now, true},
      {"clock before 1970", cache_text(now, "0.1.1"), std::nullopt, false},
      {"clock before 1970, unreadable cache", "checked_at=x\n", std::nullopt, true},
      // An offline machine: a failed check is tried again an hour later, not after every command.
      {"no check yet, one failed 59 minutes ago", fmt::format("failed_at={}\n", now - 3'599), now,
       false},
      {"no check yet, one failed an hour ago", fmt::format("failed_at={}\n", now - 3'600), now,
       true},
      {"stale check, one failed 10 minutes ago",
       cache_text(now - 90'000, "0.1.1") + fmt::format("failed_at={}\n", now - 600), now, false},
      {"stale check, a failure in the future",
       cache_text(now - 90'000, "0.1.1") + fmt::format("failed_at={}\n", now + 600), now, false},
      {"stale check, failed_at not a number",
       cache_text(now - 90'000, "0.1.1") + "failed_at=soon\n", now, true},
      {"fresh check, an old failure", cache_text(now - 60, "0.1.1") + "failed_at=1\n", now, false},
  };
  for (const auto& c : cases) {
    // The view points into the table's string, which outlives the call.
    auto cache = c.cache ? std::optional<std::string_view>(*c.cache) : std::nullopt;
    EXPECT_EQ(refresh_due(cache, c.now), c.due) << c.what;
  }
}

// The refresh starts the running program itself, so these runs use a small program that calls it
// and, started again by it, leaves a line in refresh-probe.log.
korl_test::RunResult probe(const std::string& run_name,
                           std::optional<std::string> no_update_check = std::nullopt) {
  korl_test::RunOptions options;
  // The run's name reaches the detached child through the inherited environment and ends its log
  // line, which tells which run started it. The second variable is always listed, so a value in
  // the developer's own shell cannot switch the checks off unnoticed.
  options.env = {{"KORL_PROBE_RUN", run_name}, {"KORL_NO_UPDATE_CHECK", no_update_check}};
  return korl_test::run_program({KORL_REFRESH_PROBE}, options);
}

TEST(Update, RefreshStartsTheProgramDetachedOnlyWhenDue) {
  korl_test::TempHome home;
  const fs::path log = home.korl_home() / "refresh-probe.log";
  fs::create_directories(home.korl_home());

  ASSERT_EQ(probe("turned-off", "").status, 0);  // no cache, but checks are off
  home.dir().write("home/.korl/update-check", cache_text(now_s() - 60, "0.1.1"));
  ASSERT_EQ(probe("fresh").status, 0);
  // Exactly at the edge, and still steady: time passing before the probe looks can only make the
  // cache older than 86,400 seconds.
  home.dir().write("home/.korl/update-check", cache_text(now_s() - 86'400, "0.1.1"));
  const auto started = std::chrono::steady_clock::now();
  auto stale = probe("stale");
  ASSERT_EQ(stale.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // it never waits for the child

  const std::string want = "update --check --quiet stale\n";
  // The probe's exit status says nothing about the child, which may not have run yet, so the log
  // is polled until the full line is there.
  EXPECT_TRUE(korl_test::eventually(
      [&] { return korl_test::read_file(log).find(want) != std::string::npos; }));
  // The runs that were not due started before this one; none of them left a line.
  EXPECT_EQ(korl_test::read_file(log), want);
}

// A release service answering for korl 0.2.0 with a signed archive.
struct Service {
  // Members are built in this order and destroyed in reverse. The base address needs a running
  // server, and the home has to outlast everything that works inside it.
  korl_test::TempHome home;
  korl_test::ReleaseServer server;
  // The trailing slash is deliberate input: the requests recorded later begin with a single slash,
  // so it has to be dropped before the path is joined on.
  korl_test::ScopedEnv base{"KORL_BASE_URL", server.url() + "/"};
  // With no address of its own the tools manifest is asked from the release service, which is why
  // both requests reach this one server.
  korl_test::ScopedEnv tools{"KORL_TOOLS_URL", std::nullopt};
  fs::path archive;

  Service() {
    // The archive comes first, since both the digest and the signature are computed from its
    // bytes.
    archive = korl_test::make_archive(server.root(), "korl-0.2.0.tar.gz",
                                      {{"korl", "#!/bin/sh\necho korl 0.2.0\n"}});
    answer("korl-0.2.0.tar.gz", korl_test::sha256_of(archive), true);
    sign("korl 0.2.0 korl-0.2.0.tar.gz");
    korl_test::serve_tools(server, {{"espup", "0.13.0"}, {"espflash", "3.3.0"}});
  }
  void answer(const std::string& file, const std::string& sha256, bool signed_) {
    // The address always points at the real archive whatever `file` says, so a test can give a bad
    // name while the download itself would still work. The size is a fixed figure with a leading
    // plus, which has to read as 1234.
    std::string text = "version=0.2.0\nnotes_url=https://korl.dev/notes/0.2.0\nfile=" + file +
                       "\nurl=" + server.url() + "/korl-0.2.0.tar.gz\nsha256=" + sha256 +
                       "\nsize=+1234\n";
    if (signed_) text += "signature_url=" + server.url() + "/korl-0.2.0.tar.gz.minisig\n";
    server.put("v1/latest.txt", text);
  }
  void sign(const std::string& comment, bool legacy = false) {
    // The comment is the signed statement of what the archive is, "korl", the version and the file
    // name. Verification compares it with the version the check reported, so an older release
    // cannot pass for a newer one.
    server.put("korl-0.2.0.tar.gz.minisig",
               korl_test::minisign(korl_test::test_release_key(), archive, comment, legacy));
  }
};

TEST(Update, CheckAsksForThisMachineAndRewritesTheCache) {
  Service s;
  korl_test::ScopedEnv checks_on("KORL_NO_UPDATE_CHECK", std::nullopt);
  auto release = check(false);
  ASSERT_TRUE(release) << release.error().debug();
  EXPECT_TRUE(release->newer);
  EXPECT_EQ(release->latest, "0.2.0");
  EXPECT_EQ(release->current, "0.1.1");
  EXPECT_EQ(release->notes_url, "https://korl.dev/notes/0.2.0");
  ASSERT_TRUE(release->artifact);
  EXPECT_EQ(release->artifact->size, 1234u);
  // Exactly two requests, the release first, because the tools are asked for only after a release
  // answer that reads. The target is spelled out, so this holds only on a machine of that kind.
  EXPECT_EQ(s.server.requests(),
            (std::vector<std::string>{
                "/v1/latest.txt?product=cli&target=x86_64-unknown-linux-gnu&current=0.1.1",
                "/v1/tools.txt?target=x86_64-unknown-linux-gnu"}));
  const std::string cache = korl_test::read_file(cache_path());
  // The first line holds the current time, so it is cut off before comparing.
  const std::string lines = cache.substr(cache.find('\n') + 1);
  EXPECT_TRUE(cache.starts_with("checked_at=")) << cache;
  // The tools come out ordered by name, although the service was set up with espup first.
  EXPECT_EQ(lines,
            "latest=0.2.0\nnotes_url=https://korl.dev/notes/0.2.0\ntool.espflash=3.3.0\n"
            "tool.espup=0.13.0\n");
  EXPECT_EQ(cached_tool_versions(),
            (std::map<std::string, std::string>{{"espflash", "3.3.0"}, {"espup", "0.13.0"}}));

  // A failed tools manifest drops the tool lines; the desktop's check leaves the cache alone.
  s.server.status("v1/tools.txt", 500);
  ASSERT_TRUE(check(false));
  // Reuses the offset of the first cache's line break. That fits because both times have ten
  // digits.
  EXPECT_EQ(korl_test::read_file(cache_path()).substr(cache.find('\n') + 1),
            "latest=0.2.0\nnotes_url=https://korl.dev/notes/0.2.0\n");
  // Taken after the tool lines were dropped, so the caches compared with it below hold none, and
  // the tool versions are empty at the end.
  const std::string before = korl_test::read_file(cache_path());
  // A desktop check returns before the tools request and before the cache is written, so the last
  // request is the one for the release.
  auto desktop = check(true);
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(desktop->desktop);
  EXPECT_EQ(korl_test::read_file(cache_path()), before);
  EXPECT_EQ(s.server.requests().back(),
            "/v1/latest.txt?product=desktop&target=x86_64-unknown-linux-gnu&current=0.1.1");

  // A refusal of the service is its error; the cache keeps what it knew and notes the failure's
  // time, a second failure replacing the first one's.
  s.server.put("v1/latest.txt", "error=no such product\n");
  s.server.status("v1/latest.txt", 404);
  for (int round = 0; round < 2; ++round) {
    const std::uint64_t start = now_s();
    auto refused = check(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unexpected answer from the release API: no such product");
    const std::string after = korl_test::read_file(cache_path());
    ASSERT_TRUE(after.starts_with(before + "failed_at=")) << after;
    // 10 is the length of "failed_at=", and the number's reading stops at the line break after it.
    const auto failed_at = std::stoull(after.substr(before.size() + 10));
    EXPECT_GE(failed_at, start);
    EXPECT_LE(failed_at, now_s());
    EXPECT_FALSE(refresh_due(after, now_s()));
  }
  EXPECT_EQ(cached_tool_versions(), (std::map<std::string, std::string>{}));

  // Offline with no cache at all: the failure alone is remembered.
  fs::remove(cache_path());
  // Relies on nothing listening on that local port. It takes precedence over the service's own
  // base address until the test ends.
  korl_test::ScopedEnv offline("KORL_BASE_URL", "http://127.0.0.1:9");
  ASSERT_FALSE(check(false));
  const std::string alone = korl_test::read_file(cache_path());
  EXPECT_TRUE(alone.starts_with("failed_at=")) << alone;
  EXPECT_EQ(std::count(alone.begin(), alone.end(), '\n'), 1);
  // Without a checked_at the answer rests on failed_at alone. A few seconds is under 3,600, so not
  // due; on the next line at least 3,600 have passed, and the limit itself already counts as due.
  EXPECT_FALSE(refresh_due(alone, now_s()));
  EXPECT_TRUE(refresh_due(alone, now_s() + kRetrySeconds));
}

TEST(Update, CachedToolVersionsReadOnlyToolLinesAndTheLaterWins) {
  korl_test::TempHome home;
  korl_test::ScopedEnv checks_on("KORL_NO_UPDATE_CHECK", std::nullopt);
  EXPECT_TRUE(cached_tool_versions().empty());  // no cache
  // Keys are case-sensitive, so Tool.espup is skipped, and "tool=x" lacks the dot and a name.
  // Blanks around key and value are dropped, so the indented line counts and its 3.4.0 replaces
  // 3.3.0.
  home.dir().write("home/.korl/update-check",
                   "checked_at=1\ntool.espflash=3.3.0\nTool.espup=9\n tool.espflash = 3.4.0 \n"
                   "tool=x\nlatest=0.2.0\n");
  EXPECT_EQ(cached_tool_versions(), (std::map<std::string, std::string>{{"espflash", "3.4.0"}}));
  korl_test::ScopedEnv off("KORL_NO_UPDATE_CHECK", "");
  EXPECT_TRUE(cached_tool_versions().empty());
}

TEST(Update, WorkFolderIsFreshAndPrivateInTheUsersOwnFolders) {
  // A folder of the shared temporary folder can be made first by another user, who could then
  // swap a verified archive before it is unpacked; the user's runtime folder, a temporary folder
  // of the user's choosing and the korl home are this user's alone.
  korl_test::TempHome home;
  korl_test::TempDir dir;
  fs::create_directories(dir / "runtime");
  fs::create_directories(dir / "tmp");
  struct Case {
    const char* what;
    std::optional<std::string> runtime, tmp;
    fs::path parent;
  };
  // The candidates are tried in order. A relative or empty value is never a candidate, while an
  // absolute folder that is gone is one and fails only when the work folder is made in it, which
  // moves on to the next.
  const Case cases[] = {
      {"runtime folder first", (dir / "runtime").string(), (dir / "tmp").string(), dir / "runtime"},
      {"then TMPDIR", std::nullopt, (dir / "tmp").string(), dir / "tmp"},
      {"an empty or relative runtime folder does not count", "", (dir / "tmp").string(),
       dir / "tmp"},
      {"relative", "runtime", (dir / "tmp").string(), dir / "tmp"},
      {"a runtime folder that is gone", (dir / "gone").string(), (dir / "tmp").string(),
       dir / "tmp"},
      {"else the korl home", std::nullopt, std::nullopt, home.korl_home()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    korl_test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    korl_test::ScopedEnv tmp("TMPDIR", c.tmp);
    fs::path kept;
    {
      // Both folders exist at the same time, so the second name has to differ from one already
      // taken.
      auto a = workdir(true);
      auto b = workdir(true);
      ASSERT_TRUE(a && b);
      EXPECT_NE(a->path(), b->path());
      EXPECT_EQ(a->path().parent_path(), c.parent);
      EXPECT_TRUE(a->path().filename().string().starts_with("korl-update-desktop-"));
      struct stat st {};
      // lstat does not follow links, so a link to a private folder would fail the directory test
      // instead of passing for one.
      ASSERT_EQ(::lstat(a->path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask includes the set-id and sticky bits, so the mode has to be 0700 and nothing more.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      // Copied out because the folder is removed when its object leaves this block.
      kept = a->path();
    }
    EXPECT_FALSE(fs::exists(kept));
  }
}

TEST(Update, DownloadInstallsOnlyAGenuineSignedRelease) {
  Service s;
  korl_test::TempDir dir;
  auto release = check(false);
  ASSERT_TRUE(release) << release.error().debug();
  // The target folder is not made here, so the download has to create it.
  auto good = download(*release, dir / "good");
  ASSERT_TRUE(good) << good.error().debug();
  EXPECT_EQ(*good, dir / "good" / "korl-0.2.0.tar.gz");

  struct Case {
    const char* what;
    std::function<void()> arrange;
    ErrorCode code;
    std::string reason;  // of a refused signature
  };
  const std::string digest = korl_test::sha256_of(s.archive);
  // Each row breaks one thing in an otherwise good release. A wrong digest is refused before the
  // signature is even fetched, and a signature without end has to be cut off by the size cap.
  const Case cases[] = {
      {"signed as another version", [&] { s.sign("korl 0.1.9 korl-0.2.0.tar.gz"); },
       ErrorCode::SignatureInvalid,
       "it was signed as `korl 0.1.9 korl-0.2.0.tar.gz`, not `korl 0.2.0 korl-0.2.0.tar.gz`"},
      {"legacy signature", [&] { s.sign("korl 0.2.0 korl-0.2.0.tar.gz", true); },
       ErrorCode::SignatureInvalid, "Only non-legacy signatures can be verified as a stream"},
      {"wrong digest", [&] { s.answer("korl-0.2.0.tar.gz", std::string(64, 'f'), true); },
       ErrorCode::ChecksumMismatch, ""},
      {"no signature file", [&] { s.server.status("korl-0.2.0.tar.gz.minisig", 404); },
       ErrorCode::Fetch, ""},
      // Last: the streamed answer stays in place for the rest of the test.
      {"a signature that never ends",
       [&] { s.server.endless("korl-0.2.0.tar.gz.minisig", uint64_t{64} << 20); }, ErrorCode::Fetch,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the good release back before each row, so that its failure comes from its own change.
    // The check follows the change, because the digest and addresses are those of the answer it
    // reads.
    s.answer("korl-0.2.0.tar.gz", digest, true);
    s.sign("korl 0.2.0 korl-0.2.0.tar.gz");
    s.server.status("korl-0.2.0.tar.gz.minisig", 200);
    c.arrange();
    auto fresh = check(false);
    ASSERT_TRUE(fresh);
    const fs::path folder = dir / ("case" + std::to_string(n++));
    auto r = download(*fresh, folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().debug();
    // The signature file is written before it is verified, so a refusal leaves it behind and
    // removes only the archive.
    if (c.code == ErrorCode::SignatureInvalid) {
      EXPECT_EQ(r.error().get<error::SignatureInvalid>()->reason, c.reason);
      EXPECT_FALSE(fs::exists(folder / "korl-0.2.0.tar.gz"));  // the refused archive is gone
      EXPECT_TRUE(fs::exists(folder / "korl-0.2.0.tar.gz.minisig"));
    }
  }

  // Without a signature address, or without an artifact, nothing is fetched at all.
  s.answer("korl-0.2.0.tar.gz", digest, false);
  auto unsigned_release = check(false);
  ASSERT_TRUE(unsigned_release);
  // Counted after the check, which makes requests of its own.
  const std::size_t before = s.server.requests().size();
  auto missing = download(*unsigned_release, dir / "unsigned");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the release API listed korl-0.2.0.tar.gz without a signature, so korl will not "
            "install it. Nothing was installed; try again later.");
  unsigned_release->artifact.reset();
  EXPECT_EQ(download(*unsigned_release, dir / "none").error().message().substr(0, 50),
            "no korl release is published for x86_64-linux. Bui");
  EXPECT_EQ(s.server.requests().size(), before);

  // Joined to the folder, this name would land one level up, in `dir` itself. The check accepts
  // the answer, and it is the download that refuses it; the last line looks where the file would
  // have gone.
  s.answer("../korl-0.2.0.tar.gz", digest, true);
  auto escaping = check(false);
  ASSERT_TRUE(escaping);
  EXPECT_EQ(download(*escaping, dir / "esc").error().code(), ErrorCode::Manifest);
  EXPECT_FALSE(fs::exists(dir / "korl-0.2.0.tar.gz"));
}

}  // namespace
}  // namespace korl_core::update
