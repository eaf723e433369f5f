/*
 * Checks how a design reference is chosen for a project and copied to its DESIGN.md: by keywords
 * alone, by an agent's answer, and by keywords again when the agent fails or names an unknown
 * design. The fixture writes a library of two designs and points the resource path at it. The
 * agent tests register the hooks before they copy, because copy_design_to_project takes no hook
 * argument, and a fake agent tool plays a scripted reply. The last test reads the library in the
 * source folder instead.
 */
#include "backend/product/design_matcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/app/service_wiring.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The agent tool's reply line carrying `text`.
ojson design_result_line(const std::string& text) {
  // The content list is made with ojson::array because plain braces around a single JSON value can
  // be read as a copy of that value instead of a list holding it.
  return ojson{{"type", "assistant"},
               {"message", ojson{{"role", "assistant"}, {"content", ojson::array({ojson{{"type", "text"}, {"text", text}}})}}}};
}

// A resource root with a small design reference library.
class DesignMatcherTest : public ::testing::Test {
 protected:
  // env_ takes its value from root_, so root_ has to stay declared above it. The keyword "cart"
  // belongs to both categories on purpose, so that the cases can test a tie.
  DesignMatcherTest() : env_("KELVORY_RESOURCES_PATH", root_.path().string()) {
    fs::create_directories(refs());
    write_index(ojson{{"categories", ojson::array({ojson{{"keywords", {"shop", "cart"}}, {"design", "alpha"}},
                                                   ojson{{"keywords", {"cart", "pay"}}, {"design", "beta"}}})},
                      {"default_design", "alpha"},
                      {"files", {"alpha", "beta"}},
                      {"file_descriptions", ojson{{"alpha", "A 风格"}, {"beta", "B 风格"}}}});
    qvtest::write_file(refs() / "alpha.md", "# alpha\n");
    qvtest::write_file(refs() / "beta.md", "# beta\n");
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "p1"}, {"type", "claude"}, {"name", "Claude"}, {"model", "claude-sonnet-4-5"}}}), "p1");
  }
  fs::path refs() const { return root_.path() / "resources" / "design-references"; }
  void write_index(const ojson& index) const { qvtest::write_file(refs() / "INDEX.json", index.dump()); }

  qvtest::TempDir root_;
  qvtest::EnvGuard env_;
  qvtest::TempDir project_;
};

TEST_F(DesignMatcherTest, KeywordChoice) {
  struct Case {
    const char* description;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"A SHOP with a Cart", "alpha"}, {"only cart here", "alpha"}, {"pay pay CART", "beta"}, {"nothing", "alpha"}, {"", std::nullopt}};
  // The design with more matching keywords wins, whatever the letter case. "A SHOP with a Cart"
  // hits two for alpha and one for beta; "pay pay CART" hits two for beta and one for alpha. "only
  // cart here" is a tie, which goes to the earlier category, alpha. "nothing" gets the index's
  // default, while an empty text gets no design at all.
  for (const auto& c : cases) EXPECT_EQ(match_design(c.description), c.expected) << c.description;

  write_index(ojson{{"categories", ojson::array()}, {"files", {"alpha"}}});
  // Without a default_design the name "vercel" is returned even though this library has no such
  // file. Copying then has to return false and leave no DESIGN.md behind.
  EXPECT_EQ(match_design("nothing"), "vercel");
  EXPECT_FALSE(copy_design_to_project(project_.path(), "nothing"));
  EXPECT_FALSE(fs::exists(project_ / "DESIGN.md"));

  fs::remove(refs() / "INDEX.json");
  EXPECT_EQ(match_design("shop"), std::nullopt);
  EXPECT_FALSE(copy_design_to_project(project_.path(), "shop"));
}

TEST_F(DesignMatcherTest, NormalizesAnswers) {
  // An agent may wrap the name in a code fence or quotes, add Chinese punctuation or explain
  // itself on the next line. Only the bare name in lower case is kept, so it can be compared with
  // the index.
  EXPECT_EQ(_normalize_design_name(std::string("```\nBeta。\n```")), "beta");
  EXPECT_EQ(_normalize_design_name(std::string("  \"Alpha\"，\nwhy")), "alpha");
  EXPECT_EQ(_normalize_design_name(std::nullopt), "");
}

