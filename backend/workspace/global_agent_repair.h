// backend/workspace/global_agent_repair.h: bringing every generated copy of the agent
// configuration back in line with its neutral source: the global servers and skills in the
// agent tools' user files (global_agent_store.h) and the rendered files of every registered
// project (backend/workspace/ecosystem/sync.h). The neutral sources are never changed.
//
// A preview counts, per kind of global source, the native targets (three per source: Claude,
// Codex, Gemini) that are missing, changed or unchanged, and the projects a repair would
// render. A repair re-projects and re-renders, then previews again:
//   preview:   {"success": true, "dry_run": true, "scope", "idempotent": true, "summary", "warnings"}
//   execution: {"success": true, "dry_run": false, "scope", "idempotent": true, "summary" (before),
//               "after", "execution": {"global": {"success": true}, "projects": {...}}, "warnings"}
// One project's failure is reported under its id and never stops the others; a failure of
// the global part propagates (the projects are then not rendered).
//
// Threads: any thread but the event loop (files, project renders).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <stdexcept>
#include <string_view>

namespace quorvanel::global_agent_repair {

// "all" (the tools' user files and the projects), "global", "projects".
inline constexpr std::array<std::string_view, 3> VALID_SCOPES = {"all", "global", "projects"};

// Returned with every result, in this order.
inline constexpr std::array<std::string_view, 3> REPAIR_WARNINGS = {
    "以 Quorvanel 中立源为准，平台投影是生成副本。",
    "不会删除 .kelvory/agent 下的中立源。",
    "投影文件里的手动修改可能被中立源覆盖；重复执行会跳过未变化内容。",
};

// A scope outside VALID_SCOPES: "invalid repair scope: <scope>".
class InvalidRepairScope : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The preview (dry run) or the execution of a repair of `scope`. Throws InvalidRepairScope
// before anything is read.
nlohmann::ordered_json repair_global_agent_projections(std::string_view scope = "all", bool dry_run = false);
nlohmann::ordered_json preview_global_agent_repair(std::string_view scope = "all");

}  // namespace quorvanel::global_agent_repair
