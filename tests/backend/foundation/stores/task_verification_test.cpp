// Default verification fields of task lists: the runtime kinds of a project, the steps of each
// kind, and how a task's description narrows its matrix.
#include "backend/foundation/stores/task_verification.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel::task_verification {
namespace {

using nlohmann::ordered_json;

// The step ids of each kind of a matrix, "kind: id id; kind: id".
std::string matrix_outline(const ordered_json& matrix) {
  std::string out;
  for (auto it = matrix.begin(); it != matrix.end(); ++it) {
    if (!out.empty()) out += "; ";
    out += it.key() + ":";
    for (const auto& step : *it) out += " " + step["id"].get<std::string>();
  }
  return out;
}

class VerificationFields : public ::testing::Test {
 protected:
  void write_profile(const std::string& text) {
    qvtest::write_file(tmp_ / ".kelvory/product/runtime-profile.json", text);
  }
  ordered_json ensured(const std::string& tasks, const std::optional<ordered_json>& meta) {
    ordered_json list = ordered_json::parse(tasks);
    _ensure_feature_verification_fields(list, tmp_.path(), meta);
    return list;
  }
  qvtest::TempDir tmp_;
};

TEST(RuntimeKinds, FromMetaAndProfile) {
  struct Case {
    const char* meta;
    const char* profile;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"{}", "{}", {}},
      {R"({"platforms": ["web"]})", "{}", {"docker"}},
      {R"({"platforms": ["API"]})", "{}", {"docker"}},
      {R"({"runtime_services": {"backend": {}}})", "{}", {"docker"}},
      {R"({"runtime_services": {}})", "{}", {}},
      {R"({"platforms": ["Android", "web"]})", "{}", {"android", "docker"}},
      {"{}", R"({"runtimes": ["ios-simulator"], "platforms": ["harmonyos"]})", {"harmony", "ios"}},
      {R"({"platforms": ["embedded"]})", "{}", {"embedded-board", "embedded-qemu"}},
      {"{}", R"({"platforms": ["fpga"]})", {"fpga-board", "fpga-sim"}},
      {"{}", R"({"hardware": {"serial": false, "gpio": true}})", {"hardware"}},
      {"{}", R"({"runtimes": ["custom-hardware-rig"]})", {"hardware"}},
      {R"({"runtime_targets": [{"kind": "docker"}, {"kind": "qemu-riscv"}, {"kind": ""}, "x"]})", "{}",
       {"docker", "qemu-riscv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.meta) + " " + c.profile);
    EXPECT_EQ(_runtime_kinds_from_meta(ordered_json::parse(c.meta), ordered_json::parse(c.profile)), c.kinds);
  }
}

TEST(RuntimeKinds, StepsPerKind) {
  const std::set<std::string> none, camera{"camera"};
  struct Case {
    std::string kind;
    const std::set<std::string>* caps;
    const char* steps;  // id:type:target_policy:level[:capabilities]
  };
  const Case cases[] = {
      {"docker", &none, "container_health:health:no_device:required api_integration:api:no_device:required"},
      {"android", &none, "android_build:build:no_device:required android_emulator_smoke:emulator:simulator:required"},
      {"android", &camera,
       "android_build:build:no_device:required android_emulator_smoke:emulator:simulator:required "
       "android_physical_capability:physical:physical_required:required:camera"},
      {"ios", &none, "ios_build:build:no_device:required ios_simulator_smoke:simulator:simulator:required"},
      {"harmony", &camera,
       "harmony_build:build:no_device:required harmony_emulator_smoke:emulator:simulator:required "
       "harmony_physical_capability:physical:physical_required:required:camera"},
      {"embedded-qemu", &none,
       "embedded_build:build:no_device:required embedded_sim_smoke:simulation:simulator:required"},
      {"embedded-board", &none,
       "embedded_board_flash:physical:physical_required:required "
       "embedded_board_serial:serial:physical_required:required"},
      {"hardware", &none,
       "hardware_discovery:discovery:physical_required:required "
       "hardware_protocol_smoke:protocol:physical_required:required:"},
      {"fpga-sim", &none, "fpga_sim_result:sim_result:no_device:required"},
      {"fpga-board", &none, "fpga_board_program:physical:physical_required:required"},
      {"qemu-riscv", &none, "qemu-riscv_smoke:smoke:simulator_preferred:optional"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string got;
    for (const auto& step : _verification_steps_for_kind(c.kind, *c.caps)) {
      if (!got.empty()) got += " ";
      got += step["id"].get<std::string>() + ":" + step["type"].get<std::string>() + ":" +
             step["target_policy"].get<std::string>() + ":" + step["level"].get<std::string>();
      if (step.contains("capabilities")) {
        got += ":";
        for (const auto& cap : step["capabilities"]) got += cap.get<std::string>();
      }
      EXPECT_EQ(step.begin().key(), "id");
    }
    EXPECT_EQ(got, c.steps);
  }
}

TEST_F(VerificationFields, WebProjectGivesEveryTaskTheDockerSteps) {
  auto tasks = ensured(R"([{"id": 1, "description": "用户登录", "category": "backend"}, {"id": 2}])",
                       ordered_json::parse(R"({"platforms": ["web"]})"));
  for (const auto& task : tasks) {
    EXPECT_EQ(task["verification_status"], "pending");
    EXPECT_EQ(task["verification_results"], ordered_json::array());
    EXPECT_EQ(matrix_outline(task["verification_matrix"]), "docker: container_health api_integration");
    EXPECT_EQ(task["verification_matrix"]["docker"][0]["target_policy"], "no_device");
    EXPECT_EQ(task["verification_matrix"]["docker"][1]["level"], "required");
  }
}

TEST_F(VerificationFields, DescriptionsNarrowTheKindsExceptForTests) {
  auto meta = ordered_json::parse(R"({"platforms": ["android", "web", "ios", "embedded"]})");
  struct Case {
    const char* task;
    const char* outline;
  };
  const Case cases[] = {
      {R"({"description": "Android 登录页", "category": "frontend"})", "android: android_build android_emulator_smoke"},
      {R"({"description": "安卓推送"})", "android: android_build android_emulator_smoke"},
      {R"({"description": "Android 冒烟测试", "category": "test"})",
       "android: android_build android_emulator_smoke; docker: container_health api_integration; "
       "embedded-board: embedded_board_flash embedded_board_serial; embedded-qemu: embedded_build embedded_sim_smoke; "
       "ios: ios_build ios_simulator_smoke"},
      {R"({"description": "Test scenarios for search"})", "ios: ios_build ios_simulator_smoke"},  // "ios" in "scenarios"
      {R"({"description": "STM32 固件升级"})",
       "embedded-board: embedded_board_flash embedded_board_serial; embedded-qemu: embedded_build embedded_sim_smoke"},
      {R"({"description": "Scan the barcode"})",  // "can" in "scan": the hardware rule
       "android: android_build android_emulator_smoke; embedded-board: embedded_board_flash embedded_board_serial; "
       "ios: ios_build ios_simulator_smoke"},
      {R"({"description": "鸿蒙适配"})", ""},  // the project has no harmony kind
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    auto tasks = ensured(std::string("[") + c.task + "]", meta);
    EXPECT_EQ(matrix_outline(tasks[0]["verification_matrix"]), c.outline);
  }
}

TEST_F(VerificationFields, ProfileCapabilitiesAndExistingFields) {
  write_profile(R"({"platforms": ["android"], "capabilities": ["Camera", "camera", " ", "NFC"]})");
  const std::string kept = R"({"ios": [{"id": "own", "type": "smoke"}]})";
  auto tasks = ensured(std::string(R"([{"id": 1, "description": "拍照"},
      {"id": 2, "verification_status": "passed", "verification_results": [{"runtime": "android"}],
       "verification_matrix": )") + kept + R"(},
      {"id": 3, "verification_matrix": {}}, "not a task"])",
                       std::nullopt);
  auto physical = tasks[0]["verification_matrix"]["android"][2];
  EXPECT_EQ(physical["id"], "android_physical_capability");
  EXPECT_EQ(physical["capabilities"], ordered_json::parse(R"(["camera", "nfc"])"));
  EXPECT_EQ(tasks[1]["verification_matrix"].dump(), ordered_json::parse(kept).dump());
  EXPECT_EQ(tasks[1]["verification_status"], "passed");
  EXPECT_EQ(tasks[1]["verification_results"].size(), 1u);
  EXPECT_EQ(matrix_outline(tasks[2]["verification_matrix"]), "android: android_build android_emulator_smoke android_physical_capability");
  EXPECT_EQ(tasks[3], "not a task");
}

TEST_F(VerificationFields, NoKindsGiveAnEmptyMatrix) {
  write_profile("[1, 2]");  // not an object: no profile
  EXPECT_EQ(_load_runtime_profile(tmp_.path()), ordered_json::object());
  auto tasks = ensured(R"([{"id": 1, "description": "Android"}])", ordered_json::parse("{}"));
  EXPECT_EQ(tasks[0]["verification_matrix"], ordered_json::object());
  EXPECT_EQ(tasks[0]["verification_status"], "pending");
  EXPECT_EQ(tasks[0]["verification_results"], ordered_json::array());
}

}  // namespace
}  // namespace quorvanel::task_verification
