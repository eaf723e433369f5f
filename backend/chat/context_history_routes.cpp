/*
 * Turns one GET request into the arguments of list_context_history and sends its result back as
 * ordered JSON. The limit is parsed before the project is looked up, so a malformed limit is
 * refused with 422 even when the project does not exist. The provider instance comes from the
 * query or, failing that, from the project's settings, which can be read once the record has given
 * the project's path.
 */
#include "backend/chat/context_history_routes.h"

#include <nlohmann/json.hpp>

#include "backend/http/response.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/chat/session_history_service.h"
#include "backend/chat/window_constants.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;

namespace {

// The limit of the query: 5 when absent; 422 as request validation answers when it is not an
// integer.
int64_t context_history_limit(const http::Request& req) {
  auto raw = req.query_param("limit");
  if (!raw) return 5;
  // Space around the number and one leading sign are accepted: " +7 " gives 7 and "-3" gives -3,
  // while "-" or "- 3" fails the digit test.
  const std::string t = trim(*raw);
  const bool signed_text = !t.empty() && (t[0] == '-' || t[0] == '+');
  const std::string digits = signed_text ? t.substr(1) : t;
  if (digits.empty() || !all_digits(digits) || digits.size() > 12) {
    nlohmann::ordered_json fault = {{"type", "int_parsing"},
                                    {"loc", {"query", "limit"}},
                                    {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                                    {"input", *raw}};
    throw http::HttpError::with_ordered_json(422, nlohmann::ordered_json::array({fault}));
  }
  // At most 12 digits get here, far below the int64_t limit, so neither std::stoll nor the
  // negation can overflow. No range is applied: 0 and negative values go on to the caller.
  int64_t value = std::stoll(digits);
  return !t.empty() && t[0] == '-' ? -value : value;
}

}  // namespace

http::Router context_history_routes() {
  http::Router r("/api/projects");
  r.get("/{project_id}/context-history", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    const int64_t limit = context_history_limit(req);
    auto record = project_data::get_project(project_id);
    if (!record)
      return http::Response::ordered_json({{"error", "项目不存在"}, {"items", nlohmann::ordered_json::array()},
                                           {"total", 0}, {"limit", limit}, {"has_more", false}});
    const fs::path project_dir(text_field(*record, "path"));
    std::string module = req.query_param("module").value_or("qa");
    const std::string window_id = req.query_param("window_id").value_or("");
    std::optional<std::string> instance = req.query_param("provider_instance_id");
    // An empty provider_instance_id is treated like an absent one.
    if (!instance || instance->empty()) {
      std::string effective_module = module;
      bool supported = false;
      for (auto m : SUPPORTED_HISTORY_MODULES) supported = supported || m == module;
      // The fallback serves the settings lookup alone; list_context_history still gets the module
      // as the client sent it.
      if (!supported) effective_module = "qa";
      auto stage = chat_module_stage(effective_module);
      instance = ProjectConfig(project_dir)
                     .get_effective_provider_instance_id(stage ? std::optional<std::string>(std::string(*stage))
                                                               : std::nullopt);
    }
    return http::Response::ordered_json(
        list_context_history(project_dir, module, window_id, instance.value_or(""), limit));
  });
  return r;
}

}  // namespace quorvanel
