#include "core/base/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/thread_name.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator stands in for the system's, and keeps what is freed in a
// quarantine and then for reuse: this hands it back, as malloc_trim does the system allocator's.
extern "C" void __sanitizer_purge_allocator();
#endif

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

// How much free memory a heap's top keeps for reuse once keep_freed() was called: enough for a
// board followed flat out to take its lines' memory again and again without a page fault each
// time. A process that also serves others keeps less: a client's connections can free tens of
// megabytes of requests at a heap's top, and malloc_trim cuts back the top of the process's
// first heap only. Whatever a heap's top gives back, it keeps the reader's reserve.
constexpr std::size_t kKeptTop = 64 * 1024 * 1024;
constexpr std::size_t kServingKeptTop = 8 * 1024 * 1024;
std::atomic<bool> g_keeping{false};
std::atomic<bool> g_sharing{false};

void keep_top() {
  if (!g_keeping.load()) return;
  (void)mallopt(M_TRIM_THRESHOLD,
                static_cast<int>(g_sharing.load() ? kServingKeptTop : kKeptTop));
  const std::size_t reserve = g_reserve.load();
  if (g_sharing.load() && reserve > 0) (void)mallopt(M_TOP_PAD, static_cast<int>(reserve));
}

// Every heap's free pages go back to the system; the top of the process's first heap keeps the
// reserve of a reader that may have its heap there.
void give_back_free() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  (void)malloc_trim(g_reserve.load());
#endif
}

}  // namespace

void keep_freed(std::size_t reserve) {
  g_keeping.store(true);
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapped));
  // A larger block would be mapped on its own and leave the thread's heap as it was.
  g_reserve.store(reserve < kMapped ? reserve : 0);
  keep_top();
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
  g_sharing.store(true);
  keep_top();
}

GiveBack::GiveBack(std::chrono::milliseconds gap) : gap_(gap) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without the thread the heaps keep what they hold, as they did before it was asked.
  }
}

GiveBack::~GiveBack() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void GiveBack::soon() {
  {
    std::lock_guard lock(mutex_);
    asked_ = true;
  }
  changed_.notify_all();
}

void GiveBack::run() {
  thread_name::set("korl give back");
  std::optional<std::chrono::steady_clock::time_point> last;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return asked_ || ending_; });
    if (last && changed_.wait_until(lock, *last + gap_, [this] { return ending_; })) return;
    if (ending_) return;
    // Asks that come while it runs call for the next one: what they freed may come after.
    asked_ = false;
    lock.unlock();
    give_back_free();
    last = std::chrono::steady_clock::now();
    lock.lock();
  }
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
