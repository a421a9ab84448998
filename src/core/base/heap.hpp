// How a long-running process that passes a stream of small blocks between threads keeps its heap:
// what it frees stays for reuse, and a thread that will hold many blocks for long takes its heap
// in one piece rather than a page at a time.
#pragma once

#include <cstddef>
#include <string>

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
// 27 MB, most of it the boards' rings filling meanwhile.
void share_heaps();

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
