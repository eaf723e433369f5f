// tests/backend/builds/fake_npm.h: the tools the dependency installer's npm plans meet, as
// shell scripts in one folder that the tests put in place of the PATH.
//
// The fake npm behaves as a global install does: prints its progress, installs the package's
// program beside itself, and exits 0 (an unknown package: npm's 404 and exit 1). `npm.hold`
// in its folder keeps it waiting (with a helper child of its own, whose pid it writes to
// `npm.child`, its own pid to `npm.pid`); `npm.ask` makes it ask a question and wait for the
// answer first. The PATH holds only the fakes, so other programs are named by full path.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace qvtest {

inline void write_tool(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

inline constexpr const char* kFakeNpm = R"SH(dir=@BIN@
case "$3" in
  *claude-code) name=claude ;;
  *codex) name=codex ;;
  *gemini-cli) name=gemini ;;
  *) echo "npm error 404 Not Found - GET https://registry.npmjs.org/$3" >&2; exit 1 ;;
esac
echo "npm http fetch GET 200 https://registry.npmjs.org/$3"
if [ -f "$dir/npm.hold" ]; then
  /bin/sleep 1000 &
  echo $! > "$dir/npm.child"
  echo $$ > "$dir/npm.pid"
  while [ -f "$dir/npm.hold" ]; do /bin/sleep 0.05; done
fi
if [ -f "$dir/npm.ask" ]; then
  printf 'Ok to proceed? (y/n) '
  read answer
  echo "answer: $answer"
fi
printf '#!/bin/sh\necho "1.0.0 ($name)"\n' > "$dir/$name"
/bin/chmod +x "$dir/$name"
echo "added 3 packages in 2s"
)SH";

// git, a Node.js the npm plans accept, and the fake npm in `bin`.
inline void write_npm_tools(const std::filesystem::path& bin) {
  write_tool(bin / "git", "echo 'git version 2.39.5'\n");
  write_tool(bin / "node", "echo v22.11.0\n");
  std::string npm = kFakeNpm;
  npm.replace(npm.find("@BIN@"), 5, "'" + bin.string() + "'");
  write_tool(bin / "npm", npm);
}

}  // namespace qvtest
