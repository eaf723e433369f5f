/*
 * Checks how the stage progress of a window is kept in a JSON file of its own: loading,
 * completing, moving, resetting and saving. The fixture works through the service returned by
 * product_stage_service() on a fresh temporary project, and a test sets up its file either by
 * earlier calls or by writing raw JSON. Changing calls return the new state, which can be compared
 * with the file read back through stored(), while loading is expected to leave the disk as it was.
 * The link test stands apart with a service and folders of its own.
 */
#include "backend/product/product_stage_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/utils/error_kinds.h"
#include "tests/support/log_capture.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

class ProductStages : public ::testing::Test {
 protected:
  qvtest::TempDir root;
  fs::path project = root / "project";
  // Tests put damaged or partial JSON here directly, so this has to be the path the service itself
  // uses for win_a.
  fs::path file = project / ".kelvory/product/windows/win_a_stages.json";
  ProductStageService& stages = product_stage_service();

  void SetUp() override { fs::create_directories(project); }
  ordered_json stored() { return ordered_json::parse(read_file(file)); }
};

TEST_F(ProductStages, AWindowWithoutAFileReadsAsTheDefaultAndCreatesNothing) {
  const ordered_json state = stages.load_stages(project, "win_a");
  EXPECT_EQ(state, ProductStageService::_default_state());
  EXPECT_EQ(state["current_stage"], 0);
  ASSERT_EQ(state["stages"].size(), 7u);
  // Stages are keyed by the text of their number, "0" to "6", and not held as an array.
  EXPECT_EQ(state["stages"]["6"], (ordered_json{{"completed", false}, {"outputs", ordered_json::array()}}));
  EXPECT_FALSE(fs::exists(project / ".kelvory"));
  EXPECT_EQ(stages.get_stage_count(), 7);
}

TEST_F(ProductStages, CompletingMovesToTheNextStageAndKeepsRepeatedOutputs) {
  ordered_json state = stages.complete_stage(project, "win_a", 2, std::vector<std::string>{"docs/prd/a.md"});
  EXPECT_EQ(state["current_stage"], 3);
  EXPECT_EQ(state["stages"]["2"]["completed"], true);
  // The same completion again: outputs are appended without dropping repeats, so the list then
  // holds the path twice.
  state = stages.complete_stage(project, "win_a", 2, std::vector<std::string>{"docs/prd/a.md"});
  EXPECT_EQ(state["stages"]["2"]["outputs"], (ordered_json{"docs/prd/a.md", "docs/prd/a.md"}));
  EXPECT_EQ(stored(), state);

  // The current stage becomes the completed one plus one even when that goes back: from 5,
  // completing 1 gives 2. The last stage has no successor, so completing 6 leaves the current
  // stage at 4.
  stages.update_current_stage(project, "win_a", 5);
  EXPECT_EQ(stages.complete_stage(project, "win_a", 1)["current_stage"], 2);
  stages.update_current_stage(project, "win_a", 4);
  state = stages.complete_stage(project, "win_a", 6, std::vector<std::string>{});
  EXPECT_EQ(state["current_stage"], 4);
  EXPECT_EQ(state["stages"]["6"]["outputs"], ordered_json::array());
}

