// backend/system/diagnostics_service.h: a snapshot of what the backend is doing (every CLI task
// slot, every chat window, the recent traces) and the diagnostics archive that packs it with
// the log tails, for a problem report.
//
// The archive ("quorvanel-diagnostics-<UTC time>.zip" in <Downloads>/Quorvanel/diagnostics,
// else under Desktop, the temporary folder, the working folder) holds
// diagnostics/summary.json, logs/{app.log, desktop-host.log, frontend.log} (800-line tails)
// and traces/<trace id>.json. Everything in it goes through mask_diagnostics_text first
// (bearer tokens, keys, auth tokens, passwords, URL credentials): the file leaves the
// computer. It is created owner-only (0600) under a name no other export has: a second
// export within the same second gets "-2", "-3", ... before ".zip".
//
// Threads: any thread but the event loop (files, the task slot and window snapshots).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::diagnostics_service {

// {ts, tasks (one snapshot per CLI task slot), windows (the chat windows' records)}.
nlohmann::ordered_json get_processes();
// {ts, log_dir, recent_traces (at most 60 of at most 200 events), processes}.
nlohmann::ordered_json get_diagnostics();
// Writes the archive; {ok: true, path, directory, ts}. Throws when no folder can be made or
// the archive can't be written (HTTP 500).
nlohmann::ordered_json export_diagnostics();

// The folder the archives go to (created): see above.
std::filesystem::path export_directory();
// A single file name for an archive entry: the last path component of `name`, `fallback`
// for "", "." and "..".
std::string entry_file_name(std::string_view name, std::string_view fallback);
// `text` with secrets hidden: mask_secrets, the user information of URLs, and bare keys that
// carry a vendor or bridge token prefix ("sk-...", "vdr_...").
std::string mask_diagnostics_text(std::string_view text);

}  // namespace quorvanel::diagnostics_service
