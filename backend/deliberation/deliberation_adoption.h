// backend/deliberation/deliberation_adoption.h: the parts of adopting a deliberation answer
// that need no runner: choosing the adopted response, the preview of what it leaves open,
// the target document (one writable referenced document in place, else a generated
// `deliberation-docs/<name>.md`), the adoption context and prompt, the files an adoption
// run left, and the document extracted from a text answer.
//
//   auto pick = select_adopted_response(session, {.provider_id = "cl-1"}, false);
//   AdoptionTarget target = select_adoption_target(project_dir, session);
//   std::string prompt = build_adoption_prompt(target, build_adoption_context(session, *pick, ""));
//
// Only files created or changed after the adoption started count as its output: the state
// of the candidate files is taken before the run (`snapshot_adoption_files`) and compared
// afterwards, so an in-place target the run left as it was is never counted as written.
//
// Threads: pure functions, except that the target choice creates `deliberation-docs` and the
// file functions read the project folder; callers hold no lock while touching files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel {

struct AdoptionSelector {
  std::string provider_id;
  std::optional<int64_t> round_num;
  std::optional<std::string> response_id;
  std::optional<std::string> participant_id;
};

struct AdoptedResponse {
  nlohmann::ordered_json response;
  int64_t round_num = -1;
  std::string participant_id;  // the response's, else the selector's
};

// The adopted response (Part of adopt: an empty output counts as none), or for the preview
// (`for_preview`) the first candidate found whatever its output.
std::optional<AdoptedResponse> select_adopted_response(const nlohmann::ordered_json& session,
                                                       const AdoptionSelector& selector, bool for_preview);
// {provider_id, provider_name, participant_id, round_num, response_id, referenced_brief_rounds,
// unresolved_differences, unanswered_questions, missing_context_hints, context_audit}.
nlohmann::ordered_json build_adoption_preview(const nlohmann::ordered_json& session, const std::string& provider_id,
                                              const AdoptedResponse& picked);
nlohmann::ordered_json empty_adoption_preview();

// The session name without < > : " / \ | ? *, trimmed, blanks made "-"; "adoption" when
// nothing remains.
std::string adoption_safe_name(const std::string& session_name);

struct AdoptionTarget {
  std::filesystem::path path;  // absolute
  bool in_place = false;
};
// Exactly one writable referenced document inside the project: it, in place; else the first
// free generated name (the folder is created).
AdoptionTarget select_adoption_target(const std::filesystem::path& project_dir, const nlohmann::ordered_json& session);

std::string build_adoption_context(const nlohmann::ordered_json& session, const AdoptedResponse& picked,
                                   const std::string& main_context);
std::string build_adoption_prompt(const AdoptionTarget& target, const std::string& context);

// The state of the files an adoption may write, before its run: path -> (modification time
// in ns, size).
using AdoptionFileState = std::map<std::string, std::pair<int64_t, uintmax_t>>;
AdoptionFileState snapshot_adoption_files(const AdoptionTarget& target, const std::string& session_id);
// The files the run created or changed, in the order of the lookup (target, then the files
// named by the target's stem and "-", else those named by the session id; never .json).
// Without a snapshot (the process restarted), files changed since `started_at` count.
std::vector<std::filesystem::path> adoption_files_written(const AdoptionTarget& target, const std::string& session_id,
                                                          const std::optional<AdoptionFileState>& before,
                                                          double started_at);

// From the first Markdown heading line of level 1 to 3 to the end, trimmed; none when there
// is no such line or fewer than 200 characters remain.
std::optional<std::string> extract_adoption_document(const std::string& output);

}  // namespace quorvanel
