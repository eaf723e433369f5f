// backend/issues/coverage_analyzer.h: the test coverage of a user's project, measured on
// request, and its Markdown report.
//
// The backend is measured with `python3 -m pytest --cov=. --cov-report=json:<file> --cov-report=term`
// in the project folder (when it has pytest.ini or pyproject.toml), <file> in a private folder
// of the run, the front end with `npm run test:coverage` in `frontend` (when it has
// package.json); then the summaries the tools wrote are read: that file, and
// `frontend/coverage/coverage-summary.json` when the script wrote it during this run. No file
// of the project is removed or replaced, and a file left by an earlier run is never read as
// this run's result: a tool that writes nothing measured nothing.
//
// Data: {total_coverage, files: [{file, coverage, statements, missing, covered}],
//        summary: {statements, missing, covered}} (the backend's counts).
//
// Each tool runs without a shell in a process group of its own with a limit of
// COVERAGE_RUN_TIMEOUT; its output is captured within COVERAGE_MAX_OUTPUT_BYTES and not used.
//
// Threads: run_coverage_analysis any thread but the event loop (it blocks for minutes);
// generate_coverage_report any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvanel {

inline constexpr std::chrono::seconds COVERAGE_RUN_TIMEOUT{120};
inline constexpr size_t COVERAGE_MAX_OUTPUT_BYTES = 256 * 1024;
// A summary file larger than this is not read (the measurement fails).
inline constexpr size_t COVERAGE_MAX_SUMMARY_BYTES = 64 * 1024 * 1024;

// Target "all", "backend", "frontend" or "unit"; nullopt when no file was measured or the
// backend measurement failed (a front-end failure keeps the backend's data).
std::optional<nlohmann::ordered_json> run_coverage_analysis(const std::filesystem::path& project_dir,
                                                            const std::string& target = "all");

std::string generate_coverage_report(const nlohmann::ordered_json& data);

}  // namespace quorvanel
