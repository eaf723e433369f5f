// The generated configuration and its embedded loading page.
#include <gtest/gtest.h>

#include "desktop/src/main/app_context.h"

namespace {

TEST(AppContext, IdentityAndTheOneAsset) {
  auto c = quorvanel::desktop::generate_context();
  EXPECT_EQ(c.product_name, "Quorvanel");
  EXPECT_EQ(c.version, "2.0.0");
  EXPECT_EQ(c.identifier, "com.kelvory.desktop");
  EXPECT_EQ(c.binary_name, "quorvanel-desktop");
  ASSERT_EQ(c.assets.size(), 1u);
  EXPECT_EQ(c.find_asset("/index.html"), nullptr);
  EXPECT_EQ(c.find_asset("loading.html"), nullptr);
  const auto* page = c.find_asset("/loading.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_EQ(c.window_icon.width, 32);
  EXPECT_EQ(c.window_icon.rgba.size(), 4096u);
}

TEST(AppContext, LoadingPageIsSelfContained) {
  auto c = quorvanel::desktop::generate_context();
  const std::string page(c.find_asset("/loading.html")->bytes);
  for (const char* needle :
       {"<html lang=\"zh\">", "<meta charset=\"UTF-8\">",
        "content=\"width=device-width,initial-scale=1\"", "<title>Quorvanel</title>",
        "href=\"data:,\"", "background:#1a1916", "color:#e8e5de", "Loading...", "#9a9a98",
        "animation:spin .8s linear infinite"}) {
    SCOPED_TRACE(needle);
    EXPECT_NE(page.find(needle), std::string::npos);
  }
  // Renders without network: no script, no outside resource.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
}

}  // namespace
