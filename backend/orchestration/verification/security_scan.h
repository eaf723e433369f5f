// backend/orchestration/verification/security_scan.h: the scan of a project's source folders
// for risky code patterns after each coded feature ("安全性检查"): SQL built by f-string,
// hard-coded credentials, eval and raw HTML injection, with exemptions for test files and
// known-safe uses.
//
// The folders are `src` inside the metadata's `frontend_root` and its `backend_root` (by
// default frontend/src and backend), kept inside the project folder. Paths are judged
// relative to the project folder: a component node_modules, __pycache__, .venv, venv, dist or
// build is passed over, and the test-file rule looks at the same components, so where the
// project itself lies changes nothing. Each file is read once and matched line by line (a
// match lies within a line); a file that is not UTF-8 is decoded with replacement and still
// scanned. What could not be scanned is an issue, never a quiet pass: a file over
// `max_file_bytes`, lines over `max_line_bytes`, and a pattern that hit its match limits.
// `details` carries `scanned_files` and `scan_folders`; with no source file at all the check
// did not run (details "skipped").
//
// Threads: any thread but the event loop (it reads the tree).
#pragma once

#include <cstddef>
#include <filesystem>

#include "backend/orchestration/verification/check_result.h"
#include "backend/utils/pcre_pattern.h"

namespace quorvanel {

struct SecurityScanLimits {
  size_t max_file_bytes = size_t{64} << 20;
  size_t max_line_bytes = size_t{1} << 20;
  MatchLimits match;
};

CheckResult check_security_patterns(const std::filesystem::path& project_dir, const SecurityScanLimits& limits = {});

// Whether a path relative to the project folder names a test file: a component test, tests,
// spec or __tests__, or a file name beginning "test_" or ending "_test.py", ".test.ts",
// ".test.tsx", ".spec.ts" or ".spec.tsx" (letter case ignored).
bool is_test_file_path(const std::filesystem::path& relative);

}  // namespace quorvanel
