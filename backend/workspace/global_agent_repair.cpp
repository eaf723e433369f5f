/*
 * Compares the global MCP servers and skills with their copies in the three tools' user files, and
 * on request writes those copies again and re-renders the registered projects. Both entry points
 * check the scope first, then collect counts through repair_summary, which picks the counting
 * functions by scope. An execution takes that summary before it writes, syncs the global part,
 * then the projects, and takes the summary a second time, so a caller can compare both states. The
 * counts are worked out afresh on each call.
 */
#include "backend/workspace/global_agent_repair.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/foundation/settings/settings_io.h"
#include "backend/workspace/ecosystem/sync.h"
#include "backend/workspace/global_agent_residuals.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel::global_agent_repair {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
namespace gas = global_agent_store;

const NamedLogger repair_log{"global_agent_repair"};

// Answers a reference into `data`, or to a shared empty object when the key is absent or holds
// something else, so callers can chain lookups without checks. `data` must outlive the result.
const ojson& repair_object_at(const ojson& data, const char* key) {
  static const ojson empty = ojson::object();
  if (!data.is_object()) return empty;
  auto it = data.find(key);
  return it != data.end() && it->is_object() ? *it : empty;
}

// Keeps targets equal to missing + changed + unchanged. With 2 sources there are 6 targets; if 1
// is missing and 2 are changed, 3 are unchanged and will_write is 3.
struct RepairStats {
  int sources = 0;
  int targets = 0;
  int missing = 0;
  int changed = 0;
  int unchanged = 0;

  // `matches` is ignored for a target that does not exist, so an absent copy is never counted as
  // changed too.
  void count(bool exists, bool matches) {
    ++targets;
    if (!exists) ++missing;
    else if (!matches) ++changed;
    else ++unchanged;
  }
  ojson to_json() const {
    return ojson{{"sources", sources}, {"targets", targets},     {"missing", missing},
                 {"changed", changed}, {"unchanged", unchanged}, {"will_write", missing + changed}};
  }
};

// Whether `block` stands whole in the Codex config text: at the start of a line, and what
// follows it is the end of the text, an empty line, another table or a marker line (not one
// more key of the same table).
bool repair_codex_block_present(const std::string& text, const std::string& block) {
  // A hit in the middle of a line or with more keys after it is not the end of the search: a later
  // occurrence may still stand whole.
  for (size_t pos = text.find(block); pos != std::string::npos; pos = text.find(block, pos + 1)) {
    if (pos != 0 && text[pos - 1] != '\n') continue;
    const size_t after = pos + block.size();
    if (after == text.size()) return true;
    if (text[after] != '\n') continue;
    const std::string_view rest = std::string_view(text).substr(after + 1);
    // If the block is followed by a line such as `args = []`, that key still belongs to the
    // block's table, so the table on disk differs from the rendered one and this hit is rejected.
    if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos || rest.starts_with("\n") ||
        rest.starts_with("\r\n") || rest.starts_with("[") || rest.starts_with(gas::MANAGED_MARKER))
      return true;
  }
  return false;
}

