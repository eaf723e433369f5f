// backend/utils/random_id.h: identifiers from a cryptographically secure source.
//
// Threads: any thread.
#pragma once

#include <string>

namespace quorvanel {

std::string random_bytes(size_t n);
// 2*n lower-case hex digits.
std::string random_hex(size_t nbytes);
// A random (version 4) UUID in its 36-character text form.
std::string uuid4();

}  // namespace quorvanel
