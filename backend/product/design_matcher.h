// backend/product/design_matcher.h: gives a project a design guide to build against: one
// of the design references shipped in resources/design-references is chosen for a product
// description and copied into the project as DESIGN.md, which is never replaced afterwards.
//
// The choice is asked of an agent (one turn of the kind the product chat uses); the agent
// runners lie far above this helper, so the application hands the asking in through
// DesignMatcherHooks at start-up (backend/app/service_wiring.cpp). When the agent gives no
// valid answer, the keyword index of INDEX.json decides.
//
// Threads: any thread but the event loop (files are read and copied, and the agent turn
// blocks for seconds); callers run it on the worker pool. Overlapping calls for one project
// are not serialised: the second copy of the same reference replaces the first.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvanel {

// What the matcher takes from the application: a process-wide record
// (backend/utils/process_object.h).
struct DesignMatcherHooks {
  // Runs one agent turn (at most 1 turn, no tools, no permission prompts) for the project
  // folder (nullopt: none) with the system and user prompts and answers the reply text;
  // throws on failure. Without it the agent choice gives nothing.
  std::function<std::string(const std::optional<std::filesystem::path>& project_dir, const std::string& system_prompt,
                            const std::string& user_prompt)>
      ask_agent;
};

// resources/design-references of the resource root (resolve_resource_dir).
std::filesystem::path design_references_dir();

// INDEX.json parsed; an empty object when it does not exist. Throws when it does not parse.
nlohmann::ordered_json _load_index();
// The reply cleaned: trimmed, lower-cased, a code fence and quotes and stops stripped, the
// first line kept.
std::string _normalize_design_name(const std::optional<std::string>& answer);

// The agent's choice among `files`, or nullopt (every failure is logged and gives nullopt,
// except an INDEX.json that does not parse, which throws).
std::optional<std::string> match_design_with_ai(const std::string& description,
                                                const std::optional<std::filesystem::path>& project_dir = std::nullopt);
// The keyword choice: the category with the most keywords in the description (the earlier
// one on a tie), else `default_design` ("vercel" when absent); nullopt without an index.
std::optional<std::string> match_design(const std::string& description);

// Copies the chosen reference to <project_dir>/DESIGN.md unless that exists; true when it
// was copied. Throws only when INDEX.json does not parse.
bool copy_design_to_project(const std::filesystem::path& project_dir, const std::string& description);

}  // namespace quorvanel
