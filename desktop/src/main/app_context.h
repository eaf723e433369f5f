// desktop/src/main/app_context.h: the configuration generated at build time (identity, the
// embedded loading page, the window icon).
//
// Threads: the main thread, at program start.
#pragma once

#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::desktop {

struct EmbeddedFile {
  const char* path;
  const char* mime_type;
  const char* data;
  unsigned long size;
};

namespace generated {
extern const char* const k_product_name;
extern const char* const k_version;
extern const char* const k_identifier;
extern const char* const k_description;
extern const char* const k_binary_name;
extern const char* const k_frontend_dist;
extern const char* const k_dev_url;
extern const EmbeddedFile k_assets[];
extern const unsigned long k_asset_count;
}  // namespace generated

// The configuration object handed to the toolkit; built once at program start.
toolkit::Context generate_context();

}  // namespace quorvanel::desktop
