#include "backend/deliberation/deliberation_briefs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {
namespace brief_text {

using oj = nlohmann::ordered_json;

constexpr std::array<const char*, 6> kClaimTypes = {"architecture", "implementation", "risk",
                                                    "validation",   "objection",      "decision"};
constexpr std::array<const char*, 4> kPacketTypes = {"round_brief", "differences", "change_review", "selected_claims"};
constexpr std::array<const char*, 5> kBriefTextLists = {"consensus", "differences", "risks", "unanswered_questions",
                                                        "suggested_next_questions"};
constexpr std::array<const char*, 5> kConclusionTextLists = {"consensus", "differences", "risks", "open_questions",
                                                             "next_steps"};
constexpr std::array<const char*, 9> kBriefLists = {"consensus",         "differences",          "risks",
                                                    "unanswered_questions", "suggested_next_questions",
                                                    "per_provider",      "comparison_matrix",    "claims",
                                                    "next_action_suggestions"};

const char* packet_label(const std::string& type) {
  if (type == "selected_claims") return "精选观点包：只发送用户选择的有效观点和必要锚点。";
  if (type == "change_review") return "变化审查包：比较多轮观点变化，让目标模型审查是否解决问题。";
  if (type == "differences") return "分歧聚焦包：只围绕主要分歧、风险和未答问题继续。";
  return "本轮总结包：发送 Round Brief 的共识、分歧、风险与建议追问。";
}

const char* intent_text(const std::string& intent) {
  if (intent == "challenge") return "请重点反驳或挑战选中观点，指出漏洞、反例和更稳妥替代方案。";
  if (intent == "focus_differences") return "请只围绕当前分歧继续分析，给出取舍标准和推荐结论。";
  if (intent == "ask_validation") return "请补充可验证步骤、测试命令、验收标准和回归范围。";
  if (intent == "ask_risks") return "请补充风险、边界条件、回滚方案和潜在副作用。";
  return "请基于已有共识继续推进，补齐遗漏并给出更可执行的下一步。";
}

std::string rstrip(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The first `limit` characters of text, white space at the end of the cut removed and
// `suffix` appended, when it is longer; else the text.
std::string cut_with(const std::string& text, size_t limit, size_t keep, const char* suffix) {
  if (utf8_length(text) <= limit) return text;
  return rstrip(std::string(utf8_prefix(text, keep))) + suffix;
}

std::string cut(std::string_view text, size_t limit) { return std::string(utf8_prefix(text, limit)); }

// A value as text, trimmed; null as empty.
std::string item_text(const oj& v) { return trim(json_text(v)); }

// The value of the first key that holds something (Python's `a or b`).
oj first_truthy(const oj& item, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto it = item.find(k); it != item.end() && json_truthy(*it)) return *it;
  return oj("");
}

oj text_list(const oj& value, size_t limit) {
  oj out = oj::array();
  if (value.is_array()) {
    for (const auto& item : value) {
      if (out.size() >= limit) break;
      std::string t = item_text(item);
      if (!t.empty()) out.push_back(std::move(t));
    }
  } else if (value.is_string()) {
    std::string t = trim(value.get<std::string>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

oj object_list(const oj& value, size_t limit) {
  oj out = oj::array();
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (out.size() >= limit) break;
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

// Python's int() and float() of a loosely typed value.
std::optional<int64_t> as_int(const oj& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      if (t.size() == 1 || !all_digits(t.substr(1)) || t.size() > 19) return std::nullopt;
      return std::stoll(t);
    }
    if (!all_digits(t) || t.size() > 18) return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;
}

std::optional<double> as_number(const oj& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
      size_t used = 0;
      const double d = std::stod(t, &used);
      if (used == t.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

oj normalize_claims(const oj& items) {
  oj out = oj::array();
  std::set<std::string> seen;
  for (size_t pos = 0; pos < items.size() && out.size() < 24; ++pos) {
    const oj& item = items[pos];
    if (!item.is_object()) continue;
    const std::string text = item_text(first_truthy(item, {"text", "claim"}));
    if (text.empty()) continue;
    std::string type = trim(text_field(item, "type"));
    if (!is_claim_type(type)) type = "decision";
    std::string id = item_text(first_truthy(item, {"claim_id", "id"}));
    const std::string source = item_text(item.value("source_response_id", oj("")));
    if (id.empty()) id = "claim_" + (source.empty() ? std::string("round") : source) + "_" + std::to_string(pos);
    if (!seen.insert(id).second) continue;
    out.push_back(oj{{"claim_id", cut(id, 80)},
                     {"source_response_id", source},
                     {"round_num", as_int(item.value("round_num", oj(nullptr))).value_or(0)},
                     {"provider", item_text(item.value("provider", oj("")))},
                     {"type", type},
                     {"text", cut(text, 800)},
                     {"confidence", as_number(item.value("confidence", oj(nullptr))).value_or(0.7)},
                     {"sent_to", item.contains("sent_to") && item["sent_to"].is_array() ? item["sent_to"] : oj::array()}});
  }
  return out;
}

oj normalize_suggestions(const oj& items) {
  oj out = oj::array();
  for (const auto& item : items) {
    if (out.size() >= 8) break;
    if (!item.is_object()) continue;
    std::string type = trim(text_field(item, "packet_type"));
    if (!is_packet_type(type)) type = "round_brief";
    out.push_back(oj{{"action", cut(item_text(first_truthy(item, {"action", "title"})), 80)},
                     {"packet_type", type},
                     {"target_participant_ids", item.contains("target_participant_ids") &&
                                                        item["target_participant_ids"].is_array()
                                                    ? item["target_participant_ids"]
                                                    : oj::array()},
                     {"question", cut(item_text(item.value("question", oj(""))), 500)},
                     {"reason", cut(item_text(item.value("reason", oj(""))), 500)},
                     {"can_skip_cross", json_truthy(item.value("can_skip_cross", oj(false)))}});
  }
  return out;
}

std::string join_paragraphs(const std::vector<std::string>& parts, const char* sep = "\n\n") {
  return join(parts, sep);
}

// The head whole and the material bounded so that the prompt stays within `bound`; the
// material keeps its end (the newest rounds) behind `marker_of(omitted)`.
template <typename Marker>
std::string bound_material(const std::string& head, const std::string& material, size_t bound, Marker marker_of) {
  const std::string whole = material.empty() ? head : head + "\n\n" + material;
  const size_t total = utf8_length(whole);
  if (total <= bound) return whole;
  const size_t head_len = utf8_length(head) + 2;
  const size_t material_len = utf8_length(material);
  // The marker's own length depends on the count; a few characters of slack cover it.
  const size_t marker_len = utf8_length(marker_of(material_len)) + 2;
  const size_t budget = bound > head_len + marker_len ? bound - head_len - marker_len : 0;
  const size_t keep = std::min(budget, material_len);
  return head + "\n\n" + marker_of(material_len - keep) + std::string(utf8_suffix(material, keep));
}

std::string response_block(const oj& r, size_t limit, bool with_target) {
  std::string label = text_field(r, "provider_name") + " (" + text_field(r, "phase");
  if (with_target && r.contains("target_provider_id") && r["target_provider_id"].is_string() &&
      !r["target_provider_id"].get<std::string>().empty())
    label += " -> " + r["target_provider_id"].get<std::string>();
  label += ")";
  const std::string participant = text_field(r, "participant_id");
  return label + "\nparticipant_id: " + (participant.empty() ? "unknown" : participant) +
         "\nresponse_id: " + text_field(r, "response_id") + "\n\n" +
         cut_with(trim(text_field(r, "output")), limit, limit, "\n...[truncated]");
}

std::string context_info_json(const oj& session) {
  auto it = session.find("source_context_info");
  if (it == session.end() || !json_truthy(*it)) return "";
  return dump_line(*it);
}

std::string collapsed_excerpt(const std::string& output, size_t limit, size_t keep, bool* truncated) {
  const std::string flat = collapse_whitespace(output);
  *truncated = utf8_length(flat) > limit;
  return cut_with(flat, limit, keep, "...");
}

std::string response_summary(int64_t round_num, const oj& r) {
  bool truncated = false;
  const std::string participant = text_field(r, "participant_id");
  return "Round " + std::to_string(round_num) + " / " + text_field(r, "provider_name") + " / " +
         text_field(r, "phase") + "\nparticipant_id: " + (participant.empty() ? "unknown" : participant) +
         "\nresponse_id: " + text_field(r, "response_id") + "\n摘要: " +
         collapsed_excerpt(text_field(r, "output"), 1200, 1199, &truncated);
}

std::string response_anchor(int64_t round_num, const oj& r) {
  bool truncated = false;
  const std::string excerpt = collapsed_excerpt(text_field(r, "output"), MAX_ANCHOR_CHARS, MAX_ANCHOR_CHARS, &truncated);
  return dump_line(oj{{"round_num", round_num},
                      {"response_id", text_field(r, "response_id")},
                      {"provider", text_field(r, "provider_name")},
                      {"participant_id", text_field(r, "participant_id")},
                      {"truncated", truncated},
                      {"excerpt", excerpt}});
}

oj first_n(const oj& list, size_t n) {
  oj out = oj::array();
  if (!list.is_array()) return out;
  for (size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
  return out;
}

std::string brief_for_packet(int64_t round_num, const oj& brief) {
  oj line{{"round", round_num}};
  for (const char* k : {"consensus", "differences", "risks", "unanswered_questions", "suggested_next_questions",
                        "per_provider", "comparison_matrix"})
    line[k] = brief.value(k, oj::array());
  line["claims"] = first_n(brief.value("claims", oj::array()), 12);
  line["next_action_suggestions"] = first_n(brief.value("next_action_suggestions", oj::array()), 6);
  return dump_line(line);
}

std::vector<std::string> round_claims(int64_t round_num, const oj& brief, const std::string& packet_type,
                                      const std::optional<std::vector<std::string>>& claim_ids) {
  std::vector<std::string> out;
  const oj claims = brief.value("claims", oj::array());
  if (!claims.is_array()) return out;
  std::vector<const oj*> kept;
  for (const auto& c : claims) {
    if (!c.is_object()) continue;
    const std::string type = text_field(c, "type");
    if (claim_ids) {
      if (std::find(claim_ids->begin(), claim_ids->end(), text_field(c, "claim_id")) != claim_ids->end())
        kept.push_back(&c);
    } else if (packet_type == "differences") {
      if (type == "risk" || type == "decision" || type == "objection") kept.push_back(&c);
    } else if (packet_type == "change_review") {
      if (type == "risk" || type == "decision" || type == "implementation") kept.push_back(&c);
    } else if (packet_type == "round_brief") {
      if (kept.size() < 8) kept.push_back(&c);
    }
  }
  for (size_t i = 0; i < kept.size() && i < 16; ++i) {
    oj c = *kept[i];
    if (!c.contains("round_num") || !c["round_num"].is_number() || c["round_num"].get<double>() == 0)
      c["round_num"] = round_num;
    out.push_back(dump_line(c));
  }
  return out;
}

oj sorted_unique(const std::vector<std::string>& items) {
  std::set<std::string> s(items.begin(), items.end());
  oj out = oj::array();
  for (const auto& i : s) out.push_back(i);
  return out;
}

int64_t round_number(const oj& round) {
  if (!round.is_object()) return 0;
  auto it = round.find("round_num");
  return it != round.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace brief_text
}  // namespace

using oj = nlohmann::ordered_json;
using namespace brief_text;

bool is_claim_type(std::string_view type) {
  return std::any_of(kClaimTypes.begin(), kClaimTypes.end(), [&](const char* t) { return type == t; });
}

bool is_packet_type(std::string_view type) {
  return std::any_of(kPacketTypes.begin(), kPacketTypes.end(), [&](const char* t) { return type == t; });
}

std::optional<oj> find_json_object(std::string_view answer) {
  if (answer.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  size_t pos = 0;
  while ((pos = answer.find("```", pos)) != std::string_view::npos) {
    size_t p = pos + 3;
    if (answer.size() - p >= 4 && iequals(answer.substr(p, 4), "json")) p += 4;
    while (p < answer.size() && std::isspace(static_cast<unsigned char>(answer[p]))) ++p;
    if (p >= answer.size() || answer[p] != '{') {
      pos += 1;
      continue;
    }
    // The body runs to the first "}" followed only by white space and the closing fence.
    size_t close = std::string_view::npos, after = 0;
    for (size_t q = answer.find('}', p); q != std::string_view::npos; q = answer.find('}', q + 1)) {
      size_t r = q + 1;
      while (r < answer.size() && std::isspace(static_cast<unsigned char>(answer[r]))) ++r;
      if (answer.substr(r, 3) == "```") {
        close = q;
        after = r + 3;
        break;
      }
    }
    if (close == std::string_view::npos) {
      pos += 1;
      continue;
    }
    candidates.emplace_back(answer.substr(p, close - p + 1));
    pos = after;
  }
  candidates.emplace_back(answer);
  for (auto& c : candidates) {
    std::string t = trim(c);
    if (t.empty() || t[0] != '{') {
      const size_t open = t.find('{');
      if (open == std::string::npos) continue;
      const size_t last = t.rfind('}');
      if (last == std::string::npos || last < open) continue;
      t = t.substr(open, last - open + 1);
    }
    if (auto parsed = parse_ordered_json(t); parsed && parsed->is_object()) return parsed;
  }
  return std::nullopt;
}

std::string bound_tail(std::string_view text, size_t bound, std::string_view label) {
  const size_t len = utf8_length(text);
  if (len <= bound) return std::string(text);
  return "[" + std::string(label) + " truncated]\n... omitted " + std::to_string(len - bound) + " chars ...\n" +
         std::string(utf8_suffix(text, bound));
}

bool counts_as_answer(const oj& r) {
  return text_field(r, "state") == "completed" && text_field(r, "phase") != "adoption" &&
         !text_field(r, "output").empty();
}

bool brief_has_content(const oj& brief) {
  if (!brief.is_object() || text_field(brief, "status") != "completed") return false;
  return std::any_of(kBriefLists.begin(), kBriefLists.end(), [&](const char* k) {
    auto it = brief.find(k);
    return it != brief.end() && it->is_array() && !it->empty();
  });
}

std::string build_round_brief_prompt(const oj& session, const oj& round) {
  std::vector<std::string> head = {
      "你是 Quorvanel 的用户视角博弈轮次总结器。请只总结本轮材料，不读取或修改文件。",
      "请输出严格 JSON，字段为 consensus, differences, risks, unanswered_questions, suggested_next_questions, "
      "per_provider, comparison_matrix, claims, next_action_suggestions。",
      "per_provider 每项包含 provider, key_points, risks, validation, recommendation_score。",
      "comparison_matrix 每项包含 dimension, values，其中 values 是 provider 到简短评价的对象。",
      "claims 每项包含 claim_id, source_response_id, round_num, provider, type, text, confidence, sent_to。",
      "claim type 只能是 architecture, implementation, risk, validation, objection, decision。",
      "next_action_suggestions 每项包含 action, packet_type, target_participant_ids, question, reason, can_skip_cross。",
      "",
      "## 博弈类型\n" + text_field(session, "session_type"),
      "## 原始问题\n" + (text_field(session, "question").empty() ? std::string("未提供明确问题")
                                                                 : text_field(session, "question")),
      "## Round\n" + std::to_string(round_number(round))};
  if (auto it = round.find("user_message"); it != round.end() && it->is_string() && !it->get<std::string>().empty())
    head.push_back("## 本轮用户追问\n" + trim(it->get<std::string>()));
  std::vector<std::string> material;
  if (const std::string info = context_info_json(session); !info.empty()) material.push_back("## 主窗口上下文摘要\n" + info);
  std::vector<std::string> answers;
  for (const auto& r : round.value("responses", oj::array()))
    if (counts_as_answer(r)) answers.push_back("### " + response_block(r, MAX_ROUND_RESPONSE_CHARS, false));
  material.push_back("## 本轮模型回复\n" + (answers.empty() ? std::string("暂无已完成回复") : join(answers, "\n\n---\n\n")));
  return bound_material(join_paragraphs(head), join_paragraphs(material), MAX_BRIEF_INPUT_CHARS, [](size_t omitted) {
    return "[Brief input truncated]\n... omitted " + std::to_string(omitted) + " chars ...\n";
  });
}

oj parse_round_brief_output(std::string_view answer, const AuxRunInfo& run, double now) {
  oj brief{{"status", "completed"}, {"updated_at", now}, {"provider_name", run.provider_name}};
  for (const char* k : kBriefLists) brief[k] = oj::array();
  brief["raw_text"] = trim(answer);
  brief["error"] = "";
  brief["window_id"] = run.window_id;
  brief["provider_id"] = run.provider_id;
  const auto obj = find_json_object(brief["raw_text"].get<std::string>());
  if (!obj) return brief;
  for (const char* k : kBriefTextLists) brief[k] = text_list(obj->value(k, oj(nullptr)), 8);
  for (const char* k : {"per_provider", "comparison_matrix"}) brief[k] = object_list(obj->value(k, oj(nullptr)), 12);
  if (auto it = obj->find("claims"); it != obj->end() && it->is_array()) brief["claims"] = normalize_claims(*it);
  if (auto it = obj->find("next_action_suggestions"); it != obj->end() && it->is_array())
    brief["next_action_suggestions"] = normalize_suggestions(*it);
  return brief;
}

std::string build_summary_prompt(const oj& session) {
  const std::string question = text_field(session, "question");
  const std::vector<std::string> head = {
      "你是 Quorvanel 的博弈结论整理器。请只基于下面给出的博弈材料做决策压缩，不要读取或修改文件，不要声称已经执行代码。",
      "请优先输出严格 JSON，字段为 consensus, differences, risks, recommendation, open_questions, next_steps。",
      "每个数组最多 6 条，每条简洁明确；recommendation 用一段话给出推荐方案和理由。",
      "",
      "## 博弈类型\n" + text_field(session, "session_type"),
      "## 原始问题\n" + (question.empty() ? std::string("未提供明确问题") : question)};
  std::vector<std::string> material;
  if (const std::string info = context_info_json(session); !info.empty()) material.push_back("## 主窗口上下文摘要\n" + info);
  if (auto it = session.find("adoption"); it != session.end() && it->is_object()) {
    oj adoption = *it;
    adoption.erase("selected_text");
    material.push_back("## 当前采纳状态\n" + dump_line(adoption));
  }
  std::vector<std::string> timeline;
  for (const auto& round : session.value("rounds", oj::array())) {
    const std::string n = std::to_string(round_number(round));
    const oj brief = round.value("brief", oj(nullptr));
    if (brief_has_content(brief)) {
      oj lists = oj::object();
      for (const char* k : kBriefTextLists) lists[k] = brief.value(k, oj::array());
      timeline.push_back("### Round " + n + " 用户视角总结\n" + dump_line(lists));
      continue;
    }
    if (auto it = round.find("user_message"); it != round.end() && it->is_string() && !it->get<std::string>().empty())
      timeline.push_back("### Round " + n + " 用户追问\n" + trim(it->get<std::string>()));
    for (const auto& r : round.value("responses", oj::array()))
      if (counts_as_answer(r)) timeline.push_back("### Round " + n + " " + response_block(r, MAX_RESPONSE_CHARS, true));
  }
  material.push_back("## 已完成的博弈回复\n" +
                     (timeline.empty() ? std::string("暂无已完成回复") : join(timeline, "\n\n---\n\n")));
  return bound_material(join_paragraphs(head), join_paragraphs(material), MAX_SUMMARY_INPUT_CHARS, [](size_t omitted) {
    return "[Summary input truncated]\n... omitted " + std::to_string(omitted) + " chars from the beginning ...\n";
  });
}

oj parse_summary_output(std::string_view answer, const AuxRunInfo& run, double now) {
  oj c{{"status", "completed"},         {"updated_at", now},         {"provider_name", run.provider_name},
       {"consensus", oj::array()},      {"differences", oj::array()}, {"risks", oj::array()},
       {"recommendation", ""},          {"open_questions", oj::array()}, {"next_steps", oj::array()},
       {"raw_text", trim(answer)},      {"error", ""},               {"window_id", run.window_id},
       {"provider_id", run.provider_id}};
  const auto obj = find_json_object(c["raw_text"].get<std::string>());
  if (!obj) return c;
  for (const char* k : kConclusionTextLists) c[k] = text_list(obj->value(k, oj(nullptr)), 8);
  if (auto it = obj->find("recommendation"); it != obj->end() && it->is_string()) c["recommendation"] = trim(it->get<std::string>());
  return c;
}

DebatePacketResult build_debate_packet(const oj& session, const DebatePacketArgs& args) {
  const oj all_rounds = session.value("rounds", oj::array());
  std::vector<const oj*> rounds;
  for (const auto& round : all_rounds) {
    if (args.round_nums) {
      if (std::find(args.round_nums->begin(), args.round_nums->end(), round_number(round)) != args.round_nums->end())
        rounds.push_back(&round);
      continue;
    }
    const oj responses = round.value("responses", oj::array());
    if (std::any_of(responses.begin(), responses.end(), [](const oj& r) { return text_field(r, "state") == "completed"; }))
      rounds.push_back(&round);
  }
  const std::string type = is_packet_type(args.packet_type) ? args.packet_type : "round_brief";
  const std::string intent = intent_text(args.intent);
  const std::string question = text_field(session, "question");
  std::vector<std::string> paragraphs = {
      "## 用户目标", question.empty() ? "未提供明确原始问题，请结合以下轮次总结判断。" : question,
      "## Cross Packet 类型", packet_label(type), "## 本次继续博弈意图", intent};
  oj round_nums = oj::array(), brief_rounds = oj::array(), anchor_ids = oj::array();
  std::vector<std::string> brief_parts, claim_parts, summaries, anchors;
  for (const oj* round : rounds) {
    const int64_t n = round_number(*round);
    round_nums.push_back(n);
    const oj brief = round->value("brief", oj(nullptr));
    if (brief_has_content(brief)) {
      brief_parts.push_back(brief_for_packet(n, brief));
      brief_rounds.push_back(n);
      for (auto& c : round_claims(n, brief, type, args.claim_ids)) claim_parts.push_back(std::move(c));
    }
    for (const auto& r : round->value("responses", oj::array())) {
      if (!counts_as_answer(r)) continue;
      const std::string id = text_field(r, "response_id");
      if (args.response_ids && std::find(args.response_ids->begin(), args.response_ids->end(), id) == args.response_ids->end())
        continue;
      summaries.push_back(response_summary(n, r));
      if (args.response_ids) {
        anchors.push_back(response_anchor(n, r));
        anchor_ids.push_back(id);
      }
    }
  }
  paragraphs.push_back("## 已有轮次总结\n" +
                       (brief_parts.empty() ? std::string("暂无可用 Round Brief，请从选中回复中归纳。") : join(brief_parts, "\n\n")));
  if (!claim_parts.empty()) paragraphs.push_back("## 选中可交叉观点\n" + join(claim_parts, "\n\n"));
  paragraphs.push_back("## 选中观点摘要\n" +
                       (summaries.empty() ? std::string("未指定单条回复，默认参考选中轮次的 Round Brief。") : join(summaries, "\n\n")));
  if (!anchors.empty()) paragraphs.push_back("## 关键原文锚点\n" + join(anchors, "\n\n"));
  if (type == "differences")
    paragraphs.push_back("## 分歧聚焦要求\n请不要重复共识，优先解决 Round Brief 中的 differences、risks 和 unanswered_questions。");
  else if (type == "change_review")
    paragraphs.push_back("## 变化审查要求\n请比较同一来源在不同轮次中的观点变化，判断新版本是否真正解决旧问题，是否引入新风险。");
  else if (type == "selected_claims")
    paragraphs.push_back("## 精选观点要求\n请只围绕选中的 claims 与原文锚点评审，不要扩展到无关方案。");
  paragraphs.push_back("## 请你重点回应\n" + intent);
  const std::string whole = join_paragraphs(paragraphs);
  DebatePacketResult result;
  result.text = bound_tail(whole, MAX_PACKET_CHARS, "Debate packet");
  const bool truncated = utf8_length(result.text) < utf8_length(whole) ||
                         result.text.rfind("[Debate packet truncated]", 0) == 0;
  result.audit = oj{{"round_nums", round_nums},
                    {"response_ids", sorted_unique(args.response_ids.value_or(std::vector<std::string>{}))},
                    {"brief_round_nums", brief_rounds},
                    {"claim_ids", sorted_unique(args.claim_ids.value_or(std::vector<std::string>{}))},
                    {"packet_type", type},
                    {"intent", args.intent},
                    {"completeness", truncated ? "truncated" : "summarized"},
                    {"truncated", truncated},
                    {"anchor_response_ids", anchor_ids},
                    {"content_length", utf8_length(result.text)}};
  return result;
}

}  // namespace quorvanel
