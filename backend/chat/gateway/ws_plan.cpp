/*
 * Carries one planning turn of a chat window from its start to its finished answer.
 * plan_turn_begin snapshots both plan folders and records which message the turn is about;
 * plan_handle_event then turns runner events and the markers inside streamed text into plan events
 * for the socket. plan_turn_end releases held-back markers, looks for a question asked without
 * one, and lists the documents that changed since the snapshots. The three share per-window maps
 * on ChatSocket, so the begin step has to finish before the agent can write files. File and
 * registry work runs through http::run_blocking on copied values.
 */
#include "backend/chat/gateway/ws_plan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>

#include "backend/agents/agent_runner.h"
#include "backend/chat/gateway/chat_ws_socket.h"
#include "backend/chat/gateway/ws_send_queue.h"
#include "backend/utils/json_io.h"
#include "backend/workspace/ecosystem/platform_registry.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/files/document_registry_service.h"
#include "backend/chat/window_document_service.h"
#include "backend/chat/window_manager.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/hash.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/paths.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

// Entries are compared with trimmed, lower-cased input, so a Latin entry has to be lower case to
// match.
const std::vector<std::string_view> NEGATIVE_PLAN_CHOICES = {
    "否", "不要", "取消", "拒绝", "驳回", "不同意", "不确认", "no", "cancel", "reject", "rejected", "cancelled"};

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

const NamedLogger ws_plan_log{"chat.plan"};

// Seconds on the filesystem clock, whose epoch need not be the Unix one, so compare results only
// with each other. An unreadable time gives 0.
double plan_ws_mtime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Follows links and tolerates a path whose tail does not exist; on an error the path comes back as
// given. Snapshot keys and import sources both pass through here, which is what lets their strings
// be compared directly.
std::string plan_ws_resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return (ec ? p : r).string();
}

bool plan_ws_is_markdown(const fs::path& p) { return to_lower(p.extension().string()) == ".md"; }

std::vector<std::string> plan_ws_last_related(const ChatSocket& s, const std::string& window_id) {
  auto it = s.window_last_related_issue_ids.find(window_id);
  return it == s.window_last_related_issue_ids.end() ? std::vector<std::string>() : it->second;
}

// Registers a plan document with the window (worker pool); a failure is logged.
void plan_ws_register_window_doc(const fs::path& dir, const std::string& project_id, const std::string& module,
                                 const std::string& window_id, const std::string& doc_path, const std::string& title,
                                 const std::string& plan_id, const std::string& source_message_id,
                                 std::vector<std::string> related) {
  try {
    // The stored conversation is read only when the caller has a message id but no issue ids.
    // plan_announce_documents passes an empty message id and so skips this lookup.
    if (related.empty() && !source_message_id.empty())
      related = plan_ws_issue_ids_from_conversation(dir, module, window_id, source_message_id);
    WindowDocumentRegistration doc;
    doc.project_id = project_id;
    doc.module = module;
    doc.window_id = window_id;
    doc.doc_path = doc_path;
    doc.doc_title = title;
    doc.doc_category = "plan";
    doc.plan_id = plan_id;
    doc.source_message_id = source_message_id;
    doc.related_issue_ids = plan_ws_unique(std::move(related));
    register_window_document(dir, doc);
  } catch (const std::exception& e) {
    ws_plan_log()->warn("the plan document {} was not registered with window {}: {}", doc_path, window_id, e.what());
  }
}

// `_register_window_plan_doc` of a prepared `plan_document` event.
http::Task<void> plan_ws_register_event_doc(std::shared_ptr<ChatSocket> s, std::string window_id, ojson data) {
  std::string doc_path = compact_text_at(data, "doc_path");
  if (doc_path.empty()) co_return;
  // Points into the socket's map, so it is used only before the co_await below; the entry may
  // change while the coroutine is suspended.
  const ojson* source = plan_ws_source(*s, window_id);
  std::string source_id = compact_text_at(data, "source_message_id");
  if (source_id.empty()) source_id = compact_text_at(data, "target_message_id");
  if (source_id.empty() && source) source_id = compact_text_at(*source, "source_message_id");
  // The event's own ids win, then those given when the turn began, then the window's last related
  // ones.
  std::vector<std::string> related = plan_ws_ids(data.value("related_issue_ids", ojson()));
  if (related.empty() && source) related = plan_ws_ids(source->value("related_issue_ids", ojson()));
  if (related.empty()) related = plan_ws_last_related(*s, window_id);
  // The job captures copies rather than the socket, so the worker touches none of its maps. It is
  // mutable because it moves `related` out.
  auto job = [dir = s->project_dir(), project_id = s->project_id(), module = s->module(), window_id, doc_path,
              title = compact_text_at(data, "doc_title"), plan_id = compact_text_at(data, "plan_id"), source_id,
              related]() mutable {
    plan_ws_register_window_doc(dir, project_id, module, window_id, doc_path, title, plan_id, source_id,
                                std::move(related));
  };
  co_await http::run_blocking(job);
}

