// The verification step model: policies by type, types from legacy ids, and the normalisation
// of the shapes steps arrive in.
#include "backend/runtime/verification_steps.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvanel::verification_steps {
namespace {

using nlohmann::json;

// Letter case does not change the policy in these rows: "BUILD" gives no_device and "Simulation"
// gives simulator. A shared prefix does not decide either, since "sim_result" is no_device, and an
// empty type still gets a policy, simulator_preferred.
TEST(VerificationStepsTest, PolicyByType) {
  const struct {
    const char* type;
    const char* policy;
  } cases[] = {
      {"api", "no_device"},          {"BUILD", "no_device"},          {"adb_shell", "no_device"},
      {"sim_result", "no_device"},   {"emulator", "simulator"},       {"Simulation", "simulator"},
      {"smoke", "simulator_preferred"}, {"", "simulator_preferred"},  {"flash", "physical_required"},
      {"discovery", "physical_required"}, {"visual", "simulator_preferred"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_target_policy(c.type), c.policy) << c.type;
}

// Several ids hold more than one keyword, so a changed order of the tests in _type_from_legacy_id
// can show up here: "android_emulator_smoke" is emulator, not smoke, and "release_build_sim" is
// build, not simulation. An id without a known keyword, such as "open_home", ends as smoke.
TEST(VerificationStepsTest, TypeFromLegacyIdTakesTheFirstTestThatHolds) {
  const struct {
    const char* id;
    const char* type;
  } cases[] = {
      {"android_emulator_smoke", "emulator"},
      {"simulator_check", "simulator"},  // tested before "sim"
      {"qemu_boot", "simulation"},
      {"sim_run", "simulation"},
      {"uart_echo", "serial"},
      {"ble_handshake", "protocol"},
      {"discover_boards", "discovery"},
      {"android_physical_api", "physical"},  // "physical" before "api"
      {"rest_api_probe", "api"},
      {"capability_probe", "smoke"},  // "capability" holds no "api"
      {"Health_Endpoint", "health"},
      {"release_build_sim", "build"},
      {"open_home", "smoke"},
  };
  for (const auto& c : cases) EXPECT_EQ(_type_from_legacy_id(c.id), c.type) << c.id;
}

TEST(VerificationStepsTest, NormalisesEveryShape) {
  const struct {
    json raw;
    const char* kind;
    // Zero-based; a step without an id is named from the kind and index + 1, so "ios" with 2 gives
    // "ios_step_3".
    size_t index;
    // Compared as a whole object, so an extra field fails the row just like a wrong one. A missing
    // level becomes required, but a raw value that is neither string nor object, 42 here, gets
    // optional.
    json expected;
  } cases[] = {
      {"android_emulator_smoke", "android", 0,
       {{"id", "android_emulator_smoke"}, {"type", "emulator"}, {"level", "required"}, {"target_policy", "simulator"}}},
      {{{"type", "serial"}, {"target_policy", "simulator"}, {"id", "s1"}}, "esp32", 0,
       {{"id", "s1"}, {"type", "serial"}, {"level", "required"}, {"target_policy", "simulator"}}},
      {{{"type", "unit"}, {"note", "kept"}}, "ios", 2,
       {{"id", "ios_step_3"}, {"type", "unit"}, {"level", "required"}, {"target_policy", "no_device"}, {"note", "kept"}}},
      {{{"id", 7}, {"level", "optional"}}, "web", 0,
       {{"id", "7"}, {"type", "smoke"}, {"level", "optional"}, {"target_policy", "simulator_preferred"}}},
      {42, "android", 4,
       {{"id", "android_step_5"}, {"type", "smoke"}, {"level", "optional"}, {"target_policy", "simulator_preferred"}}},
      {{{"id", "cam"}, {"capabilities", "camera"}}, "android", 0,
       {{"id", "cam"}, {"type", "smoke"}, {"level", "required"}, {"target_policy", "simulator_preferred"},
        {"capabilities", {"camera"}}}},
      {{{"id", "cam"}, {"capabilities", {"camera", "", nullptr}}}, "android", 0,
       {{"id", "cam"}, {"type", "smoke"}, {"level", "required"}, {"target_policy", "simulator_preferred"},
        {"capabilities", {"camera"}}}},
      {{{"id", "cam"}, {"capabilities", nullptr}}, "android", 0,
       {{"id", "cam"}, {"type", "smoke"}, {"level", "required"}, {"target_policy", "simulator_preferred"},
        {"capabilities", json::array()}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_verification_step(c.raw, c.kind, c.index), c.expected) << c.raw.dump();
  }
}

TEST(VerificationStepsTest, ListsAndPhysicalSteps) {
  // A nlohmann brace list becomes an object when each element is a pair starting with a string, so
  // this input is an object, while the two-step lists below are arrays. An object or null in place
  // of a list gives an empty array.
  EXPECT_EQ(normalize_verification_steps(json{{"id", "x"}}, "android"), json::array());
  EXPECT_EQ(normalize_verification_steps(nullptr, "android"), json::array());
  const json steps = normalize_verification_steps(json{"unit_tests", json{{"type", "flash"}}}, "stm32");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1]["id"], "stm32_step_2");
  // The flash step carries physical_required, and that one step is enough for the whole list.
  EXPECT_TRUE(requires_physical(steps));
  EXPECT_FALSE(requires_physical(normalize_verification_steps(json{"unit_tests", "emulator_smoke"}, "android")));
  EXPECT_FALSE(requires_physical(json::object()));
}

}  // namespace
}  // namespace quorvanel::verification_steps
