// The shared coder prompt pieces: the execution contract section and the system prompt file.
#include "backend/orchestration/coder_prompt.h"

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/test_support.h"

#include <string>
#include <vector>

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

// Compares the contract section as whole strings, so headings, indents and line breaks all count,
// and then checks that the coder's system prompt is read from the resources folder.
TEST(ExecContractSection, ListsScopeAndAcceptanceOnlyWhenGiven) {
  struct Case {
    const char* name;
    ordered_json contract;
    std::string expected;
  };
  const std::string head = "## 执行合约（必须严格遵守）";
  const std::string rule = "- 不要扩展到上述范围外的文件，除非为了修复直接依赖且必须同步调整。";
  // A non-object gives no text at all, while an empty object still gives the heading. Blank file
  // names are skipped, a scope that isn't an object is ignored, and the number 3 is printed as an
  // item. The closing rule appears only together with a scope.
  std::vector<Case> cases = {
      {"not an object", ordered_json::array({"a"}), ""},
      {"empty", ordered_json::object(), head},
      {"files and modules",
       {{"scope", {{"files", {"src/a.py", ""}}, {"modules", {"api"}}}}},
       head + "\n### 作用范围\n- 仅允许优先修改以下文件：\n  - src/a.py\n- 允许涉及的模块：\n  - api\n" + rule},
      {"modules only", {{"scope", {{"files", ordered_json::array()}, {"modules", {"ui"}}}}},
       head + "\n### 作用范围\n- 允许涉及的模块：\n  - ui\n" + rule},
      {"acceptance only, scope not an object",
       {{"scope", "everything"}, {"acceptance", {"返回 200", 3}}},
       head + "\n### 验收条件\n- 返回 200\n- 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_exec_contract_section(c.contract), c.expected) << c.name;
}

TEST(CoderSystemPrompt, IsDeliveredWithTheBackend) {
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  std::string prompt = read_coder_system_prompt();
  EXPECT_NE(prompt.find("status"), std::string::npos);
  EXPECT_NE(prompt.find("passes"), std::string::npos);

  // This guard overrides the first one within the same scope, so the second read must look up the
  // folder again and throw instead of returning an empty prompt.
  qvtest::EnvGuard nowhere{"KELVORY_RESOURCES_PATH", "/nonexistent-resources"};
  EXPECT_THROW(read_coder_system_prompt(), std::runtime_error);
}

}  // namespace
}  // namespace quorvanel
