// backend/utils/mapped_code.h: giving back the pages of mapped program code that start-up
// touched (implemented in mapped_code.cpp).
#pragma once

#include <cstddef>

namespace quorvanel {

// Unmaps from this process every page of the read-only segments (code, read-only data) of the
// executable and its shared libraries, as far as they are mapped from their files; the kernel
// maps a page again from the page cache when it is next used. Written segments (data, the
// relocated read-only data) are left alone. Returns the bytes of the segments it covered.
// Safe from any thread at any time; meant for the moment after start-up, when the code that
// ran only once is done.
size_t release_mapped_code_pages();

}  // namespace quorvanel
