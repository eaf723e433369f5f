// The project scanner: routes and endpoints with their functions, pages and components,
// back-end groups, the folders and links a walk leaves out, and file and module hashes
// (line ends, undecodable bytes, large files, which files each module covers).
#include "backend/issues/project_scanner.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

TEST(ProjectScannerTest, AnEmptyProjectGivesEmptyResults) {
  qvtest::ProjectFixture p;
  EXPECT_EQ(scan_api_routes(p.dir()), ojson::array());
  EXPECT_EQ(scan_websocket_endpoints(p.dir()), ojson::array());
  EXPECT_EQ(scan_frontend_files(p.dir(), "pages"), ojson::array());
  EXPECT_EQ(scan_backend_modules(p.dir()), ojson::object());
  for (const char* key : {"backend_api", "frontend", "backend_core", "other"}) EXPECT_EQ(compute_module_hash(p.dir(), key), "");
  ojson scan = scan_project_for_testing(p.dir());
  EXPECT_EQ(scan["file_tree"], p.dir().filename().string() + "/");
  EXPECT_EQ(scan["frontend_components"], ojson::array());
}

TEST(ProjectScannerTest, RoutesAndEndpointsCarryTheFunctionOfTheNextLine) {
  qvtest::ProjectFixture p;
  p.write("backend/api/users.py",
          "@router.get(\"/users\")\n"
          "async def list_users():\n"
          "@router.POST('/users' )\n"
          "@require_auth\n"
          "def create(): pass\n"
          "@router.put(\"/users/{id}\", name=\"upd\")\n"
          "def update():\n"
          "@app.websocket(\"/ws/chat\")\n"
          "async  def chat_socket(ws):\n"
          "@router.delete(\"/last\")");
  p.write("backend/broken.py", std::string("@router.get(\"/x\")\n\xff\xfe"));  // not UTF-8: skipped
  ojson routes = scan_api_routes(p.dir());
  EXPECT_EQ(routes, ojson::parse(R"([
    {"file": "backend/api/users.py", "method": "GET", "path": "/users", "func": "list_users"},
    {"file": "backend/api/users.py", "method": "POST", "path": "/users", "func": ""},
    {"file": "backend/api/users.py", "method": "PUT", "path": "/users/{id}\", name=\"upd", "func": "update"},
    {"file": "backend/api/users.py", "method": "DELETE", "path": "/last", "func": ""}])"));
  EXPECT_EQ(scan_websocket_endpoints(p.dir()),
            ojson::parse(R"([{"file": "backend/api/users.py", "path": "/ws/chat", "func": "chat_socket"}])"));
}

TEST(ProjectScannerTest, PagesComponentsAndBackendGroups) {
  qvtest::ProjectFixture p;
  p.write("frontend/src/pages/Login.tsx", "export default function LoginPage() {}");
  p.write("frontend/src/pages/About.tsx", "const About = () => null; export default About;");
  p.write("frontend/src/pages/nested/Deep.tsx", "export function Deep() {}");
  p.write("frontend/src/components/Button.tsx", "export   function   Button() {}");
  p.write("backend/main.py", "");
  p.write("backend/api/v1/deep/users.py", "");
  p.write("backend/api/a.py", "");
  p.write("backend/services/s.py", "");
  p.write("backend/api/__pycache__/a.cpython.py", "");
  EXPECT_EQ(scan_frontend_files(p.dir(), "pages"), ojson::parse(R"([
    {"file": "frontend/src/pages/About.tsx", "component": "About"},
    {"file": "frontend/src/pages/Login.tsx", "component": "LoginPage"}])"));
  EXPECT_EQ(scan_frontend_files(p.dir(), "components"),
            ojson::parse(R"([{"file": "frontend/src/components/Button.tsx", "component": "Button"}])"));
  EXPECT_EQ(scan_backend_modules(p.dir()).dump(),
            R"({"api":["a.py","users.py"],"root":["main.py"],"services":["s.py"]})");
  // The nested page is not listed, but counts for the module.
  const std::string before = compute_module_hash(p.dir(), "frontend");
  p.write("frontend/src/pages/nested/Deep.tsx", "export function Deeper() {}");
  EXPECT_NE(compute_module_hash(p.dir(), "frontend"), before);
}

