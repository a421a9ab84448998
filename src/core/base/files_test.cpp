#include "core/base/files.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace korl_core::files {
namespace {
namespace fs = std::filesystem;
using korl_test::read_file;
using korl_test::TempDir;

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
}

TEST(Files, ReadAllOfAMissingFileIsIoWithEnoent) {
  TempDir dir;
  auto r = read_all(dir / "missing");
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_EQ(r.error().source()->errno_value, ENOENT);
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
