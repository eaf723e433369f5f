/*
 * Maintains a window's context_state: branches, of which one is current and says how the
 * conversation continues, and checkpoints that remember a CLI session or visible history for later
 * use. Routes that start from a window record first call ensure_context_state_for_window, which
 * fills gaps and adopts a session already on the record. Steps that take a record change it in
 * memory and leave saving to their caller; routes that keep their changes load, edit and save
 * under the file lock or work inside _change_window. Checkpoints hold the cost fields that
 * assess_checkpoint_resume_budget_risk reads, while snapshots hand out reduced copies.
 */
#include "backend/chat/context_checkpoint.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "backend/agents/runner_factory.h"
#include "backend/chat/context_payload_builder.h"
#include "backend/chat/context_resume_policy.h"
#include "backend/utils/json_io.h"
#include "backend/utils/random_id.h"
#include "backend/utils/time_format.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::string checkpoint_now() { return utc_iso_micros_offset(); }

std::string new_branch_id() { return "branch_" + random_hex(5); }
std::string new_checkpoint_id() { return "cp_" + random_hex(5); }

// The integer at `key`, or nothing when it is missing or not an integer.
std::optional<int64_t> checkpoint_int(const ojson& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  // A float is accepted as well and cut toward zero, so 12.0 gives 12.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

// Points into the record, so it is valid only until the record changes. A key holding null still
// gives a pointer; callers check the type themselves.
const ojson* checkpoint_member(const ojson& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// No instance gives an empty type, which resolve_window_provider_session treats as its own case
// and the callers storing a session replace with "claude".
std::string type_of_instance(std::string_view instance) {
  return instance.empty() ? std::string() : resolve_provider_type(std::string(instance));
}

std::string instance_or_last(std::string_view instance, const ojson& record) {
  return instance.empty() ? text_field(record, "last_provider_instance_id") : std::string(instance);
}

// The checkpoint id of a record: `id`, else `checkpoint_id`.
std::string checkpoint_id_of(const ojson& checkpoint) {
  auto id = text_field(checkpoint, "id");
  return id.empty() ? text_field(checkpoint, "checkpoint_id") : id;
}

// Searches the values rather than the keys, so a record is found by either id field. The pointer
// goes into state and must not be used after checkpoints are added or erased.
ojson* checkpoint_with_id(ojson& state, std::string_view id) {
  if (id.empty()) return nullptr;
  auto& checkpoints = state["checkpoints"];
  for (auto it = checkpoints.begin(); it != checkpoints.end(); ++it) {
    if (!it->is_object()) continue;
    if (text_field(*it, "id") == id || text_field(*it, "checkpoint_id") == id) return &*it;
  }
  return nullptr;
}

// `costUsd` of a statistics object as a number, or nothing.
std::optional<double> stats_cost(const ojson& stats) {
  const ojson* cost = checkpoint_member(stats, "costUsd");
  if (!cost || !cost->is_number()) return std::nullopt;
  return cost->get<double>();
}

// A number as stored: an integer stays one.
ojson number_value(const ojson& value) { return value.is_number() ? value : ojson(0); }

// The current branch's origin checkpoint id, or "".
std::string current_origin(const ojson& state) {
  // trim_context_checkpoints uses this to spare the checkpoint that the current branch came from.
  // An unknown or missing branch gives "", which protects nothing.
  auto current = text_field(state, "current_branch_id");
  const ojson* branches = checkpoint_member(state, "branches");
  if (current.empty() || !branches || !branches->is_object()) return {};
  auto it = branches->find(current);
  if (it == branches->end()) return {};
  return text_field(*it, "origin_checkpoint_id");
}

// A branch with every key in its order; the reasons and anchors are added by the caller.
ojson branch_skeleton(std::string_view mode, std::string_view label, std::string_view provider_type,
                      std::string_view provider_instance_id, std::string_view native_session_id,
                      int64_t message_index, std::string_view origin_checkpoint_id) {
  // The id is made here, so calling this twice gives two separate branches. Timestamps are left to
  // stamp_branch or to the caller.
  return ojson{{"id", new_branch_id()},
               {"mode", mode},
               {"label", label},
               {"provider_type", provider_type},
               {"provider_instance_id", provider_instance_id},
               {"native_session_id", native_session_id},
               {"message_index", message_index},
               {"origin_checkpoint_id", origin_checkpoint_id}};
}

void set_reasons(ojson& branch, std::string_view reason, std::string_view label, std::string_view detail) {
  branch["reason"] = reason;
  branch["reason_label"] = label;
  branch["reason_detail"] = detail;
}

void stamp_branch(ojson& branch) {
  // The clock is read once so that both times of a new branch are equal.
  auto now = checkpoint_now();
  branch["created_at"] = now;
  branch["updated_at"] = now;
}

void add_current_branch(ojson& state, ojson branch) {
  // The id is copied before the branch is moved away, because it is needed both as the map key and
  // as the current id. Earlier branches stay in the map.
  auto id = text_field(branch, "id");
  state["branches"][id] = std::move(branch);
  state["current_branch_id"] = id;
}

// Public entries of an object of records, newest first by created_at (stable).
std::vector<const ojson*> newest_first(const ojson& records) {
  // The pointers refer to the records passed in, so the list must be used before those change.
  std::vector<const ojson*> out;
  if (!records.is_object()) return out;
  for (const auto& r : records)
    if (r.is_object()) out.push_back(&r);
  // Compares timestamps as text, which is time order only as long as they share one sortable
  // format. A record without created_at sorts last.
  std::stable_sort(out.begin(), out.end(), [](const ojson* a, const ojson* b) {
    return text_field(*a, "created_at") > text_field(*b, "created_at");
  });
  return out;
}

// The answer when the window is not found. It has no branches or current_branch_id, unlike the
// result of snapshot_of.
ojson empty_context_snapshot() {
  return ojson{{"currentBranch", nullptr}, {"availableCheckpoints", ojson::array()}};
}

}  // namespace

// Decides whether a stored session can be continued by the given instance. A shared provider type
// is not enough: two different instances of one type give "neutral_context_only". The caller must
// pass the full checkpoint, since the public form has no native_session_id.
ojson checkpoint_native_compatibility(const ojson& checkpoint, std::string_view provider_instance_id) {
  auto result = [](bool can, const char* kind, const char* reason) {
    return ojson{{"can_native_restore", can}, {"compatibility", kind}, {"compatibility_reason", reason}};
  };
  if (!checkpoint.is_object() || text_field(checkpoint, "native_session_id").empty())
    return result(false, "unavailable", "原生 session 不可用，可用摘要或可见历史继续。");
  auto own = text_field(checkpoint, "provider_instance_id");
  if (!own.empty() && !provider_instance_id.empty() && own == provider_instance_id)
    return result(true, "native_restore", "同一 CLI/provider 实例，可原生恢复。");
  // Covers records from both sides that name no instance at all. If only one side names one, the
  // match fails and the last case applies.
  if (own.empty() && provider_instance_id.empty() && !text_field(checkpoint, "provider_type").empty())
    return result(true, "native_restore", "同一 legacy CLI，可原生恢复。");
  return result(false, "neutral_context_only", "跨 CLI 或 provider 实例，只支持摘要/可见历史继续。");
}

// Finds the session stored on a window, trying the instance's own entry, then the entry for its
// type, then the single session_id field. The session is returned as a copy. The type can come
// back empty even with a session, so callers that store it substitute "claude".
std::pair<std::optional<ojson>, std::string> ContextCheckpointManager::resolve_window_provider_session(
    const ojson& record, std::string_view provider_instance_id) {
  std::string type = type_of_instance(provider_instance_id);
  const ojson* sessions = checkpoint_member(record, "provider_sessions");
  if (sessions && sessions->is_object()) {
    if (!provider_instance_id.empty()) {
      auto it = sessions->find(std::string(provider_instance_id));
      if (it != sessions->end() && it->is_object()) return {*it, type};
    }
    // Without an instance, a session saved without one: those are kept under "claude".
    auto it = sessions->find(type.empty() ? std::string("claude") : type);
    if (it != sessions->end() && it->is_object()) return {*it, type};
    // Once provider_sessions is an object, even an empty one, session_id is not consulted.
    return {std::nullopt, type};
  }
  auto legacy = text_field(record, "session_id");
  // The single session_id field is taken to belong to "claude", so an instance of another type
  // gets no session from it.
  if (!legacy.empty() && (type.empty() || type == "claude")) {
    // Rebuilt with the keys that callers read from a provider_sessions entry, so they need not
    // tell the two storage forms apart.
    ojson info{{"session_id", legacy},
               {"last_msg_index", checkpoint_int(record, "message_count").value_or(0)},
               {"permission_mode", text_field(record, "last_permission_mode")}};
    return {info, type.empty() ? std::string("claude") : type};
  }
  return {std::nullopt, type};
}

// Must run before other code reads context_state, and can be repeated: with a valid current branch
// it only fills gaps. The returned reference points into record, and record is assigned anew here,
// so references taken before the call must be fetched again.
ojson& ContextCheckpointManager::ensure_context_state_for_window(const fs::path& project_dir, std::string_view module,
                                                                 ojson& record, std::string_view provider_instance_id) {
  record = WindowStore::_apply_window_defaults(record);
  ojson& state = record["context_state"];
  // Indexing a missing key creates a null, so one test covers both missing and wrongly typed
  // members.
  if (!state["branches"].is_object()) state["branches"] = ojson::object();
  if (!state["checkpoints"].is_object()) state["checkpoints"] = ojson::object();
  if (!state["current_branch_id"].is_string()) state["current_branch_id"] = "";
  auto current = text_field(state, "current_branch_id");
  // An id whose branch no longer exists is treated like no current branch, and a new one may
  // replace it below.
  if (!current.empty() && state["branches"].contains(current)) return state;

  auto [info, type] = resolve_window_provider_session(record, provider_instance_id);
  // Without a session there is nothing to adopt, so the state can be returned with no current
  // branch. Callers have to allow for that.
  if (!info || text_field(*info, "session_id").empty()) return state;
  // The session's own position wins over the window's message count: with last_msg_index 8 and
  // message_count 12, the branch starts at 8.
  int64_t index = checkpoint_int(*info, "last_msg_index")
                      .value_or(checkpoint_int(record, "message_count").value_or(0));
  // The adopted branch has no origin checkpoint and no reasons, since no user action led to it.
  auto branch = branch_skeleton("native_resume",
                                checkpoint_label(project_dir, module, text_field(record, "id"), index),
                                type.empty() ? "claude" : type, instance_or_last(provider_instance_id, record),
                                text_field(*info, "session_id"), index, "");
  stamp_branch(branch);
  add_current_branch(state, std::move(branch));
  return state;
}

// Remembers the session now on the record so that it can be resumed after the window moves on.
// Gives nothing when there is no session. The record is changed in memory only, and the result is
// a copy, so later edits to it do not reach the state.
std::optional<ojson> ContextCheckpointManager::create_context_checkpoint_for_window(
    const fs::path& project_dir, std::string_view module, ojson& record, std::string_view provider_instance_id,
    std::optional<int64_t> message_index_override) {
  ojson& state = ensure_context_state_for_window(project_dir, module, record, provider_instance_id);
  auto [info, type] = resolve_window_provider_session(record, provider_instance_id);
  if (!info) return std::nullopt;
  auto session_id = text_field(*info, "session_id");
  if (session_id.empty()) return std::nullopt;
  // One checkpoint per session: a repeated call returns the stored one as it is, with its old
  // position, label and statistics, even if an index is passed.
  for (const auto& cp : state["checkpoints"])
    if (cp.is_object() && text_field(cp, "native_session_id") == session_id) return cp;

  // An index from the caller takes precedence and is raised to 0 if negative, so -3 becomes 0.
  int64_t index = message_index_override
                      ? std::max<int64_t>(0, *message_index_override)
                      : checkpoint_int(*info, "last_msg_index")
                            .value_or(checkpoint_int(record, "message_count").value_or(0));
  auto window_id = text_field(record, "id");
  ojson stats = latest_stats_snapshot(project_dir, module, window_id);
  auto id = new_checkpoint_id();
  // The budget check reads pricing_known from the checkpoint; if the statistics do not say, the
  // price is taken as known.
  const ojson* pricing = checkpoint_member(stats, "pricingKnown");
  // The summary and the visible history are built now and stored as text, cut at the same index as
  // the checkpoint, so messages added later do not enter them.
  ojson checkpoint{{"id", id},
                   {"checkpoint_id", id},
                   {"label", checkpoint_label(project_dir, module, window_id, index)},
                   {"provider_type", type.empty() ? std::string("claude") : type},
                   {"provider_instance_id", instance_or_last(provider_instance_id, record)},
                   {"native_session_id", session_id},
                   {"message_index", index},
                   {"created_at", checkpoint_now()},
                   {"stats", stats},
                   {"last_cost_usd", stats.contains("costUsd") ? number_value(stats["costUsd"]) : ojson(0)},
                   {"pricing_known", pricing && pricing->is_boolean() ? pricing->get<bool>() : true},
                   {"capsule", payloads_.build_context_capsule(project_dir, module, window_id, 12, 10000, index)},
                   {"visible_history_context",
                    payloads_.build_visible_history_context(project_dir, module, window_id, 80, 30000, index)}};
  state["checkpoints"][id] = checkpoint;
  trim_context_checkpoints(state);
  return checkpoint;
}

// Notes on the current branch which native session it now runs in, and how far that session has
// read. The caller has to save the record.
void ContextCheckpointManager::ensure_native_branch_for_window(const fs::path& project_dir, std::string_view module,
                                                               ojson& record, std::string_view provider_instance_id,
                                                               std::string_view provider_type,
                                                               std::string_view session_id, int64_t message_index) {
  if (session_id.empty()) return;
  ojson& state = ensure_context_state_for_window(project_dir, module, record, provider_instance_id);
  auto current = text_field(state, "current_branch_id");
  // ensure_context_state_for_window leaves no current branch when the record has no session yet,
  // so an empty one is made here and filled in below.
  if (current.empty() || !state["branches"].contains(current)) {
    auto branch = branch_skeleton("", "", "", "", "", 0, "");
    branch["created_at"] = checkpoint_now();
    current = text_field(branch, "id");
    add_current_branch(state, std::move(branch));
  }
  // Taken only after a branch may have been added: ordered_json keeps members in a vector, so an
  // insertion can move them and break older references.
  ojson& branch = state["branches"][current];
  branch["native_session_id"] = session_id;
  branch["provider_type"] = provider_type;
  branch["provider_instance_id"] = instance_or_last(provider_instance_id, record);
  branch["message_index"] = message_index;
  branch["updated_at"] = checkpoint_now();
  // Only a branch without a mode becomes "native_resume". One started as a summary or fresh start
  // keeps its mode and label although it now has a session of its own.
  if (text_field(branch, "mode").empty()) {
    branch["mode"] = "native_resume";
    branch["label"] = checkpoint_label(project_dir, module, text_field(record, "id"), message_index);
  }
}

// Drops the oldest checkpoints until the limit is met. Only the current branch's origin is
// protected, so a checkpoint that another branch came from can go. Call it after the current
// branch is set, or the wrong one is spared.
void ContextCheckpointManager::trim_context_checkpoints(ojson& state) {
  if (!state.is_object() || !state.contains("checkpoints") || !state["checkpoints"].is_object()) return;
  auto& checkpoints = state["checkpoints"];
  const auto keep = current_origin(state);
  while (checkpoints.size() > static_cast<size_t>(MAX_CONTEXT_CHECKPOINTS)) {
    std::optional<std::string> oldest_key;
    std::string oldest_time;
    for (auto it = checkpoints.begin(); it != checkpoints.end(); ++it) {
      // Compared with both the map key and the stored id, in case the two differ.
      if (!keep.empty() && (it.key() == keep || checkpoint_id_of(*it) == keep)) continue;
      auto created = text_field(*it, "created_at");
      // Timestamps are compared as text. A missing one is "" and goes first; on equal times the
      // one stored first goes.
      if (!oldest_key || created < oldest_time) {
        oldest_key = it.key();
        oldest_time = created;
      }
    }
    // Reached when only the protected checkpoint is left; without this the loop would not end.
    if (!oldest_key) break;
    // Erased after the scan, through a copied key, because erasing invalidates the iterators.
    checkpoints.erase(*oldest_key);
  }
}

ojson ContextCheckpointManager::latest_stats_snapshot(const fs::path& project_dir, std::string_view module,
                                                      std::string_view window_id) {
  ojson messages = conversations_.load_conversations(project_dir, module, window_id);
  // The last turn with statistics is used, so newer messages without them, such as one the user
  // has just sent, are skipped.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const ojson* stats = checkpoint_member(*it, "stats");
    if (stats && stats->is_object()) return *stats;
  }
  return ojson::object();
}