// What an import of a plans-folder file gave.
struct PlanImport {
  std::string source;  // resolved path in the plans folder
  ojson record;        // the registry record of the copy
};

// Imports `doc_path` when it lies in the agent tool's plans folder (worker pool).
std::optional<PlanImport> plan_ws_import_external(const fs::path& dir, const std::string& project_id,
                                                  const std::string& doc_path) {
  // The home shorthand is expanded and links are followed on both sides before the containment
  // test, so a path with ".." or a link is judged by where it leads.
  fs::path resolved = plan_ws_resolved(expand_user(fs::path(doc_path)));
  fs::path plans = plan_ws_resolved(claude_plans_dir());
  // The plans folder itself counts as within, hence the separate equality test.
  if (!path_is_within(plans, resolved) || resolved == plans) return std::nullopt;
  auto record = document_registry_service().register_external_plan(dir, resolved, project_id);
  if (!record || !record->is_object()) return std::nullopt;
  return PlanImport{resolved.string(), *record};
}

// `_normalize_plan_document`: a `plan_document` naming a file of the plans folder is imported
// into the project and then names the copy.
http::Task<ojson> plan_ws_normalize_document(std::shared_ptr<ChatSocket> s, std::string window_id, ojson event) {
  if (compact_text_at(event, "type") != "plan_document" || !event["data"].is_object()) co_return event;
  std::string doc_path = compact_text_at(event["data"], "doc_path");
  if (doc_path.empty()) co_return event;
  std::string resolved = plan_ws_resolved(expand_user(fs::path(doc_path)));
  // A file named twice in one turn is imported once: the second event gets the path of the first
  // copy.
  if (auto found = s->window_imported_plan_sources.find(window_id); found != s->window_imported_plan_sources.end()) {
    const auto& imported = found->second;
    if (auto it = imported.find(resolved); it != imported.end()) {
      event["data"]["doc_path"] = it->second;
      co_return event;
    }
    // The cap counts distinct sources of this window. Once it is reached, the event goes on with
    // its original path and nothing is imported.
    if (imported.size() >= MAX_PLAN_DOCUMENTS_PER_TURN) co_return event;
  }
  // Exceptions end inside the job and become nullopt, so a failed import still leaves an event to
  // send, under its original path.
  auto job = [dir = s->project_dir(), project_id = s->project_id(), doc_path]() -> std::optional<PlanImport> {
    try {
      return plan_ws_import_external(dir, project_id, doc_path);
    } catch (const std::exception& e) {
      ws_plan_log()->warn("the plan document {} was not imported: {}", doc_path, e.what());
      return std::nullopt;
    }
  };
  std::optional<PlanImport> done = co_await http::run_blocking(job);
  // The window's entries are looked up afresh: a new plan turn or the window's removal may
  // have dropped them while the import ran.
  if (!done) co_return event;
  std::string path = compact_text_at(done->record, "path");
  if (path.empty()) co_return event;
  event["data"]["doc_path"] = path;
  // Keyed by the resolved source path, the form used by the lookup above and by
  // plan_ws_collect_folder_docs, which skips these files when it compares the folder with its
  // snapshot.
  s->window_imported_plan_sources[window_id][done->source] = path;
  // The first access creates a null value, which is turned into an array before the record is
  // added.
  ojson& docs = s->window_imported_plan_docs[window_id];
  if (!docs.is_array()) docs = ojson::array();
  docs.push_back(done->record);
  co_return event;
}

// One plan event from the markers: normalised, prepared, registered and sent; answers the
// prepared event.
http::Task<ojson> plan_ws_emit(std::shared_ptr<ChatSocket> s, std::string window_id, ojson event) {
  // Normalising comes first because the later steps read doc_path from the event: registration and
  // the client should both get the project copy's path.
  if (compact_text_at(event, "type") == "plan_document")
    event = co_await plan_ws_normalize_document(s, window_id, event);
  ojson prepared = _prepare_plan_event(*s, window_id, event);
  std::string type = compact_text_at(prepared, "type");
  // Registration is awaited before the send, so the client hears of a document only after that
  // attempt has ended. A logged registration failure does not hold the event back.
  if (type == "plan_document") co_await plan_ws_register_event_doc(s, window_id, prepared["data"]);
  s->send(type, prepared["data"]);
  co_return prepared;
}

