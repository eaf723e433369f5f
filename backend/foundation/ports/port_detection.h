// backend/foundation/ports/port_detection.h: the port an imported project already uses.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvanel {

// The port named by the project's framework configuration files (environment files, package
// scripts, front-end and server framework configuration), 1024..65535, or nullopt. Throws only
// for a text file it cannot read. Walks the project tree once for settings.py files.
std::optional<int> detect_project_port(const std::filesystem::path& project_dir);

}  // namespace quorvanel
