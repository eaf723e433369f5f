// backend/providers/model_list_service.h: the models the settings page offers per provider
// type (GET /api/provider-models/{provider_type}).
//
// Outside standalone mode the list is the vendor cloud's model catalogue (GET
// CLOUD_BASE_URL + "/models"), held in memory and in the cache file cloud_model_list.json of
// the data folder, fetched at start and then once per sync interval; a failed fetch keeps the
// catalogue it had. In standalone mode, and for a type the catalogue does not hold, the list
// is taken from the public model price list of the price service.
//
//   nlohmann::ordered_json models = model_list_service().get_models("claude");
//
// The fetch is bounded (10 s to connect and between bytes, 30 s in all, an answer of at most
// 8 MiB) and runs on the worker pool, one at a time: a second caller gets false at once.
//
// Threads: get_models and sync_from_cloud on any thread but the event loop (the price list
// may load, the fetch blocks); start_sync_loop and stop_sync_loop on the event loop. Readers
// of the catalogue take no lock: a sync replaces the whole map in one step.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/foundation/settings/deployment.h"

namespace quorvanel {

inline constexpr std::chrono::seconds CLOUD_SYNC_INTERVAL{86400};

// Which price-list keys belong to a provider type (compared in lower case).
struct ProviderPattern {
  std::string_view type;
  std::vector<std::string_view> bare_prefixes;   // keys without "/"
  std::vector<std::string_view> slash_prefixes;
  std::vector<std::string_view> excluded_prefixes;
};
const std::vector<ProviderPattern>& provider_patterns();

// Model ids left out of the extracted list (lower case).
extern const std::array<std::string_view, 19> DEFAULT_HIDDEN_PREFIXES;
extern const std::array<std::string_view, 1> DEFAULT_HIDDEN_SUFFIXES;

// The models of a type in a raw price list (an object keyed by model name), highest output
// price first; [] for a type without pattern.
nlohmann::ordered_json extract_price_list_models(const nlohmann::ordered_json& price_list, std::string_view provider_type);

struct ModelListOptions {
  std::optional<DeploymentMode> mode;             // nullopt: deployment_mode()
  std::optional<std::string> cloud_base_url;      // nullopt: cloud_base_url()
  std::optional<std::filesystem::path> data_dir;  // nullopt: the backend's data folder
  std::chrono::milliseconds sync_interval = CLOUD_SYNC_INTERVAL;
  // The raw price list; nullopt: get_raw_data of model_pricing_service().
  std::function<nlohmann::ordered_json()> price_list;
};

class ModelListService {
 public:
  // Outside standalone mode the cache file is read here (blocking).
  explicit ModelListService(ModelListOptions options = {});
  ~ModelListService();
  ModelListService(const ModelListService&) = delete;
  ModelListService& operator=(const ModelListService&) = delete;

  // The model list of a type; never fails.
  nlohmann::ordered_json get_models(std::string_view provider_type) const;
  // One fetch of the cloud catalogue: true when it was fetched and stored.
  bool sync_from_cloud();
  // Starts the sync task on the event loop (one sync at once, then one per interval) unless
  // one runs; stop_sync_loop ends it.
  void start_sync_loop();
  void stop_sync_loop();
  bool sync_loop_running() const;

  struct Core;
  struct LoopState;

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<LoopState> loop_;
};

// The process-wide service (backend/utils/process_object.h), made with the defaults on first
// use (tests make their own).
ModelListService& model_list_service();

}  // namespace quorvanel
