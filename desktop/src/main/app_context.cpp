// desktop/src/main/app_context.cpp
#include "desktop/src/main/app_context.h"

#include <array>

namespace quorvanel::desktop {

namespace {

constexpr int kIconSize = 32;

// The window icon: a dark rounded square with a light ring, 32 by 32 RGBA, computed at compile
// time so the pixels are part of the program.
constexpr std::array<char, kIconSize * kIconSize * 4> make_icon() {
  std::array<char, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Rounded square of radius 7 inside a 1-pixel margin.
      int cx = x < 8 ? 8 : (x > 23 ? 23 : x);
      int cy = y < 8 ? 8 : (y > 23 ? 23 : y);
      int dx = x - cx, dy = y - cy;
      bool inside = x >= 1 && x <= 30 && y >= 1 && y <= 30 && dx * dx + dy * dy <= 49;
      int rx = 2 * x - 31, ry = 2 * y - 31;  // doubled offsets from the centre
      int d2 = rx * rx + ry * ry;
      bool ring = d2 >= 14 * 14 && d2 <= 20 * 20;
      bool tail = x >= 19 && x <= 25 && y >= 19 && y <= 25 && (x - y <= 1 && y - x <= 1);
      unsigned char r = 0, g = 0, b = 0, a = 0;
      if (inside) {
        r = 0x2e; g = 0x2c; b = 0x28; a = 0xff;
        if (ring || tail) { r = 0xe8; g = 0xe5; b = 0xde; }
      }
      int i = (y * kIconSize + x) * 4;
      px[i] = static_cast<char>(r);
      px[i + 1] = static_cast<char>(g);
      px[i + 2] = static_cast<char>(b);
      px[i + 3] = static_cast<char>(a);
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

toolkit::Context generate_context() {
  toolkit::Context c;
  c.product_name = generated::k_product_name;
  c.version = generated::k_version;
  c.identifier = generated::k_identifier;
  c.description = generated::k_description;
  c.binary_name = generated::k_binary_name;
  c.frontend_dist = generated::k_frontend_dist;
  c.dev_url = generated::k_dev_url;
  for (unsigned long i = 0; i < generated::k_asset_count; ++i) {
    const EmbeddedFile& f = generated::k_assets[i];
    c.assets.emplace(f.path, toolkit::Asset{f.mime_type, std::string_view(f.data, f.size)});
  }
  c.window_icon = toolkit::Icon{kIconSize, kIconSize, std::string_view(kIcon.data(), kIcon.size())};
  return c;
}

}  // namespace quorvanel::desktop
