/*
 * Exercises the functions that question rustup and change its stable toolchain: first the ones
 * that only parse text, then the ones that start programs. The latter run in a temporary home
 * against fake rustup and cargo programs, which give scripted output and exit codes and record how
 * they were called. Tests that change PATH call forget_cached() after each change and once more
 * before they end, so that nothing cached under one PATH is used under another.
 */
#include "core/toolchain/rustup.hpp"

#include <gtest/gtest.h>

#include "core/toolchain/env.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace korl_core::rustup {
namespace {

TEST(ToolchainListHas, MatchesTheNameOrTheNameWithAHost) {
  const std::string listing = "stable-aarch64-apple-darwin (default)\nesp\nnightly-2024-06-01\n";
  struct Case {
    std::string listing;
    std::string name;
    bool want;
  };
  // A name matches when it is the first word of a line or is followed there by a hyphen. So
  // "esp-custom" counts as esp, while "espresso" and "stablex" do not, and "(default) esp" fails
  // because esp is its second word. "no toolchains\nesp" shows that the last line needs no line
  // break.
  const Case cases[] = {
      {listing, "stable", true},           {listing, "esp", true},
      {listing, "nightly", true},          {listing, "beta", false},
      {"espresso\n", "esp", false},        {"esp-custom\n", "esp", true},
      {"stablex\n", "stable", false},      {"  esp  (override)\r\n", "esp", true},
      {"no toolchains\nesp", "esp", true}, {"", "esp", false},
      {"(default) esp\n", "esp", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolchain_list_has(c.listing, c.name), c.want) << c.name << " in " << c.listing;
  }
}

TEST(ParseFirstWords, TakesOneWordPerLineThatHasOne) {
  // Empty and whitespace-only lines give no entry, so the result can be shorter than the text has
  // lines. What follows the first word, such as "(installed)" and the CR, is dropped.
  EXPECT_EQ(parse_first_words("rust-src\n\n   \nrust-std-x86_64 (installed)\r\nllvm-tools"),
            (std::vector<std::string>{"rust-src", "rust-std-x86_64", "llvm-tools"}));
  EXPECT_TRUE(parse_first_words("").empty());
  EXPECT_EQ(parse_first_words("\tesp\t(default)\n"), std::vector<std::string>{"esp"});
}

TEST(Rustup, CaptureRunsInTheToolchainEnvironment) {
  korl_test::TempHome home;
  // Set in the test's own environment so that the child would inherit it; the count of 0 at the
  // end then shows that capture() took it out.
  korl_test::ScopedEnv toolchain("RUSTUP_TOOLCHAIN", "nightly");
  korl_test::FakePrograms fakes;
  fakes.stdout_of("rustup", "stable-x86_64-unknown-linux-gnu (default)\nesp\n");
  // The exact comparison below fails if a word of stderr gets into the captured text.
  fakes.stderr_of("rustup", "info: not kept\n");
  auto listing = capture({"toolchain", "list"});
  ASSERT_TRUE(listing) << listing.error().debug();
  EXPECT_EQ(*listing, "stable-x86_64-unknown-linux-gnu (default)\nesp\n");
  auto calls = fakes.calls("rustup");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"toolchain", "list"}));
  EXPECT_EQ(calls[0].env.count("RUSTUP_TOOLCHAIN"), 0u) << "the toolchain environment drops it";
}

TEST(Rustup, CaptureFailuresNameTheCommand) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  fakes.exit_code("rustup", 1);
  auto failed = capture({"target", "list", "--installed", "--toolchain", "stable"});
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<error::CommandFailed>()) << failed.error().debug();
  EXPECT_EQ(failed.error().message(),
            "rustup target list --installed --toolchain stable failed (exit code 1)");

  // The fake kills its own shell, so there is no exit code to report, and the error is Interrupted
  // rather than CommandFailed.
  fakes.script("rustup", "kill -KILL $$\n");
  auto killed = capture({"toolchain", "list"});
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().is<error::Interrupted>()) << killed.error().debug();

  // With an empty folder as the whole PATH there is no rustup to start, which is a Spawn error and
  // not a failed command.
  korl_test::TempDir empty;
  korl_test::ScopedEnv path("PATH", empty.path().string());
  env::detail::forget_cached();
  auto missing = capture({"toolchain", "list"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error::Spawn>()) << missing.error().debug();
  env::detail::forget_cached();
}