// Names a checkpoint after the number of assistant replies before its position. For user,
// assistant, user, assistant and an index of 3 it counts 1 reply; with no reply among them it
// names the 3 messages instead, and an index of 0 gives a general name without loading anything.
std::string ContextCheckpointManager::checkpoint_label(const fs::path& project_dir, std::string_view module,
                                                       std::string_view window_id, int64_t message_index) {
  int64_t assistants = 0;
  if (message_index > 0) {
    ojson messages = conversations_.load_conversations(project_dir, module, window_id);
    int64_t n = 0;
    for (const auto& m : messages) {
      // Counts positions in the stored list, so an entry that is not an object still uses one up.
      if (n++ >= message_index) break;
      if (m.is_object() && text_field(m, "role") == "assistant") ++assistants;
    }
  }
  if (assistants > 0) return "前 " + std::to_string(assistants) + " 轮完整上下文";
  if (message_index > 0) return "前 " + std::to_string(message_index) + " 条消息完整上下文";
  return "旧完整上下文";
}

// A fixed list of keys decides what leaves the state: native_session_id and provider_instance_id
// are not on it. A key that the branch lacks is left out rather than set to null.
ojson ContextCheckpointManager::_public_branch(const ojson& branch) {
  ojson out = ojson::object();
  for (const char* key : {"id", "mode", "label", "provider_type", "origin_checkpoint_id", "reason", "reason_label",
                          "reason_detail", "message_index", "anchor_label", "anchor_detail", "created_at",
                          "updated_at"})
    if (const ojson* v = checkpoint_member(branch, key)) out[key] = *v;
  return out;
}

