// backend/projects/plan_parser.h: the plan markers of planning chats.
//
// A planning agent embeds markers in its answer, HTML comments of the form
//   <!-- plan:<type> {JSON object} -->
// ("<!--", optional whitespace, "plan:" in lower case, the type (word characters, lower-cased
// before use), at least one whitespace character, the JSON text from "{" to the first "}"
// that is followed by optional whitespace and "-->", then "-->"). The valid types start,
// step, question, document and end become the plan events plan_start ... plan_end:
// {"type": "plan_<type>", "data": the parsed object, fields unchanged}. A plan_question
// event's data is annotated with `intent` (continue, decision or final_execute),
// `auto_continue_eligible` and, for continue, a `default_choice`.
//
// Markers are found by one left-to-right scan (no backtracking over the text), so a long
// answer with many openers and no closers is still read in linear time. A marker whose JSON
// does not parse logs "Plan 标记 JSON 解析失败: " and its first 100 characters and gives no
// event. No operation throws on bad input. Text that is not valid UTF-8 is read with its bad
// bytes replaced by U+FFFD.
//
// Threads: any thread. A PlanStreamBuffer guards its state with its own lock; the functions
// keep no state.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvanel {

inline constexpr std::array<std::string_view, 5> VALID_PLAN_TYPES{"start", "step", "question", "document", "end"};
inline constexpr std::array<std::string_view, 3> VALID_PLAN_QUESTION_INTENTS{"continue", "decision",
                                                                             "final_execute"};

// Events (a JSON array, text order) and the text to show.
struct PlanParseResult {
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  std::string text;
};

// The whole-text parse: every complete marker, left to right, without overlap. With no
// event at all the text comes back unchanged (markers of other types and markers with broken
// JSON stay in it); otherwise every complete marker is removed and the rest trimmed.
PlanParseResult parse_plan_markers(std::string_view text);

// The streamed parse of one answer, chunk by chunk, giving the same events and text however
// the answer is cut. feed() takes every complete marker out (its event, when it makes one;
// the text before it unless that piece, since the previous marker, is only whitespace) and
// holds back what may still become part of a marker: a tail that begins one (from the
// leftmost "<" on: "<", "<!", "<!-", "<!--", "<!--" with whitespace and a beginning of
// "plan:", or "<!--", whitespace, "plan:" and no "-->" yet), whitespace that may still be
// followed by a marker, and a UTF-8 sequence cut in two. What is held past kMaxHeldBytes is
// released as text (no plan marker is that long). flush() returns the whole-text parse of
// what is still held and empties the buffer for the next answer.
//
// The signatures of sent events (mark_sent, is_duplicate) let the caller skip, when it parses
// the whole answer again at the end of a turn, the events it already sent; at most
// kMaxSignatures are kept (the oldest forgotten first). feed() and flush() never look at them.
class PlanStreamBuffer {
 public:
  static constexpr size_t kMaxHeldBytes = 65536;
  static constexpr size_t kMaxSignatures = 4096;

  PlanParseResult feed(std::string_view chunk);
  PlanParseResult flush();
  void mark_sent(const nlohmann::ordered_json& event);
  bool is_duplicate(const nlohmann::ordered_json& event) const;

 private:
  mutable std::mutex mutex_;
  std::string buffer_;
  std::string cut_utf8_;     // the first bytes of a character whose rest has not arrived
  bool piece_blank_ = true;  // nothing but whitespace went out since the last marker
  std::set<std::string> sent_;
  std::deque<std::string> sent_order_;
};

// The text identifying an event: for plan_step "type:plan_id:step_index:status", for
// plan_question "type:plan_id:question_id", else "type:plan_id"; a missing field is "None".
std::string plan_event_signature(const nlohmann::ordered_json& event);

// A plan_question event with its data annotated (intent, auto_continue_eligible, and for
// continue a default choice: the only option's id or label, else "继续"); any other event
// unchanged.
nlohmann::ordered_json annotate_plan_question_event(const nlohmann::ordered_json& event);

// continue, decision or final_execute for the data of a question: final_execute whenever its
// text (prompt, title, description, option labels and descriptions) asks the final
// confirmation before execution; else decision with more than one option; else the explicit
// `intent` when it is one of the three; else continue when the text asks to go on; else
// decision.
std::string classify_plan_question_intent(const nlohmann::ordered_json& data);

// Whether the user's choice clearly approves execution: not empty, no rejection word, and an
// approval word. Latin words count only as whole words (no letter or digit on either side:
// "look" holds no "ok", "now" no "no"), Chinese words anywhere ("不" rejects in every
// compound). A choice that is an option id (one token of letters, digits, "_" and "-") is
// read as the words its "_" and "-" separate ("go_ahead", "do_not_execute").
bool is_plan_execution_approval(std::string_view choice);

// Whether the event's data has a non-empty question_id and prompt.
bool is_valid_plan_question(const nlohmann::ordered_json& event);

// The question to ask when a planning answer ends without a question marker: an "auto_"
// question when a line of the last 300 characters ends in "?" or "？"; an "auto_confirm_"
// question when a line there asks for confirmation (确认, 开始实现, 开始执行, approve,
// confirm, proceed, go ahead, 批准, 审批, 开始吧) with no further question or sentence after
// it; with `force_fallback` and an answer longer than 200 characters the fallback question
// "以上分析是否符合预期？确认后继续下一步。"; else nullopt. nullopt also for an empty answer and
// one holding a complete question marker. The ids end in 8 hexadecimal digits of a hash of
// the answer; the prompt is the answer's last line (except for the fallback). Annotated.
std::optional<nlohmann::ordered_json> detect_implicit_question(std::string_view text, bool force_fallback = false);

}  // namespace quorvanel
