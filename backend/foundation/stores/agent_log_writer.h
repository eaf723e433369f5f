// backend/foundation/stores/agent_log_writer.h: the one writer of a project's agent.log.
//
// agent.log (in the project's .kelvory folder) holds one JSON object per line, with the
// separators ", " and ": " and non-ASCII text kept. Writers of one file are serialised within
// the process by a lock per path text (the text exactly as the caller wrote it); other
// processes are not guarded against.
//
// Threads: any thread but the event loop (appends block); writers of one path are serialised.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quorvanel {

struct AgentLogLimits {
  // After an append that leaves the file larger than this, it is cut to its last
  // `keep_bytes`, less the partial first line of that tail.
  uint64_t max_bytes = 104857600;  // 100 MiB
  uint64_t keep_bytes = 52428800;  // 50 MiB
};

// Appends `entry` as one line (creating the folder when missing). A failed append throws
// (std::system_error); a failed trim is only logged.
void write_agent_log(const std::filesystem::path& path, const nlohmann::ordered_json& entry,
                     const AgentLogLimits& limits = {});
void write_agent_log(const std::filesystem::path& path, const nlohmann::json& entry,
                     const AgentLogLimits& limits = {});
// Appends lines already made (each one JSON object, without its line end) in one write under
// the same lock, then trims as above. Nothing for an empty list.
void write_agent_log_lines(const std::filesystem::path& path, const std::vector<std::string>& lines,
                           const AgentLogLimits& limits = {});

// The last `count` lines of a JSON-lines file, each parsed as JSON, oldest first: a file under
// 524288 bytes is read whole, a larger one only its last count x 300 bytes (the partial first
// line dropped). Lines that do not parse are skipped; a missing or empty file, or a read
// failure, gives an empty list.
std::vector<nlohmann::ordered_json> tail_jsonl_file(const std::filesystem::path& path, size_t count);

// Tests only: the writers' lock of `path` (the same text a writer is given), held until the
// answer is released, so that a writer of that path waits for it as for a slow disk.
std::unique_lock<std::mutex> hold_agent_log_for_tests(const std::filesystem::path& path);

}  // namespace quorvanel