// A stage id is a number 0 to 6 or its text, stored as a number; anything else is refused
// and leaves the file as it was.
TEST_F(ProductStages, StageIdsAreWholeNumbersOrTheirText) {
  struct Accepted {
    json id;
    int stage;
  };
  // 6u makes an unsigned JSON number, a type separate from the signed 5, and both must be
  // accepted.
  for (const auto& c : std::vector<Accepted>{{5, 5}, {"5", 5}, {0, 0}, {"6", 6}, {json(6u), 6}}) {
    const ordered_json state = stages.update_current_stage(project, "win_a", c.id);
    EXPECT_EQ(state["current_stage"], c.stage) << c.id;
    EXPECT_TRUE(stored()["current_stage"].is_number_integer()) << c.id;
    EXPECT_EQ(stored()["current_stage"], c.stage) << c.id;
  }
  EXPECT_EQ(stages.complete_stage(project, "win_a", "3")["current_stage"], 4);

  const std::string before = read_file(file);
  struct Refused {
    json id;
    std::string message;
  };
  // Text must be the exact digit, so "05" is refused, and neither 5.5 nor true is converted to a
  // number. In the message 9 and "9" read alike, and null reads as None.
  const std::vector<Refused> refused = {
      {9, "无效阶段 ID: 9"},         {"9", "无效阶段 ID: 9"},       {-1, "无效阶段 ID: -1"},
      {7, "无效阶段 ID: 7"},         {5.5, "无效阶段 ID: 5.5"},     {"abc", "无效阶段 ID: abc"},
      {"05", "无效阶段 ID: 05"},     {true, "无效阶段 ID: true"},   {nullptr, "无效阶段 ID: None"},
      {json::array({5}), "无效阶段 ID: [5]"},
  };
  for (const auto& c : refused) {
    for (bool complete : {false, true}) {
      // ADD_FAILURE is reached when nothing was thrown; an exception of another type leaves the
      // loop and fails the test.
      try {
        complete ? stages.complete_stage(project, "win_a", c.id) : stages.update_current_stage(project, "win_a", c.id);
        ADD_FAILURE() << "accepted " << c.id;
      } catch (const InvalidInputError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // Ten ids tried with two methods make twenty refused calls, after which the file is the same
  // byte for byte.
  EXPECT_EQ(read_file(file), before);
}

TEST_F(ProductStages, StoredStatesAreCompletedOnLoadingAndOtherKeysKept) {
  // Three kinds of gap: a current stage held as text, a stage 2 that is no object, and stages 3 to
  // 6 absent. Loading turns "4" into 4 and fills the others with the default stage.
  write_file(file, R"({"current_stage": "4", "stages": {"0": {"completed": true, "outputs": ["x"]},
                       "1": {"completed": false, "outputs": []}, "2": "broken"}, "note": "kept"})");
  const ordered_json state = stages.load_stages(project, "win_a");
  EXPECT_EQ(state["current_stage"], 4);
  EXPECT_EQ(state["note"], "kept");
  EXPECT_EQ(state["stages"]["0"]["outputs"], ordered_json{"x"});
  for (const char* key : {"2", "3", "4", "5", "6"})
    EXPECT_EQ(state["stages"][key], (ordered_json{{"completed", false}, {"outputs", ordered_json::array()}})) << key;
  // Nothing was written back.
  EXPECT_NE(read_file(file).find("\"4\""), std::string::npos);

  // Text that is no stage number falls back to 0 instead of failing the load.
  write_file(file, R"({"current_stage": "nine"})");
  EXPECT_EQ(stages.load_stages(project, "win_a")["current_stage"], 0);
}

TEST_F(ProductStages, ADamagedFileReadsAsTheDefaultUntilTheNextChange) {
  write_file(file, "{not json");
  // Has to exist before the load, so that it is listening when the warning is logged.
  qvtest::LogCapture log("product_stage_service");
  EXPECT_EQ(stages.load_stages(project, "win_a"), ProductStageService::_default_state());
  EXPECT_EQ(log.at(spdlog::level::warn), std::vector<std::string>{"阶段数据损坏，重置: " + file.string()});
  EXPECT_EQ(read_file(file), "{not json");
  // The change starts from the default state, so completing 0 gives 1, and its save replaces the
  // damaged text.
  stages.complete_stage(project, "win_a", 0);
  EXPECT_EQ(stored()["current_stage"], 1);

  const fs::path other = project / ".kelvory/product/windows/win_b_stages.json";
  // win_b has no file yet; resetting writes the default state, where loading would create nothing.
  EXPECT_EQ(stages.reset_stages(project, "win_b"), ProductStageService::_default_state());
  EXPECT_EQ(ordered_json::parse(read_file(other)), ProductStageService::_default_state());
}

TEST_F(ProductStages, WindowIdsThatAreNoPlainFileNameAreRefusedBeforeAnyFile) {
  // Lies one folder above windows, just where the id "../x" would lead if it were joined into the
  // path.
  write_file(project / ".kelvory/product/x_stages.json", R"({"current_stage": 3})");
  for (std::string_view bad : {"..", ".", "../x", "a/b", "a\\b", ""}) {
    EXPECT_THROW(stages.load_stages(project, bad), InvalidInputError) << bad;
    EXPECT_THROW(stages.update_current_stage(project, bad, 1), InvalidInputError) << bad;
    EXPECT_THROW(stages.complete_stage(project, bad, 1), InvalidInputError) << bad;
    EXPECT_THROW(stages.reset_stages(project, bad), InvalidInputError) << bad;
    EXPECT_THROW(stages.save_stages(project, bad, ordered_json::object()), InvalidInputError) << bad;
  }
  EXPECT_FALSE(fs::exists(project / ".kelvory/product/windows"));
  EXPECT_EQ(read_file(project / ".kelvory/product/x_stages.json"), R"({"current_stage": 3})");
}

// Each change holds the lock from its load to its save: two threads completing stages of one
// window at once lose none of each other's outputs.
TEST_F(ProductStages, ConcurrentCompletesOfOneWindowBothTakeEffect) {
  constexpr int kRounds = 20;
  auto worker = [&](int stage, std::string output) {
    for (int i = 0; i < kRounds; ++i)
      product_stage_service().complete_stage(project, "win_a", stage, std::vector<std::string>{output});
  };
  std::thread a(worker, 1, "a"), b(worker, 3, "b");
  a.join();
  b.join();
  // A save based on a state loaded before the other thread's save would leave one of the lists
  // shorter than 20. current_stage is not checked, because it depends on which thread finishes
  // last: 2 or 4.
  const ordered_json state = stored();
  EXPECT_EQ(state["stages"]["1"]["outputs"].size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(state["stages"]["3"]["outputs"].size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(state["stages"]["1"]["completed"], true);
  EXPECT_EQ(state["stages"]["3"]["completed"], true);
}

// A window's stage file, or a folder on its way, a link out of the project: the stages are
// neither written nor answered from there.
TEST(ProductStageLinks, NothingIsWrittenOrReadThroughALinkOut) {
  ProductStageService service;
  const struct {
    const char* name;
    std::function<std::string(const fs::path&)> call;
    // The load case replaces this default with valid stage JSON, so a load that followed the link
    // would succeed and carry the outside note into the text it returns.
    std::string outside_text = qvtest::kOutsideText;
  } cases[] = {
      {"save",
       [&](const fs::path& p) {
         return (void)service.save_stages(p, "win_a", ProductStageService::_default_state()), std::string();
       }},
      {"load", [&](const fs::path& p) { return service.load_stages(p, "win_a").dump(); },
       R"({"current_stage": 3, "stages": {"0": {"note": "outside secret"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::expect_outside_links_untouched(".kelvory/product/windows/win_a_stages.json",
                                           {.call = c.call, .outside_text = c.outside_text, .deepest = qvtest::kEveryDepth});
  }
}

}  // namespace
}  // namespace quorvanel
