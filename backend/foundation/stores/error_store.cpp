/*
 * Keeps a bounded list of error records per project in a map guarded by one mutex. push_error adds
 * at the back and drops from the front, get_errors hands out copies that callers can use without
 * the lock, and clear_errors removes the project's entry.
 */
#include "backend/foundation/stores/error_store.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/utils/time_format.h"

namespace quorvanel {
namespace {

std::mutex g_error_store_mu;
std::unordered_map<std::string, std::deque<ModelErrorRecord>> g_errors;

}  // namespace

nlohmann::ordered_json ModelErrorRecord::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["time"] = time;
  j["source"] = source;
  j["error_type"] = error_type;
  j["message"] = message;
  j["detail"] = detail;
  j["retried"] = retried;
  j["is_model_error"] = is_model_error;
  return j;
}

void push_error(const std::string& project_id, const std::string& source, const std::string& error_type,
                const std::string& message, const std::string& detail, int64_t retried) {
  // One clock reading feeds both id and time, so the two agree. The microseconds are padded to six
  // digits: 42 becomes 000042.
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  ModelErrorRecord r;
  r.id = fmt::format("{}_{}{:06d}", source, format_local(now, "%Y%m%d%H%M%S"), micros);
  r.time = local_iso_micros(now);
  r.source = source;
  r.error_type = error_type;
  r.message = message;
  r.detail = detail;
  r.retried = retried;
  // The record is built before locking to keep the locked part short. Records are therefore
  // ordered by who got the lock first, which can differ slightly from their times.
  std::lock_guard lock(g_error_store_mu);
  auto& list = g_errors[project_id];
  list.push_back(std::move(r));
  while (list.size() > MAX_ERRORS_PER_PROJECT) list.pop_front();
}

std::vector<ModelErrorRecord> get_errors(const std::string& project_id) {
  std::lock_guard lock(g_error_store_mu);
  // find is used because operator[] would create an empty list for each unknown project asked
  // about.
  auto it = g_errors.find(project_id);
  if (it == g_errors.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void clear_errors(const std::string& project_id) {
  std::lock_guard lock(g_error_store_mu);
  g_errors.erase(project_id);
}

}  // namespace quorvanel
