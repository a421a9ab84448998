// How a long-running process that passes a stream of small blocks between threads keeps its heap:
// what it frees stays for reuse, and a thread that will hold many blocks for long takes its heap
// in one piece rather than a page at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace korl_core::heap {

// Keeps freed memory for reuse instead of handing it back to the system as soon as 128 KB of it
// gather at the top of a heap, and from then on lets reserve_for_thread() reserve `reserve` bytes
// (0: nothing) for each thread that calls it. Only blocks of 4 MiB or more are still mapped on
// their own.
void keep_freed(std::size_t reserve);

// On a thread that is about to hold many blocks for long (a board's reader fills its ring, a
// follower copies lines faster than they are printed): grows the thread's heap at once by what
// keep_freed() allowed and has the system back it, rather than a page and one system call at a
// time as the blocks come. Only for the first two threads of the process that ask, a monitor's
// reader and follower; nothing when keep_freed() was not called.
void reserve_for_thread();

// Has the system back the whole pages of [memory, memory + bytes) now, in one call, rather than at
// each page's first touch, and asks for large pages where whole ones fit: memory read and written
// again and again (a ring's events, a reader's lines) then spares the processor most of its
// misses in translating addresses. Systems that refuse either leave the pages to be backed as
// they are touched.
void back_now(void* memory, std::size_t bytes);

// Has every thread of the process share the same two heaps from now on. A process that serves
// other processes runs each connection on a thread of its own, and the allocator would give such
// threads heaps of their own, up to eight per processor, each keeping what it freed: a serving
// korl that local clients hammered with large requests and answers for two minutes grew from
// 16 MB to 69 MB and stayed there after they had gone, where with two shared heaps it ended at
// 27 MB, most of it the boards' rings filling meanwhile. Where keep_freed() was called, a heap's
// top keeps 8 MB rather than 64 for reuse from then on (and never less than the reserve): the
// connections' largest requests are freed there, and nothing else would cut back a top but the
// process's first.
void share_heaps();

// Hands the free memory of every heap back to the system, when asked, on a thread of its own and
// at most once a `gap`. A process that serves other processes frees what a connection made it
// allocate once the connection ends, and the heaps keep it: below keep_freed()'s threshold at
// their top, and for good in the holes that the boards' lines, allocated meanwhile on the same
// shared heaps, leave around it. Only the top of a heap other than the process's first stays as
// it is (the system allocator does not cut it back on request); the first heap's top keeps
// keep_freed()'s reserve. Giving back takes each heap's lock for as long as it walks that heap,
// and whoever allocates there meanwhile waits: hence a thread of its own, which no connection's
// end and no board's reader waits for, and the gap, which bounds how often a client that opens
// and closes connections without pause costs the others that wait.
class GiveBack {
 public:
  static constexpr std::chrono::milliseconds kGap{2000};
  explicit GiveBack(std::chrono::milliseconds gap = kGap);
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;
  // Ends the thread; a give-back asked for and not yet done is dropped.
  ~GiveBack();
  // Asks for a give-back: done at once when none was done within the gap, else at its end.
  void soon();

 private:
  void run();

  const std::chrono::milliseconds gap_;
  std::mutex mutex_;  // guards asked_ and ending_
  std::condition_variable changed_;  // with mutex_: asked_ or ending_ was set
  bool asked_ = false;
  bool ending_ = false;
  std::thread thread_;
};

// Text storage passed from one line to the next on the same thread. A board's reader drops its
// ring's oldest lines at the pace it decodes new ones: the storage of each line dropped is kept
// here (a few hundred at most, none larger than a long log line) and the next line decoded is
// written into it, which spares the allocator a free and an allocation per line at a board's
// flat-out rate.
void give_text(std::string&& text);
// An empty string with room for `bytes`: one given back on this thread when one fits without much
// to spare, a new one otherwise.
std::string text_for(std::size_t bytes);

}  // namespace korl_core::heap
