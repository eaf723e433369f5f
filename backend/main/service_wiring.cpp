#include "backend/main/service_wiring.h"

#include "backend/config/config.h"
#include "backend/project_config/project_config.h"
#include "backend/services/cloud_http.h"
#include "backend/services/exchange_rate_service.h"
#include "backend/services/model_pricing_service.h"
#include "backend/utils/json_io.h"

namespace quorvanel {

void wire_settings_into_services() {
  PricingSettings pricing;
  pricing.custom_providers = [] { return config().custom_providers(); };
  pricing.provider = [] { return config().provider(); };
  pricing.selected_custom_id = [] { return config().selected_custom_id().value_or(""); };
  pricing.current_model = [] { return config().get_current_model(); };
  model_pricing_service().set_settings(std::move(pricing));
  use_exchange_rates_for_usage();

  set_cloud_proxy_config_source([] {
    nlohmann::json p = config().get_proxy_config();
    CloudProxyConfig out;
    if (!p.is_object()) return out;
    auto enabled = p.find("enabled");
    out.enabled = enabled != p.end() && enabled->is_boolean() && enabled->get<bool>();
    out.http_proxy = text_field(p, "http_proxy");
    out.https_proxy = text_field(p, "https_proxy");
    return out;
  });

  // The price of a fallback candidate: per-token input plus output price of its model.
  set_model_price_lookup([](const std::string& model) -> std::optional<double> {
    auto found = model_pricing_service().get_pricing_with_source(model);
    if (found.source == "default") return std::nullopt;  // the model is in no price list
    return found.price.input + found.price.output;
  });
}

}  // namespace quorvanel
