// Every reader of a project's declared runtime services held to the three shapes the metadata
// holds them in: an object keyed by service id (what the import confirmation writes), a list
// of service objects, and a list of service names. Each reader takes what its own use needs:
// the providers view the services' kinds, the port allocation the service names, the
// instruction text the names of an object, the build defaults and the Android source root the
// services' roots.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "backend/foundation/ports/port_manager.h"
#include "backend/runtime_routes/runtime_capability_routes.h"
#include "backend/runtime_routes/runtime_session_flows.h"
#include "backend/runtime_routes/runtime_session_routes.h"
#include "backend/workspace/ecosystem/claude_md_generator.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// The "- 运行时服务: " line of the instruction text, or nullopt.
std::optional<std::string> services_line(const std::string& text) {
  const std::string head = "- 运行时服务: ";
  const size_t at = text.find(head);
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at + head.size(), text.find('\n', at) - at - head.size());
}

TEST(RuntimeServicesReaders, EachReaderTakesTheThreeStoredShapes) {
  const ojson web = {{"kind", "web"}, {"root", "web"}};
  const ojson api = {{"kind", "api"}, {"root", "api"}};
  const ojson firmware = {{"kind", "embedded"}, {"root", "fw"}};
  const ojson phone = {{"kind", "android"}, {"root", "mobile"}};
  auto with_id = [](ojson service, const char* id) {
    service["id"] = id;
    return service;
  };
  struct Case {
    const char* shape;
    ojson services;
    Names declared_kinds;                       // the providers view
    Names port_services;                        // the services that get ports
    std::optional<std::string> listed_services;  // the instruction text's line
    std::string embedded_build, embedded_source;  // the board's build defaults ("" the project folder)
    std::string android_root;                    // "" the requested root
  };
  const Case cases[] = {
      {"object keyed by service id",
       {{"frontend", web}, {"backend", api}, {"firmware", firmware}, {"android", phone}},
       {"docker"}, {"frontend", "backend"}, "frontend, backend, firmware, android", "embedded-espidf", "fw", "mobile"},
      {"list of service objects",
       ojson::array({with_id(web, "frontend"), with_id(api, "backend"), with_id(firmware, "firmware"),
                     with_id(phone, "android")}),
       {"docker"}, {}, std::nullopt, "embedded-espidf", "fw", "mobile"},
      {"list of service names", ojson::array({"frontend", "backend"}), {}, {"frontend", "backend"}, std::nullopt,
       "embedded-gcc", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    qvtest::TempDir root;
    const fs::path dir = root.path() / "p";
    const ojson meta = {{"architecture", "前后端分离"}, {"runtime_services", c.services}};
    qvtest::write_file(dir / ".kelvory" / "project-meta.json", meta.dump());
    fs::create_directories(dir / "mobile" / "android");

    EXPECT_EQ(runtime_capability::declared_runtime_kinds(meta), c.declared_kinds);
    EXPECT_EQ(get_required_services_from_meta(meta), c.port_services);
    EXPECT_EQ(services_line(build_instructions_content(dir)), c.listed_services);
    const ojson defaults = _build_session_defaults(dir, "embedded-board");
    EXPECT_EQ(defaults["build_kind"], c.embedded_build);
    EXPECT_EQ(defaults["source_path"], c.embedded_source.empty() ? dir.string() : (dir / c.embedded_source).string());
    EXPECT_EQ(runtime_session_routes::android_source_root(dir.string(), "asked"),
              c.android_root.empty() ? std::string("asked") : (dir / c.android_root).string());
  }
  // A lone service object counts as one service where the kinds are read.
  EXPECT_EQ(runtime_capability::declared_runtime_kinds({{"runtime_services", web}}), Names{"docker"});
}

}  // namespace
}  // namespace quorvanel
