/*
 * Masks the secrets in list order, working on its own copy of the text.
 */
#include "backend/utils/mask_values.h"

namespace quorvanel {

std::string mask_values(std::string text, const std::vector<std::string>& secrets) {
  constexpr std::string_view kMask = "***";
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // Resuming behind the mask keeps a secret like "*" from matching it endlessly.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}

}  // namespace quorvanel
