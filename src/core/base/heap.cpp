#include "core/base/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace korl_core::heap {
namespace {

constexpr std::size_t kMapped = 4 * 1024 * 1024;
std::atomic<std::size_t> g_reserve{0};
// A monitor's reader and follower; see reserve_for_thread.
std::atomic<int> g_reserves_left{2};

// Kept text storage: enough for a ring's chunk of lines; larger storage goes back to the heap.
constexpr std::size_t kMostTexts = 512;
constexpr std::size_t kLargestText = 256;

std::vector<std::string>& kept_texts() {
  thread_local std::vector<std::string> texts;
  return texts;
}

}  // namespace

void keep_freed(std::size_t reserve) {
  (void)mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapped));
  // A larger block would be mapped on its own and leave the thread's heap as it was.
  g_reserve.store(reserve < kMapped ? reserve : 0);
}

void reserve_for_thread() {
  const std::size_t bytes = g_reserve.load();
  if (bytes == 0) return;
  // A process that serves other processes' boards starts a reader for every session it opens,
  // each on a new thread, which the allocator may give an arena of its own or one that others
  // use. The reserve, once freed, stays in that arena (keep_freed raised the trim threshold), and
  // the lines of the rings that fill meanwhile are cut from it, so that the next reader's reserve
  // grows the heap again: a serving monitor whose clients came and went grew by a reserve for
  // every session opened, some 20 MB a minute with one client restarted every 10 s. Only the
  // first threads, a monitor's own reader and follower, are worth it.
  if (g_reserves_left.fetch_sub(1) <= 0) return;
  // The allocator grows a thread's own heap by exactly what each allocation lacks, with a system
  // call each time, and the system then backs each page at its first touch, a fault each: for a
  // thread that fills a ring with tens of thousands of lines, a few thousand entries into the
  // kernel, dear in a virtual machine. One block as large as the reserve grows the heap once;
  // once freed it is kept (keep_freed raised the trim threshold) and later blocks are cut from
  // it.
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  back_now(block, bytes);
  std::free(block);
}

void back_now(void* memory, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kLargePage = 2 * 1024 * 1024;
  const auto from = reinterpret_cast<std::uintptr_t>(memory);
  const auto begin = (from + kPage - 1) & ~(kPage - 1);
  const auto end = (from + bytes) & ~(kPage - 1);
  if (end <= begin) return;
#ifdef MADV_HUGEPAGE
  const auto large_begin = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const auto large_end = end & ~(kLargePage - 1);
  if (large_end > large_begin) {
    (void)madvise(reinterpret_cast<void*>(large_begin), large_end - large_begin, MADV_HUGEPAGE);
  }
#endif
#ifdef MADV_POPULATE_WRITE
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

void share_heaps() {
  (void)mallopt(M_ARENA_MAX, 2);
}

void give_text(std::string&& text) {
  const std::size_t room = text.capacity();
  // Short text lives in the string itself; long text would hold memory a short line can't use.
  if (room <= std::string().capacity() || room > kLargestText) return;
  auto& texts = kept_texts();
  if (texts.size() >= kMostTexts) return;
  texts.push_back(std::move(text));
  texts.back().clear();
}

std::string text_for(std::size_t bytes) {
  auto& texts = kept_texts();
  // The newest kept is the likeliest to fit, and to be in the cache; one with more than twice
  // the room needed would waste it for as long as the line is kept.
  const bool fits = !texts.empty() && texts.back().capacity() >= bytes &&
                    texts.back().capacity() <= 2 * bytes + 32;
  // Made once, in the caller's place: every line a board sends takes this path.
  std::string text = fits ? std::move(texts.back()) : std::string();
  if (fits) {
    texts.pop_back();
  } else {
    text.reserve(bytes);
  }
  return text;
}

}  // namespace korl_core::heap
