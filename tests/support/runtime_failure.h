// tests/support/runtime_failure.h: the failure context of a failed Android Gradle build, the
// usual input of the runtime failure analysis tests.
#pragma once

#include <string>
#include <utility>

#include "backend/runtime/failure_analysis/failure_records.h"

namespace qvtest {

// Project "p1", operation "android-build-42", runtime kind "android", operation "build",
// command "./gradlew assembleDebug", with the given output tails.
inline quorvanel::FailureContext android_build_failure(std::string stdout_tail, std::string stderr_tail = "") {
  quorvanel::FailureContext c;
  c.project_id = "p1";
  c.operation_id = "android-build-42";
  c.runtime_kind = "android";
  c.operation = "build";
  c.command = {"./gradlew", "assembleDebug"};
  c.stdout_tail = std::move(stdout_tail);
  c.stderr_tail = std::move(stderr_tail);
  return c;
}

}  // namespace qvtest
