#include "backend/bridge/bridge_product_routes.h"

#include <nlohmann/json.hpp>

#include "backend/agents/cli_task_manager.h"
#include "backend/bridge/bridge_chat.h"
#include "backend/bridge/bridge_project_lookup.h"
#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/response.h"
#include "backend/product/product_stage_service.h"
#include "backend/project_services/dev_requirements_job.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

constexpr const char* kDefaultWindow = "default";

struct UpdateStageRequest {
  int64_t stage_id = 0;
  void read(http::JsonReader& r) { r.required("stage_id", stage_id); }
};

struct CompleteStageRequest {
  std::vector<std::string> outputs;
  void read(http::JsonReader& r) { r.optional("outputs", outputs); }
};

struct GenerateDevReqRequest {
  std::string strategy = "auto";
  std::string window_id = kDefaultWindow;
  std::string hint;
  void read(http::JsonReader& r) {
    r.optional("strategy", strategy);
    r.optional("window_id", window_id);
    r.optional("hint", hint);
    // Any other strategy would reach the converter unchecked (and overwrite without a backup).
    if (strategy != "auto" && strategy != "merge" && strategy != "overwrite")
      r.invalid("strategy", "enum", "Input should be 'auto', 'merge' or 'overwrite'");
  }
};

// A window id names a stored file of the stage service: one that could leave its folder is
// refused before any service sees it.
std::string plain_window(const std::string& window_id) {
  if (!is_plain_chat_name(window_id)) throw http::HttpError(400, "Invalid window_id: " + window_id);
  return window_id;
}

std::string stage_window(const http::Request& req) {
  return plain_window(req.query_param("window_id").value_or(kDefaultWindow));
}

// The stage id of the path: a whole number, else 422 as a request that does not fit.
int64_t stage_param(const http::Request& req) {
  const std::string& raw = req.path_param("stage_id");
  const bool negative = !raw.empty() && raw[0] == '-';
  const std::string digits = negative ? raw.substr(1) : raw;
  if (digits.empty() || digits.size() > 12 || !all_digits(digits))
    throw http::HttpError::with_ordered_json(
        422, oj::array({{{"type", "int_parsing"},
                         {"loc", {"path", "stage_id"}},
                         {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                         {"input", raw}}}));
  return negative ? -std::stoll(digits) : std::stoll(digits);
}

http::Response product_answer(const oj& body) { return http::Response::ordered_json(body); }

}  // namespace

http::Router bridge_product_routes() {
  http::Router r;
  const std::vector<http::Guard> read = {auth::RequireVideruToken("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruToken("operate")};

  r.get("/status", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    oj answer = oj::object();
    if (cli_task_manager().has_running_task(project_id, DEV_REQUIREMENTS_SLOT)) {
      answer["status"] = "processing";
      const std::optional<double> started = cli_task_manager().get_started_at(project_id, DEV_REQUIREMENTS_SLOT);
      answer["started_at"] = json_or_null<oj>(started);
    } else {
      answer["status"] = "idle";
    }
    return product_answer(answer);
  }, read);

  r.get("/stages", [](http::Request& req) {
    const fs::path dir = bridge_project_dir(req.path_param("project_id"));
    return product_answer(product_stage_service().load_stages(dir, stage_window(req)));
  }, read);
  r.put("/stages/current", [](http::Request& req) {
    const fs::path dir = bridge_project_dir(req.path_param("project_id"));
    const std::string window_id = stage_window(req);
    const auto body = req.json_as<UpdateStageRequest>();
    return product_answer(product_stage_service().update_current_stage(dir, window_id, nlohmann::json(body.stage_id)));
  }, operate);
  r.post("/stages/reset", [](http::Request& req) {
    const fs::path dir = bridge_project_dir(req.path_param("project_id"));
    return product_answer(product_stage_service().reset_stages(dir, stage_window(req)));
  }, {auth::RequireVideruToken("dangerous")});
  r.post("/stages/{stage_id}/complete", [](http::Request& req) {
    const int64_t stage = stage_param(req);
    const fs::path dir = bridge_project_dir(req.path_param("project_id"));
    const std::string window_id = stage_window(req);
    CompleteStageRequest body;
    if (!req.body.empty()) body = req.json_as<CompleteStageRequest>();
    return product_answer(
        product_stage_service().complete_stage(dir, window_id, nlohmann::json(stage), std::move(body.outputs)));
  }, operate);

  r.post("/dev-requirements/generate", [](http::Request& req) -> http::Task<http::Response> {
    GenerateDevReqRequest body;
    if (!req.body.empty()) body = req.json_as<GenerateDevReqRequest>();
    DevRequirementsRequest request;
    request.strategy = body.strategy;
    request.window_id = plain_window(body.window_id);
    request.hint = body.hint;
    co_return product_answer(co_await generate_dev_requirements(req.path_param("project_id"), std::move(request)));
  }, operate);
  r.post("/dev-requirements/cancel", [](http::Request& req) -> http::Task<http::Response> {
    co_await cancel_dev_requirements(req.path_param("project_id"));
    co_return product_answer({{"ok", true}});
  }, operate);
  r.get("/dev-requirements/result", [](http::Request& req) {
    return product_answer(get_dev_requirements_result(req.path_param("project_id")));
  }, read);

  return r;
}

}  // namespace quorvanel::bridge
