// backend/files/image_generation_service.h: images made by an OpenAI-style images API
// (text to image, or edits of reference images) and saved into the project's docs/images.
//
// The settings are `image_generation_api` of config.yaml (Config::get/update_...); the key
// only travels in the Authorization header to the configured base address and is never
// shown. Rules that keep the key where it belongs:
//   - a base address must be https://, or http:// to a loopback host (127.x.x.x, localhost,
//     [::1]);
//   - a base address of another origin without a new key drops the stored key (the settings
//     object does this when saving; a test candidate is judged the same way);
//   - an image `url` of an answer is fetched without the Authorization header, over http or
//     https only, and size-capped, as is the API's answer.
// Generated files claim their names exclusively (the next "_n" when taken).
//
// Threads: any thread but the event loop: generate_product_images blocks for up to 120 s
// (plus 60 s per downloaded image) and the setting changes write config.yaml.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::image_generation_service {

inline constexpr int MAX_IMAGE_COUNT = 4;
// Input images sent with one edit request.
inline constexpr size_t MAX_EDIT_IMAGES = 16;
inline constexpr std::array<std::string_view, 4> SUPPORTED_QUALITIES{"low", "medium", "high", "auto"};
inline constexpr std::array<std::string_view, 3> SUPPORTED_OUTPUT_FORMATS{"png", "jpeg", "webp"};

// The settings can't be used ("图片 API 未启用，..." and the other texts).
class ImageGenerationConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The call failed or gave nothing to save.
class ImageGenerationAPIError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusal of a base address that is neither https:// nor http:// to a loopback host.
inline constexpr std::string_view kInsecureBaseUrl = "图片 API 地址只支持 https://（http:// 仅限本机地址）";
// nullopt for an acceptable base address, else kInsecureBaseUrl.
std::optional<std::string> base_url_problem(std::string_view base_url);

// The time limits and size caps of one generation (the defaults are the service's own).
struct ImageApiLimits {
  std::chrono::milliseconds api_timeout{120000};
  std::chrono::milliseconds download_timeout{60000};
  size_t max_response_bytes = 128u << 20;   // the API's answer
  size_t max_download_bytes = 64u << 20;    // one image fetched by its url
  size_t max_input_image_bytes = 50u << 20; // one reference image; larger ones are skipped
};

struct InputImage {
  std::string name;
  std::string data;
  std::string media_type;
};

// The settings without the key, with api_key_set and api_key_masked.
nlohmann::json public_config();
// Applies the settings keys of `updates` (an empty api_key keeps the stored one), saves and
// answers the public view. Throws InvalidInputError (kInsecureBaseUrl) for a base address
// that is not allowed, changing nothing.
nlohmann::json update_config(const nlohmann::json& updates);
// {ok: false, error} for an effective setting without key or address (or with an address not
// allowed), else {ok: true, model, base_url, message}. Nothing is sent.
nlohmann::ordered_json test_config(const std::optional<nlohmann::json>& candidate = std::nullopt);

// The stored settings with the key, overlaid with `candidate` (an empty api_key there keeps
// the stored key, unless the candidate's base address is of another origin), normalised.
nlohmann::json _effective_config(const std::optional<nlohmann::json>& candidate = std::nullopt);
// The file-name stem of a prompt: lower case, runs of anything but a-z, 0-9 and CJK
// ideographs as one "-", trimmed of "-", at most 48 characters.
std::string _slugify(std::string_view prompt);
// The reference images of a message's attachments, in order, at most MAX_EDIT_IMAGES: cached
// images by `cache_id`, else image files by `path` inside the project.
std::vector<InputImage> _collect_input_images(const std::filesystem::path& project_dir,
                                              const nlohmann::json& attachments,
                                              const ImageApiLimits& limits = {});

// Calls the API and saves every returned image into docs/images: {files: [{name, path, size,
// type, generated_at}], mode: "edit" | "generate", model}. `attachments` is the message's list
// (null or [] for none). `count` is clamped to 1..4 (0 and
// below: 1). Throws ImageGenerationConfigError or ImageGenerationAPIError with the user's
// text; files saved before a later failure stay.
nlohmann::ordered_json generate_product_images(const std::filesystem::path& project_dir, std::string_view prompt,
                                               const nlohmann::json& attachments, int count = 1,
                                               const ImageApiLimits& limits = {});

}  // namespace quorvanel::image_generation_service
