// The bridge router's assembly: every route lies under the bridge prefix.
#include "backend/bridge/bridge_router.h"

#include <gtest/gtest.h>

namespace quorvanel::bridge {
namespace {

TEST(BridgeAssembly, EveryRouteLiesUnderThePrefix) {
  const http::Router router = main_router();
  for (const auto& route : router.routes()) EXPECT_EQ(route.path.rfind(kBridgePrefix, 0), 0u) << route.path;
}

}  // namespace
}  // namespace quorvanel::bridge
