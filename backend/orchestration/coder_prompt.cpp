// backend/orchestration/coder_prompt.cpp: the shared pieces of a coding agent's prompt.
#include "backend/orchestration/coder_prompt.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "backend/agents/agent_runner.h"
#include "backend/utils/json_io.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

// The texts of a list (a missing key or a non-list gives none; non-text items as JSON).
std::vector<std::string> contract_texts(const ordered_json& holder, const char* key) {
  std::vector<std::string> out;
  // Lets callers pass a missing scope, which arrives here as null, without testing it first.
  if (!holder.is_object()) return out;
  auto it = holder.find(key);
  if (it == holder.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    std::string text = item.is_string() ? item.get<std::string>()
                                        : dump_compact(item);
    // Empty texts are dropped, so a list holding only "" counts as empty and its heading is left
    // out.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// Reads the bytes unchanged in binary mode and then makes them valid UTF-8, since the text ends up
// in JSON and prompts.
std::string read_coder_system_prompt() {
  auto path = PROMPTS_DIR() / "coder.md";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("the coder prompt " + path.string() + " cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("the coder prompt " + path.string() + " cannot be read");
  return to_valid_utf8(text.str());
}

// An object with neither scope nor acceptance still gives the heading line alone. The text has no
// newline at its end because the caller joins the sections itself.
std::string format_exec_contract_section(const ordered_json& contract) {
  if (!contract.is_object()) return "";
  std::vector<std::string> lines{"## 执行合约（必须严格遵守）"};
  ordered_json scope = contract.contains("scope") ? contract["scope"] : ordered_json();
  auto files = contract_texts(scope, "files");
  auto modules = contract_texts(scope, "modules");
  // The closing rule about files outside the range speaks of the lists above it, so it appears
  // only when at least one file or module was listed.
  if (!files.empty() || !modules.empty()) {
    lines.push_back("### 作用范围");
    if (!files.empty()) {
      lines.push_back("- 仅允许优先修改以下文件：");
      for (const auto& file : files) lines.push_back("  - " + file);
    }
    if (!modules.empty()) {
      lines.push_back("- 允许涉及的模块：");
      for (const auto& module : modules) lines.push_back("  - " + module);
    }
    lines.push_back("- 不要扩展到上述范围外的文件，除非为了修复直接依赖且必须同步调整。");
  }
  auto acceptance = contract_texts(contract, "acceptance");
  if (!acceptance.empty()) {
    lines.push_back("### 验收条件");
    for (const auto& criterion : acceptance) lines.push_back("- " + criterion);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace quorvanel
