/*
 * Wraps two glibc malloc controls: an arena cap and a trim.
 */
#include "backend/utils/memory_release.h"

#include <malloc.h>

namespace quorvanel {

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void release_free_heap() { ::malloc_trim(0); }

}  // namespace quorvanel
