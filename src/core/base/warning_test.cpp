#include "core/base/warning.hpp"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace korl_core::warning {
namespace {

// What `say` writes to standard error, read back through a pipe.
std::string said_on_standard_error(std::string_view sentence) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  say(sentence);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return text;
}

std::string g_given;  // what the test's writer was given

// A program that sets no writer (the desktop) still gets its warnings without what would act on
// a terminal: a window title, a direction override. One that sets a writer gets each sentence as
// it is, for its own filter.
TEST(Warning, GoesToTheProgramsWriterElseFilteredToStandardError) {
  const std::string sentence = "MONITOR_BAUD=96\u202e00 \x1b]0;owned\x07is no speed";
  EXPECT_EQ(said_on_standard_error(sentence),
            "warn: MONITOR_BAUD=96<U+202E>00 is no speed\n");

  set_writer([](std::string_view given) { g_given = given; });
  EXPECT_EQ(said_on_standard_error(sentence), "");
  EXPECT_EQ(g_given, sentence);

  set_writer(nullptr);
  EXPECT_EQ(said_on_standard_error("back"), "warn: back\n");
}

}  // namespace
}  // namespace korl_core::warning
