// backend/system/os_integration_service.h: the desktop reached through the backend: a native
// folder picker, opening a file or folder in the code editor, opening a link in the default
// browser and showing a path in the file manager. Each answers {success, ...} or
// {success false, error}; none throws.
//
// What may be opened is limited: links only with http, https or mailto (or an in-app page,
// "/..."); paths for the editor and the file manager only when they exist and lie inside a
// folder of a registered project.
//
// Threads: any thread but the event loop (the picker waits for its dialog; the other
// operations start their program and hand it to a reaper thread).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace quorvanel::system_service {

nlohmann::ordered_json select_folder();
nlohmann::ordered_json open_in_vscode(const std::string& path);
nlohmann::ordered_json open_external(const std::string& target);
nlohmann::ordered_json open_path(const std::string& path);

// The backend's base address for in-app pages: KELVORY_DESKTOP_BASE_URL without a trailing
// "/", else http://127.0.0.1:38000.
std::string desktop_base_url();

}  // namespace quorvanel::system_service
