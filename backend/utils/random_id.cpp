#include "backend/utils/random_id.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "backend/utils/hash.h"

namespace quorvanel {

// The kernel's generator (getrandom, blocking only until it is seeded at boot): the same
// strength as the crypto library's, without bringing that library up in every process that
// only needs identifiers.
std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("secure random source failed");
    done += static_cast<size_t>(got);
  }
  return out;
}

std::string random_hex(size_t nbytes) { return hex_encode(random_bytes(nbytes)); }

std::string uuid4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace quorvanel
