// backend/foundation/settings/project_config.h: per-project settings, `.kelvory/project-config.json`.
//
// A project overrides the global settings for itself: run limits, the provider instance of
// each stage, the fallback chain, the development engine's execution mode and the
// validation commands. Callers make a fresh ProjectConfig for every use; it reads the file
// when constructed. Each setter writes at once: under the file's lock it re-reads the file,
// applies its own change and writes the result, so changes made in parallel through other
// objects are kept. A file that cannot be parsed reads as empty and is set aside before the
// first write instead of being overwritten.
//
// Threads: any thread but the event loop (the object reads and writes the file); one thread at a
// time per ProjectConfig, which is why callers make one per use.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel {

class SystemPath;

// "product_chat", "product_gen", "coding", "code_review", "audit", "testing", "runtime",
// "verification", in this order.
const std::vector<std::string>& valid_stages();
// enabled true; lint and build `npm run lint` / `npm run build`; playwright disabled.
nlohmann::ordered_json default_validation_config();
// Stands for "unlimited" in effective limits.
inline constexpr int64_t kUnlimited = 999999;

// The per-token price (input + output, US dollars) of a model, or nullopt when the model has
// no price; throws when the price list can't be used at all. Used by the "price_asc" and
// "price_desc" fallback strategies.
using ModelPriceLookup = std::function<std::optional<double>(const std::string& model)>;

// What project settings take from the rest of the application: a process-wide record
// (backend/utils/process_object.h) that start-up makes with the model price service's lookup.
// Made on first use without one, only the user prices of `custom_providers` (input_price and
// output_price per million tokens) count.
struct ProjectConfigHooks {
  ModelPriceLookup model_price;
};

class ProjectConfig {
 public:
  explicit ProjectConfig(std::filesystem::path project_dir);

  const std::filesystem::path& project_dir() const { return project_dir_; }
  // .kelvory/project-config.json, reached through the project's file layer.
  SystemPath config_path() const;

  // Getters: the stored value, else the default (the global settings where they apply).
  int64_t max_sessions() const;
  int64_t max_retries_per_feature() const;
  std::optional<std::string> provider_instance_id() const;
  nlohmann::ordered_json stage_providers() const;
  std::optional<std::string> fallback_group_id() const;
  nlohmann::ordered_json stage_fallback_groups() const;
  std::vector<std::string> fallback_providers() const;
  std::string fallback_strategy() const;
  std::string execution_mode() const;
  nlohmann::ordered_json validation() const;

  // Setters: nullopt removes the key; so do an empty fallback list and the strategy
  // "random". set_execution_mode accepts only "auto", "milestone_review" and "parallel"
  // (std::invalid_argument otherwise, nothing changed).
  void set_max_sessions(std::optional<int64_t> value);
  void set_max_retries_per_feature(std::optional<int64_t> value);
  void set_provider_instance_id(const std::optional<std::string>& value);
  void set_stage_providers(const std::optional<nlohmann::ordered_json>& value);
  void set_fallback_group_id(const std::optional<std::string>& value);
  void set_stage_fallback_groups(const std::optional<nlohmann::ordered_json>& value);
  void set_fallback_providers(const std::optional<std::vector<std::string>>& value);
  void set_fallback_strategy(const std::optional<std::string>& value);
  void set_execution_mode(const std::optional<std::string>& value);
  void set_validation(const std::optional<nlohmann::ordered_json>& value);

  // The instance that runs a stage: the stage's entry, else the project's (even empty), else
  // the global selection.
  std::optional<std::string> get_effective_provider_instance_id(
      const std::optional<std::string>& stage = std::nullopt) const;
  // The ordered fallback chain of a stage, never holding the stage's own instance.
  std::vector<std::string> get_fallback_provider_ids(
      const std::optional<std::string>& stage = std::nullopt) const;

  // The project value when set, else `global_default`; -1 becomes kUnlimited.
  int64_t get_effective_max_sessions(int64_t global_default = 50) const;
  int64_t get_effective_max_retries_per_feature(int64_t global_default = 10) const;

  // A copy of the stored object.
  nlohmann::ordered_json to_dict() const;
  // Merges the keys (unchecked) and writes.
  void update(const nlohmann::ordered_json& values);

  // The validation settings to apply: {"enabled": false} when disabled; detected commands
  // (stored once) when the stored object is empty; the Playwright url pointing at the
  // allocated frontend port when there is one.
  nlohmann::ordered_json get_validation_config();

 private:
  // Re-reads the file under its lock, applies `change`, writes, and keeps the result.
  void change_file(const std::function<void(nlohmann::ordered_json&)>& change);
  const nlohmann::ordered_json* stored(const char* key) const;
  std::vector<std::string> order_by_strategy(std::vector<std::string> candidates,
                                             const std::string& strategy) const;

  std::filesystem::path project_dir_;
  nlohmann::ordered_json data_;
};

}  // namespace quorvanel
