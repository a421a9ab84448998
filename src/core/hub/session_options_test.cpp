/*
 * Checks the options through three stages in order: no project, a project without an ELF, and that
 * project once the ELF is on disk.
 */
#include "core/hub/session_options.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace korl_core::cargo {
namespace {

TEST(BuildRelease, DecodesWhatTheProjectHasOnDiskAndResetsTheBoard) {
  korl_test::TempDir dir;
  const std::string triple = "riscv32imc-unknown-none-elf";
  dir.write("p/Cargo.toml", "[package]\nname = \"blinky\"\n[dependencies]\ndefmt = \"1\"\n");
  dir.write("p/.cargo/config.toml", "[build]\ntarget = \"" + triple + "\"\n");
  auto project = Project::open(dir / "p");
  ASSERT_TRUE(project);

  auto none = build_release(std::nullopt);
  EXPECT_EQ(none.decoding, hub::reader::Decoding{});
  EXPECT_TRUE(none.reset);
  EXPECT_FALSE(none.record);
  EXPECT_FALSE(none.baud);

  auto unbuilt = build_release(*project);
  EXPECT_EQ(unbuilt.decoding,
            (hub::reader::Decoding{.elf = std::nullopt, .defmt = true, .root = dir / "p"}));
  EXPECT_TRUE(unbuilt.reset);

  // The project was opened before this file existed, so finding it shows that release_binary looks
  // at the disk when called. The literal is split because a hex escape takes in every hex digit
  // after it, and E is one.
  const auto elf = dir.write("p/target/" + triple + "/release/blinky",
                             "\x7f"
                             "ELF");
  EXPECT_EQ(build_for_monitor(*project),
            (hub::reader::Decoding{.elf = elf, .defmt = true, .root = dir / "p"}));
  EXPECT_EQ(build_release(*project).decoding, build_for_monitor(*project));
}

}  // namespace
}  // namespace korl_core::cargo
