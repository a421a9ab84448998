#include "core/toolchain/tools.hpp"

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace korl_core::tools {
namespace {

namespace fs = std::filesystem;

TEST(Tools, EnsureNamesTheFirstMissingToolInTheGivenOrder) {
  korl_test::TempHome home;
  const fs::path bin = home.korl_home() / "bin";
  fs::create_directories(bin);
  home.dir().write("home/.korl/bin/espflash", "#!/bin/sh\n");
  fs::create_directories(bin / "esp-generate");                  // a folder is no program
  fs::create_symlink(bin / "gone", bin / "espup");               // nor is a dangling link
  fs::create_symlink(bin / "espflash", bin / "cargo-espflash");  // a link to a file is

  using List = std::vector<Tool>;
  EXPECT_TRUE(ensure(List{}));
  EXPECT_TRUE(ensure(List{Tool::CargoEspflash, Tool::Espflash}));
  struct Case {
    List tools;
    std::string missing;
  };
  const Case cases[] = {
      {{Tool::Espflash, Tool::EspGenerate, Tool::Espup}, "esp-generate"},
      {{Tool::Espup, Tool::EspGenerate}, "espup"},
  };
  for (const Case& c : cases) {
    auto r = ensure(c.tools);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<error::ToolMissing>()) << r.error().debug();
    EXPECT_EQ(r.error().message(), "`" + c.missing + "` is not installed. Run `korl setup`.");
  }
}

}  // namespace
}  // namespace korl_core::tools
