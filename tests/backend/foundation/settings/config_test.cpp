#include "backend/foundation/settings/config.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::json;

using qvtest::file_mode;

// The keys at the top level of a block YAML document, in file order.
std::vector<std::string> top_level_keys(const std::string& yaml) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos < yaml.size()) {
    size_t end = yaml.find('\n', pos);
    std::string line = yaml.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line[0] != ' ' && line[0] != '-' && line[0] != '#')
      keys.push_back(line.substr(0, line.find(':')));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return keys;
}

class ConfigTest : public ::testing::Test {
 protected:
  const std::filesystem::path home = qvtest::home();
  std::filesystem::path data = home / ".kelvory";
  std::filesystem::path file = data / "config.yaml";

  void write_config(const std::string& yaml) { qvtest::write_file(file, yaml); }
};

TEST_F(ConfigTest, NoFileGivesDefaultsCreatesFoldersAndWritesNothing) {
  Config c;
  auto s = c.snapshot();
  EXPECT_EQ(s->provider, "anthropic");
  EXPECT_EQ(s->model, "claude-sonnet-4-6");
  EXPECT_EQ(s->max_sessions, 50);
  EXPECT_EQ(s->max_retries_per_feature, 10);
  EXPECT_DOUBLE_EQ(s->cost_alert_threshold, 10.0);
  EXPECT_EQ(s->projects_dir, data / "projects");
  EXPECT_EQ(s->custom_providers, json::array());
  EXPECT_FALSE(s->selected_custom_id.has_value());
  EXPECT_EQ(c.get_proxy_config(), (json{{"enabled", false}, {"http_proxy", ""}, {"https_proxy", ""}}));
  EXPECT_EQ(c.tap(), (json{{"enabled", false}, {"proxy_port", 18080}, {"viewer_port", 4237}}));
  EXPECT_EQ(c.codex_tools_config(), (json{{"model", ""}, {"effort", ""}}));
  EXPECT_FALSE(c.update_auto_download());
  EXPECT_TRUE(c.update_apply_enabled());
  EXPECT_EQ(c.get_image_generation_api_config(true)["model"], "gpt-image-2");
  EXPECT_EQ(c.data_dir(), data);
  EXPECT_TRUE(std::filesystem::is_directory(data / "projects"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(c.loaded());
}

TEST_F(ConfigTest, SaveWritesEveryKeySortedOwnerOnlyWithEscapedText) {
  Config c;
  c.modify([](ConfigSettings& s) {
    s.oauth_apps = {{"gitee", {{"client_id", "中文应用"}, {"redirect", "x"}}}};
    s.max_sessions = 7;
  });
  std::string text = qvtest::read_file(file);
  std::vector<std::string> expected = {
      "codex_tools_config", "cost_alert_threshold", "custom_providers", "fallback_groups",
      "git_connections", "image_generation_api", "max_retries_per_feature", "max_sessions",
      "model", "oauth_apps", "projects_dir", "provider", "provider_config", "proxy",
      "selected_custom_id", "tap", "update_apply_enabled", "update_auto_download"};
  EXPECT_EQ(top_level_keys(text), expected);
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_NE(text.find("client_id: \"\\u4e2d\\u6587\\u5e94\\u7528\""), std::string::npos) << text;
  EXPECT_NE(text.find("selected_custom_id: null\n"), std::string::npos);
  EXPECT_NE(text.find("cost_alert_threshold: 10.0\n"), std::string::npos);
  for (unsigned char ch : text) EXPECT_LT(ch, 0x80u);
  // Nested mappings are sorted too.
  EXPECT_LT(text.find("client_id"), text.find("redirect"));

  Config again;
  EXPECT_EQ(again.oauth_apps()["gitee"]["client_id"], "中文应用");
  EXPECT_EQ(again.max_sessions(), 7);
  // No temporary files are left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 2u);  // config.yaml and projects/
}

TEST_F(ConfigTest, HandWrittenFileRoundTripsByteForByte) {
  const std::string yaml = std::string(R"(codex_tools_config:
  effort: high
  model: gpt-5-codex
cost_alert_threshold: 2.5
custom_providers:
  - auth_token: sk-ant-0123456789
    base_url: https://gateway.example/v1
    id: a1b2c3d4
    input_price: 3.0
    model: claude-sonnet-4-6
    name: "\u5de5\u4f5c\u8d26\u53f7"
    type: claude
  - api_key: "12345"
    id: e5f6a7b8
    model: gpt-5
    type: openai
fallback_groups:
  - id: 9f8e7d6c
    name: main
    providers:
      - e5f6a7b8
      - a1b2c3d4
    strategy: price_asc
git_connections: []
image_generation_api:
  api_key: ""
  base_url: https://api.openai.com/v1
  enabled: false
  model: gpt-image-2
  output_format: png
  quality: auto
  size: auto
max_retries_per_feature: 3
max_sessions: 20
model: claude-sonnet-4-6
oauth_apps: {}
projects_dir: )") + (home / "work").string() + R"(
provider: custom
provider_config:
  anthropic:
    api_key: sk-legacy
proxy:
  enabled: true
  http_proxy: http://127.0.0.1:7890
  https_proxy: ""
selected_custom_id: a1b2c3d4
tap:
  enabled: false
  proxy_port: 18080
  viewer_port: 4237
update_apply_enabled: true
update_auto_download: true
)";
  write_config(yaml);
  Config c;
  auto s = c.snapshot();
  EXPECT_EQ(s->custom_providers[0]["name"], "工作账号");
  EXPECT_EQ(s->custom_providers[1]["api_key"], "12345");  // quoted digits stay text
  EXPECT_TRUE(s->custom_providers[0]["input_price"].is_number_float());
  EXPECT_EQ(s->selected_custom_id, "a1b2c3d4");
  EXPECT_EQ(s->projects_dir, home / "work");
  EXPECT_TRUE(std::filesystem::is_directory(home / "work"));
  EXPECT_DOUBLE_EQ(s->cost_alert_threshold, 2.5);
  EXPECT_EQ(s->fallback_groups[0]["providers"], (json{"e5f6a7b8", "a1b2c3d4"}));
  c.save();
  EXPECT_EQ(qvtest::read_file(file), yaml);
}

TEST_F(ConfigTest, LoadQuirks) {
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"empty file is an empty mapping", "",
       [](const Config& c) { EXPECT_EQ(c.max_sessions(), 50); }},
      {"old tap port 8080 is read as 18080", "tap:\n  proxy_port: 8080\n",
       [](const Config& c) { EXPECT_EQ(c.tap()["proxy_port"], 18080); }},
      {"tap is taken whole", "tap:\n  enabled: true\n",
       [](const Config& c) { EXPECT_EQ(c.tap(), (json{{"enabled", true}})); }},
      {"proxy is taken whole", "proxy:\n  enabled: true\n",
       [](const Config& c) { EXPECT_EQ(c.get_proxy_config(), (json{{"enabled", true}})); }},
      {"update_apply_enabled is always true", "update_apply_enabled: false\n",
       [](const Config& c) { EXPECT_TRUE(c.update_apply_enabled()); }},
      {"image settings merge over the defaults", "image_generation_api:\n  size: 1024x1024\n",
       [](const Config& c) {
         auto img = c.get_image_generation_api_config(true);
         EXPECT_EQ(img["model"], "gpt-image-2");
         EXPECT_EQ(img["size"], "1024x1024");
       }},
      {"image settings that are no mapping are ignored", "image_generation_api: off\n",
       [](const Config& c) { EXPECT_EQ(c.get_image_generation_api_config(true), default_image_generation_api()); }},
      {"YAML 1.1 booleans", "update_auto_download: yes\n",
       [](const Config& c) { EXPECT_TRUE(c.update_auto_download()); }},
      {"null selection", "selected_custom_id: ~\nprovider: custom\n",
       [](const Config& c) { EXPECT_FALSE(c.selected_custom_id().has_value()); }},
      {"unknown keys are ignored", "colour: blue\nmax_sessions: 5\n",
       [](const Config& c) { EXPECT_EQ(c.max_sessions(), 5); }},
      {"indentless sequences", "custom_providers:\n- id: x1\n  type: gemini\n",
       [](const Config& c) { EXPECT_EQ(c.custom_providers()[0]["type"], "gemini"); }},
      {"whole-number threshold", "cost_alert_threshold: 3\n",
       [](const Config& c) { EXPECT_DOUBLE_EQ(c.cost_alert_threshold(), 3.0); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write_config(tc.yaml);
    std::string before = qvtest::read_file(file);
    Config c;
    tc.check(c);
    EXPECT_EQ(qvtest::read_file(file), before) << "loading must not rewrite the file";
  }
  // The new port reaches the file with the next save.
  write_config("tap:\n  proxy_port: 8080\n");
  Config c;
  c.save();
  EXPECT_NE(qvtest::read_file(file).find("proxy_port: 18080"), std::string::npos);
}

TEST_F(ConfigTest, UnreadableFileStopsTheLoadAndIsNeverOverwritten) {
  const char* broken[] = {
      "max_sessions: [1\n",       // not YAML
      "- a\n- b\n",               // not a mapping
      "max_sessions: many\n",     // wrong type
      "custom_providers: {}\n",   // wrong type
  };
  for (const char* yaml : broken) {
    SCOPED_TRACE(yaml);
    write_config(yaml);
    EXPECT_THROW(Config{}, ConfigError);
  }
  // A reload that fails leaves the object refusing to save over the stored file.
  std::filesystem::remove(file);
  Config c;
  write_config("max_sessions: [1\n");
  EXPECT_THROW(c.reload(), ConfigError);
  EXPECT_FALSE(c.loaded());
  EXPECT_THROW(c.update_proxy_config(true, "http://p"), ConfigError);
  EXPECT_THROW(c.save(), ConfigError);
  EXPECT_EQ(qvtest::read_file(file), "max_sessions: [1\n");
  // Once the file is fixed a reload brings saving back.
  write_config("max_sessions: 9\n");
  c.reload();
  c.update_proxy_config(true, "http://p");
  EXPECT_NE(qvtest::read_file(file).find("max_sessions: 9"), std::string::npos);
}

TEST_F(ConfigTest, FailedSaveChangesNothing) {
  Config c;
  // A folder in the file's place makes the final rename fail.
  std::filesystem::create_directories(file / "child");
  EXPECT_THROW(c.update_proxy_config(true, "http://p"), std::system_error);
  EXPECT_EQ(c.get_proxy_config()["enabled"], false);
  EXPECT_TRUE(std::filesystem::is_directory(file / "child"));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

TEST_F(ConfigTest, ValidationWarnings) {
  struct Case {
    std::function<void(ConfigSettings&)> change;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {[](ConfigSettings&) {}, {}},
      {[](ConfigSettings& s) { s.max_sessions = -1; },
       {"max_sessions=-1 超出合理范围 [1, 1000]，建议设置为 50"}},
      {[](ConfigSettings& s) { s.max_retries_per_feature = 101; },
       {"max_retries_per_feature=101 超出合理范围 [1, 100]"}},
      {[](ConfigSettings& s) { s.cost_alert_threshold = -1.0; }, {"cost_alert_threshold=-1.0 不能为负数"}},
      {[](ConfigSettings& s) { s.provider = "azure"; },
       {"未知的 provider: azure，可用选项: ['anthropic', 'openai', 'ollama', 'gemini', 'codex', 'custom']"}},
      {[](ConfigSettings& s) { s.provider = "custom"; }, {}},
      {[](ConfigSettings& s) { s.tap = {{"proxy_port", 80}, {"viewer_port", 70000}}; },
       {"tap.proxy_port=80 超出有效端口范围 [1024, 65535]",
        "tap.viewer_port=70000 超出有效端口范围 [1024, 65535]"}},
      {[](ConfigSettings& s) { s.tap = {{"proxy_port", 0}}; }, {}},
      {[](ConfigSettings& s) {
         s.max_sessions = 0;
         s.provider = "x";
       },
       {"max_sessions=0 超出合理范围 [1, 1000]，建议设置为 50",
        "未知的 provider: x，可用选项: ['anthropic', 'openai', 'ollama', 'gemini', 'codex', 'custom']"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ConfigSettings s;
    cases[i].change(s);
    EXPECT_EQ(validate_settings(s), cases[i].expected);
  }
}

TEST(MaskSecret, Rule) {
  struct Case {
    std::string secret, masked;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "***"},
      {"123456789012", "***"},
      {"1234567890123", "12345678...0123"},
      {"sk-ant-api03-abcdefghijklmnop", "sk-ant-a...mnop"},
      {"一二三四五六七八九十壹贰叁", "一二三四五六七八...十壹贰叁"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.secret);
    EXPECT_EQ(mask_secret(tc.secret), tc.masked);
  }
}

TEST_F(ConfigTest, IsConfigured) {
  Config c;
  EXPECT_FALSE(c.is_configured());
  c.modify([](ConfigSettings& s) { s.provider_config = {{"anthropic", {{"api_key", ""}}}}; });
  EXPECT_FALSE(c.is_configured());
  c.modify([](ConfigSettings& s) { s.provider_config = {{"anthropic", {{"api_key", "k"}}}}; });
  EXPECT_TRUE(c.is_configured());
  c.modify([](ConfigSettings& s) {
    s.provider_config = json::object();
    s.provider = "custom";
  });
  EXPECT_FALSE(c.is_configured());  // custom needs api_key, base_url and model
  c.modify([](ConfigSettings& s) { s.provider = "something-else"; });
  EXPECT_TRUE(c.is_configured());
  c.modify([](ConfigSettings& s) {
    s.provider = "anthropic";
    s.custom_providers = json::array({{{"id", "x"}}});
  });
  EXPECT_TRUE(c.is_configured());
}

TEST_F(ConfigTest, ImageGenerationUpdate) {
  Config c;
  auto view = c.update_image_generation_api_config(
      {{"api_key", "  sk-image-0123456789  "}, {"enabled", true}, {"output_format", "PNG"},
       {"base_url", "https://img.example/v1//"}, {"model", ""}, {"colour", "red"}});
  EXPECT_FALSE(view.contains("api_key"));
  EXPECT_EQ(view["api_key_set"], true);
  EXPECT_EQ(view["api_key_masked"], "sk-image...6789");
  EXPECT_EQ(view["output_format"], "png");
  EXPECT_EQ(view["base_url"], "https://img.example/v1");
  EXPECT_EQ(view["model"], "gpt-image-2");
  EXPECT_FALSE(view.contains("colour"));

  // An empty key keeps the stored one (same origin); the change is saved.
  c.update_image_generation_api_config({{"api_key", ""}, {"size", " 1024x1024 "}, {"base_url", "https://IMG.example:443/v2"}});
  Config again;
  auto full = again.get_image_generation_api_config(true);
  EXPECT_EQ(full["api_key"], "sk-image-0123456789");
  EXPECT_EQ(full["size"], "1024x1024");
  EXPECT_EQ(full["base_url"], "https://IMG.example:443/v2");
  EXPECT_EQ(full["enabled"], true);
  EXPECT_EQ(again.get_image_generation_api_config()["api_key_set"], true);
}

TEST_F(ConfigTest, ImageGenerationKeyStaysWithItsOrigin) {
  Config c;
  c.update_image_generation_api_config({{"api_key", "sk-first-0123456789"}, {"base_url", "https://img.example/v1"}});
  // Another origin (an empty base_url is the default one) without a new key: the key is dropped.
  c.update_image_generation_api_config({{"api_key", ""}, {"base_url", ""}});
  auto full = c.get_image_generation_api_config(true);
  EXPECT_EQ(full["base_url"], "https://api.openai.com/v1");
  EXPECT_EQ(full["api_key"], "");
  // With a new key for the new origin the key is kept.
  c.update_image_generation_api_config({{"api_key", "sk-second-0123456789"}, {"base_url", "http://127.0.0.1:9/v1"}});
  EXPECT_EQ(c.get_image_generation_api_config(true)["api_key"], "sk-second-0123456789");
  // A change of the port is a change of origin.
  c.update_image_generation_api_config({{"base_url", "http://127.0.0.1:10/v1"}});
  EXPECT_EQ(c.get_image_generation_api_config(true)["api_key"], "");
}

TEST_F(ConfigTest, ProxySettingsAndChildEnvironment) {
  Config c;
  EXPECT_TRUE(c.get_proxy_env().empty());
  c.update_proxy_config(false, "http://p:1");
  EXPECT_TRUE(c.get_proxy_env().empty());
  c.update_proxy_config(true, "http://p:1");
  EXPECT_EQ(c.get_proxy_env(),
            (std::map<std::string, std::string>{{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:1"}}));
  c.update_proxy_config(true, "", "http://s:2");
  EXPECT_EQ(c.get_proxy_env(),
            (std::map<std::string, std::string>{{"HTTPS_PROXY", "http://s:2"}, {"https_proxy", "http://s:2"}}));
  EXPECT_EQ(Config().get_proxy_config(),
            (json{{"enabled", true}, {"http_proxy", ""}, {"https_proxy", "http://s:2"}}));
}

TEST_F(ConfigTest, ReadersSeeWholeChangesWhileWritersRun) {
  Config c;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        json p = c.get_proxy_config();
        if (p["http_proxy"] != p["https_proxy"]) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        std::string v = "http://h" + std::to_string(w) + ":" + std::to_string(i);
        c.update_proxy_config(true, v, v);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  json last = c.get_proxy_config();
  EXPECT_EQ(Config().get_proxy_config(), last);  // the file holds the last published value
}

TEST_F(ConfigTest, ProcessWideInstanceChecksTheModeAndReloadsForANewHome) {
  // (Every test starts with the process-wide instance not made yet.)
  {
    qvtest::EnvGuard bad("DEPLOYMENT_MODE", "Standalone");
    reset_deployment_for_tests();
    EXPECT_THROW(config(), DeploymentModeError);
  }
  reset_deployment_for_tests();
  config().reload();
  config().update_proxy_config(true, "http://a");
  EXPECT_TRUE(std::filesystem::exists(file));
  qvtest::TempDir other;
  qvtest::EnvGuard other_home("HOME", other.path().string());
  config().reload();
  EXPECT_EQ(config().get_proxy_config()["enabled"], false);
  EXPECT_EQ(config().data_dir(), other.path() / ".kelvory");
}

}  // namespace
}  // namespace quorvanel
