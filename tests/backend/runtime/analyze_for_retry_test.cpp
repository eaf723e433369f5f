// Failure analysis for retry: the decision (cancellation, the mirror switch, the profile and
// its plan), its events, and the metrics line written to the data folder.
#include "backend/runtime/failure_analysis/analyze_for_retry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/runtime/failure_analysis/retry_profiles/retry_profiles.h"
#include "backend/utils/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_failure.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

FailureContext analysis_context(std::string output) { return qvtest::android_build_failure("", std::move(output)); }

const std::string kGradleNetwork = "Could not resolve all files for configuration ':app:debugCompileClasspath'.\n"
                                   "> Could not GET 'https://dl.google.com/dl/android/maven2/x.pom'. Read timed out";

std::vector<nlohmann::json> metric_lines() {
  std::vector<nlohmann::json> out;
  std::istringstream in(qvtest::read_file(metrics_file()));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<std::string> event_messages(const AnalysisDecision& d) {
  std::vector<std::string> out;
  for (const auto& e : d.events) out.push_back("[" + e.tag + "] " + e.message + " (" + e.level + ")");
  return out;
}

class AnalyzeForRetryTest : public ::testing::Test {
 protected:
  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
};

TEST_F(AnalyzeForRetryTest, CancelledIsNotClassified) {
  FailureContext c = analysis_context("docker pull: i/o timeout");
  c.cancelled = true;
  AnalysisDecision d = analyze_for_retry(c);
  EXPECT_EQ(d.analysis.category, "cancelled");
  EXPECT_DOUBLE_EQ(d.analysis.confidence, 1.0);
  EXPECT_EQ(d.analysis.user_message, "用户已取消操作，不进入自动分析重试");
  EXPECT_EQ(d.analysis.outcome, FailureOutcome::kCancelled);
  EXPECT_EQ(d.retry_profile, nullptr);
  EXPECT_EQ(event_messages(d), (std::vector<std::string>{"[analysis] 正在分析失败原因... (info)",
                                                         "[analysis] 失败类型: 用户已取消操作，不进入自动分析重试 (warn)"}));
  auto lines = metric_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "cancelled");
  EXPECT_EQ(lines[0]["cancelled"], true);
}

TEST_F(AnalyzeForRetryTest, MirrorSwitchOffWithdrawsTheRetry) {
  FailureContext c = analysis_context(kGradleNetwork);
  c.mirror_strategy = MirrorStrategy::kOff;
  AnalysisDecision d = analyze_for_retry(c);
  EXPECT_EQ(d.analysis.category, "network.maven_or_google");
  EXPECT_EQ(d.analysis.user_message, "Gradle/Maven/Google 源网络失败；当前已关闭自动换源重试。");
  EXPECT_FALSE(d.analysis.safe_auto_retry);
  EXPECT_FALSE(d.analysis.retry_plan);
  EXPECT_EQ(d.analysis.manual_actions, std::vector<std::string>{"已关闭自动使用国内镜像源，可在运行时页面开启后重试。"});
  EXPECT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[1].level, "warn");
  EXPECT_EQ(metric_lines().at(0)["mirror_strategy"], "off");
}

