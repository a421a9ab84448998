/*
 * Checks which messages count as closing summaries and how a place is shown when parts of it are
 * missing, by building diagnostics directly, without JSON.
 */
#include "core/model/diagnostic.hpp"

#include <gtest/gtest.h>

namespace korl_core::cargo {
namespace {

TEST(Diagnostic, SummaryIsAFilelessClosingMessage) {
  struct Case {
    std::optional<std::string> file;
    std::string message;
    bool summary;
  };
  // The bare words "emitted" and "aborting due to" already match, as the prefix and suffix tests
  // accept the whole text; case counts, and a file overrules the wording.
  std::vector<Case> cases = {
      {{}, "aborting due to 2 previous errors", true},
      {{}, "3 warnings emitted", true},
      {{}, "emitted", true},
      {{}, "aborting due to", true},
      {{}, "aborting due", false},
      {{}, "mismatched types", false},
      {"src/main.rs", "aborting due to 2 previous errors", false},
      {{}, "Aborting due to x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Diagnostic d{"error", {}, c.message, c.file, {}, {}, {}};
    EXPECT_EQ(d.is_summary(), c.summary);
  }
}

TEST(Diagnostic, PlaceShowsWhatIsKnown) {
  auto at = [](std::optional<std::string> file, std::optional<uint32_t> line,
               std::optional<uint32_t> column) {
    return Diagnostic{"error", {}, "m", std::move(file), line, column, {}}.place();
  };
  EXPECT_EQ(at("src/main.rs", 12, 5), "src/main.rs:12:5");
  EXPECT_EQ(at("src/main.rs", 12, {}), "src/main.rs:12");
  // A column says nothing without its line, so only the file remains.
  EXPECT_EQ(at("src/main.rs", {}, 5), "src/main.rs");
  EXPECT_EQ(at({}, 12, 5), std::nullopt);
}

}  // namespace
}  // namespace korl_core::cargo
