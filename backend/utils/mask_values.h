// backend/utils/mask_values.h: known secret values (tokens, keys, codes a caller holds) hidden in
// text that goes to a log or a client.
//
// Threads: any thread (no shared state).
#pragma once

#include <string>
#include <vector>

namespace quorvanel {

// `text` with every occurrence of each non-empty value of `secrets` replaced by "***".
std::string mask_values(std::string text, const std::vector<std::string>& secrets);

}  // namespace quorvanel
