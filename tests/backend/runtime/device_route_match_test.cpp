// Device-to-route matching: statuses, the per-kind filters (embedded probes by toolchain,
// hardware protocols as written), discovery order and the title fallbacks.
#include "backend/runtime/device_route_match.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

using nlohmann::json;

// The id doubles as the name. The kind is passed separately from the provider key in discovered(),
// so a list can hold a target of a foreign kind.
RuntimeTarget target(const std::string& id, const std::string& kind, bool connected, json metadata = json::object()) {
  return RuntimeTarget{.id = id, .name = id, .kind = kind, .connected = connected, .metadata = std::move(metadata)};
}

// Keeps the order of the targets, so comparing two id lists checks the order as well as the
// membership.
std::vector<std::string> ids(const std::vector<RuntimeTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.id);
  return out;
}

// Keyed by the provider that discovered the targets, whose own kind may differ: "other-kind" sits
// under docker and "foreign" under embedded-board, and both must be turned down. There is no "ios"
// key, which gives the case with nothing discovered. The map is built once and shared read-only.
const std::map<std::string, std::vector<RuntimeTarget>>& discovered() {
  static const std::map<std::string, std::vector<RuntimeTarget>> targets = {
      {"android", {target("unauth", "android", false), target("phone", "android", true)}},
      {"docker", {target("other-kind", "android", true), target("local-docker", "docker", true)}},
      {"embedded-board",
       {target("stlink", "embedded-board", true, {{"type", "probe"}, {"probe_type", "STLink"}}),
        target("jlink", "embedded-board", true, {{"type", "probe"}, {"probe_type", "jlink"}}),
        target("usb-serial", "embedded-board", true, {{"type", "serial"}}),
        target("gone-serial", "embedded-board", false, {{"type", "serial"}}),
        target("board", "embedded-board", true, {{"type", "other"}}),
        target("foreign", "hardware", true, {{"type", "other"}})}},
      {"hardware",
       {target("ttl", "hardware", true, {{"type", "serial"}}),
        target("uart-dev", "hardware", true, {{"type", "usb"}, {"protocol", "UART"}}),
        target("net", "hardware", true, {{"type", "tcp"}}),
        target("off", "hardware", false, {{"type", "serial"}, {"protocol", "uart"}})}},
      {"embedded-qemu", {target("qemu", "embedded-qemu", true), target("qemu-off", "embedded-qemu", false)}},
  };
  return targets;
}

