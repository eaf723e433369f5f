#include "backend/providers/provider_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/providers/model_list_service.h"
#include "backend/providers/provider_service.h"

namespace quorvanel {
namespace {

using json = nlohmann::json;

void read_config_object(http::JsonReader& r, json& config) {
  r.optional("config", config);
  if (!config.is_object()) r.invalid("config", "dict_type", "Input should be a valid dictionary");
}

struct CreateInstanceBody {
  std::optional<std::string> type;
  json config = json::object();
  void read(http::JsonReader& r) {
    r.optional("type", type);
    read_config_object(r, config);
  }
};

struct UpdateInstanceBody {
  json config = json::object();
  void read(http::JsonReader& r) { read_config_object(r, config); }
};

struct CreateGroupBody {
  std::string name;
  std::vector<std::string> providers;
  std::string strategy = "sequential";
  void read(http::JsonReader& r) {
    r.optional("name", name);
    r.optional("providers", providers);
    r.optional("strategy", strategy);
  }
};

struct UpdateGroupBody {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> providers;
  std::optional<std::string> strategy;
  void read(http::JsonReader& r) {
    r.optional("name", name);
    r.optional("providers", providers);
    r.optional("strategy", strategy);
  }
};

http::Response outcome_answer(const provider_service::Outcome& outcome, bool with_id = false) {
  if (!outcome.ok) return http::Response::ordered_json({{"ok", false}, {"error", outcome.error}});
  nlohmann::ordered_json out = {{"ok", true}};
  if (with_id) out["id"] = outcome.id;
  return http::Response::ordered_json(out);
}

}  // namespace

http::Router provider_routes() {
  http::Router r("/api");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocal("operate")};

  r.get("/provider-schemas", [](http::Request&) { return http::Response::json(provider_service::get_provider_schemas()); });

  r.get("/provider-instances",
        [](http::Request&) { return http::Response::json(provider_service::get_all_provider_instances()); });

  r.post("/provider-instances", [](http::Request& req) {
    const auto body = req.json_as<CreateInstanceBody>();
    return outcome_answer(provider_service::create_provider_instance(body.type.value_or(""), body.config), true);
  }, operate);

  r.put("/provider-instances/{instance_id}", [](http::Request& req) {
    const auto body = req.json_as<UpdateInstanceBody>();
    return outcome_answer(provider_service::update_provider_instance(req.path_param("instance_id"), body.config));
  }, operate);

  r.del("/provider-instances/{instance_id}", [](http::Request& req) {
    return outcome_answer(provider_service::delete_provider_instance(req.path_param("instance_id")));
  }, operate);

  r.post("/provider-instances/{instance_id}/switch", [](http::Request& req) {
    return outcome_answer(provider_service::switch_provider_instance(req.path_param("instance_id")));
  }, operate);

  r.post("/provider-instances/{instance_id}/test", [](http::Request& req) {
    return http::Response::ordered_json(provider_service::test_provider_connection(req.path_param("instance_id")));
  }, operate);

  r.get("/provider-models/{provider_type}", [](http::Request& req) {
    return http::Response::ordered_json({{"models", model_list_service().get_models(req.path_param("provider_type"))}});
  });

  r.get("/fallback-groups",
        [](http::Request&) { return http::Response::json({{"groups", provider_service::get_all_fallback_groups()}}); });

  r.post("/fallback-groups", [](http::Request& req) {
    const auto body = req.json_as<CreateGroupBody>();
    return outcome_answer(provider_service::create_fallback_group(body.name, body.providers, body.strategy), true);
  }, operate);

  r.put("/fallback-groups/{group_id}", [](http::Request& req) {
    const auto body = req.json_as<UpdateGroupBody>();
    return outcome_answer(
        provider_service::update_fallback_group(req.path_param("group_id"), body.name, body.providers, body.strategy));
  }, operate);

  r.del("/fallback-groups/{group_id}", [](http::Request& req) {
    return outcome_answer(provider_service::delete_fallback_group(req.path_param("group_id")));
  }, operate);
  return r;
}

}  // namespace quorvanel
