/*
 * Builds the context report of one chat turn from its input alone, with no I/O. The window's
 * history is classified first, into a small record that may point at the summary or
 * visible-history text in the input. That pointer then decides what is measured (messages,
 * characters, truncation) and which shape the main item takes. Memory is reduced separately, and
 * the report lists the main item first, followed by an item for each other kind of context that is
 * present. The borrowed pointer is valid because the input outlives the call.
 */
#include "backend/chat/gateway/ws_context_audit.h"

#include <algorithm>
#include <string_view>

#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

// Caps the names shown per item and the memory entries reported, not the counts: six attachments
// give a count of 6 and at most four names.
constexpr size_t kAuditNameLimit = 4;

// A null text means the mode carries no text of its own. That differs from a pointer to an empty
// string, which still marks a summary or visible-history turn, just one with nothing included.
struct MainContext {
  std::string context_type, completeness, source_kind, source_label;
  const std::string* text = nullptr;  // the context text, when the mode carries one
};

// A record that is no object, a missing key and a value json_truthy rejects all give an empty
// string, so callers need only one test.
std::string audit_text(const ojson& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && json_truthy(*it) ? json_text(*it) : std::string();
}

// Messages in a context text: its role markers, else one per 800 characters (1 to 99).
int64_t audit_message_count(const std::string& text) {
  // Zero is kept for empty text; the estimate at the end never goes below 1.
  if (text.empty()) return 0;
  auto lower = to_lower(text);
  int64_t count = 0;
  // Markers are matched in the lower-cased copy, so "[User] hi [Assistant] hello" counts 2. Each
  // search resumes behind the marker just found.
  for (std::string_view marker : {"[user]", "[assistant]", "[system]", "[context]", "[tool]"})
    for (auto at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + marker.size()))
      ++count;
  if (count > 0) return count;
  // Integer division, then the bounds: 300 characters give 0, raised to 1; 2,000 give 2; 100,000
  // give 125, cut to 99. The upper bound applies to this estimate, not to counted markers.
  return std::clamp<int64_t>(static_cast<int64_t>(utf8_length(text)) / 800, 1, 99);
}

size_t audit_list_size(const ojson& list) { return list.is_array() ? list.size() : 0; }

// Names of the first entries of a list, by the first non-blank key of each.
ojson audit_names(const ojson& list, std::initializer_list<const char*> keys) {
  ojson names = ojson::array();
  if (!list.is_array()) return names;
  // The limit counts entries looked at, not names found, so an entry without a usable key uses up
  // one of the four places.
  for (size_t i = 0; i < list.size() && i < kAuditNameLimit; ++i) {
    // Key order is preference: with name before path, an entry with a blank name and the path
    // "a.txt" is listed as "a.txt". The break keeps it to one name per entry.
    for (const char* key : keys) {
      auto name = trim(audit_text(list[i], key));
      if (!name.empty()) {
        names.push_back(name);
        break;
      }
    }
  }
  return names;
}

}  // namespace

