// backend/foundation/settings/validator.h: the validation commands a project's own files suggest.
//
// Threads: any thread but the event loop (it reads the project's package.json).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>

namespace quorvanel {

// From the first package.json of the project folder, `frontend`, `app` or `src`:
// {"lint": {...}, "build": {...}, "playwright": {"enabled": false, "url", "tests": []}}, each
// command an argument list (["npm", "run", script]; without a build script but with a script
// running "vite build" or "next build", the tool's one-shot ["npx", "--no", tool, "build"]).
// Without a usable package.json every check is disabled.
nlohmann::ordered_json detect_validation_commands(const std::filesystem::path& project_dir);

}  // namespace quorvanel
