#include "core/base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace korl_core::files {
namespace {
namespace fs = std::filesystem;
using korl_test::read_file;
using korl_test::TempDir;

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Files, WriteAtomicCreatesFoldersAndReplacesTheFile) {
  TempDir dir;
  fs::path file = dir / "a/b/boards.toml";
  ASSERT_TRUE(write_atomic(file, "first"));
  ASSERT_TRUE(write_atomic(file, std::string("second\0bytes", 12)));
  EXPECT_EQ(read_file(file), std::string("second\0bytes", 12));
  EXPECT_FALSE(fs::exists(dir / "a/b/boards.toml.new"));
  EXPECT_EQ(read_all(file).value(), std::string("second\0bytes", 12));
}

// Failures that hold even for root, which ignores permission bits.
TEST(Files, WriteAtomicFailureNamesTheFileAndKeepsTheOldOne) {
  TempDir dir;
  struct Case {
    const char* what;
    fs::path file;
    int errno_value;
  };
  fs::path kept = dir.write("kept.toml", "old");
  fs::create_directories(dir / "kept.toml.new/inside");  // the sibling cannot be written
  fs::path folder = dir / "folder.toml";                 // cannot be renamed over
  fs::create_directories(folder / "inside");
  const Case cases[] = {
      {"sibling is a folder", kept, EISDIR},
      {"parent is a file", dir.write("plain", "x") / "boards.toml", ENOTDIR},
      {"target is a folder", folder, EISDIR},
  };
  const auto open_before = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = write_atomic(c.file, "new");
    ASSERT_FALSE(r);
    const auto* w = r.error().get<error::WriteFailed>();
    ASSERT_NE(w, nullptr) << r.error().debug();
    EXPECT_EQ(w->path, c.file.string());
    EXPECT_EQ(w->source.errno_value, c.errno_value);
  }
  EXPECT_EQ(read_file(kept), "old");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_FALSE(fs::exists(dir / "folder.toml.new"));  // the sibling is cleaned up
  EXPECT_EQ(open_descriptors(), open_before);         // closed on the failing paths too
}

TEST(Files, WriteAtomicKeepsTheModeAndWritesThroughLinks) {
  TempDir dir;
  const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
  fs::path secret = dir.write("secret.toml", "old");
  fs::permissions(secret, owner_only);
  ASSERT_TRUE(write_atomic(secret, "new"));
  EXPECT_EQ(read_file(secret), "new");
  EXPECT_EQ(fs::status(secret).permissions(), owner_only);

  // A new file gets what any file created here gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(write_atomic(dir / "fresh.toml", "x"));
  EXPECT_EQ(fs::status(dir / "fresh.toml").permissions(), static_cast<fs::perms>(0666 & ~mask));
  // A new private file is private from the start, even through a sibling a failed write left.
  fs::path stale = dir.write("private.json.new", "half");
  fs::permissions(stale, static_cast<fs::perms>(0644));
  ASSERT_TRUE(write_atomic(dir / "private.json", "{}", kOwnerOnly));
  EXPECT_EQ(fs::status(dir / "private.json").permissions(), owner_only);
  ASSERT_TRUE(write_atomic(dir / "fresh.toml", "y", kOwnerOnly));  // an existing one keeps its mode
  EXPECT_EQ(fs::status(dir / "fresh.toml").permissions(), static_cast<fs::perms>(0666 & ~mask));

  // A project whose korl.toml links elsewhere: the target changes, the link stays a link, and
  // the sibling lives (and goes) next to the target.
  fs::path target = dir.write("shared/korl.toml", "old");
  fs::permissions(target, owner_only);
  fs::create_directories(dir / "project/nested");
  fs::create_symlink("../shared/korl.toml", dir / "project/korl.toml");
  fs::create_symlink("../korl.toml", dir / "project/nested/korl.toml");  // a link to a link
  fs::create_symlink("later/boards.toml", dir / "project/boards.toml");  // not there yet
  for (const char* link : {"project/korl.toml", "project/nested/korl.toml"}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(write_atomic(dir / link, link));
    EXPECT_TRUE(fs::is_symlink(dir / link));
    EXPECT_EQ(read_file(target), link);
    EXPECT_EQ(fs::status(target).permissions(), owner_only);
  }
  ASSERT_TRUE(write_atomic(dir / "project/boards.toml", "names"));
  EXPECT_TRUE(fs::is_symlink(dir / "project/boards.toml"));
  EXPECT_EQ(read_file(dir / "project/later/boards.toml"), "names");
  for (const char* sibling : {"shared/korl.toml.new", "project/korl.toml.new",
                              "project/later/boards.toml.new", "project/boards.toml.new"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / sibling))) << sibling;
  }
}

