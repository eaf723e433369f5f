#include "backend/issues/test_report_contract.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

class UncheckedTestReport final : public TestReportContractCheck {
 public:
  TestReportCheckResult validate(const nlohmann::ordered_json& run) const override {
    get_logger("test_report_contract")
        ->info("test_run {}: not checked (no test report contract installed)",
               run.is_object() && run.contains("id") ? run["id"].dump() : "?");
    return {};
  }
};

std::mutex& contract_mutex() {
  static std::mutex mu;
  return mu;
}

// Call with contract_mutex held; the reference itself gives no protection.
std::shared_ptr<const TestReportContractCheck>& installed_contract() {
  static std::shared_ptr<const TestReportContractCheck> check;
  return check;
}

}  // namespace

void set_test_report_contract(std::shared_ptr<const TestReportContractCheck> check) {
  std::lock_guard lock(contract_mutex());
  installed_contract() = std::move(check);
}

std::shared_ptr<const TestReportContractCheck> test_report_contract() {
  {
    std::lock_guard lock(contract_mutex());
    // Returns a copy of the pointer, so a caller's check stays alive even if another thread
    // replaces it meanwhile.
    if (installed_contract()) return installed_contract();
  }
  static const auto stand_in = std::make_shared<const UncheckedTestReport>();
  return stand_in;
}

}  // namespace quorvanel