// The provider type of a runner: its instance's type ("codex" for Codex and OpenAI instances),
// else the one its events name.
std::string plan_ws_runner_provider_type(const std::shared_ptr<AgentRunner>& runner) {
  if (!runner) return {};
  // The configured instance decides first. A missing record, an empty or non-string type, or an
  // exception falls through to the runner's event source below, with "claude" as the last resort.
  if (auto id = runner->provider_instance_id(); id && !id->empty()) {
    try {
      if (auto record = provider_instances().get_provider_config_by_id(*id); record && record->is_object()) {
        auto t = record->find("type");
        if (t != record->end() && t->is_string() && !t->get<std::string>().empty())
          return _normalize_provider_type(t->get<std::string>());
      }
    } catch (const std::exception& e) {
      ws_plan_log()->debug("the provider of a plan runner could not be read: {}", e.what());
    }
  }
  if (runner->source() == "codex_runner") return "codex";
  if (runner->source() == "gemini_runner") return "gemini";
  return "claude";
}

// What plan_turn_end learns about its runner on the worker pool. The defaults stand for no runner,
// or one outside plan mode.
struct PlanRunnerView {
  bool plan_mode = false;
  std::string provider_type;
};

// The plan documents found in the two folders after a turn (worker pool).
struct PlanFolderDocs {
  ojson claude = ojson::array();
  ojson project = ojson::array();
};

// Compares both folders with their snapshots from the start of the turn and registers what is new
// or newer. A folder without a snapshot is skipped, since every file in it would look new.
PlanFolderDocs plan_ws_collect_folder_docs(const fs::path& dir, const std::string& project_id,
                                           const std::optional<PlanSnapshot>& claude_before,
                                           const std::optional<PlanSnapshot>& project_before,
                                           const std::set<std::string>& imported) {
  PlanFolderDocs out;
  // Documents already imported through markers use up the same per-turn cap. The comparison comes
  // first because an unsigned subtraction below zero would wrap to a huge number.
  size_t room = MAX_PLAN_DOCUMENTS_PER_TURN > imported.size() ? MAX_PLAN_DOCUMENTS_PER_TURN - imported.size() : 0;
  auto changed = [](const PlanSnapshot& before, const std::string& path, double mtime) {
    auto it = before.find(path);
    // A file counts as changed when it is new or more than 0.01 s newer: from 100.000, a time of
    // 100.005 is unchanged and 100.020 is changed. An older time than before is not a change.
    return it == before.end() || mtime > it->second + 0.01;
  };
  if (claude_before) {
    for (const auto& [path, mtime] : snapshot_claude_plans()) {
      if (!changed(*claude_before, path, mtime) || imported.count(path)) continue;
      // Checked after the filter, so unchanged files take no room. The place is used up before the
      // import is tried, so a failed import costs one as well.
      if (room == 0) break;
      --room;
      try {
        if (auto record = document_registry_service().register_external_plan(dir, path, project_id);
            record && record->is_object())
          out.claude.push_back(*record);
      } catch (const std::exception& e) {
        ws_plan_log()->warn("the plan {} was not imported: {}", path, e.what());
      }
    }
  }
  if (project_before) {
    std::error_code ec;
    // Snapshot paths are resolved and lexically_relative compares text only, so the root has to be
    // resolved too; reached through a link, it would otherwise give a path starting with "..".
    fs::path root = fs::weakly_canonical(dir, ec);
    if (ec) root = dir;
    for (const auto& [path, mtime] : snapshot_project_plans(dir)) {
      if (!changed(*project_before, path, mtime)) continue;
      std::string rel = fs::path(path).lexically_relative(root).generic_string();
      // An empty result or one starting with ".." means the file is not below the project root,
      // and it can't be named by a project-relative path.
      if (rel.empty() || rel.rfind("..", 0) == 0) continue;
      if (room == 0) break;
      --room;
      ojson record;
      try {
        if (auto row = document_registry_service().register_project_file(dir, rel, project_id);
            row && row->is_object())
          record = *row;
      } catch (const std::exception& e) {
        ws_plan_log()->warn("the plan {} was not registered: {}", rel, e.what());
      }
      // The file already lies in the project, so it is listed even when the registry gave no
      // record: "plan/a.md" gets the title "a". A plans-folder file has no such fallback above,
      // because without an import there is no project copy to name.
      if (!record.is_object())
        record = {{"path", rel}, {"title", fs::path(rel).stem().string()}, {"category", "plan"}, {"mentionable", true}};
      out.project.push_back(std::move(record));
    }
  }
  return out;
}