namespace {

// The main context of the turn: what it is, how complete, where it comes from.
MainContext audit_main_context(const ChatContextAuditInput& in, bool has_checkpoint,
                               const std::string& checkpoint_label) {
  // The order of the tests matters. The text-carrying modes and the fresh start win over a native
  // checkpoint restore, and that restore is tested before "native_resume", so a turn matching both
  // is reported as a checkpoint.
  const std::string& mode = in.effective_resume_mode;
  if (mode == "fresh_start") {
    return {"fresh_start", "none", "none", "不带历史"};
  } else if (mode == "compact_resume") {
    return {"compact_resume", "summary", has_checkpoint ? "checkpoint" : "current_window",
            checkpoint_label.empty() ? "当前窗口摘要" : checkpoint_label, &in.compact_context};
  } else if (mode == "visible_history_resume") {
    return {"visible_history", "visible_history", has_checkpoint ? "checkpoint" : "current_window",
            checkpoint_label.empty() ? "当前窗口可见历史" : checkpoint_label, &in.visible_history_context};
  } else if (in.context_action == "restore_checkpoint_native" && has_checkpoint) {
    return {"native_checkpoint", "native_session", "checkpoint", checkpoint_label.empty() ? "检查点" : checkpoint_label};
  } else if (mode == "native_resume") {
    return {"native_session", "native_session", "current_window", "当前 CLI session"};
  } else if (!in.native_context_available) {
    return {"current_line", "none", "none", "当前消息"};
  } else {
    return {"current_line", "native_session", "current_window", "当前窗口"};
  }
}

// The memory of the turn: its entries, how many and how many characters.
struct AuditMemory {
  ojson entries = ojson::array();
  ojson first_entries = ojson::array();  // the first kAuditNameLimit entries
  int64_t count = 0;
  int64_t chars = 0;
};
AuditMemory audit_memory(const ChatContextAuditInput& in) {
  AuditMemory out;
  const ojson& memory = in.memory_context;
  out.entries = memory.is_object() && memory.contains("entries") && memory["entries"].is_array()
                    ? memory["entries"]
                    : ojson::array();
  out.count = static_cast<int64_t>(out.entries.size());
  // A declared count that is a non-zero number replaces the number of entries: count 12 with 3
  // entries gives 12, count 0 with 3 entries gives 3. The character total below follows the same
  // rule, starting from the hidden text's length.
  if (memory.is_object() && memory.contains("count") && memory["count"].is_number() && json_truthy(memory["count"]))
    out.count = memory["count"].get<int64_t>();
  out.chars = static_cast<int64_t>(utf8_length(in.memory_hidden_text));
  if (memory.is_object() && memory.contains("content_length") && memory["content_length"].is_number() &&
      json_truthy(memory["content_length"]))
    out.chars = memory["content_length"].get<int64_t>();
  for (size_t i = 0; i < out.entries.size() && i < kAuditNameLimit; ++i) out.first_entries.push_back(out.entries[i]);
  return out;
}

// The item of the main context in the audit's list.
ojson audit_main_item(const ChatContextAuditInput& in, const MainContext& main, int64_t message_count,
                      int64_t char_count, bool truncated) {
  const std::string& mode = in.effective_resume_mode;
  // Whether the item describes a text is read from the pointer set by audit_main_context, so a new
  // text-carrying mode has to set it there.
  const bool summary_like = main.text != nullptr;
  const bool included = summary_like && !main.text->empty();
  if (mode == "fresh_start") {
    return ojson{{"kind", "main_context"}, {"label", "主窗口历史"}, {"detail", "本轮选择不带历史"},
                 {"completeness", "none"}, {"count", 0}, {"char_count", 0}, {"included", false}};
  } else if (summary_like) {
    return ojson{{"kind", "main_context"},
                 {"label", main.source_label},
                 {"detail", mode == "compact_resume" ? "Quorvanel 摘要上下文" : "Quorvanel 可见历史"},
                 {"completeness", main.completeness},
                 {"count", message_count},
                 {"char_count", char_count},
                 {"truncated", truncated},
                 {"included", included}};
  } else if (in.native_context_available) {
    // The native session's size is not known here, so this item leaves out count and char_count
    // instead of reporting zeros.
    return ojson{{"kind", "main_context"},
                 {"label", main.source_label},
                 {"detail", in.normal_context_detail.empty() ? "CLI 原生会话上下文" : in.normal_context_detail},
                 {"completeness", "native_session"},
                 {"included", true}};
  } else {
    return ojson{{"kind", "main_context"},
                 {"label", main.source_label},
                 {"detail", in.normal_context_detail.empty() ? "未检测到可恢复 CLI session，本轮不带窗口历史"
                                                             : in.normal_context_detail},
                 {"completeness", "none"},
                 {"count", 0},
                 {"char_count", 0},
                 {"included", false}};
  }
}

}  // namespace