// The form of a checkpoint for lists: session id, summary and history text stay behind, and the
// compatibility with the given instance is worked out on each call instead of being stored.
ojson ContextCheckpointManager::_public_checkpoint(const ojson& checkpoint, std::string_view provider_instance_id) {
  auto id = text_field(checkpoint, "id");
  auto cp_id = text_field(checkpoint, "checkpoint_id");
  const ojson* stats_in = checkpoint_member(checkpoint, "stats");
  ojson stats = stats_in && stats_in->is_object() ? *stats_in : ojson::object();
  ojson cost = ojson(0);
  // The checkpoint's own number wins even when it is 0; the statistics are asked only if it is
  // missing or not a number.
  if (const ojson* own = checkpoint_member(checkpoint, "last_cost_usd"); own && own->is_number())
    cost = *own;
  else if (auto from_stats = stats_cost(stats))
    cost = stats["costUsd"];
  const ojson* pricing = checkpoint_member(checkpoint, "pricing_known");
  // Either id stands in for the other, so records that have only one of them still show both.
  ojson out{{"id", id.empty() ? cp_id : id},
            {"checkpoint_id", cp_id.empty() ? id : cp_id},
            {"label", text_field(checkpoint, "label")},
            {"provider_type", text_field(checkpoint, "provider_type")},
            {"provider_instance_id", text_field(checkpoint, "provider_instance_id")},
            {"message_index", checkpoint_int(checkpoint, "message_index").value_or(0)},
            {"created_at", text_field(checkpoint, "created_at")},
            {"last_cost_usd", cost},
            {"pricing_known", pricing && pricing->is_boolean() ? pricing->get<bool>() : true}};
  // Computed from the stored checkpoint, because out lacks the session id and would come out as
  // "unavailable".
  const ojson compat = checkpoint_native_compatibility(checkpoint, provider_instance_id);
  for (auto it = compat.begin(); it != compat.end(); ++it) out[it.key()] = it.value();
  ojson reduced = ojson::object();
  // Absent figures become null, so the five keys are present for any checkpoint.
  for (const char* key : {"costUsd", "inputTokens", "outputTokens", "cacheReadTokens", "cacheCreationTokens"}) {
    const ojson* v = checkpoint_member(stats, key);
    reduced[key] = v ? *v : ojson(nullptr);
  }
  out["stats"] = reduced;
  return out;
}

