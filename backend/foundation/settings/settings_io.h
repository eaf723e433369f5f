// backend/foundation/settings/settings_io.h: Claude-style JSON settings files (the agent tools' own
// settings.json files): read, tolerant cleaning, write.
//
// Threads: any thread but the event loop (they block on the file). Nothing is shared; callers
// serialise the writers of one file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::settings_io {

// The file's JSON object (key order kept); an empty object when the file is missing or
// can't be read or parsed as an object. Never throws for a bad file.
nlohmann::ordered_json read_settings(const std::filesystem::path& path);

// Like read_settings, but tells a failed read apart: an empty object for a missing file,
// nullopt for a file that exists and can't be read or parsed as an object. Read-modify-write
// callers use this so that a file they could not read is never replaced.
std::optional<nlohmann::ordered_json> try_read_settings(const std::filesystem::path& path);

// Writes the object as 2-space JSON (non-ASCII kept), creating missing folders. The file is
// replaced atomically and created owner-only (0600): these files may carry credentials.
// A symbolic link is followed, so the file it points to is the one replaced.
void write_settings(const std::filesystem::path& path, const nlohmann::ordered_json& settings);

// JSON text with line comments ("//" to the end of the line) and trailing commas (before
// "}" or "]") removed. Text inside strings is never touched, so "https://..." survives.
std::string strip_comments_and_trailing_commas(std::string_view text);

}  // namespace quorvanel::settings_io