// The answer of a Codex or Gemini plan turn as plan/<type>-<local time>.md (worker pool).
void plan_ws_store_answer(const fs::path& dir, const std::string& project_id, const std::string& provider_type,
                          const std::string& text) {
  try {
    std::string rel = "plan/" + provider_type + "-" + format_local(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S") +
                      ".md";
    write_file_atomic(dir / rel, text);
    // Registered here as well because the folder scan in plan_turn_end needs a snapshot and free
    // room, and may not reach this file.
    document_registry_service().register_project_file(dir, rel, project_id);
  } catch (const std::exception& e) {
    ws_plan_log()->warn("the plan answer of a {} turn was not stored: {}", provider_type, e.what());
  }
}

}  // namespace

// ---- Shared with the plan answers ----

std::vector<std::string> plan_ws_ids(const ojson& value) {
  // Keeps first-seen order and drops nulls, blanks and repeats: ["7", null, " 7 ", "9"] gives 7
  // and 9. Anything but an array gives an empty list.
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (v.is_null()) continue;
    std::string id = trim(compact_text(v));
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Same order and duplicate rule as plan_ws_ids, but ids are taken as they are, without trimming.
std::vector<std::string> plan_ws_unique(std::vector<std::string> ids) {
  std::vector<std::string> out;
  for (auto& id : ids)
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  return out;
}

// Null when no plan turn has begun for the window. The pointer refers to the socket's own entry,
// which the next plan_turn_begin overwrites in place, so don't keep it across a co_await.
const ojson* plan_ws_source(const ChatSocket& s, const std::string& window_id) {
  auto it = s.window_plan_sources.find(window_id);
  return it == s.window_plan_sources.end() ? nullptr : &it->second;
}

// Looks first at the message with the given id. If that is absent or has no issue ids, the newest
// message that has some supplies them; with none anywhere the list is empty.
std::vector<std::string> plan_ws_issue_ids_from_conversation(const fs::path& dir, const std::string& module,
                                                             const std::string& window_id,
                                                             const std::string& message_id) {
  ojson messages = window_manager().conversations().load_conversations(dir, module, window_id);
  if (!messages.is_array()) return {};
  for (const auto& m : messages) {
    if (!m.is_object() || compact_text_at(m, "id") != message_id) continue;
    auto ids = plan_ws_ids(m.value("related_issue_ids", ojson()));
    if (!ids.empty()) return ids;
    // The first message with this id settles the direct lookup, and the search from the end takes
    // over.
    break;
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    auto ids = plan_ws_ids(it->value("related_issue_ids", ojson()));
    if (!ids.empty()) return ids;
  }
  return {};
}

// ---- Pure helpers ----

std::string _extract_source_message_id(std::string_view text) {
  static const Pattern target(R"((?i)target_message_id\s*[:=]\s*([\w.:\-]+))");
  static const Pattern source(R"((?i)source_message_id\s*[:=]\s*([\w.:\-]+))");
  static const Pattern chinese(R"((?i)目标消息\s*ID\s*[:：]\s*([\w.:\-]+))");
  // The order of the patterns decides, not the position in the text: "source_message_id=m1
  // target_message_id: m2" gives "m2". The Chinese label, which also accepts a full-width colon,
  // is tried last.
  for (const Pattern* p : {&target, &source, &chinese})
    if (auto m = p->search(text); m && m->size() > 1 && !(*m)[1].empty()) return (*m)[1];
  return {};
}

// The same window and message give the same id, so it can be recomputed when none was stored.
// Window "w1" with "msg 1" gives "p_msg_1_" plus the first 8 hex digits of the SHA-1 of "w1:msg
// 1"; an empty message id counts as "conversation".
std::string _stable_plan_id(std::string_view window_id, std::string_view source_message_id) {
  const std::string source = source_message_id.empty() ? std::string("conversation") : std::string(source_message_id);
  std::string safe;
  for (unsigned char c : source) {
    if (safe.size() >= 32) break;
    // A three-byte UTF-8 character thus becomes one underscore: its lead byte is replaced and its
    // two continuation bytes are skipped.
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    safe += keep ? static_cast<char>(c) : '_';
  }
  // The hash covers the raw source, so "a b" and "a_b", or long ids cut at 32 characters, still
  // get different ids although their readable parts agree.
  std::string seed = std::string(window_id) + ":" + source;
  return "p_" + safe + "_" + sha1_hex(seed).substr(0, 8);
}

// The whole choice has to match: " Cancel " is negative, while "no, thanks" and an empty choice
// are not.
bool is_negative_plan_choice(std::string_view choice) {
  const std::string lowered = to_lower(trim(choice));
  return std::find(NEGATIVE_PLAN_CHOICES.begin(), NEGATIVE_PLAN_CHOICES.end(), lowered) != NEGATIVE_PLAN_CHOICES.end();
}

std::string _replace_claude_plan_paths(std::string text, const ojson& documents) {
  if (!documents.is_array()) return text;
  std::map<std::string, std::string> by_name;
  bool any_plan = false;
  for (const auto& doc : documents) {
    std::string path = compact_text_at(doc, "path");
    if (path.rfind("plan/", 0) != 0) continue;
    any_plan = true;
    // Paths are matched to documents by file name alone, and emplace keeps the first document when
    // two share a name.
    by_name.emplace(fs::path(path).filename().string(), path);
  }
  if (!any_plan) return text;
  // Accepts a home folder written as ~, $HOME, /Users/name, /home/name or a drive's Users folder,
  // with either slash. The capture is the bare file name, so with a document "plan/a.md" the text
  // "~/.claude/plans/a.md" becomes "plan/a.md".
  static const Pattern claude_path(
      R"((?:~|\$HOME|/(?:Users|home)/[^/\\\s]+|[A-Za-z]:[/\\]Users[/\\][^/\\\s]+)[/\\]\.claude[/\\]plans[/\\]([^\s)>\]/\\]+\.md))");
  std::set<std::string> seen;
  for (const auto& match : claude_path.find_all(text)) {
    // Each distinct spelling is handled once, because the loop below replaces all of its
    // occurrences together.
    if (match.size() < 2 || !seen.insert(match[0]).second) continue;
    auto it = by_name.find(match[1]);
    if (it == by_name.end()) continue;
    std::string out;
    size_t pos = 0;
    // Builds a new string and searches only the old one, moving past each match, so inserted paths
    // are never searched again.
    for (size_t at; (at = text.find(match[0], pos)) != std::string::npos; pos = at + match[0].size())
      out.append(text, pos, at - pos).append(it->second);
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

bool is_plan_event_type(std::string_view type) {
  return type == "plan_start" || type == "plan_step" || type == "plan_question" || type == "plan_document" ||
         type == "plan_end";
}

// ---- Plan folders ----

fs::path claude_plans_dir() { return home_dir() / ".claude" / "plans"; }

// A missing or unreadable folder gives an empty snapshot, not an error, so a folder created during
// the turn has all its plans counted as new.
PlanSnapshot snapshot_claude_plans() {
  PlanSnapshot out;
  std::error_code ec;
  const fs::path dir = claude_plans_dir();
  const fs::path resolved_dir = plan_ws_resolved(dir);
  for (auto it = fs::directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::directory_iterator() && out.size() < MAX_PLAN_SNAPSHOT_FILES; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || !plan_ws_is_markdown(it->path())) continue;
    std::string resolved = plan_ws_resolved(it->path());
    // is_regular_file follows links, so a linked file can get this far; one whose target lies
    // outside the plans folder is left out.
    if (!path_is_within(resolved_dir, resolved)) continue;
    out[resolved] = plan_ws_mtime(it->path());
  }
  return out;
}

PlanSnapshot snapshot_project_plans(const fs::path& project_dir) {
  PlanSnapshot out;
  std::error_code ec;
  fs::path root = project_dir / "plan";
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator() && out.size() < MAX_PLAN_SNAPSHOT_FILES; it.increment(ec)) {
    std::error_code fec;
    // Tested before is_regular_file, which would follow the link. Linked files and folders are
    // both skipped, which keeps the walk inside the plan folder.
    if (it->is_symlink(fec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(fec) || !plan_ws_is_markdown(it->path())) continue;
    out[plan_ws_resolved(it->path())] = plan_ws_mtime(it->path());
  }
  return out;
}

// ---- The window's plan state ----

http::Task<void> plan_turn_begin(std::shared_ptr<ChatSocket> s, std::string window_id, std::string text,
                                 std::vector<std::string> related_issue_ids) {
  // Await this before the agent starts: a plan written before the snapshot is taken would look old
  // at the end of the turn and not be listed.
  auto job = [dir = s->project_dir()] { return std::make_pair(snapshot_claude_plans(), snapshot_project_plans(dir)); };
  auto [claude, project] = co_await http::run_blocking(job);
  s->window_claude_plan_snapshot[window_id] = std::move(claude);
  s->window_project_plan_snapshot[window_id] = std::move(project);
  // Drops imports left by an earlier turn, which plan_turn_end would otherwise list as documents
  // of this one.
  s->window_imported_plan_sources.erase(window_id);
  s->window_imported_plan_docs.erase(window_id);
  std::string source_id = _extract_source_message_id(text);
  // plan_turn_end leaves this entry in place, so events prepared after the turn still find its
  // plan id. An empty source id is stored as such.
  s->window_plan_sources[window_id] = ojson{{"source_message_id", source_id},
                                            {"plan_id", _stable_plan_id(window_id, source_id)},
                                            {"related_issue_ids", plan_ws_unique(std::move(related_issue_ids))}};
}

// Completes a plan event with the window's context, keeping fields the event already has, and
// updates the window's pending question on the way. Other event types come back unchanged.
ojson _prepare_plan_event(ChatSocket& s, const std::string& window_id, const ojson& event) {
  const std::string type = compact_text_at(event, "type");
  if (!is_plan_event_type(type)) return event;
  // Annotated before `data` is copied out, so the stored question carries the annotations as well
  // as the one sent.
  ojson prepared = type == "plan_question" ? annotate_plan_question_event(event) : event;
  ojson data = prepared.contains("data") && prepared["data"].is_object() ? prepared["data"] : ojson::object();
  if (!data.contains("window_id")) data["window_id"] = window_id;
  const ojson* source = plan_ws_source(s, window_id);
  const std::string source_id = source ? compact_text_at(*source, "source_message_id") : std::string();
  if (!source_id.empty()) {
    if (!data.contains("source_message_id")) data["source_message_id"] = source_id;
    if (!data.contains("target_message_id")) data["target_message_id"] = source_id;
  }
  // Here the window's last related issues come before those given at the start of the turn.
  std::vector<std::string> related = plan_ws_last_related(s, window_id);
  if (related.empty() && source) related = plan_ws_ids(source->value("related_issue_ids", ojson()));
  related = plan_ws_unique(std::move(related));
  if (!related.empty()) {
    if (!data.contains("related_issue_ids")) data["related_issue_ids"] = related;
    if (!data.contains("issue_ids")) data["issue_ids"] = related;
  }
  // Unlike the fields above, an empty plan_id is replaced too, not just an absent one: by the
  // turn's id, or by a computed one if no turn was recorded.
  std::string plan_id = compact_text_at(data, "plan_id");
  if (plan_id.empty() && source) plan_id = compact_text_at(*source, "plan_id");
  if (plan_id.empty()) plan_id = _stable_plan_id(window_id, source_id);
  data["plan_id"] = plan_id;
  // A new question replaces the pending one and a new plan discards it. The end of a plan discards
  // it too, unless its intent is "final_execute"; that one stays stored.
  if (type == "plan_question") {
    s.window_plan_questions[window_id] = data;
  } else if (type == "plan_start") {
    s.window_plan_questions.erase(window_id);
  } else if (type == "plan_end") {
    auto it = s.window_plan_questions.find(window_id);
    if (it != s.window_plan_questions.end() && compact_text_at(it->second, "intent") != "final_execute")
      s.window_plan_questions.erase(it);
  }
  prepared["data"] = std::move(data);
  return prepared;
}

// Answers nullopt when the event was consumed here, and otherwise the event to pass on, with
// markers removed from its text. Plan events the runner reports itself are sent directly, without
// the checks and the pause that questions found in text go through.
http::Task<std::optional<RunnerEvent>> plan_handle_event(std::shared_ptr<ChatSocket> s, std::string window_id,
                                                         std::shared_ptr<PlanTurnState> state, RunnerEvent event) {
  if (event.type == "plan_question" || event.type == "plan_start" || event.type == "plan_step" ||
      event.type == "plan_end") {
    ojson prepared = _prepare_plan_event(*s, window_id, ojson{{"type", event.type}, {"data", event.data}});
    if (event.type == "plan_question") state->question_seen = true;
    s->send(event.type, prepared["data"]);
    co_return std::nullopt;
  }
  if (event.type == "plan_document") {
    ojson document{{"type", event.type}, {"data", event.data}};
    co_await plan_ws_emit(s, window_id, std::move(document));
    co_return std::nullopt;
  }
  if (event.type != "agent_text" || !event.data.is_object()) co_return event;
  auto text_it = event.data.find("text");
  if (text_it == event.data.end() || !text_it->is_string()) co_return event;
  // Markers may be split over several chunks. The buffer answers those now complete and the plain
  // text around them, and holds the rest for a later chunk or for the flush in plan_turn_end.
  PlanParseResult parsed = state->buffer.feed(text_it->get<std::string>());
  for (const auto& plan_event : parsed.events) {
    // Marked before any check, so a question dropped below also counts as handled, and
    // plan_turn_end does not send it when it reads the whole answer again.
    state->buffer.mark_sent(plan_event);
    if (compact_text_at(plan_event, "type") != "plan_question") {
      co_await plan_ws_emit(s, window_id, plan_event);
      continue;
    }
    const ojson& data = plan_event.contains("data") ? plan_event["data"] : ojson();
    // A missing flag counts as false. A native question skips the runner lookup, so `runner` stays
    // null and the turn is not paused for it.
    const bool native = data.is_object() && data.value("native", ojson(false)) == ojson(true);
    std::shared_ptr<AgentRunner> runner;
    if (!native) {
      // The registered runner, not the live one: a Codex or Gemini run whose process has just
      // exited is still reporting its turn, and the liveness check would drop (and end) it.
      auto look = [s, window_id] {
        return window_manager().runners().get_runner_runtime(s->project_id(), s->module(), window_id);
      };
      runner = co_await http::run_blocking(look);
      if (!runner || runner->_permission_mode() != "plan" || !is_valid_plan_question(plan_event)) {
        ws_plan_log()->info("a plan question of window {} was dropped (no plan-mode runner, or incomplete)", window_id);
        continue;
      }
    }
    // Only a question the user gets to see pauses the turn (a dropped one would leave the queue
    // paused with nothing to answer).
    state->question_seen = true;
    ojson prepared = _prepare_plan_event(*s, window_id, plan_event);
    s->send("plan_question", prepared["data"]);
    if (!runner) continue;
    // The agent stops here and waits for the answer.
    auto pause = [runner] {
      // The flag is set before the cancel, so it is already in place when the cancellation takes
      // effect.
      runner->_set_plan_question_seen_in_current_turn(true);
      runner->cancel_interactive();
    };
    try {
      // The question has already been sent, so a failed pause is only logged and the remaining
      // events are still handled.
      co_await http::run_blocking(pause);
    } catch (const std::exception& e) {
      ws_plan_log()->warn("the turn of window {} was not paused for its plan question: {}", window_id, e.what());
    }
  }
  // A chunk made up only of markers, or held back entirely, leaves no text to pass on.
  if (parsed.text.empty()) co_return std::nullopt;
  event.data["text"] = parsed.text;
  co_return event;
}

http::Task<PlanTurnEnd> plan_turn_end(std::shared_ptr<ChatSocket> s, std::string window_id,
                                      std::shared_ptr<PlanTurnState> state, std::string text, bool paused) {
  PlanTurnEnd out;
  bool question = false;
  // The markers still held back, then those of the whole answer not yet sent.
  PlanParseResult rest = state->buffer.flush();
  // The turn is over, so questions found here are sent without looking up or pausing a runner.
  for (const auto& plan_event : rest.events) {
    state->buffer.mark_sent(plan_event);
    ojson sent = co_await plan_ws_emit(s, window_id, plan_event);
    if (compact_text_at(sent, "type") == "plan_question") question = true;
  }
  PlanParseResult whole = parse_plan_markers(text);
  for (const auto& plan_event : whole.events) {
    // The full answer repeats the markers already streamed; only those not yet marked as sent go
    // out.
    if (state->buffer.is_duplicate(plan_event)) continue;
    state->buffer.mark_sent(plan_event);
    ojson sent = co_await plan_ws_emit(s, window_id, plan_event);
    if (compact_text_at(sent, "type") == "plan_question") question = true;
  }
  out.text = whole.text;
  // A question counts whether it was found just now, seen while streaming, or reported by the
  // caller through `paused`. The flag is then cleared so the state can serve another turn.
  out.had_question = question || state->question_seen || paused;
  state->question_seen = false;

  // A plan-mode turn that ended without a question.
  if (!out.had_question) {
    auto look = [s, window_id]() -> PlanRunnerView {
      PlanRunnerView view;
      auto runner = window_manager().runners().get_runner_runtime(s->project_id(), s->module(), window_id);
      if (!runner || runner->_permission_mode() != "plan") return view;
      view.plan_mode = true;
      view.provider_type = plan_ws_runner_provider_type(runner);
      return view;
    };
    PlanRunnerView view = co_await http::run_blocking(look);
    if (view.plan_mode) {
      if (auto implicit = detect_implicit_question(out.text, view.provider_type == "codex")) {
        ojson prepared = _prepare_plan_event(*s, window_id, *implicit);
        s->send("plan_question", prepared["data"]);
        out.had_question = true;
      }
      if ((view.provider_type == "codex" || view.provider_type == "gemini") && !trim(out.text).empty()) {
        // Takes a copy of the answer as it stands now, before document paths are rewritten and the
        // document list is appended.
        auto store = [dir = s->project_dir(), project_id = s->project_id(), type = view.provider_type,
                      answer = out.text] { plan_ws_store_answer(dir, project_id, type, answer); };
        // Awaited before the folder scan below, so the stored answer shows up there as a new
        // project plan and joins the turn's documents.
        co_await http::run_blocking(store);
      }
    }
  }

  // The plan documents of the turn.
  ojson explicit_docs = ojson::array();
  if (auto it = s->window_imported_plan_docs.find(window_id); it != s->window_imported_plan_docs.end())
    if (it->second.is_array()) explicit_docs = it->second;
  // Optional, so that a turn without a snapshot differs from one whose folder was empty: the first
  // skips the scan, the second treats each file as new.
  std::optional<PlanSnapshot> claude_before, project_before;
  if (auto it = s->window_claude_plan_snapshot.find(window_id); it != s->window_claude_plan_snapshot.end())
    claude_before = it->second;
  if (auto it = s->window_project_plan_snapshot.find(window_id); it != s->window_project_plan_snapshot.end())
    project_before = it->second;
  std::set<std::string> imported;
  if (auto it = s->window_imported_plan_sources.find(window_id); it != s->window_imported_plan_sources.end())
    for (const auto& [source, path] : it->second) imported.insert(source);
  // Cleared before the scan is awaited, so entries stored by a new turn during that wait are not
  // erased by this one.
  s->window_claude_plan_snapshot.erase(window_id);
  s->window_project_plan_snapshot.erase(window_id);
  s->window_imported_plan_sources.erase(window_id);
  s->window_imported_plan_docs.erase(window_id);
  PlanFolderDocs found;
  if (claude_before || project_before) {
    auto collect = [dir = s->project_dir(), project_id = s->project_id(), claude_before, project_before, imported] {
      return plan_ws_collect_folder_docs(dir, project_id, claude_before, project_before, imported);
    };
    found = co_await http::run_blocking(collect);
  }
  std::set<std::string> paths;
  // Imported documents come first, then the plans folder, then the project folder, and the first
  // record for a path wins. A copy placed in the project's plan folder can be found again by the
  // project scan, and is dropped here.
  for (const ojson* list : {&explicit_docs, &found.claude, &found.project}) {
    for (const auto& doc : *list) {
      std::string path = compact_text_at(doc, "path");
      if (path.empty() || !paths.insert(path).second) continue;
      out.documents.push_back(doc);
    }
  }
  if (out.documents.empty()) co_return out;
  // Has to precede the search for missing paths: a document mentioned by its plans-folder path
  // would otherwise also be appended to the list.
  out.text = _replace_claude_plan_paths(std::move(out.text), out.documents);
  std::vector<std::string> missing;
  for (const auto& doc : out.documents) {
    std::string path = compact_text_at(doc, "path");
    // A plain substring test. If the text names "plan/a.md" but not "plan/b.md", only the second
    // is added at the end.
    if (out.text.find(path) == std::string::npos) missing.push_back(path);
  }
  if (!missing.empty()) {
    out.text += "\n\n方案文档：";
    for (size_t i = 0; i < missing.size(); ++i) out.text += (i ? "、" : "") + missing[i];
  }
  co_return out;
}

// Announces documents in list order, waiting for each registration before its event is sent. It
// bypasses _prepare_plan_event, so these events carry an empty plan_id and no message or issue
// ids; the issue ids reach only the registration.
http::Task<void> plan_announce_documents(std::shared_ptr<ChatSocket> s, std::string window_id, ojson documents,
                                         std::vector<std::string> related_issue_ids) {
  if (!documents.is_array()) co_return;
  for (const auto& doc : documents) {
    std::string path = compact_text_at(doc, "path");
    if (path.empty()) continue;
    std::string title = compact_text_at(doc, "title");
    if (title.empty()) title = fs::path(path).filename().string();
    auto job = [dir = s->project_dir(), project_id = s->project_id(), module = s->module(), window_id, path, title,
                related_issue_ids] {
      plan_ws_register_window_doc(dir, project_id, module, window_id, path, title, "", "", related_issue_ids);
    };
    co_await http::run_blocking(job);
    s->send("plan_document", {{"plan_id", ""}, {"doc_path", path}, {"doc_title", title}, {"window_id", window_id}});
  }
}

}  // namespace quorvanel
