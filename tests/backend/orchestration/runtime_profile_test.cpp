#include "backend/orchestration/conversion/runtime_profile.h"

#include <gtest/gtest.h>

#include "backend/foundation/stores/project_data.h"
#include "backend/utils/utf8.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

oj flags(bool serial, bool tcp, bool bluetooth, bool can, bool modbus) {
  return {{"serial", serial}, {"tcp", tcp}, {"bluetooth", bluetooth}, {"can", can}, {"modbus", modbus}};
}
const oj kNoHardware = flags(false, false, false, false, false);

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class RuntimeProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    qvtest::use_structured_call_bridge();
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project.dir().string()}}}});
  }

  RuntimeProfileOptions options() {
    RuntimeProfileOptions o;
    o.call.fallback_waits = {};
    o.call.wait = [](std::chrono::milliseconds) {};
    o.call.kill_grace = 200ms;
    o.call.watchdog_interval = 50ms;
    return o;
  }

  oj infer(const RuntimeProfileOptions& o) { return http::block_on(infer_runtime_profile("p1", o)); }
  std::string sent_message() const { return agent.record().value("stdin", std::string()); }

  qvtest::FakeAgent agent;
  qvtest::ProjectFixture project;
};

TEST_F(RuntimeProfileTest, TheStructuredAnswerIsCompletedAndSentWithTheWholeContext) {
  project.write("docs/PRD.md", "# 产品\n一款安卓扫码工具。\n");
  project.json(".kelvory/product/summary.json", {{"generated_requirement", "扫码记录"}});
  project.write("package.json", "{}");
  // The model claims a serial link the documents never ask for as real hardware, and gives
  // entries of the wrong type: those are dropped, the hardware platform does not survive.
  agent.set_scenario({{"structured_output",
                       {{"platforms", oj::array({"android", 7, ""})},
                        {"languages", {{"android", "Kotlin"}, {"backend", 3}}},
                        {"runtimes", oj::array({"hardware-device"})},
                        {"capabilities", oj::array({"camera"})},
                        {"hardware", {{"serial", "yes"}, {"can", 0}}},
                        {"reasoning", "扫码需要摄像头"},
                        {"chips", oj::array({"", "esp32", "esp32"})}}},
                      {"usage", {{"model", "claude-sonnet-4-6"}, {"input_tokens", 50}, {"output_tokens", 9}}},
                      {"cost_usd", 0.02}});
  oj r = infer(options());
  ASSERT_TRUE(r.value("success", false)) << r.dump();
  EXPECT_EQ(r["source"], "ai");
  EXPECT_EQ(r["cost"], oj({{"input_tokens", 50}, {"output_tokens", 9}, {"total_cost_usd", 0.02},
                           {"model", "claude-sonnet-4-6"}}));
  const oj& p = r["profile"];
  // The context holds runtime signals, so the heuristic's lists come first.
  // (web from the package.json signal); the web platform brings docker.
  EXPECT_EQ(p["platforms"], oj::array({"android", "web"}));
  EXPECT_EQ(p["runtimes"], oj::array({"android-emulator", "android-physical", "docker"}));
  EXPECT_EQ(p["languages"], oj({{"android", "Kotlin"}, {"frontend", "TypeScript"}}));
  EXPECT_EQ(p["capabilities"], oj::array({"camera", "serial"}));
  EXPECT_EQ(p["hardware"], kNoHardware);
  EXPECT_EQ(p["reasoning"], "扫码需要摄像头");
  EXPECT_EQ(p["chips"], oj::array({"esp32"}));
  EXPECT_FALSE(p.contains("chipDetail"));

  const oj record = agent.record();
  EXPECT_EQ(record["json_schema"], runtime_profile_schema());
  const std::string message = sent_message();
  const size_t signals = message.find("=== 项目结构信号 ===\n- 检测到前端工程目录");
  const size_t summary = message.find("=== 产品摘要 ===\n{");
  const size_t doc = message.find("一款安卓扫码工具");
  ASSERT_NE(signals, std::string::npos) << message;
  ASSERT_NE(summary, std::string::npos) << message;
  ASSERT_NE(doc, std::string::npos) << message;
  EXPECT_LT(signals, summary);
  EXPECT_LT(summary, doc);
  EXPECT_NE(message.find("规则："), std::string::npos);
}

