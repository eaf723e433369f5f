// backend/utils/machine_id.h: the random device key of this installation.
//
// Threads: any thread; the first call reads or creates the file and blocks, later calls answer from
// memory under a lock.
#pragma once

#include <string>

namespace quorvanel {

// The 32 lower-case hex digits kept in ~/.kelvory/machine_key (mode 0600, no line end).
// Made once from 16 secure random bytes: the first call of any process creates the file
// under an exclusive lock (machine_key.lock) and atomically, so concurrent first calls,
// in this process or others, all get the same key; later calls read it (and this process
// keeps it in memory). Throws std::runtime_error when no key exists and none can be stored:
// a key that would change at the next start is never handed out.
std::string get_machine_id();

// Forgets the key kept in memory (tests that move HOME).
void reset_machine_id_cache_for_tests();

}  // namespace quorvanel