// Reads each tool's file once, then judges every server against all three. Claude's copy is spread
// over two files, while Codex and Gemini are compared with the entry merged with the local values.
ojson repair_mcp_stats() {
  RepairStats stats;
  const ojson mcp = gas::read_global_mcp();
  const ojson local = gas::read_global_mcp_local();
  const ojson& servers = repair_object_at(mcp, "servers");
  stats.sources = static_cast<int>(servers.size());
  if (servers.empty()) return stats.to_json();
  const ojson claude = settings_io::read_settings(gas::claude_settings_path());
  const ojson claude_local = settings_io::read_settings(gas::claude_local_settings_path());
  const ojson gemini = settings_io::read_settings(gas::gemini_global_settings_path());
  // A config that can't be read counts as empty text, so every server is then missing for Codex.
  const std::string codex = read_text_file(gas::codex_global_config_path()).value_or("");
  const auto codex_names = global_agent_residuals::codex_mcp_server_names(codex);
  const ojson& claude_servers = repair_object_at(claude, "mcpServers");
  const ojson& claude_local_servers = repair_object_at(claude_local, "mcpServers");
  const ojson& gemini_servers = repair_object_at(gemini, "mcpServers");
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    const std::string& name = it.key();
    const ojson effective = gas::_mcp_with_local_env(name, it.value(), local);
    const ojson& local_entry = repair_object_at(repair_object_at(local, "servers"), name.c_str());
    const ojson secret = local_entry.contains("env") && local_entry["env"].is_object() ? local_entry["env"] : ojson::object();

    const bool claude_exists = claude_servers.contains(name);
    bool claude_matches = claude_exists && json_equal_unordered(claude_servers[name], it.value());
    // The main settings must equal the shared entry without the local env. The local settings must
    // hold exactly that env or, when there is none, no entry of this name; a leftover local entry
    // therefore makes the target changed.
    if (claude_matches) {
      if (!secret.empty()) {
        const ojson& entry = repair_object_at(claude_local_servers, name.c_str());
        claude_matches = entry.contains("env") && json_equal_unordered(entry["env"], secret);
      } else {
        claude_matches = !claude_local_servers.contains(name);
      }
    }
    stats.count(claude_exists, claude_matches);

    const bool codex_exists = std::find(codex_names.begin(), codex_names.end(), name) != codex_names.end();
    // Codex is compared as text, not as parsed values: a table of the right name whose lines were
    // reordered by hand counts as changed.
    stats.count(codex_exists, codex_exists && repair_codex_block_present(codex, gas::_codex_mcp_block(name, effective)));

    const bool gemini_exists = gemini_servers.contains(name);
    stats.count(gemini_exists, gemini_exists && json_equal_unordered(gemini_servers[name], effective));
  }
  return stats.to_json();
}

// Hashes each source folder once and compares it with the folder of the same name in each tool's
// skills directory.
ojson repair_skill_stats() {
  RepairStats stats;
  const auto names = gas::get_global_skill_names();
  stats.sources = static_cast<int>(names.size());
  for (const auto& name : names) {
    const std::string hash = gas::_hash_tree(gas::global_skills_dir() / name);
    for (const fs::path& dir : {gas::claude_global_skills_dir(), gas::codex_global_skills_dir(), gas::gemini_global_skills_dir()}) {
      std::error_code ec;
      const fs::path target = dir / name;
      // Something other than a directory at the target, or an error while looking, counts as
      // missing, and no hash is taken.
      const bool exists = fs::is_directory(target, ec);
      stats.count(exists, exists && gas::_hash_tree(target) == hash);
    }
  }
  return stats.to_json();
}