TEST_F(RuntimeProfileTest, AFailedOrStoppedCallAnswersTheKeywordProfile) {
  struct Case {
    const char* name;
    std::string document;
    oj platforms, runtimes, languages, capabilities, hardware;
    oj chips;        // null: none
    oj chip_detail;  // null: none
  };
  const std::vector<Case> cases = {
      {"mobile app with camera and bluetooth", "做一个安卓手机 App，支持扫码和蓝牙配网。",
       oj::array({"android", "ios"}),
       oj::array({"android-emulator", "android-physical", "ios-simulator", "ios-physical"}),
       {{"android", "Kotlin / Java"}, {"ios", "Swift"}}, oj::array({"bluetooth", "camera"}), kNoHardware, nullptr,
       nullptr},
      {"firmware with explicit hardware", "esp32s3 固件，通过串口设备进行硬件联调，走 modbus tcp。",
       oj::array({"embedded", "hardware"}), oj::array({"embedded-qemu", "embedded-board", "hardware-device"}),
       {{"embedded", "C/C++"}}, oj::array({"network", "serial"}), flags(true, true, false, false, true),
       oj::array({"esp32"}), "esp32s3"},
      {"serial without explicit hardware", "stm32f103rc 传感器数据经 uart 上报。", oj::array({"embedded"}),
       oj::array({"embedded-qemu", "embedded-board"}), {{"embedded", "C/C++"}}, oj::array({"sensor", "serial"}),
       flags(true, false, false, false, false), oj::array({"stm32"}), "stm32f103rc"},
      {"harmony with location", "鸿蒙 ArkTS 客户端，需要定位。", oj::array({"harmony"}),
       oj::array({"harmony-emulator", "harmony-physical"}), {{"harmony", "ArkTS"}}, oj::array({"location"}),
       kNoHardware, nullptr, nullptr},
      {"web and backend", "网页前端加 RESTful 后端服务。", oj::array({"web", "api"}), oj::array(),
       {{"frontend", "TypeScript"}, {"backend", "Python / FastAPI"}}, oj::array(), kNoHardware, nullptr, nullptr},
      {"no signal at all", "一个记账工具。", oj::array({"web", "api"}), oj::array({"docker"}),
       {{"frontend", "TypeScript"}, {"backend", "Python / FastAPI"}}, oj::array({"network"}), kNoHardware, nullptr,
       nullptr},
  };
  // The tool fails without output.
  agent.set_scenario({{"steps", oj::array({{{"err", "boom"}}})}, {"exit_code", 2}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    project.write("docs/PRD.md", c.document);
    oj r = infer(options());
    EXPECT_FALSE(r.value("success", true));
    EXPECT_EQ(r["source"], "heuristic");
    EXPECT_EQ(r["error"], "CLI 无输出 (exit 2): boom\n");
    ASSERT_NE(sent_message().find(c.document), std::string::npos);
    const oj& p = r["profile"];
    EXPECT_EQ(p["platforms"], c.platforms);
    EXPECT_EQ(p["runtimes"], c.runtimes);
    EXPECT_EQ(p["languages"], c.languages);
    EXPECT_EQ(p["capabilities"], c.capabilities);
    EXPECT_EQ(p["hardware"], c.hardware);
    EXPECT_EQ(p["reasoning"], RUNTIME_PROFILE_HEURISTIC_REASONING);
    EXPECT_EQ(p.value("chips", oj()), c.chips);
    EXPECT_EQ(p.value("chipDetail", oj()), c.chip_detail);
  }

  // A stopped call is a failure too, never a success with empty data.
  project.write("docs/PRD.md", "鸿蒙客户端");
  agent.set_scenario({{"steps", oj::array({{{"hang", true}}})}});
  RuntimeProfileOptions stopped = options();
  stopped.call.should_stop = [] { return true; };
  oj r = infer(stopped);
  EXPECT_FALSE(r.value("success", true));
  EXPECT_EQ(r["source"], "heuristic");
  EXPECT_EQ(r["error"], "已取消");
  EXPECT_EQ(r["profile"]["platforms"], oj::array({"harmony"}));
}

TEST_F(RuntimeProfileTest, DocumentsAreCutOneByOneAndInTotal) {
  // Five code-generation documents of 15000 characters each and a 20000-character summary.
  const char* units[] = {"甲", "乙", "丙", "丁", "戊"};
  const char* names[] = {"docs/prd/a.md", "docs/prd/b.md", "docs/prd/c.md", "docs/prd/d.md", "docs/prd/e.md"};
  for (int i = 0; i < 5; ++i) project.write(names[i], repeat(units[i], 15000));
  project.write(".kelvory/product/summary.json", "\"" + repeat("摘", 20000) + "\"");
  agent.set_scenario({{"steps", oj::array({{{"err", "boom"}}})}, {"exit_code", 2}});

  const std::string context = runtime_profile_context(project.dir(), "p1");
  // The opening quote and 11999 characters of the summary, and the one in its heading.
  EXPECT_EQ(count_of(context, "摘"), RUNTIME_PROFILE_SUMMARY_CHARS - 1 + 1);
  size_t whole = 0;
  for (const char* unit : units) {
    const size_t n = count_of(context, unit);
    EXPECT_LE(n, RUNTIME_PROFILE_DOC_CHARS) << unit;
    whole += n;
  }
  EXPECT_LE(whole, RUNTIME_PROFILE_CONTEXT_CHARS);
  EXPECT_GT(whole, RUNTIME_PROFILE_CONTEXT_CHARS - 1000);
  EXPECT_NE(context.find("(截断，完整文件请读取: docs/prd/"), std::string::npos);
  EXPECT_TRUE(context.find("总量截断") != std::string::npos || context.find("已超出总量限制") != std::string::npos);

  // The message carries at most 60000 characters of it.
  infer(options());
  const std::string message = sent_message();
  const std::string marker = "=== 已选择文档/上下文 ===\n";
  const size_t at = message.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(utf8_length(std::string_view(message).substr(at + marker.size())), RUNTIME_PROFILE_PROMPT_CHARS);
  EXPECT_EQ(message.substr(at + marker.size()), std::string(utf8_prefix(context, RUNTIME_PROFILE_PROMPT_CHARS)));
}

TEST_F(RuntimeProfileTest, AnUnregisteredProjectAnswersTheEmptyTextProfile) {
  oj r = http::block_on(infer_runtime_profile("nope", options()));
  EXPECT_EQ(r, oj({{"success", false}, {"error", "项目不存在"}, {"profile", heuristic_runtime_profile("")}}));
  EXPECT_EQ(r["profile"]["platforms"], oj::array({"web", "api"}));
  EXPECT_TRUE(agent.record().is_null());
}

TEST_F(RuntimeProfileTest, StructureSignalsFindTheEspIdfChip) {
  EXPECT_EQ(project_structure_signals(project.dir()), "");
  project.write("firmware/main/x.c", "");
  // A sdkconfig.defaults beside a CMakeLists.txt without IDF_PATH does not count.
  project.write("tools/sdkconfig.defaults", "CONFIG_IDF_TARGET=\"esp32c3\"\n");
  project.write("tools/CMakeLists.txt", "project(x)\n");
  EXPECT_EQ(project_structure_signals(project.dir()), "=== 项目结构信号 ===\n- 检测到嵌入式/固件工程信号。");
  project.write("fw/CMakeLists.txt", "include($ENV{IDF_PATH}/tools/cmake/project.cmake)\n");
  project.write("fw/sdkconfig.defaults", "# x\nCONFIG_IDF_TARGET=\"esp32s3\"\nCONFIG_IDF_TARGET=\"esp32c6\"\n");
  EXPECT_EQ(project_structure_signals(project.dir()),
            "=== 项目结构信号 ===\n- 检测到嵌入式/固件工程信号。\n- 检测到 ESP-IDF 工程信号，目标芯片: esp32s3");
  project.write("fw/sdkconfig.defaults", "CONFIG_FREERTOS_HZ=1000\n");
  EXPECT_NE(project_structure_signals(project.dir()).find("目标芯片: esp32"), std::string::npos);
}

TEST(RuntimeProfileNormalize, TheAnswerIsMergedWithTheKeywordsAndHardwareNeedsExplicitWords) {
  struct Case {
    const char* name;
    oj answer;
    std::string fallback;
    oj platforms, runtimes, hardware;
  };
  const std::vector<Case> cases = {
      {"no object gives the keyword profile", oj::array({1}), "鸿蒙", oj::array({"harmony"}),
       oj::array({"harmony-emulator", "harmony-physical"}), kNoHardware},
      {"no signal in the answer keeps the keyword lists", {{"platforms", oj::array()}, {"hardware", oj::object()}},
       "鸿蒙 网页", oj::array({"harmony", "web"}),
       oj::array({"harmony-emulator", "harmony-physical", "docker"}), kNoHardware},
      {"a text without runtime words starts empty", {{"runtimes", oj::array({"ios-simulator"})}}, "一个工具",
       oj::array({"ios"}), oj::array({"ios-simulator", "ios-physical"}), kNoHardware},
      {"hardware flags need explicit hardware words", {{"platforms", oj::array({"embedded"})},
                                                       {"hardware", {{"can", true}}}}, "一个工具",
       oj::array({"embedded"}), oj::array({"embedded-qemu", "embedded-board"}), kNoHardware},
      {"explicit hardware keeps them", {{"platforms", oj::array({"embedded"})}, {"hardware", {{"can", true}}}},
       "需要硬件联调", oj::array({"embedded", "hardware"}),
       oj::array({"hardware-device", "embedded-qemu", "embedded-board"}), flags(false, false, false, true, false)},
      {"hardware alone may stay", {{"platforms", oj::array({"hardware"})}}, "一个工具", oj::array({"hardware"}),
       oj::array({"hardware-device"}), kNoHardware},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const oj p = normalize_runtime_profile(c.answer, c.fallback);
    EXPECT_EQ(p["platforms"], c.platforms);
    EXPECT_EQ(p["runtimes"], c.runtimes);
    EXPECT_EQ(p["hardware"], c.hardware);
  }
}

}  // namespace
}  // namespace quorvanel
