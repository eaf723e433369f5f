/*
 * Finds standing instructions in a message by fixed patterns and grades how risky they are to
 * store. detect_memory_signal walks the message line by line and stops at the first matching line,
 * but the signal it returns carries the whole message. format_signal_entry then turns that signal
 * into entry text, with the risk supplied by the caller, usually from classify_risk. The pattern
 * lists are compiled once, on first use, and are only read afterwards.
 */
#include "backend/memory/memory_signals.h"

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_signals {
namespace {

using oj = nlohmann::ordered_json;

// Bounds the backtracking of one search; the patterns here need far less on any real line.
constexpr uint32_t kSignalMatchLimit = 200000;

using PatternList = std::vector<std::unique_ptr<Pattern>>;

// Each pattern gets the same match limit. Case is ignored only where a pattern starts with (?i).
PatternList compile_signal_patterns(std::initializer_list<std::string_view> patterns) {
  PatternList out;
  for (std::string_view p : patterns) out.push_back(std::make_unique<Pattern>(p, 0, kSignalMatchLimit));
  return out;
}

const PatternList& explicit_patterns() {
  // A function-local static is initialised once even when several threads arrive together, so no
  // lock is needed here or in the lists below.
  static const PatternList list = compile_signal_patterns({
      "以后都用", "以后.*统一", "记住.{2,30}", "不要再.{2,30}", "这个项目统一", "这个项目.*都用", "以后不要",
      "每次都要", "永远不要", "所有.*都必须", "禁止使用", "必须使用", "(?i)always use", "(?i)never do",
      "(?i)never use", "(?i)from now on", R"((?i)remember\s+(?:to|that))", "(?i)always prefer", "(?i)don'?t ever",
  });
  return list;
}

const PatternList& correction_patterns() {
  // These need a complaint and a lasting word close together: "Incorrect, always indent with tabs"
  // matches, because only a comma and a space lie between "incorrect" and "always".
  static const PatternList list = compile_signal_patterns({
      "不对.{0,5}以后",
      "错了.{0,5}(以后|总是)",
      "不是这样.{0,5}(以后|总是)",
      R"((?i)(?:that'?s\s+)?wrong.{0,15}from now on)",
      "(?i)incorrect.{0,15}(?:always|from now)",
  });
  return list;
}

const PatternList& high_risk_patterns() {
  // Keywords also count inside longer words, so "product" matches through "prod". "port" is the
  // exception: its lookarounds demand a word boundary on both sides, which keeps "import",
  // "export" and "support" from being rated high.
  static const PatternList list = compile_signal_patterns({
      "(?i)(架构|architecture|微服务|monolith|serverless)",
      "(?i)(数据库|database|postgres|mysql|mongo|redis)",
      "(?i)(消息队列|queue|kafka|rabbitmq|pub.?sub)",
      "(?i)(框架|framework|react|vue|angular|next|nuxt)",
      "(?i)(ORM|prisma|drizzle|sqlalchemy|typeorm)",
      "(?i)(部署|deploy|docker|k8s|kubernetes|ci.?cd)",
      "(?i)(环境|environment|prod|staging|生产)",
      R"((?i)(端口|(?<!\w)port(?!\w)|域名|domain|DNS))",
      "(?i)(安全|security|auth|认证|授权|token|密钥|secret)",
      "(?i)(加密|encrypt|SSL|TLS|HTTPS|CORS)",
      "(?i)(权限|permission|role|RBAC|ACL)",
      "(?i)(迁移|migration|schema|数据模型)",
      "(?i)(备份|backup|恢复|restore|回滚)",
  });
  return list;
}

const PatternList& low_risk_patterns() {
  // Used only to explain a low rating. Adding a keyword here doesn't change what classify_risk
  // answers.
  static const PatternList list = compile_signal_patterns({
      "(?i)(缩进|indent|tab|space|格式|format)",
      "(?i)(命名|naming|camelCase|snake_case|kebab)",
      "(?i)(注释|comment|jsdoc|docstring)",
      "(?i)(测试|test|spec|jest|pytest|vitest)",
      "(?i)(mock|stub|fixture|assert)",
      "(?i)(lint|eslint|prettier|ruff|flake8|black)",
      "(?i)(import|导入|export|模块)",
      "(?i)(目录|文件夹|folder|directory).*结构",
      "(?i)(日志|log|logging|logger)",
      "(?i)(类型|type|typing|interface|泛型)",
  });
  return list;
}

// The lines of `text`, each cut to the searched length.
std::vector<std::string> signal_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // With <= a trailing newline yields a final empty line, and an empty text yields one empty line,
  // so the result is never empty.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    out.emplace_back(utf8_prefix(line, kMaxSignalLineChars));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The first match of `patterns` in any line of `text`.
std::optional<std::string> first_match_in(const PatternList& patterns, std::string_view text) {
  const std::vector<std::string> lines = signal_lines(text);
  // Patterns are the outer loop, so list order beats line order: for "use redis" followed by
  // "architecture note" the answer is "architecture", although redis stands on the earlier line.
  for (const auto& p : patterns) {
    for (const auto& line : lines)
      if (auto m = p->search(line)) return (*m)[0];
  }
  return std::nullopt;
}

bool signal_ends_with(std::string_view s, std::string_view suffix) {
  // The size test guards the subtraction, which would wrap around for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A quotation, a question or a conditional about "以后" is never an instruction.
bool signal_excluded(std::string_view text) {
  // Only the first byte is looked at, so callers must trim first or an indented quotation would
  // slip through.
  if (!text.empty() && (text[0] == '#' || text[0] == '>')) return true;
  if (signal_ends_with(text, "?") || signal_ends_with(text, "？")) return true;
  static const PatternList conditional = compile_signal_patterns({"如果.*以后", "是不是.*以后"});
  return first_match_in(conditional, text).has_value();
}

bool signal_contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

std::string classify_signal_type(std::string_view line) {
  const std::string lower = to_lower(line);
  // The order decides mixed lines. "don't use tabs" is a prohibition although it contains "use",
  // and "必须使用" is a tool_choice because "用" is tested before "必须".
  if (signal_contains_any(lower, {"不要", "禁止", "never", "don't"})) return "prohibition";
  if (signal_contains_any(lower, {"用", "use", "prefer", "选择"})) return "tool_choice";
  if (signal_contains_any(lower, {"统一", "规范", "约定", "convention", "必须"})) return "convention";
  return "preference";
}

}  // namespace

std::optional<MemorySignal> detect_memory_signal(std::string_view message) {
  const std::string text = trim(message);
  // Here the exclusions see the message as a whole: a leading # or >, a final question mark, or a
  // conditional on any line drops everything, even if another line holds an instruction.
  if (text.empty() || signal_excluded(text)) return std::nullopt;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    const std::string line =
        trim(std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // Must advance before the `continue` below, or a blank line would loop forever. On the last
    // line it steps past the end to stop the loop.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || signal_excluded(line)) continue;
    // Only the pattern search uses the shortened line; the type is classified from the full one.
    const std::string searched(utf8_prefix(line, kMaxSignalLineChars));
    for (const auto& p : explicit_patterns()) {
      if (auto m = p->search(searched))
        return MemorySignal{text, classify_signal_type(line), 0.9, (*m)[0]};
    }
    // Reached only when no explicit pattern matched this line, so a line fitting both lists is
    // reported as explicit with 0.9.
    for (const auto& p : correction_patterns()) {
      if (auto m = p->search(searched)) return MemorySignal{text, "correction", 0.85, (*m)[0]};
    }
  }
  return std::nullopt;
}

std::string signal_type_label(std::string_view signal_type) {
  if (signal_type == "preference") return "用户偏好";
  if (signal_type == "prohibition") return "禁止事项";
  if (signal_type == "convention" || signal_type == "tool_choice" || signal_type == "correction") return "工程约定";
  // An unknown type falls back to the preference label instead of failing.
  return "用户偏好";
}

std::string format_signal_entry(const MemorySignal& signal, std::string_view source, std::string_view created,
                                bool pinned, std::string_view risk) {
  std::vector<std::string> lines;
  size_t pos = 0;
  const std::string& content = signal.content;
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    std::string line =
        trim(std::string_view(content).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // Blank lines are dropped, so the body is the message's non-empty lines joined by single
    // newlines.
    if (!line.empty()) lines.push_back(std::move(line));
    pos = nl == std::string::npos ? content.size() + 1 : nl + 1;
  }
  std::string title = lines.empty() ? std::string() : std::string(utf8_prefix(lines[0], 50));
  // A first line of 60 characters gives 50 plus "..."; one of exactly 50 stays whole. Nothing is
  // lost, as the body repeats the first line in full.
  if (!lines.empty() && utf8_length(lines[0]) > 50) title += "...";
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  return memory_entry::format_memory_entry(signal_type_label(signal.signal_type), title, body, source,
                                           {.created = std::string(created),
                                            .pinned = pinned,
                                            .risk = std::string(risk),
                                            .confidence = signal.confidence});
}

std::string classify_risk(std::string_view text) {
  // Low is simply the absence of a high-risk match; text that fits no category at all is low too.
  return first_match_in(high_risk_patterns(), text) ? "high" : "low";
}

bool should_auto_apply(std::string_view text) { return classify_risk(text) == "low"; }

nlohmann::ordered_json get_risk_explanation(std::string_view text) {
  // High is tried first to agree with classify_risk: "jest in docker" is explained as high, with
  // "docker" as the matched keyword.
  if (auto m = first_match_in(high_risk_patterns(), text))
    return {{"level", "high"}, {"reason", "涉及架构/安全/部署等高影响决策，建议确认后生效"}, {"matched_keyword", *m}};
  if (auto m = first_match_in(low_risk_patterns(), text))
    return {{"level", "low"}, {"reason", "代码风格/测试/命名等低影响约定，自动生效"}, {"matched_keyword", *m}};
  return {{"level", "low"}, {"reason", "未匹配特定类别，默认自动生效"}, {"matched_keyword", nullptr}};
}

}  // namespace quorvanel::memory_signals
