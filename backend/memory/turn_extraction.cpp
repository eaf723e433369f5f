/*
 * Decides whether one finished chat turn may hold a lasting project memory and, if so, asks a
 * model for it. Keyword lists run first over whitespace-collapsed, lower-cased text, so a turn
 * they refuse costs no model call. An accepted turn is clipped, put under a fixed system prompt
 * and sent to the chosen provider; the reply is then size-checked and normalised to at most one
 * entry. Nothing is stored here: the entry goes back to the caller, and a refusal at any step
 * comes back as nullopt.
 */
#include "backend/memory/turn_extraction.h"

#include <algorithm>
#include <array>

#include "backend/memory/extraction_backends.h"
#include "backend/memory/memory_entry.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_extraction {
namespace {

const NamedLogger turn_extraction_log{"memory_extraction.turn"};

// Needles are compared with lower-cased text, so a term added here or to the two lists below must
// be lower case or it can never match.
constexpr std::array<std::string_view, 26> kTurnHighValueTerms = {
    "记住", "以后", "以后都", "统一", "约定", "规范", "默认", "优先", "一律", "不要再", "禁止", "必须", "架构",
    "技术栈", "目录", "命名", "测试", "部署", "安全", "认证", "数据库", "接口", "踩坑", "回退", "不要使用", "避免"};
constexpr std::array<std::string_view, 23> kTurnLowValueTerms = {
    "bridge 暂无官方 quota", "本地统计，非官方 quota", "本地统计", "官方 quota", "quota", "文案", "copy", "提示语",
    "去掉", "删除", "隐藏", "显示", "改字", "错别字", "拼写", "按钮", "颜色", "样式", "间距", "字体", "图标", "标题",
    "placeholder"};
constexpr std::array<std::string_view, 29> kTurnEngineeringCues = {
    "api",    "ci",     "ttl",      "worker", "status", "bridge", "tauri",  "codex",      "claude", "docker",
    "pnpm",   "pytest", "vitest",   "playwright", "schema", "runner", "provider", "memory", "端口",   "缓存",
    "构建",   "打包",   "后端",     "前端",   "组件",   "路由",   "配置",   "验证",       "上下文"};

template <size_t N>
bool turn_contains_any(std::string_view lower_text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return lower_text.find(n) != std::string_view::npos; });
}

// A change verb followed closely by a small text or UI item, as in 已调整按钮, marks a one-off edit.
// Compiled once, on the first call.
const Pattern& local_edit_pattern() {
  static const Pattern pattern(
      "(?i)(已|帮|把|将|去|删|改|调整|修复|完成|处理|清理).{0,24}(文案|copy|提示|按钮|样式|颜色|标题|字段|一行|这行|这个)");
  return pattern;
}

}  // namespace

// The order of the checks decides mixed turns. 以后按钮统一用蓝色 holds the low-value 按钮 but also 以后 and
// 统一, so it is accepted before the low-value list is read. Both lists look only at the user's
// words: an answer that says 必须 can't promote a turn.
bool is_turn_memory_candidate(std::string_view user_message, std::string_view assistant_response) {
  const std::string user = collapse_whitespace(user_message);
  const std::string answer = collapse_whitespace(assistant_response);
  if (user.empty() || answer.empty()) return false;
  const std::string user_lower = utf8_lower(user);
  if (turn_contains_any(user_lower, kTurnHighValueTerms)) return true;
  if (turn_contains_any(user_lower, kTurnLowValueTerms)) {
    turn_extraction_log()->info("turn extraction 跳过低价值对话: {}", utf8_prefix(user, 80));
    return false;
  }
  // Cues may come from either side, so a short question still counts when the answer names a
  // technical subject.
  const std::string combined = user + " " + answer;
  if (!turn_contains_any(utf8_lower(combined), kTurnEngineeringCues)) return false;
  if (local_edit_pattern().search(combined)) {
    turn_extraction_log()->info("turn extraction 跳过局部编辑对话: {}", utf8_prefix(user, 80));
    return false;
  }
  return true;
}

const std::string& turn_memory_system_prompt() {
  static const std::string prompt =
      "你负责分析用户与 AI 之间的一次对话，只保留会改变后续 Agent 行为的长期项目记忆。\n"
      "只允许提取满足以下条件的内容：\n"
      "- 可以在后续多个任务中复用；\n"
      "- 影响实现或测试方式，或影响架构、部署、目录、命名、禁忌等选择；\n"
      "- 用户明确表达了长期偏好、项目约定或禁止事项，或对话发现了可复用的坑。\n"
      "必须跳过：\n"
      "- 局部文案、一次性界面文字、小按钮、颜色或样式调整；\n"
      "- 普通问答、解释说明、已完成操作的总结；\n"
      "- 单个变量、错别字、临时故障修复、只对本次对话有效的结论；\n"
      "- 做了什么、删了什么、通过了什么之类的记录。\n"
      "输出规则：\n"
      "- 没有值得保留的内容时，返回空字符串，不要解释；\n"
      "- 否则最多输出 1 条简短的 Markdown 记忆，不要代码块，不要列表，不要多条；\n"
      "- 标题不超过 40 个字，正文不超过 120 个字。\n"
      "格式：\n"
      "## [类型] 标题\n"
      "正文\n"
      "类型：用户偏好、工程约定、禁止事项、架构决策、已验证的坑";
  return prompt;
}

std::string build_turn_user_message(std::string_view user_message, std::string_view assistant_response) {
  return join({"=== 用户消息 ===", std::string(utf8_prefix(user_message, kTurnUserMessageChars)), "",
               "=== AI 回复（摘要） ===", std::string(utf8_prefix(assistant_response, kTurnAnswerChars))},
              "\n");
}

std::string extract_turn_md_from_response(std::string_view text) {
  return memory_entry::normalize_markdown_entries(text, "turn-extraction", memory_entry::today(), "low", 0.7, 1);
}

std::optional<std::string> extract_turn_memory(const TurnExtractionRequest& r) {
  if (!is_turn_memory_candidate(r.user_message, r.assistant_response)) return std::nullopt;
  const std::string& system = turn_memory_system_prompt();
  const std::string user = build_turn_user_message(r.user_message, r.assistant_response);
  const std::string combined = system + "\n\n---\n\n" + user;
  // Without a callback the request's own provider id is used, which may itself be nullopt.
  const std::optional<std::string> provider =
      r.get_extraction_provider ? r.get_extraction_provider(r.project_dir, r.provider_instance_id) : r.provider_instance_id;
  turn_extraction_log()->info("turn extraction: provider={}", provider.value_or("None"));
  const std::optional<std::string> raw =
      extraction_backends().extract_by_provider(r.project_dir, provider, system, user, combined, true);
  if (!raw) return std::nullopt;
  turn_extraction_log()->debug("turn extraction raw: {}", utf8_prefix(*raw, 200));
  // Counted in characters, not bytes: 4000 Chinese characters take 12000 bytes of UTF-8 and still
  // pass. A longer reply is dropped whole, not cut, before any parsing.
  if (utf8_length(*raw) > kTurnExtractionMaxResponseChars) {
    turn_extraction_log()->info("turn extraction 结果过长，丢弃: chars={}", utf8_length(*raw));
    return std::nullopt;
  }
  std::string md = extract_turn_md_from_response(*raw);
  turn_extraction_log()->debug("turn extraction normalised: {}", utf8_prefix(md, 200));
  if (trim(md).empty()) return std::nullopt;
  return md;
}

}  // namespace quorvanel::memory_extraction