// Needs a state that has been through ensure_context_state_for_window: it is const here, and
// reading a missing key with [] on const JSON is undefined.
ojson ContextCheckpointManager::snapshot_of(const ojson& state, std::string_view provider_instance_id) {
  auto current = text_field(state, "current_branch_id");
  ojson current_branch = nullptr;
  // Stays null when there is no current branch or its id is not in the map.
  if (!current.empty() && state["branches"].contains(current)) current_branch = _public_branch(state["branches"][current]);
  ojson branches = ojson::array();
  for (const auto* b : newest_first(state["branches"])) branches.push_back(_public_branch(*b));
  ojson checkpoints = ojson::array();
  for (const auto* c : newest_first(state["checkpoints"]))
    checkpoints.push_back(_public_checkpoint(*c, provider_instance_id));
  return ojson{{"currentBranch", current_branch},
               {"branches", branches},
               {"availableCheckpoints", checkpoints},
               {"current_branch_id", current}};
}

ojson ContextCheckpointManager::get_context_state_snapshot(const fs::path& project_dir, std::string_view module,
                                                           std::string_view window_id,
                                                           std::string_view provider_instance_id) {
  // Remains the result if the callback below does not run.
  ojson snapshot = empty_context_snapshot();
  // Reading goes through _change_window because filling gaps and adopting a session can change the
  // record.
  store_._change_window(project_dir, module, window_id, [&](ojson& record) {
    snapshot = snapshot_of(ensure_context_state_for_window(project_dir, module, record, provider_instance_id),
                           provider_instance_id);
  });
  return snapshot;
}