TEST(DeviceRouteMatchTest, MatchesEachRouteByItsProvidersRule) {
  // Both lists are in discovery order, and a rejected target is still reported as unmatched.
  // Without a provider the status is "not_applicable" with both lists empty; with one that matches
  // nothing it is "no_device". For protocols only the device side is lower-cased: a device with
  // "UART" matches the configured "uart", but a configured "UART" matches nothing. A device
  // without a protocol is judged by its type, so "net" matches "tcp".
  const struct {
    const char* name;
    json route;
    const char* status;
    std::vector<std::string> matched;
    std::vector<std::string> unmatched;
  } cases[] = {
      {"no provider", {{"id", "r"}}, "not_applicable", {}, {}},
      {"android: connected of the kind", {{"provider", "android"}}, "ready", {"phone"}, {"unauth"}},
      {"docker: kind must equal", {{"provider", "docker"}}, "ready", {"local-docker"}, {"other-kind"}},
      {"nothing discovered", {{"provider", "ios"}}, "no_device", {}, {}},
      {"esp-idf takes jlink and serial",
       {{"provider", "embedded-board"}, {"embedded_profile", {{"toolchain", "esp-idf"}}}},
       "ready",
       {"jlink", "usb-serial", "board"},
       {"stlink", "gone-serial", "foreign"}},
      {"upper-case toolchain",
       {{"provider", "embedded-board"}, {"embedded_profile", {{"toolchain", "ESP-IDF"}}}},
       "ready",
       {"jlink", "usb-serial", "board"},
       {"stlink", "gone-serial", "foreign"}},
      {"arm-gcc takes st-link (probe type in any case)",
       {{"provider", "embedded-board"}, {"embedded_profile", {{"toolchain", "arm-gcc"}}}},
       "ready",
       {"stlink", "jlink", "usb-serial", "board"},
       {"gone-serial", "foreign"}},
      {"zephyr takes any probe",
       {{"provider", "embedded-board"}, {"embedded_profile", {{"toolchain", "zephyr"}, {"vendor", "st"}}}},
       "ready",
       {"stlink", "jlink", "usb-serial", "board"},
       {"gone-serial", "foreign"}},
      {"no profile: no probe",
       {{"provider", "embedded-board"}},
       "ready",
       {"usb-serial", "board"},
       {"stlink", "jlink", "gone-serial", "foreign"}},
      {"hardware without protocols", {{"provider", "hardware"}}, "ready", {"ttl", "uart-dev", "net"}, {"off"}},
      {"uart does not take a serial type",
       {{"provider", "hardware"}, {"hardware_config", {{"protocols", {"uart"}}}}},
       "ready",
       {"uart-dev"},
       {"ttl", "net", "off"}},
      {"serial takes the serial type",
       {{"provider", "hardware"}, {"hardware_config", {{"protocols", {"serial", "tcp"}}}}},
       "ready",
       {"ttl", "net"},
       {"uart-dev", "off"}},
      {"configured names are not lower-cased",
       {{"provider", "hardware"}, {"hardware_config", {{"protocols", {"UART"}}}}},
       "no_device",
       {},
       {"ttl", "uart-dev", "net", "off"}},
      {"any other kind: connected ones", {{"provider", "embedded-qemu"}}, "ready", {"qemu"}, {"qemu-off"}},
  };
  for (const auto& c : cases) {
    // Each route is matched alone, wrapped in an explicit array. The size is asserted first
    // because the checks below index the first result.
    auto matches = match_devices_to_routes(json::array({c.route}), discovered());
    ASSERT_EQ(matches.size(), 1u) << c.name;
    EXPECT_EQ(matches[0].status, c.status) << c.name;
    EXPECT_EQ(ids(matches[0].matched_devices), c.matched) << c.name;
    EXPECT_EQ(ids(matches[0].unmatched_devices), c.unmatched) << c.name;
  }
}

TEST(DeviceRouteMatchTest, KeepsRouteOrderAndFallsBackForTitles) {
  // The routes cover the title order: label before title, and the id when both are missing, so "c"
  // becomes its own title. The last entry is a plain string and still yields a result, with an
  // empty id, so results stay aligned with the routes by index.
  json routes = json::array({{{"id", "a"}, {"label", "Label"}, {"title", "Title"}, {"provider", "android"}},
                             {{"id", "b"}, {"title", "Title"}},
                             {{"id", "c"}, {"provider", "docker"}},
                             "not a route"});
  auto matches = match_devices_to_routes(routes, discovered());
  ASSERT_EQ(matches.size(), 4u);
  EXPECT_EQ(matches[0].route_title, "Label");
  EXPECT_EQ(matches[1].route_title, "Title");
  EXPECT_EQ(matches[2].route_title, "c");
  EXPECT_EQ(matches[3].route_id, "");
  EXPECT_EQ(matches[3].status, "not_applicable");
  // The JSON form carries whole targets, not just ids: "phone" is the connected android device,
  // and the first unmatched one is "unauth" with connected false.
  auto shown = matches[0].to_json();
  EXPECT_EQ(shown["route_id"], "a");
  EXPECT_EQ(shown["provider"], "android");
  EXPECT_EQ(shown["matched_devices"][0]["id"], "phone");
  EXPECT_EQ(shown["unmatched_devices"][0]["connected"], false);
  // Routes that are not an array, here an empty object, give no matches instead of an error.
  EXPECT_TRUE(match_devices_to_routes(json::object(), discovered()).empty());
}

}  // namespace
}  // namespace quorvanel
