// backend/utils/memory_release.h: giving freed heap memory back to the system.
//
// A burst of large answers (lists of a big store at many clients at once) leaves the freed
// blocks in the allocator's arenas, one per busy thread, and the resident size stays at its
// peak. The server limits the arenas at its start and releases the free pages once such a
// burst has ended.
//
// Threads: limit_heap_arenas at process start, before other threads; release_free_heap on any
// thread but the event loop (it walks every arena under its lock).
#pragma once

namespace quorvanel {

// At most `arenas` allocator arenas for the process.
void limit_heap_arenas(int arenas);
// Returns the free pages of every arena to the system.
void release_free_heap();

}  // namespace quorvanel
