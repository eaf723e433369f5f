// backend/deliberation/deliberation_briefs.h: the texts of a deliberation's auxiliary runs and
// the reading of their answers: the round brief (one round condensed: consensus,
// differences, risks, claims, suggestions), the debate packet that carries selected briefs,
// claims and answers back to participants, and the conclusion of the whole debate.
//
//   std::string prompt = build_round_brief_prompt(session, session["rounds"][1]);
//   oj brief = parse_round_brief_output(answer, {.provider_name = "Claude A"}, now);
//   DebatePacketResult packet = build_debate_packet(session, {.round_nums = {{0, 1}}});
//
// Prompts are bounded (30000 characters for a brief, 42000 for a conclusion); when they are
// too long the fixed head (role, reply format, session type, question, round, user message)
// stays whole and only the material after it is shortened, its oldest part first, so the
// model always sees what to answer and in which form. A brief that completed without any
// parsed content (an answer without a usable JSON object) never stands in for its round:
// the conclusion prompt and the packets then use the round's responses themselves.
//
// Parsing never fails: an answer without a usable JSON object gives a completed record that
// holds only the answer as `raw_text`.
//
// Threads: pure functions; callers hold the session's lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

inline constexpr size_t MAX_BRIEF_INPUT_CHARS = 30000;
inline constexpr size_t MAX_ROUND_RESPONSE_CHARS = 4500;
inline constexpr size_t MAX_PACKET_CHARS = 18000;
inline constexpr size_t MAX_ANCHOR_CHARS = 700;
inline constexpr size_t MAX_SUMMARY_INPUT_CHARS = 42000;
inline constexpr size_t MAX_RESPONSE_CHARS = 5000;

inline constexpr const char* ROUND_BRIEF_SYSTEM_PROMPT = "你是严谨的博弈轮次总结器。只输出结构化 JSON，不读取或修改文件。";
inline constexpr const char* SUMMARY_SYSTEM_PROMPT = "你是严谨的博弈结论整理器。只输出结构化结论，不读取或修改文件。";

bool is_claim_type(std::string_view type);
bool is_packet_type(std::string_view type);

// Who ran an auxiliary run, copied into its completed record.
struct AuxRunInfo {
  std::string provider_name;
  std::string provider_id;
  std::string window_id;
};

// The first JSON object of a model's answer: fenced blocks (optionally tagged json) first,
// then the whole answer; a candidate not beginning with "{" is cut from its first "{" to its
// last "}". None when no candidate parses to an object.
std::optional<nlohmann::ordered_json> find_json_object(std::string_view answer);

// The tail rule: a text longer than `bound` keeps its last `bound` characters behind the
// marker "[<label> truncated]\n... omitted <n> chars ...\n".
std::string bound_tail(std::string_view text, size_t bound, std::string_view label);

// A response counts in a brief, a packet or a conclusion: completed, not an adoption, with
// output.
bool counts_as_answer(const nlohmann::ordered_json& response);
// The brief is completed and holds parsed content (any of its lists not empty).
bool brief_has_content(const nlohmann::ordered_json& brief);

std::string build_round_brief_prompt(const nlohmann::ordered_json& session, const nlohmann::ordered_json& round);
nlohmann::ordered_json parse_round_brief_output(std::string_view answer, const AuxRunInfo& run, double now);

std::string build_summary_prompt(const nlohmann::ordered_json& session);
nlohmann::ordered_json parse_summary_output(std::string_view answer, const AuxRunInfo& run, double now);

struct DebatePacketArgs {
  std::optional<std::vector<int64_t>> round_nums;
  std::optional<std::vector<std::string>> response_ids;
  std::optional<std::vector<std::string>> claim_ids;
  std::string packet_type = "round_brief";
  std::string intent = "continue";
};
struct DebatePacketResult {
  std::string text;
  // round_nums, response_ids, brief_round_nums, claim_ids, packet_type (normalised), intent
  // (as passed), completeness, truncated, anchor_response_ids, content_length.
  nlohmann::ordered_json audit;
};
DebatePacketResult build_debate_packet(const nlohmann::ordered_json& session, const DebatePacketArgs& args);

}  // namespace quorvanel
