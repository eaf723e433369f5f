// backend/main/service_wiring.h: hands the global settings to the services that read them
// through hooks (prices, the cloud client's application proxy, project fallback ordering),
// and the exchange rates to the usage store.
#pragma once

namespace quorvanel {

// Installs the hooks once the settings are loaded; every hook reads `config` afresh.
void wire_settings_into_services();

}  // namespace quorvanel