TEST(ProjectScannerTest, WalksSkipLinksHiddenAndToolFolders) {
  qvtest::ProjectFixture p;
  qvtest::ProjectFixture outside;
  outside.write("secret.py", "@app.get(\"/outside\")\n");
  p.write("backend/api/real.py", "@app.get(\"/real\")\n");
  for (const char* folder : {".hidden", "venv", "node_modules", "__pycache__"})
    p.write(std::string("backend/") + folder + "/x.py", "@app.get(\"/skipped\")\n");
  fs::create_directory_symlink(outside.dir(), p.dir() / "backend/linked");
  fs::create_symlink(outside.dir() / "secret.py", p.dir() / "backend/api/link.py");
  ojson routes = scan_api_routes(p.dir());
  ASSERT_EQ(routes.size(), 1u) << routes.dump();
  EXPECT_EQ(routes[0]["path"], "/real");
  EXPECT_EQ(get_module_files("backend_api", p.dir()).dump(),
            ojson({{"backend/api/real.py", (p.dir() / "backend/api/real.py").string()}}).dump());
  // A file over the read limit is left out of the scans.
  p.write("backend/api/huge.py", "@app.get(\"/huge\")\n" + std::string(kScanMaxFileBytes, '#'));
  EXPECT_EQ(scan_api_routes(p.dir()).size(), 1u);
}

TEST(ProjectScannerTest, FileHashes) {
  qvtest::ProjectFixture p;
  p.write("crlf.py", "a\r\nb\rc");
  p.write("lf.py", "a\nb\nc");
  p.write("bad.py", std::string("a\n\xff") + "b\nc");
  EXPECT_EQ(compute_file_hash(p.dir() / "crlf.py"), compute_file_hash(p.dir() / "lf.py"));
  EXPECT_EQ(compute_file_hash(p.dir() / "lf.py"), "ea7fb08b7a2dc461");  // SHA-256 of the text, 16 digits
  EXPECT_EQ(compute_file_hash(p.dir() / "bad.py"), compute_file_hash(p.dir() / "lf.py"));  // the byte is dropped
  EXPECT_EQ(compute_file_hash(p.dir() / "missing.py"), "");
  // A large file's tail is not read, but its size still tells a change.
  const std::string big(kScanMaxFileBytes + 10, 'x');
  p.write("big.py", big);
  const std::string first = compute_file_hash(p.dir() / "big.py");
  p.write("big.py", big + "y");
  EXPECT_NE(compute_file_hash(p.dir() / "big.py"), first);
}

TEST(ProjectScannerTest, ModuleHashesCoverTheirFoldersOnly) {
  qvtest::ProjectFixture p;
  p.write("backend/api/a.py", "1");
  p.write("backend/routers/r.py", "2");
  p.write("backend/utils/u.py", "3");
  p.write("backend/other/o.py", "4");
  const std::string api = compute_module_hash(p.dir(), "backend_api");
  const std::string core = compute_module_hash(p.dir(), "backend_core");
  ASSERT_EQ(api.size(), 16u);
  ASSERT_EQ(core.size(), 16u);
  p.write("backend/other/o.py", "changed");
  EXPECT_EQ(compute_module_hash(p.dir(), "backend_api"), api);
  EXPECT_EQ(compute_module_hash(p.dir(), "backend_core"), core);
  p.write("backend/routers/r.py", "changed");
  EXPECT_NE(compute_module_hash(p.dir(), "backend_api"), api);
  EXPECT_EQ(compute_module_hash(p.dir(), "backend_core"), core);
  // Only with a backend folder: the same sources elsewhere count for nothing.
  qvtest::ProjectFixture bare;
  bare.write("api/a.py", "1");
  EXPECT_EQ(compute_module_hash(bare.dir(), "backend_api"), "");
}

}  // namespace
}  // namespace quorvanel