std::optional<ojson> ContextCheckpointManager::get_context_checkpoint(const fs::path& project_dir,
                                                                      std::string_view module,
                                                                      std::string_view window_id,
                                                                      std::string_view checkpoint_id,
                                                                      std::string_view provider_instance_id) {
  ojson data = store_._load_windows_data(project_dir, module);
  ojson* record = WindowStore::_find_window(data, window_id);
  if (!record) return std::nullopt;
  // Works on data loaded for this call and does not save it, so whatever is filled in or adopted
  // here is dropped. A copy of the checkpoint is returned because data ends with the function.
  ojson& state = ensure_context_state_for_window(project_dir, module, *record, provider_instance_id);
  if (ojson* cp = checkpoint_with_id(state, checkpoint_id)) return *cp;
  return std::nullopt;
}

void ContextCheckpointManager::mark_plan_summary_context_branch(const fs::path& project_dir, std::string_view module,
                                                                std::string_view window_id,
                                                                std::string_view provider_instance_id,
                                                                std::string_view reason,
                                                                std::string_view reason_detail) {
  // Uses the same mode as the summary route of prepare_context_branch_for_send, with the label
  // repeated as the reason label.
  create_neutral_context_branch(project_dir, module, window_id, provider_instance_id, "compact_resume",
                                "从 Plan 摘要继续", reason, "从 Plan 摘要继续", reason_detail);
}

