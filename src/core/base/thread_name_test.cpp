/*
 * Checks where a name is cut, and what the system and the thread itself then hold. The second test
 * names a thread of its own, which copies what it sees into the test's variables; the join comes
 * before they are read.
 */
#include "core/base/thread_name.hpp"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace korl_core::thread_name {
namespace {

TEST(ThreadName, CutKeepsWholeUtf8Characters) {
  struct Case {
    const char* what;
    std::string name;
    std::string kept;
  };
  // "korl board 123" is 14 bytes, so a two-byte character after it would end at 16 and is dropped.
  // After "korl board 12", 13 bytes, the same character ends at 15 and stays.
  const Case cases[] = {
      {"short names stay", "korl", "korl"},
      {"exactly fifteen bytes stay", "korl hub server", "korl hub server"},
      {"longer names lose their end", "korl hub client 12", "korl hub client"},
      {"a two-byte character across the limit goes whole", "korl board 123\xC3\xA9",
       "korl board 123"},
      {"a four-byte character across the limit goes whole", "korl board 12\xF0\x9F\x94\x8C",
       "korl board 12"},
      {"a character ending at the limit stays", "korl board 12\xC3\xA9x", "korl board 12\xC3\xA9"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut(c.name), c.kept);
    EXPECT_LE(cut(c.name).size(), kKernelBytes);
  }
}

TEST(ThreadName, TheSystemGetsTheCutNameAndTheThreadKeepsTheWholeOne) {
  const std::string name = "korl reader /dev/ttyUSB0 \xC3\xA9";
  std::string seen_by_system, kept, before;
  std::thread([&] {
    before = current();
    set(name);
    char buf[64] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    seen_by_system = buf;
    kept = current();
  }).join();
  EXPECT_EQ(before, "");
  EXPECT_EQ(seen_by_system, "korl reader /de");
  EXPECT_EQ(kept, name);
  EXPECT_EQ(current(), "");  // names belong to their own thread
}

}  // namespace
}  // namespace korl_core::thread_name
