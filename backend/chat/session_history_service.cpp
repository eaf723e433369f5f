/*
 * Builds the list of earlier contexts a chat can continue from, and turns one item of that list
 * back into what it names. The listing walks the windows of each supported module, makes an item
 * per distinct checkpoint and per other window with messages, then sorts, marks recommendations
 * and cuts to the limit. An item id encodes its own key, so no table of issued ids is kept:
 * resolving decodes the id, checks it and asks the checkpoint store again. Nothing is cached here
 * between calls; windows, conversations and checkpoints are read through the shared window manager
 * each time.
 */
#include "backend/chat/session_history_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "backend/agents/runner_factory.h"
#include "backend/chat/context_checkpoint.h"
#include "backend/chat/window_manager.h"
#include "backend/utils/base64.h"
#include "backend/utils/json_io.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr int64_t kHistoryDefaultLimit = 5;
constexpr int64_t kHistoryMaxLimit = 20;
// Counts messages before those without text are dropped, so a preview can show fewer than four.
constexpr size_t kHistoryPreviewItems = 4;
// Limits one message text, both in the recent messages and in the parts of the summary. Counted in
// characters, not bytes, since the labels and much of the text are not ASCII.
constexpr size_t kHistoryPreviewTextChars = 180;
constexpr size_t kHistorySummaryChars = 280;
// Caps the file and tool lists of an item; its summary line names only the first three of each.
constexpr size_t kHistoryPreviewListItems = 6;

bool history_module_supported(std::string_view module) {
  return std::find(SUPPORTED_HISTORY_MODULES.begin(), SUPPORTED_HISTORY_MODULES.end(), module) !=
         SUPPORTED_HISTORY_MODULES.end();
}

// A module without a label of its own is shown under its raw name.
std::string history_module_label(std::string_view module) {
  if (module == "qa") return "AI 诊断";
  if (module == "product") return "产品管理";
  if (module == "uat_chat") return "UAT";
  if (module == "testing_chat") return "测试";
  if (module == "issue_chat") return "Issue 修复";
  return std::string(module);
}

// An empty type gets the neutral "CLI", so the source label never ends in a bare separator.
std::string history_provider_label(std::string_view type) {
  if (type.empty()) return "CLI";
  if (type == "claude") return "Claude";
  if (type == "codex") return "Codex";
  if (type == "gemini") return "Gemini";
  return std::string(type);
}

std::string history_role_label(std::string_view role) {
  if (role.empty()) return "消息";
  if (role == "user") return "用户";
  if (role == "assistant") return "AI";
  if (role == "system") return "系统";
  if (role == "tool") return "工具";
  return std::string(role);
}

