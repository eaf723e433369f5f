// tests/support/provider_fixture.h: one provider instance in the settings, selected globally,
// for services that call a vendor directly (header-only: suites that use it link the
// foundation library).
#pragma once

#include <string>

#include "backend/foundation/settings/config.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace qvtest {

// The instance "c0000001" of `type` with the key (as api_key, or auth_token when
// `as_auth_token`), the base address and the model; an empty key writes none.
inline void use_provider(const std::string& type, const std::string& base_url, const std::string& key,
                         const std::string& model = "test-model", bool as_auth_token = false) {
  std::string entry = "{id: c0000001, type: " + type + ", model: " + model;
  if (!base_url.empty()) entry += ", base_url: '" + base_url + "'";
  if (!key.empty()) entry += std::string(", ") + (as_auth_token ? "auth_token" : "api_key") + ": '" + key + "'";
  entry += "}";
  write_file(home() / ".kelvory" / "config.yaml",
             "provider: custom\nselected_custom_id: c0000001\ncustom_providers:\n  - " + entry + "\n");
  quorvanel::config().reload();
}

}  // namespace qvtest
