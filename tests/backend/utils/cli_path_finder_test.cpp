#include "backend/utils/cli_path_finder.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "backend/utils/subprocess_utils.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGoodCli = "#!/bin/sh\necho '2.1.42 (Claude Code)'\n";
constexpr const char* kBrokenCli = "#!/nonexistent/interpreter\n";  // exec fails: "cannot execute"

void script(const fs::path& p, const std::string& body, unsigned mode = 0755) {
  qvtest::write_file(p, body);
  ::chmod(p.c_str(), mode);
}

std::vector<std::string> split_path(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t c; (c = s.find(':', start)) != std::string::npos; start = c + 1) out.push_back(s.substr(start, c - start));
  out.push_back(s.substr(start));
  return out;
}

size_t index_of(const std::vector<std::string>& v, const fs::path& p) {
  auto it = std::find(v.begin(), v.end(), p.string());
  return it == v.end() ? std::string::npos : static_cast<size_t>(it - v.begin());
}

// The test's fresh HOME and a PATH of a temporary bin folder (ahead of the system folders,
// which the scripts need), with a fake `npm` whose answers each test chooses.
class CliPathFinder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fake_npm("");
  }

  // `npm prefix -g` prints `prefix`; `npm list -g ...` prints `list`; `npm bin -g` prints
  // `bin` (exit 1 when empty).
  void fake_npm(const std::string& prefix, const std::string& list = "", const std::string& bin = "") {
    script(bin_ / "npm", "#!/bin/sh\ncase \"$1\" in\n"
                         "  prefix) echo '" + prefix + "' ;;\n"
                         "  list) echo '" + list + "' ;;\n"
                         "  bin) [ -n '" + bin + "' ] || exit 1; echo '" + bin + "' ;;\n"
                         "esac\n");
  }

  qvtest::TempDir tmp_;
  const fs::path home_ = qvtest::home();
  fs::path bin_ = tmp_ / "bin";
  qvtest::EnvGuard path_env_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  qvtest::EnvGuard cli_env_{"CLAUDE_CLI_PATH", std::nullopt};
};