TEST(Rustup, EnsureWantsBothPrograms) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  EXPECT_TRUE(ensure());
  // Each pass leaves one of the two programs on PATH, so the lack of either has to give
  // RustNotFound.
  for (const char* only : {"rustup", "cargo"}) {
    SCOPED_TRACE(only);
    korl_test::TempDir dir;
    korl_test::FakePrograms::install_into(dir.path(), {only});
    korl_test::ScopedEnv path("PATH", dir.path().string());
    env::detail::forget_cached();
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error::RustNotFound>()) << r.error().debug();
  }
  env::detail::forget_cached();
  // cargo in CARGO_HOME's bin folder counts: the environment puts it on PATH.
  korl_test::TempDir dir;
  korl_test::FakePrograms::install_into(dir.path(), {"rustup"});
  korl_test::FakePrograms::install_into(home.cargo_home() / "bin", {"cargo"});
  korl_test::ScopedEnv path("PATH", dir.path().string());
  env::detail::forget_cached();
  EXPECT_TRUE(ensure());
  env::detail::forget_cached();
}

TEST(Rustup, InstalledListsTheStableToolchainsItemsOrNothing) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  // The last argument is the number of the rustup call it applies to, counted over the whole test.
  // installed() makes one call when no stable toolchain is listed and two when one is, so the
  // steps below use calls 2 and 3, 4 and 5, then 6. An added call shifts all later numbers.
  fakes.stdout_of("rustup", "nightly-x86_64-unknown-linux-gnu\n", 1);
  auto none = installed("target");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fakes.calls("rustup").size(), 1u);  // no stable toolchain: nothing more is asked

  fakes.stdout_of("rustup", "stable-x86_64-unknown-linux-gnu (default)\n", 2);
  fakes.stdout_of("rustup", "rust-src\nrust-std-x86_64-unknown-linux-gnu (installed)\n", 3);
  EXPECT_EQ(installed("component").value(),
            (std::vector<std::string>{"rust-src", "rust-std-x86_64-unknown-linux-gnu"}));
  EXPECT_EQ(
      fakes.calls("rustup").back().args,
      (std::vector<std::string>{"component", "list", "--installed", "--toolchain", "stable"}));

  fakes.stdout_of("rustup", "stable\n", 4);
  // Once a stable toolchain is listed, a failing item listing is an error, unlike the failing
  // toolchain listing of call 6.
  fakes.exit_code("rustup", 1, 5);
  auto failed = installed("target");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "rustup target list --installed --toolchain stable failed (exit code 1)");

  fakes.exit_code("rustup", 1, 6);  // a failed toolchain listing is no error
  EXPECT_TRUE(installed("target").value().empty());
}

TEST(Rustup, ChangesRunInTheEnvironmentAndNameTheCommandWhenTheyFail) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  EXPECT_EQ(change_args("target", "add", {"a", "b"}),
            (std::vector<std::string>{"target", "add", "--toolchain", "stable", "a", "b"}));
  EXPECT_EQ(missing({"rust-src"}, {"rust-std-aarch64-apple-darwin", "rust-src"}),
            std::vector<std::string>{});
  // What is left keeps the order of the first list: b, a, c without c gives b, a, unsorted.
  EXPECT_EQ(missing({"b", "a", "c"}, {"c"}), (std::vector<std::string>{"b", "a"}));

  ASSERT_TRUE(run(change_args("component", "add", {"rust-src"})));
  fakes.exit_code("rustup", 3);
  auto failed = run(change_args("component", "add", {"rust-src"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "rustup component add --toolchain stable rust-src failed (exit code 3)");

  fakes.stdout_of("cargo", "cargo 1.83.0 (5ffbef321 2024-10-29)\n");
  EXPECT_EQ(program_version("cargo"), "1.83.0");
  // A failing program and one that cannot be found both give nullopt, so a caller cannot tell them
  // apart.
  fakes.exit_code("cargo", 1);
  EXPECT_EQ(program_version("cargo"), std::nullopt);
  EXPECT_EQ(program_version("no-such-program"), std::nullopt);
}

}  // namespace
}  // namespace korl_core::rustup
