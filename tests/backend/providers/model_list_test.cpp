// The model catalogue: the models taken from the price list, and through the model route
// against a loopback fake of the vendor cloud (DEPLOYMENT_MODE=local, CLOUD_BASE_URL): the
// cloud list with its type map, the cache file, the sync loop with a short interval, failed
// and oversized answers that keep the list, one sync at a time, and standalone mode.
#include "tests/backend/providers/providers_fixture.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/foundation/settings/deployment.h"
#include "backend/http/task.h"
#include "backend/providers/model_list_service.h"
#include "backend/utils/process_object.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
using qvtest::Reply;
using qvtest::SeenRequest;
using namespace std::chrono_literals;

oj priced(double in, double out) { return {{"input_cost_per_token", in}, {"output_cost_per_token", out}}; }

TEST(PriceListModels, EntriesAreFilteredNamedAndSortedByOutputPrice) {
  oj list = oj::object();
  list["openai/gpt-5"] = priced(0.00000125, 0.00001);
  list["gpt-5"] = priced(1, 1);  // same id as the first: the first wins
  list["azure/gpt-5-mini"] = priced(1, 1);
  list["o1"] = priced(0.000015, 0.00006);
  list["gpt-4o-2024-08-06"] = priced(1, 1);
  list["gpt-6-preview"] = priced(1, 1);
  list["gpt-4.1-nano"] = {{"input_cost_per_token", 0.0000001}};  // no output price
  list["gpt-cheap"] = {{"input_cost_per_token", 0}, {"output_cost_per_token", nullptr}};
  list["chatgpt-free"] = {{"input_cost_per_token", 0}, {"output_cost_per_token", "n/a"}, {"max_tokens", 8192}};
  list["claude-sonnet-4"] = {{"input_cost_per_token", 0.000003},
                             {"output_cost_per_token", 0.000015},
                             {"litellm_provider", "anthropic"},
                             {"max_tokens", 8192},
                             {"max_output_tokens", 64000.0},
                             {"cache_read_input_token_cost", 0.0000003},
                             {"input_cost_per_token_above_200k_tokens", 0.000006},
                             {"supports_prompt_caching", true}};
  list["bedrock/claude-x"] = priced(1, 1);
  list["vertex_ai/gemini-2.5-pro"] = priced(1, 1);
  list["gemini/gemini-2.5-pro"] = priced(0.00000125, 0.00001);
  list["not-an-object"] = 3;

  auto ids = [&](const char* type) {
    std::vector<std::string> out;
    for (const auto& m : extract_price_list_models(list, type)) out.push_back(m["id"]);
    return out;
  };
  EXPECT_EQ(ids("openai"), (std::vector<std::string>{"o1", "gpt-5", "chatgpt-free"}));
  EXPECT_EQ(ids("codex"), (std::vector<std::string>{"o1", "gpt-5", "chatgpt-free"}));
  EXPECT_EQ(ids("claude"), (std::vector<std::string>{"claude-sonnet-4"}));
  EXPECT_EQ(ids("gemini"), (std::vector<std::string>{"gemini-2.5-pro"}));
  EXPECT_TRUE(ids("mystery").empty());

  const oj claude = extract_price_list_models(list, "claude")[0];
  EXPECT_EQ(claude, (oj{{"id", "claude-sonnet-4"},
                        {"name", "claude-sonnet-4"},
                        {"litellm_provider", "anthropic"},
                        {"input_price", 3.0},
                        {"output_price", 15.0},
                        {"cache_creation_price", nullptr},
                        {"cache_read_price", 0.3},
                        {"input_price_above_200k", 6.0},
                        {"output_price_above_200k", nullptr},
                        {"cache_creation_price_above_200k", nullptr},
                        {"cache_read_price_above_200k", nullptr},
                        {"max_input_tokens", 8192},
                        {"max_output_tokens", 64000},
                        {"supports_prompt_caching", true}}));
  const oj free = extract_price_list_models(list, "openai")[2];
  EXPECT_EQ(free["output_price"], nullptr);
  EXPECT_EQ(free["max_input_tokens"], 8192);
  EXPECT_EQ(free["litellm_provider"], nullptr);
}

// A fake vendor cloud whose /models answer the test sets; a held answer waits until released.
class FakeCloud {
 public:
  FakeCloud()
      : server_([this](const SeenRequest& req) {
          std::unique_lock lock(mu_);
          ++calls_;
          changed_.notify_all();
          changed_.wait(lock, [&] { return !hold_; });
          if (req.target != "/models") return Reply{404, "{}"};
          return reply_;
        }) {}
  ~FakeCloud() { release(); }
  void answer(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  void answer_providers(const oj& providers) { answer({200, oj{{"providers", providers}}.dump()}); }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool wait_calls(int n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return calls_ >= n; });
  }
  std::string url() const { return server_.url(""); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Reply reply_{200, R"({"providers": {}})"};
  bool hold_ = false;
  int calls_ = 0;
  qvtest::LocalHttpServer server_;
};