// Copies a checkpoint from another window into the target so that it can be resumed there. It
// gives nothing if the source has no id or the target window is missing. The copy keeps the
// source's session and instance, so it can still be restored natively by the same instance.
std::optional<ojson> ContextCheckpointManager::import_context_checkpoint_for_window(
    const fs::path& project_dir, std::string_view target_module, std::string_view target_window_id,
    const ojson& source, std::string_view source_module, std::string_view source_window_id,
    std::string_view provider_instance_id) {
  if (!source.is_object()) return std::nullopt;
  auto source_id = checkpoint_id_of(source);
  if (source_id.empty()) return std::nullopt;
  // A checkpoint already in the target window is used directly rather than duplicated. If it is
  // not found there, the import goes on with the record passed in.
  if (source_module == target_module && source_window_id == target_window_id)
    if (auto own = get_context_checkpoint(project_dir, target_module, target_window_id, source_id, provider_instance_id))
      return own;

  // Held until the function returns, so that another holder of the lock cannot change the file
  // between loading and saving.
  auto lock = store_._lock_existing_windows_file(project_dir, target_module);
  ojson data = store_._load_windows_data(project_dir, target_module);
  ojson* record = WindowStore::_find_window(data, target_window_id);
  if (!record) return std::nullopt;
  ojson& state = ensure_context_state_for_window(project_dir, target_module, *record, provider_instance_id);
  // Identifies the origin, for example "checkpoint:m:w1:cp_1", so that importing the same
  // checkpoint twice finds the first copy. That copy is returned as stored, without taking over
  // later changes to the source.
  auto key = "checkpoint:" + std::string(source_module) + ":" + std::string(source_window_id) + ":" + source_id;
  for (const auto& cp : state["checkpoints"])
    if (cp.is_object() && text_field(cp, "history_source_key") == key) return cp;

  const ojson* stats_in = checkpoint_member(source, "stats");
  ojson stats = stats_in && stats_in->is_object() ? *stats_in : ojson::object();
  ojson cost = ojson(0);
  if (const ojson* own = checkpoint_member(source, "last_cost_usd"); own && own->is_number())
    cost = *own;
  else if (stats_cost(stats))
    cost = stats["costUsd"];
  const ojson* pricing = checkpoint_member(source, "pricing_known");
  auto label = text_field(source, "label");
  auto id = new_checkpoint_id();
  // The copy gets a new id and the present time, so trimming treats it as new however old the
  // source is; the source's id is kept in history_source_checkpoint_id.
  ojson copy{{"id", id},
             {"checkpoint_id", id},
             {"label", label.empty() ? std::string("历史完整上下文") : label},
             {"provider_type", text_field(source, "provider_type")},
             {"provider_instance_id", text_field(source, "provider_instance_id")},
             {"native_session_id", text_field(source, "native_session_id")},
             {"message_index", checkpoint_int(source, "message_index").value_or(0)},
             {"created_at", checkpoint_now()},
             {"stats", stats},
             {"last_cost_usd", cost},
             {"pricing_known", pricing && pricing->is_boolean() ? pricing->get<bool>() : true},
             {"capsule", text_field(source, "capsule")},
             {"visible_history_context", text_field(source, "visible_history_context")},
             {"history_source_key", key},
             {"history_source_module", source_module},
             {"history_source_window_id", source_window_id},
             {"history_source_checkpoint_id", source_id}};
  state["checkpoints"][id] = copy;
  trim_context_checkpoints(state);
  store_._save_windows_data(project_dir, target_module, data);
  return copy;
}

// Makes a checkpoint from the stored messages of another window when there is no session to take
// over. With an empty native_session_id it is "unavailable" for native restore and serves only as
// text for a summary or visible history.
std::optional<ojson> ContextCheckpointManager::create_visible_history_checkpoint_for_window(
    const fs::path& project_dir, std::string_view target_module, std::string_view target_window_id,
    std::string_view source_module, std::string_view source_window_id, std::string_view provider_instance_id,
    std::string_view label) {
  if (source_module.empty() || source_window_id.empty()) return std::nullopt;
  auto lock = store_._lock_existing_windows_file(project_dir, target_module);
  ojson data = store_._load_windows_data(project_dir, target_module);
  ojson* record = WindowStore::_find_window(data, target_window_id);
  if (!record) return std::nullopt;
  ojson& state = ensure_context_state_for_window(project_dir, target_module, *record, provider_instance_id);
  // One such checkpoint per source window. Messages added to the source after the first call do
  // not refresh it.
  auto key = "visible:" + std::string(source_module) + ":" + std::string(source_window_id);
  for (const auto& cp : state["checkpoints"])
    if (cp.is_object() && text_field(cp, "history_source_key") == key) return cp;

  // The text covers the source up to its present message count, and that count is also stored as
  // the position.
  int64_t index = conversations_.conversations_total(project_dir, source_module, source_window_id);
  ojson stats = latest_stats_snapshot(project_dir, source_module, source_window_id);
  const ojson* pricing = checkpoint_member(stats, "pricingKnown");
  auto id = new_checkpoint_id();
  ojson checkpoint{
      {"id", id},
      {"checkpoint_id", id},
      {"label", label.empty() ? std::string_view("可见历史上下文") : label},
      {"provider_type", ""},
      {"provider_instance_id", ""},
      {"native_session_id", ""},
      {"message_index", index},
      {"created_at", checkpoint_now()},
      {"stats", stats},
      {"last_cost_usd", stats.contains("costUsd") ? number_value(stats["costUsd"]) : ojson(0)},
      {"pricing_known", pricing && pricing->is_boolean() ? pricing->get<bool>() : true},
      {"capsule", payloads_.build_context_capsule(project_dir, source_module, source_window_id, 12, 10000, index)},
      {"visible_history_context",
       payloads_.build_visible_history_context(project_dir, source_module, source_window_id, 80, 30000, index)},
      {"history_source_key", key},
      {"history_source_module", source_module},
      {"history_source_window_id", source_window_id}};
  state["checkpoints"][id] = checkpoint;
  trim_context_checkpoints(state);
  store_._save_windows_data(project_dir, target_module, data);
  return checkpoint;
}

