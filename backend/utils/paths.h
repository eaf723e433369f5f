// backend/utils/paths.h: the folders every module agrees on.
//
// Threads: any thread.
#pragma once

#include <filesystem>

namespace quorvanel {

// $HOME, else the password database entry, else the temporary folder.
std::filesystem::path home_dir();
// The backend's data folder ~/.kelvory (read afresh on every call, so tests can move HOME).
std::filesystem::path data_dir();
// The folder that holds the running executable.
std::filesystem::path executable_dir();

}  // namespace quorvanel