const oj kCloudModels = {{"codex", {{{"id", "gpt-5-codex"}, {"name", "GPT-5 Codex"}, {"tier", "pro"}}}},
                         {"claude", {{{"id", "claude-opus-4"}, {"name", "Opus 四"}}}},
                         {"gemini", oj::array()}};

class ModelRoutesTest : public qvtest::ProviderRoutesFixture {
 protected:
  ModelRoutesTest() {
    // A public price list of more than a hundred entries, as the price service wants one.
    oj list = oj::object();
    for (int i = 0; i < 120; ++i) list["filler-" + std::to_string(i)] = priced(1e-6, 2e-6);
    list["gemini-2.5-flash"] = priced(3e-7, 2.5e-6);
    list["claude-from-price-list"] = priced(3e-6, 1.5e-5);
    price_list_.emplace([list](const SeenRequest&) { return Reply{200, list.dump()}; });
    const std::string url = price_list_->url("/prices.json");
    make_process_object<ModelPricingService>(PricingSettings{.price_list_url = [url] { return url; }});
  }
  void use_mode(const char* mode) {
    mode_.emplace("DEPLOYMENT_MODE", mode);
    base_.emplace("CLOUD_BASE_URL", cloud_.url());
    reset_deployment_for_tests();
  }
  oj models(const std::string& type) { return send("GET", "/api/provider-models/" + type)["models"]; }
  static std::filesystem::path cache_file() { return qvtest::home() / ".kelvory" / "cloud_model_list.json"; }
  static std::vector<std::string> ids(const oj& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.value("id", ""));
    return out;
  }
  // Runs fn on the server's event loop and waits for it.
  template <class F>
  void on_loop(F fn) {
    std::promise<void> done;
    http::post_to_loop([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::optional<qvtest::LocalHttpServer> price_list_;
  FakeCloud cloud_;
  std::optional<qvtest::EnvGuard> mode_;
  std::optional<qvtest::EnvGuard> base_;
  qvtest::LogCapture log_{"model_list_service"};
};

TEST_F(ModelRoutesTest, TheCloudListIsServedByTypeAndCachedOnDisk) {
  use_mode("local");
  cloud_.answer_providers(kCloudModels);
  EXPECT_TRUE(model_list_service().sync_from_cloud());

  EXPECT_EQ(models("codex"), kCloudModels["codex"]);
  EXPECT_EQ(models("openai"), kCloudModels["codex"]) << "openai reads the codex list";
  EXPECT_EQ(models("claude"), kCloudModels["claude"]);
  EXPECT_EQ(models("gemini"), oj::array()) << "an empty cloud list is answered as it is";
  EXPECT_EQ(models("mystery"), oj::array());
  EXPECT_EQ(log_.at(spdlog::level::info).back(), "从 Cloud 同步模型列表成功: 3 个 provider, 2 个模型, transport=direct");

  // One line, non-ASCII escaped, with its time.
  const std::string text = qvtest::read_file(cache_file());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\\u56db"), std::string::npos) << text;
  const oj cached = oj::parse(text);
  EXPECT_TRUE(cached["_ts"].is_number_float());
  EXPECT_EQ(cached["providers"], kCloudModels);

  // A new service reads the cache; the cloud that now fails does not take the list away.
  cloud_.answer({500, "down"});
  reset_process_object<ModelListService>();
  EXPECT_EQ(models("claude"), kCloudModels["claude"]);
  EXPECT_FALSE(model_list_service().sync_from_cloud());
  EXPECT_EQ(models("claude"), kCloudModels["claude"]);
  EXPECT_EQ(oj::parse(qvtest::read_file(cache_file()))["providers"], kCloudModels) << "a failed sync writes nothing";
  EXPECT_EQ(log_.at(spdlog::level::info).back(),
            "Cloud 模型同步失败，继续使用已有模型缓存: HTTP 500 (3 个 provider, 2 个模型)");
}

TEST_F(ModelRoutesTest, TypesTheCloudLacksFallBackToThePriceList) {
  use_mode("local");
  cloud_.answer_providers({{"claude", {{{"id", "c1"}}}}});
  ASSERT_TRUE(model_list_service().sync_from_cloud());
  EXPECT_EQ(ids(models("claude")), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(ids(models("gemini")), (std::vector<std::string>{"gemini-2.5-flash"}));
}

TEST_F(ModelRoutesTest, BadCloudAnswersKeepTheList) {
  use_mode("local");
  cloud_.answer_providers(kCloudModels);
  ASSERT_TRUE(model_list_service().sync_from_cloud());
  struct Case {
    const char* name;
    Reply reply;
    const char* reason_start;
  };
  const Case cases[] = {
      {"no providers", {200, R"({"providers": {}})"}, "Cloud 返回空模型数据"},
      {"not json", {200, "<html>"}, ""},
      {"too large", {200, R"({"providers": {"claude": [")" + std::string(9u << 20, 'x') + R"("]}})"},
       "ResponseTooLarge("},
      {"status", {503, "{}"}, "HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.answer(c.reply);
    EXPECT_FALSE(model_list_service().sync_from_cloud());
    EXPECT_EQ(models("codex"), kCloudModels["codex"]);
    const std::string line = log_.at(spdlog::level::info).back();
    EXPECT_TRUE(line.starts_with(std::string("Cloud 模型同步失败，继续使用已有模型缓存: ") + c.reason_start)) << line;
  }
}

TEST_F(ModelRoutesTest, AFailedFirstSyncWarnsAndUsesThePriceList) {
  use_mode("local");
  cloud_.answer({502, "bad gateway"});
  EXPECT_FALSE(model_list_service().sync_from_cloud());
  EXPECT_EQ(log_.at(spdlog::level::warn),
            (std::vector<std::string>{"Cloud 模型同步失败且无可用缓存，将回退到 LiteLLM 本地模型列表: HTTP 502"}));
  EXPECT_EQ(ids(models("claude")), (std::vector<std::string>{"claude-from-price-list"}));
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(ModelRoutesTest, OnlyOneSyncRunsAtATime) {
  use_mode("local");
  cloud_.answer_providers(kCloudModels);
  cloud_.hold();
  auto first = std::async(std::launch::async, [] { return model_list_service().sync_from_cloud(); });
  ASSERT_TRUE(cloud_.wait_calls(1));
  EXPECT_FALSE(model_list_service().sync_from_cloud()) << "answered at once while the first waits";
  cloud_.release();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(cloud_.calls(), 1);
  EXPECT_EQ(log_.at(spdlog::level::debug).front(), "Cloud 模型同步已在进行，跳过重复触发");
}

TEST_F(ModelRoutesTest, TheSyncLoopSyncsAtOnceAndThenEveryInterval) {
  use_mode("local");
  cloud_.answer_providers({{"claude", {{{"id", "first"}}}}});
  make_process_object<ModelListService>(ModelListOptions{.sync_interval = 150ms});
  on_loop([] { model_list_service().start_sync_loop(); });
  ASSERT_TRUE(cloud_.wait_calls(1));
  on_loop([] { model_list_service().start_sync_loop(); });
  const auto debug = log_.at(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "模型同步任务已在运行，跳过重复启动"), debug.end());

  cloud_.answer_providers({{"claude", {{{"id", "second"}}}}});
  const int seen = cloud_.calls();
  ASSERT_TRUE(cloud_.wait_calls(seen + 2));
  EXPECT_EQ(ids(models("claude")), (std::vector<std::string>{"second"}));

  on_loop([] { model_list_service().stop_sync_loop(); });
  for (int i = 0; i < 100 && log_.at(spdlog::level::info).back() != "模型同步任务已停止"; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log_.at(spdlog::level::info).back(), "模型同步任务已停止");
  const int stopped_at = cloud_.calls();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cloud_.calls(), stopped_at) << "no sync after the stop";
}

TEST_F(ModelRoutesTest, StandaloneModeNeverAsksTheCloudNorTouchesTheCache) {
  qvtest::write_file(cache_file(), oj{{"_ts", 1.0}, {"providers", {{"claude", {{{"id", "cached"}}}}}}}.dump());
  use_mode("standalone");
  EXPECT_EQ(ids(models("claude")), (std::vector<std::string>{"claude-from-price-list"}));
  EXPECT_FALSE(model_list_service().sync_from_cloud());
  EXPECT_EQ(cloud_.calls(), 0);
  EXPECT_EQ(oj::parse(qvtest::read_file(cache_file()))["providers"]["claude"][0]["id"], "cached");
  // The same file is read outside standalone mode.
  reset_process_object<ModelListService>();
  use_mode("local");
  EXPECT_EQ(ids(models("claude")), (std::vector<std::string>{"cached"}));
  EXPECT_TRUE(log_.at(spdlog::level::info).back().starts_with("加载模型文件缓存: 1 个 provider ("));
}

}  // namespace
}  // namespace quorvanel
