#include "backend/foundation/settings/validator.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::write_file;

TEST(DetectValidationCommands, Table) {
  ojson off{{"enabled", false}};
  auto run = [](const char* s) { return ojson{{"enabled", true}, {"command", {"npm", "run", s}}}; };
  auto npx = [](const char* tool) { return ojson{{"enabled", true}, {"command", {"npx", "--no", tool, "build"}}}; };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    ojson lint, build, url;
  };
  std::vector<Case> cases = {
      {"first lint and build script of the lists",
       {{"package.json", R"({"scripts": {"tsc": "tsc", "lint:fix": "x", "build:prod": "y", "build:production": "z"}})"}},
       run("lint:fix"), run("build:prod"), nullptr},
      // Without a build script the tool's own one-shot build runs: never a missing "build"
      // script, never a watch-mode dev script that does not end.
      {"a script running vite build means the tool's one-shot build",
       {{"frontend/package.json", R"({"scripts": {"bundle": "vite build --mode x"}})"}}, off, npx("vite"), nullptr},
      {"a single dev script building in watch mode",
       {{"package.json", R"({"scripts": {"dev": "vite build --watch"}})"}}, off, npx("vite"), nullptr},
      {"next build",
       {{"package.json", R"({"scripts": {"ship": "next build && next export"}})"}}, off, npx("next"), nullptr},
      {"a build script wins over a bundling script",
       {{"package.json", R"({"scripts": {"dev": "vite build --watch", "build": "tsc && vite build"}})"}},
       off, run("build"), nullptr},
      {"the project folder wins over frontend; vite.config.js gives the url",
       {{"package.json", R"({"scripts": {"eslint": "e"}})"},
        {"frontend/package.json", R"({"scripts": {"lint": "l"}})"},
        {"vite.config.js", "export default { server: { port: 5300 } }"}},
       run("eslint"), off, "http://localhost:5300"},
      {"frontend/vite.config.js first, overridden by the dev script's --port",
       {{"app/package.json", R"({"scripts": {"dev": "vite --host --port  5400"}})"},
        {"frontend/vite.config.js", "port: 5301"}, {"vite.config.js", "port: 5302"}},
       off, off, "http://localhost:5400"},
      {"--port=N is not the dev script's form; the config's port stands",
       {{"package.json", R"({"scripts": {"dev": "vite --port=5400"}})"}, {"vite.config.js", "port: 5302"}},
       off, off, "http://localhost:5302"},
      {"a quoted key and blanks around the colon",
       {{"package.json", "{}"}, {"vite.config.js", "{ server: { \"port\" : 5303 } }"}}, off, off,
       "http://localhost:5303"},
      {"a single-quoted key without blanks",
       {{"package.json", "{}"}, {"vite.config.js", "{ server: { 'port':5304 } }"}}, off, off, "http://localhost:5304"},
      {"a port named in a comment without a colon gives nothing",
       {{"package.json", "{}"}, {"vite.config.js", "// the port is 5305"}}, off, off, nullptr},
      {"a dev script without vite keeps the config's port",
       {{"src/package.json", R"({"scripts": {"dev": "next dev --port 5500"}})"},
        {"vite.config.js", "port: 5302"}},
       off, off, "http://localhost:5302"},
      {"allocated frontend port wins",
       {{"package.json", R"({"scripts": {"dev": "vite --port 5400"}})"},
        {".kelvory/allocated-ports.json", R"({"frontend": 41001})"}},
       off, off, "http://localhost:41001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    for (const auto& [path, content] : c.files) write_file(dir / path, content);
    auto got = detect_validation_commands(dir.path());
    EXPECT_EQ(got["lint"], c.lint);
    EXPECT_EQ(got["build"], c.build);
    EXPECT_EQ(got["playwright"], (ojson{{"enabled", false}, {"url", c.url}, {"tests", ojson::array()}}));
  }
}

TEST(DetectValidationCommands, NoUsablePackageJson) {
  ojson none{{"lint", {{"enabled", false}}},
             {"build", {{"enabled", false}}},
             {"playwright", {{"enabled", false}, {"tests", ojson::array()}}}};
  qvtest::TempDir dir;
  EXPECT_EQ(detect_validation_commands(dir.path()), none);
  write_file(dir / "package.json", "{oops");
  EXPECT_EQ(detect_validation_commands(dir.path()), none);
}

}  // namespace
}  // namespace quorvanel
