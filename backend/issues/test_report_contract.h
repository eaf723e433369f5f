// backend/issues/test_report_contract.h: the check a stored test run passes through.
//
// The record shape of a test run is checked by the development engine's file contracts, which
// sit above this library; the engine hands its check in at start-up. Until one is set, the
// stand-in checks nothing and says so ("not checked"), so no caller mistakes the missing check
// for a passed one.
//
// Threads: any thread (one lock guards the installed check).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quorvanel {

struct TestReportCheckResult {
  // False when no check ran at all (the stand-in).
  bool checked = false;
  bool passed = false;
  // The messages of the error-level violations.
  std::vector<std::string> errors;
};

class TestReportContractCheck {
 public:
  virtual ~TestReportContractCheck() = default;
  virtual TestReportCheckResult validate(const nlohmann::ordered_json& run) const = 0;
};

// Installs the check (nullptr: the stand-in again).
void set_test_report_contract(std::shared_ptr<const TestReportContractCheck> check);
// The installed check, or the stand-in.
std::shared_ptr<const TestReportContractCheck> test_report_contract();

}  // namespace quorvanel
