// tests/backend/memory/memory_test_util.h: real project memory files for the memory tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_files.h"
#include "backend/memory/user_memory_service.h"
#include "tests/support/test_support.h"

namespace quorvanel::memory_test {

// The project's automatic memory switch, written through the memory settings.
inline void set_auto_memory(const std::filesystem::path& project_dir, bool on) {
  user_memory_service::update_user_memory_settings(project_dir,
                                                   nlohmann::ordered_json{{"auto_pattern_memory_enabled", on}});
}

// patterns.md holding the header and `entries` as given.
inline void write_patterns(const std::filesystem::path& project_dir, const std::vector<std::string>& entries) {
  std::string text = "# Project Patterns\n\n";
  for (const auto& e : entries) text += e;
  qvtest::write_file(memory_files::patterns_file(project_dir).display(), text);
}

}  // namespace quorvanel::memory_test