TEST_F(DesignMatcherTest, AgentPickThroughTheRunner) {
  qvtest::FakeAgent agent;
  agent.set_scenario({{"steps", ojson::array({qvtest::out_step(design_result_line("```\nBeta。\n```"))})}});
  make_process_object<DesignMatcherHooks>(design_matcher_hooks());
  qvtest::LogCapture log("design_matcher");
  // The keywords alone would choose alpha.
  EXPECT_TRUE(copy_design_to_project(project_.path(), "a shop"));
  EXPECT_EQ(qvtest::read_file(project_ / "DESIGN.md"), "# beta\n");
  EXPECT_EQ(log.at(spdlog::level::info).front(), "产品对话 runner 匹配设计风格: beta");
  const ojson record = agent.record();
  // The prompt is searched in dumped JSON, where quotes and line breaks are escaped, so the
  // searched texts contain neither.
  const std::string input = record.dump();
  EXPECT_NE(input.find("你是 Quorvanel 产品管理阶段的设计系统选择器。"), std::string::npos);
  EXPECT_NE(input.find("- alpha: A 风格；参考文件：resources/design-references/alpha.md；preview demo：alpha-preview.html / "
                       "alpha-preview-dark.html"),
            std::string::npos);
}

TEST_F(DesignMatcherTest, KeywordFallbackWhenTheAgentFailsOrAnswersBadly) {
  qvtest::FakeAgent agent;
  make_process_object<DesignMatcherHooks>(design_matcher_hooks());
  // "gamma" is not in the index, so the answer is dropped and the keywords decide: "pay by cart"
  // hits two of beta's and one of alpha's.
  agent.set_scenario({{"steps", ojson::array({qvtest::out_step(design_result_line("gamma"))})}});
  {
    qvtest::LogCapture log("design_matcher");
    EXPECT_TRUE(copy_design_to_project(project_.path(), "pay by cart"));
    EXPECT_EQ(qvtest::read_file(project_ / "DESIGN.md"), "# beta\n");
    EXPECT_EQ(log.at(spdlog::level::warn).front(), "产品对话 runner 返回无效设计风格: gamma");
  }
  // An existing DESIGN.md makes the copy return false without running the agent, so the first
  // result has to go before the second run.
  fs::remove(project_ / "DESIGN.md");
  // A rejected key ends the run at once (no retry waits).
  agent.set_scenario({{"steps", ojson::array({qvtest::out_step(ojson{{"type", "result"}, {"subtype", "error"},
                                                                        {"is_error", true}, {"result", "Invalid API key"}})})},
                      {"exit_code", 1}});
  {
    qvtest::LogCapture log("design_matcher");
    EXPECT_TRUE(copy_design_to_project(project_.path(), "shop"));
    EXPECT_EQ(qvtest::read_file(project_ / "DESIGN.md"), "# alpha\n");
    ASSERT_FALSE(log.at(spdlog::level::warn).empty());
    // rfind with position 0 matches only at the start, so this checks the fixed opening and leaves
    // the error text after it free.
    EXPECT_EQ(log.at(spdlog::level::warn).front().rfind("产品对话 runner 设计匹配失败，将降级到关键词匹配: ", 0), 0u);
  }
}

TEST_F(DesignMatcherTest, ExistingDesignIsUntouchedAndNoAgentRuns) {
  qvtest::FakeAgent agent;
  make_process_object<DesignMatcherHooks>(design_matcher_hooks());
  qvtest::write_file(project_ / "DESIGN.md", "mine");
  EXPECT_FALSE(copy_design_to_project(project_.path(), "shop"));
  EXPECT_EQ(qvtest::read_file(project_ / "DESIGN.md"), "mine");
  // An empty record shows that the agent tool was never started: the existing file is noticed
  // before any choice is made.
  EXPECT_TRUE(agent.record().is_null());
  EXPECT_FALSE(copy_design_to_project(project_.path(), ""));
}

TEST(DesignReferences, ShippedLibraryIsComplete) {
  qvtest::EnvGuard env("KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string());
  const ojson index = _load_index();
  ASSERT_FALSE(index.empty());
  for (const auto& name : index["files"]) {
    const std::string n = name;
    for (const std::string suffix : {".md", "-preview.html", "-preview-dark.html"}) {
      EXPECT_TRUE(fs::exists(design_references_dir() / (n + suffix))) << n << suffix;
    }
    EXPECT_TRUE(index["file_descriptions"].contains(n));
  }
  // A category that names a design outside the file list would send a keyword match to a reference
  // that cannot be copied.
  for (const auto& c : index["categories"]) EXPECT_NE(std::find(index["files"].begin(), index["files"].end(), c["design"]), index["files"].end());
  EXPECT_EQ(match_design("一个后台管理 dashboard"), "harbor");
}

}  // namespace
}  // namespace quorvanel