// An edit holds its lock on the file the name leads to, so that a link and its target share it;
// the lock file stays for the next edit.
TEST(Files, EditLockIsSharedByEveryNameOfTheFile) {
  TempDir dir;
  fs::path target = dir.write("real/korl.toml", "x");
  fs::create_symlink(target, dir / "korl.toml");
  auto tries = [](const fs::path& lock) {
    Fd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  };
  {
    auto held = lock_edits(dir / "korl.toml");
    ASSERT_TRUE(held) << held.error().debug();
    EXPECT_FALSE(fs::exists(dir / "korl.toml.lock"));
    EXPECT_FALSE(tries(sibling_lock(target)));
  }
  EXPECT_TRUE(tries(sibling_lock(target)));

  auto blocked = lock_edits(dir.write("plain", "x") / "boards.toml");
  ASSERT_FALSE(blocked);
  const auto* w = blocked.error().get<error::WriteFailed>();
  ASSERT_NE(w, nullptr) << blocked.error().debug();
  EXPECT_EQ(w->path, (dir / "plain/boards.toml").string());
}

// What stands where korl keeps its own file beside another: a FIFO (here with a reader, so that
// an open would not block but a rewrite would rename the FIFO over the file), a link, a device.
// The edit and the rewrite refuse it by name, and the file keeps its text.
TEST(Files, OnlyARegularFileServesAsTheLockOrTheStagingSibling) {
  TempDir dir;
  const fs::path file = dir.write("korl.toml", "old");
  enum class Kind { fifo, link, device };
  struct Case {
    const char* sibling;
    Kind kind;
  };
  const Case cases[] = {
      {"korl.toml.new", Kind::fifo},  {"korl.toml.lock", Kind::fifo},
      {"korl.toml.new", Kind::link},  {"korl.toml.lock", Kind::link},
      {"korl.toml.new", Kind::device}, {"korl.toml.lock", Kind::device},
  };
  const auto open_before = open_descriptors();
  for (const Case& c : cases) {
    const fs::path sibling = dir / c.sibling;
    SCOPED_TRACE(sibling.string() + " " + std::to_string(static_cast<int>(c.kind)));
    Fd reader;
    switch (c.kind) {
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(sibling.c_str(), 0600), 0);
        reader = Fd(::open(sibling.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
        break;
      case Kind::link:
        fs::create_symlink(dir / "elsewhere", sibling);
        break;
      case Kind::device:
        fs::create_symlink("/dev/null", sibling);
        break;
    }
    auto r = [&]() -> Result<void> {
      if (!std::string_view(c.sibling).ends_with(".lock")) return write_atomic(file, "new");
      KORL_TRY(lock_edits(file));
      return {};
    }();
    ASSERT_FALSE(r);
    const auto* w = r.error().get<error::WriteFailed>();
    ASSERT_NE(w, nullptr) << r.error().debug();
    EXPECT_EQ(w->path, file.string());
    EXPECT_EQ(r.error().message(), "failed to write " + file.string() + ": " + sibling.string() +
                                       ": not a regular file; remove it and korl makes a new one");
    EXPECT_EQ(read_file(file), "old");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(fs::symlink_status(sibling).type(),
              c.kind == Kind::fifo ? fs::file_type::fifo : fs::file_type::symlink);
    reader.reset();
    fs::remove(sibling);
  }
  EXPECT_EQ(open_descriptors(), open_before);
}

TEST(Files, ReadAllOfAMissingFileIsIoWithEnoent) {
  TempDir dir;
  auto r = read_all(dir / "missing");
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_EQ(r.error().source()->errno_value, ENOENT);
}

TEST(Files, ReadAllTakesOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path ten = dir.write("ten", "0123456789");
  fs::create_symlink(ten, dir / "link");
  struct Case {
    fs::path path;
    uint64_t limit;
    std::string want;  // the content, or the error's text
    bool ok;
  };
  const Case cases[] = {
      {ten, 10, "0123456789", true},
      {dir / "link", 10, "0123456789", true},  // a link is followed to its file
      {ten, 9, "larger than 9 bytes", false},
      {dir.write("big", std::string(2 << 20, 'x')), 1 << 20, "larger than 1 MiB", false},
      {"/dev/zero", kTextLimit, "not a regular file", false},  // never ends
      {fifo, kTextLimit, "not a regular file", false},         // would block the open
      {dir.path(), kTextLimit, "Is a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = read_all(c.path, c.limit);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), ErrorCode::Io);
      EXPECT_EQ(r.error().source()->text, c.want);
    }
  }
  auto range = read_range(fifo, 0, 10);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().source()->text, "not a regular file");
}

TEST(Files, ReadRangeStopsAtTheEndOfTheFile) {
  TempDir dir;
  auto file = dir.write("f", "0123456789");
  EXPECT_EQ(read_range(file, 2, 5).value(), "234");
  EXPECT_EQ(read_range(file, 7, 100).value(), "789");
  EXPECT_EQ(read_range(file, 20, 30).value(), "");
  auto missing = read_range(dir / "missing", 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::Io);
}

}  // namespace
}  // namespace korl_core::files