bool repair_project_present(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Nothing is rendered here, so it can only tell which projects have a path on disk, not which
// files would change; hence preview_exact is false. Of 5 projects with 1 path gone, will_sync is 4
// and missing is 1.
ojson repair_projects_preview() {
  const ojson projects = project_data::load_projects();
  ojson errors = ojson::object();
  int will_sync = 0;
  for (auto it = projects.begin(); it != projects.end(); ++it) {
    if (repair_project_present(text_field(it.value(), "path"))) {
      ++will_sync;
    } else {
      errors[it.key()] = "project_path_missing";
    }
  }
  return ojson{{"total", projects.size()},
               {"will_sync", will_sync},
               {"missing", errors.size()},
               {"errors", errors},
               {"preview_exact", false}};
}

bool repair_has_global(std::string_view scope) { return scope == "all" || scope == "global"; }
bool repair_has_projects(std::string_view scope) { return scope == "all" || scope == "projects"; }

// Only the parts inside the scope get a key, so a reader must not expect both "global" and
// "projects".
ojson repair_summary(std::string_view scope) {
  ojson summary = ojson::object();
  if (repair_has_global(scope)) summary["global"] = ojson{{"mcp", repair_mcp_stats()}, {"skills", repair_skill_stats()}};
  if (repair_has_projects(scope)) summary["projects"] = repair_projects_preview();
  return summary;
}

ojson repair_warnings() {
  ojson out = ojson::array();
  for (auto w : REPAIR_WARNINGS) out.push_back(std::string(w));
  return out;
}

// Has to run before repair_summary: an unknown scope matches neither part there and would give an
// empty summary instead of an error.
void repair_check_scope(std::string_view scope) {
  if (std::find(VALID_SCOPES.begin(), VALID_SCOPES.end(), scope) == VALID_SCOPES.end())
    throw InvalidRepairScope("invalid repair scope: " + std::string(scope));
}

// Renders the projects one after another and sums up their files per platform, per project and
// overall. An id ends up either in synced or in errors.
ojson repair_projects() {
  ojson synced = ojson::array();
  ojson errors = ojson::object();
  ojson details = ojson::object();
  int written = 0;
  int skipped = 0;
  const ojson projects = project_data::load_projects();
  for (auto it = projects.begin(); it != projects.end(); ++it) {
    const std::string path = text_field(it.value(), "path");
    if (!repair_project_present(path)) {
      errors[it.key()] = "project_path_missing";
      continue;
    }
    std::map<std::string, SyncResult> results;
    // Caught per project so that the loop goes on; a project that throws gets no entry in details
    // and adds nothing to the totals.
    try {
      results = sync_project_artifacts(path, "global_agent_repair");
    } catch (const std::exception& e) {
      repair_log()->warn("修复项目投影失败: {}: {}", path, e.what());
      errors[it.key()] = e.what();
      continue;
    }
    ojson platforms = ojson::object();
    ojson project_errors = ojson::array();
    int project_written = 0;
    int project_skipped = 0;
    for (const auto& [platform, result] : results) {
      int w = 0;
      int s = 0;
      // Each rendered file adds one to either written or skipped, depending on whether it was
      // actually written.
      auto tally = [&](const RenderedFile& f) { (f.written ? w : s) += 1; };
      if (result.instructions) tally(*result.instructions);
      if (result.mcp) tally(*result.mcp);
      for (const auto& f : result.skills) tally(f);
      platforms[platform] = ojson{{"written", w}, {"skipped", s}, {"errors", result.errors}};
      for (const auto& e : result.errors) project_errors.push_back(e);
      project_written += w;
      project_skipped += s;
    }
    details[it.key()] = ojson{{"platforms", platforms},
                              {"written", project_written},
                              {"skipped", project_skipped},
                              {"errors", project_errors}};
    written += project_written;
    skipped += project_skipped;
    // One platform error is enough to keep the project out of synced, although the files its other
    // platforms wrote stay in the totals. Two errors "a" and "b" are reported as "a; b".
    if (project_errors.empty()) {
      synced.push_back(it.key());
    } else {
      std::string joined;
      for (const auto& e : project_errors) joined += (joined.empty() ? "" : "; ") + e.get<std::string>();
      errors[it.key()] = joined;
    }
  }
  return ojson{{"synced", synced}, {"errors", errors}, {"details", details}, {"written", written}, {"skipped", skipped}};
}

}  // namespace

ojson preview_global_agent_repair(std::string_view scope) {
  repair_check_scope(scope);
  return ojson{{"success", true},
               {"dry_run", true},
               {"scope", std::string(scope)},
               {"idempotent", true},
               {"summary", repair_summary(scope)},
               {"warnings", repair_warnings()}};
}

ojson repair_global_agent_projections(std::string_view scope, bool dry_run) {
  repair_check_scope(scope);
  if (dry_run) return preview_global_agent_repair(scope);
  // Must be taken before the sync below, or it would describe the state after the repair.
  const ojson before = repair_summary(scope);
  ojson execution = ojson::object();
  if (repair_has_global(scope)) {
    gas::sync_global_projections();
    execution["global"] = ojson{{"success", true}};
  }
  if (repair_has_projects(scope)) execution["projects"] = repair_projects();
  return ojson{{"success", true},
               {"dry_run", false},
               {"scope", std::string(scope)},
               {"idempotent", true},
               {"summary", before},
               {"after", repair_summary(scope)},
               {"execution", execution},
               {"warnings", repair_warnings()}};
}

}  // namespace quorvanel::global_agent_repair
