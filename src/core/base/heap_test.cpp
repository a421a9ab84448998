/*
 * Checks by buffer address whether text_for() hands out the storage that give_text() kept, first
 * over a table of given and wanted sizes, then across two threads.
 */
#include "core/base/heap.hpp"

#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace korl_core::heap {
namespace {

// Each case on a thread of its own, whose kept storage starts empty.
template <typename F>
void on_new_thread(F f) {
  std::thread(f).join();
}

TEST(Heap, TextStorageGivenBackIsReusedOnlyWhereItFits) {
  struct Case {
    const char* what;
    std::size_t given;   // length of the text given back
    std::size_t wanted;  // room asked for next
    bool reused;
  };
  // Storage is reused up to a capacity of 2 * wanted + 32: asking for 20 allows 72, so a kept 200
  // is passed over.
  const Case cases[] = {
      {"a line of the same length", 78, 78, true},
      {"a shorter line", 78, 60, true},
      {"a longer line than the storage holds", 40, 78, false},
      {"a line so short the storage would be mostly wasted", 200, 20, false},
      {"text that lives in the string itself is not kept", 10, 10, false},
      {"text longer than a long log line is not kept", 4000, 4000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on_new_thread([&] {
      std::string text(c.given, 'x');
      const char* storage = text.data();
      give_text(std::move(text));
      std::string next = text_for(c.wanted);
      EXPECT_TRUE(next.empty());
      EXPECT_GE(next.capacity(), c.wanted);
      // Storage not reused is still owned, by the kept list or by `text`, so a new allocation
      // cannot land on the same address.
      EXPECT_EQ(next.data() == storage, c.reused);
    });
  }
}

TEST(Heap, TextStorageStaysWithTheThreadThatGaveItBack) {
  on_new_thread([] {
    std::string text(80, 'x');
    const char* storage = text.data();
    give_text(std::move(text));
    // The inner thread is joined before the outer one asks, so its request runs while the storage
    // is still kept.
    on_new_thread([&] { EXPECT_NE(text_for(80).data(), storage); });
    EXPECT_EQ(text_for(80).data(), storage);
  });
}

}  // namespace
}  // namespace korl_core::heap