// Makes a branch without a native session the current one. It saves no checkpoint and leaves the
// session fields of the record alone, unlike create_fresh_branch.
void ContextCheckpointManager::create_neutral_context_branch(const fs::path& project_dir, std::string_view module,
                                                             std::string_view window_id,
                                                             std::string_view provider_instance_id,
                                                             std::string_view mode, std::string_view label,
                                                             std::string_view reason, std::string_view reason_label,
                                                             std::string_view reason_detail,
                                                             std::string_view origin_checkpoint_id) {
  store_._change_window(project_dir, module, window_id, [&](ojson& record) {
    ojson& state = ensure_context_state_for_window(project_dir, module, record, provider_instance_id);
    auto branch = branch_skeleton(mode, label, type_of_instance(provider_instance_id), provider_instance_id, "",
                                  conversations_.conversations_total(project_dir, module, window_id),
                                  origin_checkpoint_id);
    set_reasons(branch, reason, reason_label, reason_detail);
    stamp_branch(branch);
    add_current_branch(state, std::move(branch));
  });
}

// Settles the window's branch before a message is sent, in a fixed order: save the session being
// left, find the source checkpoint, make the branch, trim, then save the file once. Without a
// switching action or mode the current branch stays. A missing window gives only an empty
// contextState.
ojson ContextCheckpointManager::prepare_context_branch_for_send(
    const fs::path& project_dir, std::string_view module, std::string_view window_id,
    std::string_view provider_instance_id, std::string_view resume_mode, std::string_view context_action,
    std::string_view resume_checkpoint_id, std::optional<int64_t> message_index_before_send,
    std::string_view anchor_label, std::string_view anchor_detail) {
  const auto mode = normalize_resume_mode(resume_mode);
  const auto action = normalize_context_action(context_action);
  auto lock = store_._lock_existing_windows_file(project_dir, module);
  ojson data = store_._load_windows_data(project_dir, module);
  ojson* record = WindowStore::_find_window(data, window_id);
  if (!record) return ojson{{"contextState", empty_context_snapshot()}};
  ensure_context_state_for_window(project_dir, module, *record, provider_instance_id);

  // Restoring a checkpoint counts as switching too, because it also leaves the session now in use.
  const bool switching = action == "restore_checkpoint_native" || action == "compact_from_checkpoint" ||
                         action == "visible_history_from_checkpoint" || action == "fresh_start" ||
                         mode == "compact_resume" || mode == "visible_history_resume" || mode == "fresh_start";
  std::optional<ojson> saved;
  if (switching)
    saved = create_context_checkpoint_for_window(project_dir, module, *record, provider_instance_id,
                                                 message_index_before_send);
  // Fetched again here, since making the checkpoint assigns the record anew and would leave an
  // earlier reference dangling.
  ojson& state = (*record)["context_state"];
  // Held as a copy, because adding a branch and trimming can move or erase the stored one. Without
  // a matching id, the checkpoint just saved serves as the source, so a plain summary resume is
  // linked to the session it leaves.
  std::optional<ojson> source;
  if (ojson* found = checkpoint_with_id(state, resume_checkpoint_id)) source = *found;
  else source = saved;
  // The caller's count from before the send keeps the new message out of the position; otherwise
  // the present total is used.
  const int64_t branch_index = message_index_before_send
                                   ? std::max<int64_t>(0, *message_index_before_send)
                                   : conversations_.conversations_total(project_dir, module, window_id);
  const auto type = type_of_instance(provider_instance_id);
  const auto origin = source ? checkpoint_id_of(*source) : std::string();
  const std::string anchor(anchor_label);
  const bool anchored = !anchor_label.empty() || !anchor_detail.empty();
  // These branches carry no session id, which sets them apart from a native restore; the position
  // is the window's own.
  auto neutral = [&](std::string_view branch_mode, std::string_view label) {
    return branch_skeleton(branch_mode, label, type, provider_instance_id, "", branch_index, origin);
  };

  std::optional<ojson> branch;
  if (action == "restore_checkpoint_native" && source) {
    // If the instances do not match, no branch is made and the mode is not tried either, as this
    // arm has been taken. The current branch then stays.
    if (json_truthy(checkpoint_native_compatibility(*source, provider_instance_id)["can_native_restore"])) {
      auto label = text_field(*source, "label");
      // Takes type, instance and position from the checkpoint, not from the window: a checkpoint
      // at message 12 gives 12 even if the window now has 40.
      branch = branch_skeleton("native_resume", label.empty() ? std::string("恢复完整上下文") : label,
                               text_field(*source, "provider_type"), text_field(*source, "provider_instance_id"),
                               text_field(*source, "native_session_id"),
                               checkpoint_int(*source, "message_index").value_or(0), origin);
      set_reasons(*branch, "checkpoint_native_restore", "恢复原生完整上下文",
                  "本次会继续同一 CLI/provider 的原生 session，可能带上隐藏历史和费用风险。");
    }
  } else if (action == "compact_from_checkpoint" || mode == "compact_resume") {
    branch = neutral("compact_resume", "摘要上下文");
    // The reason tells whether a checkpoint stands behind the summary; it is "manual" only when
    // there was neither a matching id nor a session to save. A given anchor replaces the general
    // label.
    set_reasons(*branch, source ? "checkpoint_compact_resume" : "manual_compact_resume",
                anchor.empty() ? std::string("摘要继续") : "从 " + anchor + " 摘要继续",
                anchor_detail.empty()
                    ? std::string_view("本次跳过旧 CLI 原生 session，只注入摘要和最近上下文，成本更可控。")
                    : anchor_detail);
  } else if (action == "visible_history_from_checkpoint" || mode == "visible_history_resume") {
    branch = neutral("visible_history_resume", "可见完整历史");
    set_reasons(*branch, source ? "checkpoint_visible_history_resume" : "manual_visible_history_resume",
                anchor.empty() ? std::string("可见历史继续") : "从 " + anchor + " 可见历史继续",
                anchor_detail.empty() ? std::string_view("本次不恢复隐藏 session，只注入 Quorvanel "
                                                         "可见历史；可跨 CLI，但长历史会增加输入费用。")
                                      : anchor_detail);
  } else if (action == "fresh_start" || mode == "fresh_start") {
    branch = neutral("fresh_start", "从零开始");
    set_reasons(*branch, "manual_fresh_start", "从零开始",
                "本次不恢复旧 session，也不注入历史；如已保存检查点，可稍后从上下文菜单切回。");
  }
  if (branch) {
    // Anchors describe where injected text starts, so a branch that resumes the session itself
    // gets none.
    if (anchored && text_field(*branch, "mode") != "native_resume") {
      (*branch)["anchor_label"] = anchor_label;
      (*branch)["anchor_detail"] = anchor_detail;
    }
    stamp_branch(*branch);
    add_current_branch(state, std::move(*branch));
  }
  // Has to follow the branch change: now the new branch's origin is the protected one, not that of
  // the branch just left.
  trim_context_checkpoints(state);
  store_._save_windows_data(project_dir, module, data);
  // contextState holds the reduced public form, but the two checkpoints are returned whole,
  // including the session id and the stored texts.
  return ojson{{"contextState", snapshot_of(state, provider_instance_id)},
               {"savedCheckpoint", saved ? *saved : ojson(nullptr)},
               {"sourceCheckpoint", source ? *source : ojson(nullptr)}};
}

