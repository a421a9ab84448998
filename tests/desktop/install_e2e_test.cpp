// Installing what was built, as the README says: `cmake --install build --prefix ~/.local` runs
// the build folder's install script, which puts each program that was built into the prefix's bin
// folder and passes over one that was not. Someone who built only korl-desktop, as the README's
// first build does, installs it without building korl too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DesktopE2E, InstallPutsWhatWasBuiltAndPassesOverWhatWasNot) {
  struct Case {
    const char* what;
    bool korl;
    bool desktop;
  };
  const Case cases[] = {
      {"korl-desktop alone", false, true},
      {"korl alone", true, false},
      {"both", true, true},
  };
  std::string script = korl_test::read_file(fs::path(KORL_BUILD_DIR) / "cmake_install.cmake");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This build's install script, moved into a build folder that holds only what was built.
    korl_test::TempDir build;
    std::string moved = script;
    const std::string from = KORL_BUILD_DIR;
    for (size_t at = moved.find(from); at != std::string::npos;
         at = moved.find(from, at + build.path().string().size()))
      moved.replace(at, from.size(), build.path().string());
    build.write("cmake_install.cmake", moved);
    const fs::path korl = fs::path(KORL_PROGRAM).lexically_relative(KORL_BUILD_DIR);
    const fs::path desktop = fs::path(KORL_DESKTOP_PROGRAM).lexically_relative(KORL_BUILD_DIR);
    for (const auto& [built, program] : {std::pair{c.korl, korl}, std::pair{c.desktop, desktop}}) {
      if (!built) continue;
      fs::permissions(build.write(program.string(), "#!/bin/sh\n"), fs::perms::owner_all);
    }
    const fs::path prefix = build / "prefix";
    const auto installed = korl_test::run_program(
        {KORL_CMAKE, "-DCMAKE_INSTALL_LOCAL_ONLY=ON", "-DCMAKE_INSTALL_PREFIX=" + prefix.string(),
         "-P", (build / "cmake_install.cmake").string()});
    EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(fs::exists(prefix / "bin" / "korl"), c.korl);
    EXPECT_EQ(fs::exists(prefix / "bin" / "korl-desktop"), c.desktop);
  }
}

}  // namespace