TEST_F(CliPathFinder, FindClaudeCliSearchOrder) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& root)> setup;
    std::string expected;  // relative to the case folder; "" for nothing found
  };
  const std::vector<Case> cases = {
      {"CLAUDE_CLI_PATH first",
       [](const fs::path& r) {
         script(r / "custom/claude", kGoodCli);
         script(r / "bin/claude", kGoodCli);
         ::setenv("CLAUDE_CLI_PATH", (" " + (r / "custom/claude").string() + " ").c_str(), 1);
       },
       "custom/claude"},
      {"CLAUDE_CLI_PATH not executable is skipped",
       [](const fs::path& r) {
         script(r / "custom/claude", kGoodCli, 0644);
         script(r / "bin/claude", kGoodCli);
         ::setenv("CLAUDE_CLI_PATH", (r / "custom/claude").string().c_str(), 1);
       },
       "bin/claude"},
      {"CLAUDE_CLI_PATH that cannot start is skipped",
       [](const fs::path& r) {
         script(r / "custom/claude", kBrokenCli);
         script(r / "bin/claude", kGoodCli);
         ::setenv("CLAUDE_CLI_PATH", (r / "custom/claude").string().c_str(), 1);
       },
       "bin/claude"},
      {"broken PATH hit falls through to fixed places",
       [](const fs::path& r) {
         script(r / "bin/claude", kBrokenCli);
         script(r / "home/.volta/bin/claude", kGoodCli);
         script(r / "home/.local/bin/claude", kGoodCli);
       },
       "home/.local/bin/claude"},
      {"nvm newest version first",
       [](const fs::path& r) {
         script(r / "home/.nvm/versions/node/v9.11.0/bin/claude", kGoodCli);
         script(r / "home/.nvm/versions/node/v20.3.0/bin/claude", kGoodCli);
         script(r / "home/.nvm/versions/node/v18.1.0/bin/claude", kGoodCli);
       },
       "home/.nvm/versions/node/v20.3.0/bin/claude"},
      {"npm global prefix last",
       [](const fs::path& r) { script(r / "prefix/bin/claude", kGoodCli); },
       "prefix/bin/claude"},
      // The system folders, as the test's own system root holds them: /usr/local/bin, where a
      // system-wide npm install puts it, before the user's folders, and /usr/bin on the PATH
      // before every fixed place; one that cannot start is passed over.
      {"/usr/local/bin before the user's folders",
       [](const fs::path& r) {
         script(qvtest::system_root() / "usr/local/bin/claude", kGoodCli);
         script(r / "home/.local/bin/claude", kGoodCli);
       },
       "<system>/usr/local/bin/claude"},
      {"/usr/bin on the PATH before the fixed places",
       [](const fs::path& r) {
         script(qvtest::system_root() / "usr/local/bin/claude", kGoodCli);
         script(qvtest::system_root() / "usr/bin/claude", kGoodCli);
       },
       "<system>/usr/bin/claude"},
      {"a broken /usr/local/bin/claude is passed over",
       [](const fs::path& r) {
         script(qvtest::system_root() / "usr/local/bin/claude", kBrokenCli);
         script(r / "home/.local/bin/claude", kGoodCli);
       },
       "home/.local/bin/claude"},
      {"nothing anywhere", [](const fs::path&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::TempDir root;
    qvtest::EnvGuard home("HOME", (root / "home").string());
    qvtest::EnvGuard path("PATH", (root / "bin").string() + ":/usr/bin:/bin");
    qvtest::EnvGuard cli("CLAUDE_CLI_PATH", std::nullopt);
    fs::create_directories(root / "bin");
    script(root / "bin/npm", "#!/bin/sh\n[ \"$1\" = prefix ] && echo '" + (root / "prefix").string() + "'\n");
    reset_enriched_env_cache_for_tests();
    fs::remove_all(qvtest::system_root() / "usr");
    c.setup(root.path());
    auto found = find_claude_cli();
    if (c.expected.empty()) EXPECT_FALSE(found.has_value()) << *found;
    else if (c.expected.rfind("<system>", 0) == 0)
      EXPECT_EQ(found.value_or("(none)"), qvtest::system_root().string() + c.expected.substr(8));
    else EXPECT_EQ(found.value_or("(none)"), (root / c.expected).string());
  }
}

TEST_F(CliPathFinder, ProbeCountsStartedProgramsAsPassed) {
  script(bin_ / "exits-nonzero", "#!/bin/sh\nexit 3\n");
  script(bin_ / "broken", kBrokenCli);
  script(bin_ / "hangs", "#!/bin/sh\nsleep 30\n");
  EXPECT_TRUE(_probe_executable((bin_ / "exits-nonzero").string()));
  EXPECT_FALSE(_probe_executable((bin_ / "broken").string()));
  EXPECT_FALSE(_probe_executable((bin_ / "missing").string()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(_probe_executable((bin_ / "hangs").string())) << "a time-out means it started";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(CliPathFinder, FindBinaryFallsBackToFixedPlaces) {
  script(bin_ / "codex", kBrokenCli);
  script(home_ / ".local/bin/codex", kGoodCli);
  script(home_ / ".volta/bin/gemini", kGoodCli);
  EXPECT_EQ(find_codex_cli(), (home_ / ".local/bin/codex").string());
  EXPECT_EQ(find_gemini_cli(), (home_ / ".volta/bin/gemini").string()) << "the enriched PATH holds ~/.volta/bin";
  EXPECT_FALSE(_find_binary("no-such-tool-here").has_value());
  // codex and gemini where a system-wide install puts them: the PATH's /usr/bin first, then
  // /usr/local/bin among the fixed places, ahead of the user's folders.
  script(qvtest::system_root() / "usr/bin/codex", kGoodCli);
  script(qvtest::system_root() / "usr/local/bin/gemini", kGoodCli);
  EXPECT_EQ(find_codex_cli(), (qvtest::system_root() / "usr/bin/codex").string());
  EXPECT_EQ(find_gemini_cli(), (qvtest::system_root() / "usr/local/bin/gemini").string());

  script(home_ / ".nvm/versions/node/v9.0.0/bin/tool", kGoodCli);
  script(home_ / ".nvm/versions/node/v10.0.0/bin/tool", kGoodCli);
  auto c = _binary_candidates("tool");
  ASSERT_EQ(c.size(), 12u);
  EXPECT_EQ(c[0], "/usr/local/bin/tool");
  EXPECT_EQ(c[4], (home_ / ".local/bin/tool").string());
  EXPECT_EQ(c[10], (home_ / ".nvm/versions/node/v9.0.0/bin/tool").string()) << "reverse text order";
  EXPECT_EQ(c[11], (home_ / ".nvm/versions/node/v10.0.0/bin/tool").string());
}

TEST_F(CliPathFinder, EnrichedPathKeepsExistingEntriesFirst) {
  Environment base = {{"PATH", "/usr/bin"}};
  auto env = enrich_env_for_cli(base, std::string());
  auto parts = split_path(env.at("PATH"));
  EXPECT_EQ(parts[0], "/usr/bin");
  EXPECT_EQ(std::count(parts.begin(), parts.end(), "/usr/bin"), 1);
  EXPECT_NE(index_of(parts, home_ / ".local/bin"), std::string::npos);
  EXPECT_EQ(env.at("HOME"), home_.string());
  EXPECT_FALSE(env.at("SHELL").empty());

  script(home_ / ".volta/bin/claude", kGoodCli);
  auto with_cli = split_path(enrich_env_for_cli(base, (home_ / ".volta/bin/claude").string()).at("PATH"));
  EXPECT_EQ(with_cli[1], (home_ / ".volta/bin").string());

  // A linked CLI also brings its real folder, at the end.
  script(tmp_ / "real/claude", kGoodCli);
  fs::create_directories(tmp_ / "links");
  fs::create_symlink(tmp_ / "real/claude", tmp_ / "links/claude");
  auto linked = split_path(enrich_env_for_cli(base, (tmp_ / "links/claude").string()).at("PATH"));
  EXPECT_EQ(linked[1], (tmp_ / "links").string());
  EXPECT_EQ(linked.back(), (tmp_ / "real").string());

  // Without a CLI path the CLI is located first and its folder leads the added ones.
  script(bin_ / "claude", kGoodCli);
  auto located = split_path(enrich_env_for_cli(base).at("PATH"));
  EXPECT_EQ(located[1], bin_.string());
}

TEST_F(CliPathFinder, NvmFoldersEvenMajorsFirstAndDefaultAliasUpFront) {
  const fs::path versions = home_ / ".nvm/versions/node";
  for (const char* v : {"v18.1.0", "v18.12.0", "v20.3.0", "v21.0.0"}) fs::create_directories(versions / v / "bin");
  qvtest::write_file(home_ / ".nvm/alias/default", "18\n");
  auto parts = split_path(enrich_env_for_cli(Environment{{"PATH", "/bin"}}, std::string()).at("PATH"));
  EXPECT_EQ(parts[1], (versions / "v18.12.0/bin").string()) << "the default alias leads the added folders";
  // Every version at the end: 20.3.0, 18.12.0 (already placed), 18.1.0, then the odd 21.0.0.
  size_t v20 = index_of(parts, versions / "v20.3.0/bin"), v18 = index_of(parts, versions / "v18.1.0/bin"),
         v21 = index_of(parts, versions / "v21.0.0/bin");
  ASSERT_NE(v20, std::string::npos);
  EXPECT_LT(index_of(parts, home_ / ".asdf/shims"), v20);
  EXPECT_LT(v20, v18);
  EXPECT_LT(v18, v21);
  EXPECT_EQ(v21, parts.size() - 1);

  qvtest::write_file(home_ / ".nvm/alias/default", "lts/*");
  auto no_default = split_path(enrich_env_for_cli(Environment{{"PATH", "/bin"}}, std::string()).at("PATH"));
  EXPECT_EQ(no_default[1], "/opt/homebrew/bin");
}

TEST_F(CliPathFinder, VersionsAndInstallChecks) {
  script(bin_ / "v-out", kGoodCli);
  script(bin_ / "v-err", "#!/bin/sh\necho ' 1.0.3 extra' >&2\n");
  script(bin_ / "v-fail", "#!/bin/sh\necho 9.9.9\nexit 1\n");
  EXPECT_EQ(get_cli_version((bin_ / "v-out").string()), "2.1.42");
  EXPECT_EQ(get_cli_version((bin_ / "v-err").string()), "1.0.3");
  EXPECT_FALSE(get_cli_version((bin_ / "v-fail").string()).has_value());
  EXPECT_FALSE(get_cli_version((bin_ / "missing").string()).has_value());

  struct {
    const char* current;
    const char* minimum;
    bool at_least;
  } versions[] = {{"2.1.42", "2.1.59", false}, {"2.2.0", "2.1.59", true}, {"2.1.59", "2.1.59", true},
                  {" 2.1.59.1 ", "2.1.59", true}, {"2.1", "2.1.0", false}, {"2.1.x", "1.0.0", false},
                  {"3.0.0", "2.x", false}};
  for (const auto& v : versions) {
    SCOPED_TRACE(std::string(v.current) + " vs " + v.minimum);
    EXPECT_EQ(check_min_version(v.current, v.minimum), v.at_least);
  }

  EXPECT_EQ(check_cli_installed(), std::make_pair(false, std::string("Claude CLI 未安装")));
  fake_npm("", "/usr/lib\n└── @anthropic-ai/claude-code@2.1.0");
  EXPECT_EQ(check_cli_installed().second, "Claude CLI 已安装但不在 PATH 中");
  fake_npm("", "└── @anthropic-ai/claude-code@2.1.0", "/opt/npm/bin");
  EXPECT_EQ(get_npm_global_bin(), "/opt/npm/bin");
  EXPECT_EQ(check_cli_installed().second, "Claude CLI 已安装但不在 PATH 中。npm 全局 bin 目录: /opt/npm/bin");
  script(home_ / ".local/bin/claude", kGoodCli);
  EXPECT_EQ(check_cli_installed(), std::make_pair(true, (home_ / ".local/bin/claude").string()));
}

}  // namespace
}  // namespace quorvanel
