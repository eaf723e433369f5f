/*
 * Checks detect_project_port against small project trees written into temporary directories. The
 * table test gives each row its own directory with one file and compares the port read from it.
 * The second test keeps adding files to one directory, so each result depends on the files written
 * before it and its steps cannot be reordered.
 */
#include <gtest/gtest.h>

#include "backend/foundation/ports/port_detection.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using qvtest::write_file;

TEST(DetectProjectPort, EachSource) {
  struct Case {
    std::string file, content;
    std::optional<int> port;
  };
  // Some rows hold several candidates. In .env, VITE_PORT gives 5002 although PORT = 5001 stands
  // before it; in package.json the build script's 1111 is passed over for start, and serve's 3400
  // beats dev's 3000. PORT=80 is refused, which leaves no value.
  std::vector<Case> cases = {
      {".env.local", "# x\nAPP_PORT=4100\n", 4100},
      {".env", "MY_PORT=5000\nPORT = 5001\nVITE_PORT=5002\n", 5002},
      {"package.json", R"({"scripts": {"build": "x --port 1111", "start": "next start -p 3300"}})", 3300},
      {"package.json", R"({"scripts": {"dev": "vite --port=3000", "serve": "serve --listen 3400"}})", 3400},
      {"vite.config.mjs", "export default { server: { port:  5180 } }", 5180},
      {"vue.config.js", "module.exports = { devServer: { port: : 8090 } }", 8090},
      {"angular.json", R"({"projects": {"a": {"architect": {"serve": {"options": {"port": 4300}}}}}})", 4300},
      {"next.config.mjs", "const env = { 'PORT' : 3010 }", 3010},
      {"src/main/resources/application.properties", "server.port = 8081\n", 8081},
      {"src/main/resources/application.yml", "server:  \n\n   port: 8082\n", 8082},
      {"src/main/resources/application.yml", "server: x\n  port: 8082\n", std::nullopt},
      {"deep/app/settings.py", "DEBUG = True\nPORT= 8001\n", 8001},
      {"main.py", "app.run(host='0.0.0.0', port = 5055)\n", 5055},
      {"main.go", "log.Fatal(http.ListenAndServe(\":8088\", nil))\n", 8088},
      {"main.go", "var p = flag.Int( \"port\" , 9099, \"port\")\n", 9099},
      {"server.js", "app.listen( (process.env.PORT) || 3005, () => {})", 3005},
      {"index.js", "app.listen(process.env.APP_PORT||3006)", 3006},
      {".env", "PORT=80\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.content);
    // A new directory for each row keeps a file of an earlier row from answering for a later one.
    qvtest::TempDir dir;
    write_file(dir / c.file, c.content);
    EXPECT_EQ(detect_project_port(dir.path()), c.port);
  }
}

TEST(DetectProjectPort, SourceOrderAndSkippedFiles) {
  qvtest::TempDir dir;
  EXPECT_EQ(detect_project_port(dir.path()), std::nullopt);
  // Both files name a usable port, so 5173 shows that the vite config is asked before index.js.
  write_file(dir / "index.js", "app.listen(3999)");
  write_file(dir / "vite.config.ts", "server: { port: 5173 }");
  EXPECT_EQ(detect_project_port(dir.path()), 5173);
  write_file(dir / ".env", "PORT=3000\n");
  EXPECT_EQ(detect_project_port(dir.path()), 3000);
  // Out of range: the next source answers.
  write_file(dir / ".env", "PORT=80\n");
  EXPECT_EQ(detect_project_port(dir.path()), 5173);
  // A package.json that is not JSON and an env file that is not UTF-8 are passed over.
  write_file(dir / "package.json", "{ scripts: ");
  // 3001 would be in range, so the unchanged 5173 shows that the bad bytes discard the whole file,
  // not just their line.
  write_file(dir / ".env.local", "PORT=3001\n\xff\xfe\n");
  EXPECT_EQ(detect_project_port(dir.path()), 5173);
  // next.config.mjs only counts without next.config.js; app.py wins over main.py.
  qvtest::TempDir other;
  // This config names no port, yet its presence alone hides the 3100 of the .mjs file, just as
  // app.py hides 5100.
  write_file(other / "next.config.js", "module.exports = {}");
  write_file(other / "next.config.mjs", "PORT: 3100");
  write_file(other / "app.py", "print(1)");
  write_file(other / "main.py", "app.run(port=5100)");
  EXPECT_EQ(detect_project_port(other.path()), std::nullopt);
}

}  // namespace
}  // namespace quorvanel