TEST_F(AnalyzeForRetryTest, SafeRetryGetsTheProfileAndItsPlan) {
  AnalysisDecision d = analyze_for_retry(analysis_context(kGradleNetwork));
  ASSERT_NE(d.retry_profile, nullptr);
  EXPECT_EQ(d.retry_profile, &GRADLE_MAVEN_PROFILE());
  EXPECT_EQ(d.analysis.selected_profile, "java-gradle-maven-cn-mirrors");
  ASSERT_TRUE(d.analysis.retry_plan);
  fs::path dir = d.analysis.retry_plan->cleanup_actions.at(0).substr(std::string("remove_dir:").size());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(event_messages(d), (std::vector<std::string>{"[analysis] 正在分析失败原因... (info)",
                                                         "[analysis] 失败类型: Gradle/Maven/Google 源网络失败 (info)",
                                                         "[retry] 使用 java-gradle-maven-cn-mirrors 重试 (info)"}));
  const nlohmann::json& details = d.events[1].details;
  EXPECT_EQ(details["category"], "network.maven_or_google");
  EXPECT_EQ(details["analysis_method"], "rules");
  EXPECT_EQ(details["evidence"].size(), d.analysis.evidence.size());
  EXPECT_EQ(d.events[2].details, nlohmann::json({{"profile", "java-gradle-maven-cn-mirrors"}}));
  EXPECT_TRUE(d.analysis.duration_ms.has_value());
  EXPECT_EQ(metric_lines().at(0)["selected_profile"], "java-gradle-maven-cn-mirrors");
  cleanup_retry_plan(*d.analysis.retry_plan);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(AnalyzeForRetryTest, SafeRetryWithoutAProfileAndProjectFaults) {
  AnalysisDecision docker = analyze_for_retry(analysis_context("failed to solve: registry-1.docker.io: i/o timeout"));
  EXPECT_EQ(docker.analysis.category, "network.docker_registry");
  EXPECT_TRUE(docker.analysis.safe_auto_retry);
  EXPECT_FALSE(docker.analysis.retry_plan);
  EXPECT_EQ(docker.retry_profile, nullptr);
  ASSERT_EQ(docker.events.size(), 2u);
  EXPECT_EQ(docker.events[1].level, "info");

  AnalysisDecision compile = analyze_for_retry(analysis_context("src/Main.kt:3:1: error: unresolved reference"));
  EXPECT_EQ(compile.analysis.category, "harness.compile_error");
  EXPECT_EQ(compile.events.at(1).level, "warn");
  EXPECT_TRUE(compile.analysis.harness_repair_candidate);
  auto lines = metric_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["outcome"], "sent_to_harness");
  EXPECT_EQ(lines[1]["selected_profile"], nullptr);
}

TEST_F(AnalyzeForRetryTest, MetricLineLayout) {
  FailureContext c = analysis_context("x");
  c.project_id = "项目";
  FailureAnalysis a;
  a.category = "network.python_index";
  a.confidence = 0.88;
  a.safe_auto_retry = true;
  a.retry_attempts = 1;
  a.selected_profile = "python-tuna-pip";
  a.duration_ms = 7;
  record_analysis_metric(c, a, true, 1234);
  record_analysis_metric(c, a);
  std::string text = qvtest::read_file(metrics_file());
  ASSERT_EQ(text.back(), '\n');
  std::string first = text.substr(0, text.find('\n'));
  size_t ts = first.find(", \"ts\": ");
  ASSERT_NE(ts, std::string::npos);
  EXPECT_EQ(first.substr(0, ts),
            "{\"analysis_method\": \"rules\", \"cancelled\": false, \"category\": \"network.python_index\", "
            "\"confidence\": 0.88, \"duration_ms\": 1234, \"mirror_strategy\": \"auto\", \"operation\": \"build\", "
            "\"operation_id\": \"android-build-42\", \"outcome\": \"not_retried\", \"project_id\": \"项目\", "
            "\"retry_attempts\": 1, \"retry_success\": true, \"runtime_kind\": \"android\", \"safe_auto_retry\": true, "
            "\"selected_profile\": \"python-tuna-pip\"");
  EXPECT_EQ(first.back(), '}');
  auto lines = metric_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["duration_ms"], 7);
  EXPECT_EQ(lines[1]["retry_success"], nullptr);
  EXPECT_GT(lines[1]["ts"].get<double>(), 1.7e9);
  EXPECT_EQ(metrics_file(), data_dir() / "runtime" / "failure-analysis-metrics.jsonl");
}

TEST_F(AnalyzeForRetryTest, UnwritableDataFolderStillDecides) {
  fs::create_directories(data_dir());
  qvtest::write_file(data_dir() / "runtime", "a file where the folder should be");
  qvtest::LogCapture log("runtime_failure_analysis");
  AnalysisDecision d = analyze_for_retry(analysis_context("bye"));
  EXPECT_EQ(d.analysis.category, "unknown");
  auto debug = log.at(spdlog::level::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("runtime failure analysis metric write failed: ")) << debug[0];
}

TEST(LogEvents, RetryResultLevels) {
  LogEvent ok = retry_result("op", "node-npmmirror", true, "重试成功");
  EXPECT_EQ(ok.type, LogEventType::kRetryResult);
  EXPECT_EQ(ok.tag, "retry");
  EXPECT_EQ(ok.level, "done");
  EXPECT_EQ(ok.details, nlohmann::json({{"profile", "node-npmmirror"}, {"success", true}}));
  EXPECT_EQ(retry_result("op", "node-npmmirror", false, "重试失败").level, "error");
}

}  // namespace
}  // namespace quorvanel