ojson build_chat_context_audit(const ChatContextAuditInput& in) {
  const std::string& mode = in.effective_resume_mode;
  // An empty object counts as no checkpoint, the same as null.
  bool has_checkpoint = in.selected_checkpoint.is_object() && !in.selected_checkpoint.empty();
  std::string checkpoint_label = audit_text(in.selected_checkpoint, "label");

  std::string mode_label = "自动继续";
  if (mode == "compact_resume") mode_label = "摘要继续";
  else if (mode == "visible_history_resume") mode_label = "可见历史继续";
  else if (mode == "fresh_start") mode_label = "从零开始";
  else if (mode == "native_resume") mode_label = "原生完整";

  const MainContext main = audit_main_context(in, has_checkpoint, checkpoint_label);
  // Gives the reference below something to bind to when the mode has no text, without copying;
  // messages and characters then come out as 0 and truncated as false.
  static const std::string kNoText;
  const std::string& text = main.text ? *main.text : kNoText;
  int64_t message_count = audit_message_count(text);
  auto char_count = static_cast<int64_t>(utf8_length(text));
  // Truncation is recognised by this literal marker in the text. Unlike the role markers, it is
  // matched with its exact case.
  bool truncated = text.find("[truncated]") != std::string::npos;
  bool summary_like = main.text != nullptr;
  // A fresh start has to be ruled out first, because native_context_available may still be true on
  // such a turn.
  bool has_main = mode == "fresh_start" ? false : summary_like ? !text.empty() : in.native_context_available;

  // Stays JSON null when the checkpoint has neither key; "id" wins when both are filled.
  ojson checkpoint_id = nullptr;
  if (auto id = audit_text(in.selected_checkpoint, "id"); !id.empty()) checkpoint_id = id;
  else if (auto alt = audit_text(in.selected_checkpoint, "checkpoint_id"); !alt.empty()) checkpoint_id = alt;

  const AuditMemory memory = audit_memory(in);
  ojson items = ojson::array();
  items.push_back(audit_main_item(in, main, message_count, char_count, truncated));
  if (memory.count > 0)
    items.push_back(ojson{{"kind", "memory"}, {"label", "AI 记忆"}, {"detail", "项目/全局记忆摘要"},
                          {"count", memory.count}, {"char_count", memory.chars},
                          {"names", audit_names(memory.entries, {"title"})}, {"included", true}});
  // A size of 0 is false, so an absent or empty list adds no item; the mentions and issues below
  // work the same way.
  if (auto n = audit_list_size(in.attachments))
    items.push_back(ojson{{"kind", "attachment"}, {"label", "附件"}, {"count", n},
                          {"names", audit_names(in.attachments, {"name", "path"})}, {"included", true}});
  if (auto n = audit_list_size(in.mentions))
    items.push_back(ojson{{"kind", "mention"}, {"label", "@ 引用文档"}, {"count", n},
                          {"names", audit_names(in.mentions, {"title", "path", "id"})}, {"included", true}});
  if (auto n = audit_list_size(in.related_issue_ids)) {
    ojson names = ojson::array();
    // The ids are plain values, which audit_names would skip because it reads keys of objects.
    for (size_t i = 0; i < n && i < kAuditNameLimit; ++i) names.push_back(json_text(in.related_issue_ids[i], "None"));
    items.push_back(ojson{{"kind", "issue"}, {"label", "关联 Issue"}, {"count", n}, {"names", names}, {"included", true}});
  }
  if (in.image_count > 0)
    items.push_back(ojson{{"kind", "image"}, {"label", "图片输入"}, {"count", in.image_count}, {"included", true}});

  // The counts at this level are written even when they are zero, while items leaves empty kinds
  // out. An empty mode is reported as "normal".
  return ojson{{"source", "chat"},
               {"mode", mode.empty() ? std::string("normal") : mode},
               {"mode_label", mode_label},
               {"context_type", main.context_type},
               {"completeness", main.completeness},
               {"source_kind", main.source_kind},
               {"source_label", main.source_label},
               {"checkpoint_id", checkpoint_id},
               {"checkpoint_label", checkpoint_label.empty() ? ojson(nullptr) : ojson(checkpoint_label)},
               {"message_count", message_count},
               {"char_count", char_count},
               {"truncated", truncated},
               {"has_main_context", has_main},
               {"memory_count", memory.count},
               {"memory_char_count", memory.chars},
               {"memory_entries", memory.first_entries},
               {"attachment_count", audit_list_size(in.attachments)},
               {"mention_count", audit_list_size(in.mentions)},
               {"related_issue_count", audit_list_size(in.related_issue_ids)},
               {"image_count", in.image_count},
               {"items", items}};
}

}  // namespace quorvanel