// Runs of white space (ASCII and the other Unicode blanks Python's str.split knows) as one
// blank, none at either end.
std::string collapse_blanks(std::string_view text) {
  // Decoded first because several of the blanks take more than one byte in UTF-8 and could not be
  // recognised byte by byte.
  std::u32string in = utf8_decode(text);
  std::u32string out;
  bool pending = false;
  auto blank = [](char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
  };
  for (char32_t c : in) {
    if (blank(c)) {
      // Stays false while nothing has been written, which drops leading blanks. Trailing ones
      // vanish because a pending blank is written only when another character follows: "  a \t b "
      // becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(U' ');
    pending = false;
    out.push_back(c);
  }
  return utf8_encode(out);
}

// Collapsed, and when longer than n: the first n - 1 characters, trailing blanks removed, "…".
std::string _truncate_text(std::string_view text, size_t n) {
  auto collapsed = collapse_blanks(text);
  if (utf8_length(collapsed) <= n) return collapsed;
  // One character is kept back for the "…", so the result never exceeds n when n is at least 1.
  // With n = 4, "ab cdef" is cut to "ab ", loses its blank and becomes "ab…".
  std::string cut(utf8_prefix(collapsed, n > 0 ? n - 1 : 0));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "…";
}

// The readable text of a message on one line, or an empty string if it has no content. Content may
// be a string, a list of blocks or some other JSON value; the last is shown as its JSON text.
std::string history_message_text(const ojson& message) {
  if (!message.is_object() || !message.contains("content")) return {};
  const ojson& content = message["content"];
  if (content.is_string()) return collapse_blanks(content.get_ref<const std::string&>());
  if (!content.is_array()) return content.is_null() ? std::string() : collapse_blanks(json_text(content));
  std::string joined;
  for (const auto& block : content) {
    std::string piece;
    if (block.is_object()) {
      piece = text_field(block, "text");
      // A block without text falls back to its nested "content", so blocks that carry their
      // payload there still show up in the preview.
      if (piece.empty()) piece = block.contains("content") ? json_text(block["content"]) : std::string();
    } else if (json_truthy(block)) {
      piece = json_text(block);
    }
    // Skipped before the separator is added, so empty blocks leave no extra blanks.
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return collapse_blanks(joined);
}

// Keeps the order of first appearance, which decides which names survive the later cuts to three
// and six. The search is linear, and empty values are never stored.
void push_unique(std::vector<std::string>& list, std::string value) {
  if (value.empty() || std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(std::move(value));
}

std::string join_first(const std::vector<std::string>& items, size_t n, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < n; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// {summary, recent_messages, generated_files, tools} of the first `up_to` messages.
ojson _history_preview(const ojson& all_messages, std::optional<int64_t> up_to) {
  // Borrowed pointers into all_messages, which must stay alive and unchanged until the preview is
  // built.
  std::vector<const ojson*> messages;
  int64_t n = 0;
  for (const auto& m : all_messages) {
    // n counts every entry, even those that are not objects, so the cut falls at a position in the
    // stored list. With up_to = 3 the entries 0, 1 and 2 are considered; with 0 the preview is
    // empty; without a value there is no cut.
    if (up_to && n++ >= *up_to) break;
    if (m.is_object()) messages.push_back(&m);
  }
  ojson recent = ojson::array();
  // With 10 messages this starts at 6 and shows the last four; with four or fewer it starts at 0.
  size_t start = messages.size() > kHistoryPreviewItems ? messages.size() - kHistoryPreviewItems : 0;
  for (size_t i = start; i < messages.size(); ++i) {
    auto text = history_message_text(*messages[i]);
    if (text.empty()) continue;
    auto role = text_field(*messages[i], "role");
    recent.push_back(ojson{{"role", role.empty() ? std::string("message") : role},
                           {"role_label", history_role_label(role)},
                           {"text", _truncate_text(text, kHistoryPreviewTextChars)}});
  }
  std::string first_user, last_assistant;
  std::vector<std::string> files, tools;
  for (const auto* m : messages) {
    auto role = text_field(*m, "role");
    // Remains open until a user message has text, so an opening message without any does not
    // become the starting point.
    if (role == "user" && first_user.empty()) first_user = history_message_text(*m);
    // Overwritten by each later assistant message that has text, leaving the last one. A closing
    // message without text does not erase it.
    if (role == "assistant")
      if (auto t = history_message_text(*m); !t.empty()) last_assistant = t;
    if (auto it = m->find("generated_files"); it != m->end() && it->is_array())
      for (const auto& f : *it) {
        if (!f.is_object()) continue;
        auto path = text_field(f, "path");
        // The path is preferred over the name, so two files of the same name in different folders
        // stay separate entries.
        push_unique(files, path.empty() ? text_field(f, "name") : path);
      }
    const ojson* calls = nullptr;
    // Two spellings of the key are read. "tool_calls" is consulted only if "toolCalls" is absent
    // or not truthy, so the calls of one message are not taken from both.
    if (auto it = m->find("toolCalls"); it != m->end() && json_truthy(*it)) calls = &*it;
    else if (auto it2 = m->find("tool_calls"); it2 != m->end()) calls = &*it2;
    if (calls && calls->is_array())
      for (const auto& c : *calls) {
        if (!c.is_object()) continue;
        auto name = text_field(c, "display_name");
        push_unique(tools, name.empty() ? text_field(c, "name") : name);
      }
  }
  std::vector<std::string> parts;
  if (!first_user.empty()) parts.push_back("起点：" + _truncate_text(first_user, kHistoryPreviewTextChars));
  if (!last_assistant.empty())
    parts.push_back("最近结论：" + _truncate_text(last_assistant, kHistoryPreviewTextChars));
  if (!files.empty()) parts.push_back("文件：" + join_first(files, 3, ", "));
  if (!tools.empty()) parts.push_back("工具：" + join_first(tools, 3, ", "));
  ojson out_files = ojson::array(), out_tools = ojson::array();
  for (size_t i = 0; i < files.size() && i < kHistoryPreviewListItems; ++i) out_files.push_back(files[i]);
  for (size_t i = 0; i < tools.size() && i < kHistoryPreviewListItems; ++i) out_tools.push_back(tools[i]);
  // The joined line is cut again. Two full texts give 3 + 180 + 3 + 5 + 180 = 371 characters, over
  // 280, so files and tools, which come last, then drop out of the summary but remain in their own
  // lists.
  return ojson{{"summary", _truncate_text(join_first(parts, parts.size(), " / "), kHistorySummaryChars)},
               {"recent_messages", recent},
               {"generated_files", out_files},
               {"tools", out_tools}};
}

// Short local time for display, or an empty string when the time cannot be parsed; sorting works
// from the full value instead.
std::string updated_label_of(std::string_view iso) {
  auto epoch = parse_iso_epoch(iso);
  if (!epoch) return {};
  // The clock's duration counts whole ticks, so the fractional seconds need an explicit cast;
  // chrono does not convert them implicitly.
  auto t = SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(*epoch)));
  return format_local(t, "%m-%d %H:%M");
}

// The actions an item offers. Switching provider is offered only if native restore is not possible
// now and both types are known and differ: a "codex" checkpoint seen from "claude" gets it, while
// an unknown type on either side does not.
std::vector<std::string> _history_actions(bool native, const std::string& checkpoint_type,
                                          const std::string& current_type) {
  if (native) return {"restore_native", "compact_resume", "visible_history_resume"};
  std::vector<std::string> actions = {"compact_resume", "visible_history_resume"};
  if (!checkpoint_type.empty() && !current_type.empty() && checkpoint_type != current_type)
    actions.push_back("switch_provider_restore_native");
  return actions;
}

// Picks by the preference order below, not by the order of the list. For lists from
// _history_actions this gives "restore_native" if present and otherwise "compact_resume", which
// the recommendation pass of the listing relies on.
std::string _primary_action(const std::vector<std::string>& actions) {
  for (const char* a : {"restore_native", "compact_resume", "visible_history_resume"})
    if (std::find(actions.begin(), actions.end(), a) != actions.end()) return a;
  return actions.empty() ? std::string("visible_history_resume") : actions.front();
}

// Fills the item in place; the return value is a copy of it.
ojson history_preview_fields(ojson& item, const ojson& preview) {
  item["preview_summary"] = preview["summary"];
  item["preview_messages"] = preview["recent_messages"];
  item["preview_files"] = preview["generated_files"];
  item["preview_tools"] = preview["tools"];
  return item;
}

// One window during the listing. The messages are loaded once and shared by the previews of its
// checkpoints and of the window itself.
struct HistoryWindow {
  std::string module;
  // Not owned: points into the window list being walked, which must outlive this object.
  const ojson* record;
  ojson messages;
};

// Describes one checkpoint. Missing fields fall back rather than fail, for example to the window's
// time or a default title, so a sparse checkpoint still gives a complete item.
ojson checkpoint_item(const HistoryWindow& w, const ojson& cp, std::string_view current_module,
                      std::string_view current_window_id, std::string_view provider_instance_id,
                      const std::string& current_type) {
  auto window_id = text_field(*w.record, "id");
  auto window_title = text_field(*w.record, "title");
  auto cp_id = text_field(cp, "id");
  if (cp_id.empty()) cp_id = text_field(cp, "checkpoint_id");
  // The key has a fixed field order, so the same checkpoint always encodes to the same id.
  // Dropping duplicates depends on that, and resolve_history_item reads these very names back.
  auto id = encode_history_item_id(ojson{
      {"source", "checkpoint"}, {"module", w.module}, {"window_id", window_id}, {"checkpoint_id", cp_id}});
  const bool current = w.module == current_module && window_id == current_window_id;
  auto instance = text_field(cp, "provider_instance_id");
  auto own_type = text_field(cp, "provider_type");
  // The type recorded in the checkpoint wins; otherwise it is resolved from the instance, or
  // without one from no instance at all. This value is for display.
  auto type = own_type.empty() ? resolve_provider_type(instance.empty() ? std::nullopt
                                                                        : std::optional<std::string>(instance))
                               : own_type;
  auto module_label = history_module_label(w.module);
  ojson cost = nullptr;
  // A top-level cost is preferred to the one in the stats. With neither, the cost stays null,
  // which keeps "unknown" distinct from a cost of zero.
  if (cp.contains("last_cost_usd") && cp["last_cost_usd"].is_number()) cost = cp["last_cost_usd"];
  else if (cp.contains("stats") && cp["stats"].is_object() && cp["stats"].contains("costUsd") &&
           cp["stats"]["costUsd"].is_number())
    cost = cp["stats"]["costUsd"];
  // Serves as message index, message count and end of the preview. A missing or non-integer value
  // becomes 0, which gives an empty preview.
  int64_t index = cp.contains("message_index") && cp["message_index"].is_number_integer()
                      ? cp["message_index"].get<int64_t>()
                      : 0;
  auto updated = text_field(cp, "created_at");
  if (updated.empty()) updated = text_field(*w.record, "updated_at");
  ojson compat = checkpoint_native_compatibility(cp, provider_instance_id);
  const bool native = compat["can_native_restore"].get<bool>();
  // Narrower than the display type: if the checkpoint names neither type nor instance, this stays
  // empty, so a type resolved from nothing cannot lead to an offer to switch provider.
  std::string known_type = own_type.empty() && !instance.empty() ? type : own_type;
  auto actions = _history_actions(native, known_type, current_type);
  ojson item{{"id", id},
             {"history_item_id", id},
             {"source", "quorvanel_checkpoint"},
             {"group", current ? "current_window" : "complete_history"},
             {"scope", current ? "current_window" : "other_window"},
             {"title", text_field(cp, "label").empty() ? std::string("完整上下文") : text_field(cp, "label")},
             {"source_label", (window_title.empty() ? module_label : window_title) + " · " +
                                  history_provider_label(type)},
             {"module", w.module},
             {"module_label", module_label},
             {"window_id", window_id},
             {"window_title", window_title},
             {"provider_type", type},
             {"provider_label", history_provider_label(type)},
             {"provider_instance_id", instance},
             {"message_index", index},
             {"message_count", index},
             {"last_cost_usd", cost},
             {"pricing_known", cp.contains("pricing_known") && cp["pricing_known"].is_boolean()
                                   ? cp["pricing_known"].get<bool>()
                                   : true},
             {"updated_at", updated},
             {"updated_label", updated_label_of(updated)},
             {"compatibility", compat["compatibility"]},
             {"can_native_restore", native},
             {"compatibility_reason", compat["compatibility_reason"]},
             {"compatibility_label", native ? "可完整恢复" : "可摘要继续"}};
  // Stops at the checkpoint's own position, so messages written later do not appear as part of it.
  history_preview_fields(item, _history_preview(w.messages, index));
  item["actions"] = actions;
  item["primary_action"] = _primary_action(actions);
  item["is_recommended"] = false;
  return item;
}

// Describes a window's visible conversation. No provider session belongs to it, hence the empty
// provider fields, the null cost and the absence of any native action.
ojson window_item(const HistoryWindow& w) {
  auto window_id = text_field(*w.record, "id");
  auto window_title = text_field(*w.record, "title");
  auto module_label = history_module_label(w.module);
  auto id = encode_history_item_id(
      ojson{{"source", "window_visible_history"}, {"module", w.module}, {"window_id", window_id}});
  auto updated = text_field(*w.record, "updated_at");
  int64_t count = static_cast<int64_t>(w.messages.size());
  ojson item{{"id", id},
             {"history_item_id", id},
             {"source", "quorvanel_window"},
             {"group", "other_conversation"},
             {"scope", "other_window"},
             {"title", window_title.empty() ? module_label : window_title},
             {"source_label", module_label},
             {"module", w.module},
             {"module_label", module_label},
             {"window_id", window_id},
             {"window_title", window_title},
             {"provider_type", ""},
             {"provider_label", "Quorvanel"},
             {"provider_instance_id", ""},
             {"message_index", count},
             {"message_count", count},
             {"last_cost_usd", nullptr},
             {"pricing_known", true},
             {"updated_at", updated},
             {"updated_label", updated_label_of(updated)},
             {"compatibility", "neutral_context_only"},
             {"can_native_restore", false},
             {"compatibility_reason", "可跨 CLI 使用 Quorvanel 可见历史继续。"},
             {"compatibility_label", "可见历史继续"}};
  history_preview_fields(item, _history_preview(w.messages, std::nullopt));
  // Visible history leads here and is the primary action, unlike for checkpoints, so the
  // recommendation pass never picks a window item.
  item["actions"] = ojson::array({"visible_history_resume", "compact_resume"});
  item["primary_action"] = "visible_history_resume";
  item["is_recommended"] = false;
  return item;
}

}  // namespace

// Equal keys with fields in another order give different ids, because the JSON text follows
// insertion order. Padding is dropped: 10 bytes encode to 16 characters ending in "==", leaving
// 14.
std::string encode_history_item_id(const ojson& key) {
  auto text = base64_encode(dump_compact(key));
  for (auto& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Reverses the encoding and accepts ids with or without padding. Only the outer shape is checked;
// source, module and window id are left to resolve_history_item.
std::optional<ojson> decode_history_item_id(std::string_view item_id) {
  if (item_id.empty()) return std::nullopt;
  std::string standard;
  standard.reserve(item_id.size() + 3);
  // Accepts only the URL-safe alphabet, so "+" and "/" are refused as well. An id of 14 characters
  // gets two "=" afterwards and is back at 16.
  for (char c : item_id) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) standard += c;
    else if (c == '-') standard += '+';
    else if (c == '_') standard += '/';
    else if (c == '=') standard += c;  // padding a client kept
    else return std::nullopt;
  }
  while (standard.size() % 4) standard += '=';
  auto bytes = base64_decode(standard);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  auto parsed = parse_ordered_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Gathers the items of all modules before sorting and cutting, so the total counts everything
// found and a small limit does not save any reading.
ojson list_context_history(const fs::path& project_dir, std::string_view module, std::string_view current_window_id,
                           std::string_view provider_instance_id, int64_t limit) {
  const std::string current_module(history_module_supported(module) ? module : "qa");
  // Without a provider instance the type stays empty, and no item then offers to switch provider.
  const std::string current_type =
      provider_instance_id.empty() ? std::string() : resolve_provider_type(std::string(provider_instance_id));
  // The current module goes first. The sorts are stable, so its items precede others that tie on
  // both time and message count.
  std::vector<std::string> modules = {current_module};
  for (const char* m : {"qa", "product", "uat_chat", "testing_chat", "issue_chat"})
    if (m != current_module) modules.push_back(m);

  auto& wm = window_manager();
  std::vector<ojson> items;
  std::vector<std::string> seen;
  // The first item with an id wins and later ones are ignored.
  auto add = [&](ojson item) {
    auto id = text_field(item, "id");
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    items.push_back(std::move(item));
  };
  for (const auto& m : modules) {
    // Must live through the loop below, since each HistoryWindow and the checkpoint pointers refer
    // into it.
    ojson listed = wm.store().list_windows(project_dir, m);
    for (const auto& record : listed["windows"]) {
      if (!record.is_object()) continue;
      auto window_id = text_field(record, "id");
      HistoryWindow w{m, &record, wm.conversations().load_conversations(project_dir, m, window_id)};
      const ojson* state = record.contains("context_state") ? &record["context_state"] : nullptr;
      if (state && state->is_object() && state->contains("checkpoints") && (*state)["checkpoints"].is_object()) {
        std::vector<const ojson*> cps;
        for (const auto& cp : (*state)["checkpoints"])
          if (cp.is_object()) cps.push_back(&cp);
        // Newest first, comparing the times as text. If two checkpoints share an id, the one
        // placed first here is the one kept.
        std::stable_sort(cps.begin(), cps.end(), [](const ojson* a, const ojson* b) {
          return text_field(*a, "created_at") > text_field(*b, "created_at");
        });
        for (const auto* cp : cps) {
          // Without either id the checkpoint could not be looked up again from its item.
          if (text_field(*cp, "id").empty() && text_field(*cp, "checkpoint_id").empty()) continue;
          add(checkpoint_item(w, *cp, current_module, current_window_id, provider_instance_id, current_type));
        }
      }
      // The window the user is in does not offer its own visible conversation, though its
      // checkpoints are listed above.
      const bool is_current = m == current_module && window_id == current_window_id;
      if (!is_current && !w.messages.empty()) add(window_item(w));
    }
  }

  // A missing or unreadable time counts as 0, which places the item after those with a real date.
  auto time_of = [](const ojson& item) { return parse_iso_epoch(text_field(item, "updated_at")).value_or(0.0); };
  std::stable_sort(items.begin(), items.end(), [&](const ojson& a, const ojson& b) {
    double ta = time_of(a), tb = time_of(b);
    if (ta != tb) return ta > tb;
    return a["message_count"].get<int64_t>() > b["message_count"].get<int64_t>();
  });
  // At most two items are marked: the newest that can be restored natively and the newest whose
  // primary action is "compact_resume". The choice is made on the full sorted list, before the
  // limit is applied.
  for (auto& item : items) item["is_recommended"] = false;
  for (auto& item : items)
    if (item["can_native_restore"].get<bool>()) {
      item["is_recommended"] = true;
      break;
    }
  for (auto& item : items)
    if (text_field(item, "primary_action") == "compact_resume" && !item["is_recommended"].get<bool>()) {
      item["is_recommended"] = true;
      break;
    }

  // 0 and -3 give 5, 3 stays 3, and 50 gives 20. The value used is returned with the items, so the
  // caller sees the limit that was applied.
  const int64_t used = limit <= 0 ? kHistoryDefaultLimit : std::clamp<int64_t>(limit, 1, kHistoryMaxLimit);
  ojson out_items = ojson::array();
  for (size_t i = 0; i < items.size() && static_cast<int64_t>(i) < used; ++i) out_items.push_back(items[i]);
  const auto total = static_cast<int64_t>(items.size());
  // With a limit of 5, five items give has_more false and six give true.
  return ojson{{"items", out_items}, {"total", total}, {"limit", used}, {"has_more", total > used}};
}

std::optional<ojson> resolve_history_item(const fs::path& project_dir, std::string_view item_id,
                                          std::string_view current_provider_instance_id) {
  auto key = decode_history_item_id(item_id);
  if (!key) return std::nullopt;
  auto source = text_field(*key, "source");
  auto module = text_field(*key, "module");
  auto window_id = text_field(*key, "window_id");
  // The id comes from the client, so module and window are checked before they reach the store.
  if (!history_module_supported(module) || window_id.empty()) return std::nullopt;
  if (source == "checkpoint") {
    // Fetched anew instead of trusting the listing, because the checkpoint may have gone since;
    // the current provider instance is passed along with the request.
    auto cp = window_manager().checkpoints().get_context_checkpoint(project_dir, module, window_id,
                                                      text_field(*key, "checkpoint_id"), current_provider_instance_id);
    if (!cp) return std::nullopt;
    return ojson{{"source", source}, {"module", module}, {"window_id", window_id}, {"checkpoint", *cp}};
  }
  // Answered from the key alone: no window is read, and the null checkpoint tells the caller which
  // kind of item this is.
  if (source == "window_visible_history")
    return ojson{{"source", source}, {"module", module}, {"window_id", window_id}, {"checkpoint", nullptr}};
  return std::nullopt;
}

// Restoring and switching provider to restore share one pair, so the result does not tell them
// apart; a caller that needs the difference must keep the action name.
std::pair<std::string, std::string> action_for_history_context_action(std::string_view action) {
  if (action == "restore_history_native" || action == "switch_provider_restore_history_native" ||
      action == "restore_native" || action == "switch_provider_restore_native")
    return {"native_resume", "restore_checkpoint_native"};
  if (action == "compact_from_history" || action == "compact_resume")
    return {"compact_resume", "compact_from_checkpoint"};
  if (action == "visible_history_from_history" || action == "visible_history_resume")
    return {"visible_history_resume", "visible_history_from_checkpoint"};
  return {};
}

}  // namespace quorvanel