// Cuts the window off from its old session and starts over, keeping the checkpoints but dropping
// all earlier branches. Does nothing if the window is missing.
void ContextCheckpointManager::create_fresh_branch(const fs::path& project_dir, std::string_view module,
                                                   std::string_view window_id, std::string_view provider_instance_id,
                                                   bool force_history_context) {
  auto lock = store_._lock_existing_windows_file(project_dir, module);
  ojson data = store_._load_windows_data(project_dir, module);
  ojson* record = WindowStore::_find_window(data, window_id);
  if (!record) return;
  ensure_context_state_for_window(project_dir, module, *record, provider_instance_id);
  // Must come before the erase below, because the session is read from the very fields that are
  // removed there.
  auto saved = create_context_checkpoint_for_window(project_dir, module, *record, provider_instance_id);
  // Copied out because context_state is replaced as a whole further down, and erasing members of
  // an ordered_json object can move the others.
  ojson checkpoints = (*record)["context_state"]["checkpoints"];
  // If these stayed, resolve_window_provider_session would still find the old session.
  for (const char* key : {"session_id", "provider_sessions", "last_permission_mode"}) record->erase(key);
  const int64_t count = conversations_.conversations_total(project_dir, module, window_id);
  auto branch = branch_skeleton("fresh_start", "从零开始", type_of_instance(provider_instance_id), provider_instance_id,
                                "", count, saved ? checkpoint_id_of(*saved) : std::string());
  set_reasons(branch, "runtime_fresh_start", "从零开始", "已停止旧运行上下文并从零开始；如存在检查点，可从上下文菜单恢复。");
  stamp_branch(branch);
  // The new state holds this one branch only, so its id is both the current id and the sole key.
  auto id = text_field(branch, "id");
  (*record)["context_state"] =
      ojson{{"current_branch_id", id}, {"branches", ojson{{id, branch}}}, {"checkpoints", checkpoints}};
  // The message count is stored with the flag, so it marks how much of the conversation existed at
  // the restart.
  if (force_history_context) {
    (*record)["force_history_context"] = true;
    (*record)["history_context_message_count"] = count;
  }
  store_._save_windows_data(project_dir, module, data);
}

}  // namespace quorvanel
