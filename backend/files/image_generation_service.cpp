/*
 * Builds one request to an images API from the stored settings, a prompt and optional reference
 * images, then saves what comes back under the project. Generation, the settings test and the
 * saving of settings share the same address check, and the first two also share one normalised
 * view of the settings. A generation runs in a fixed order: settings are checked, attachments are
 * read, the request is sent, and the answer is decoded or downloaded and written to disk. The
 * collected attachments decide between the JSON generation call and the multipart edit call.
 * Nothing is kept in memory between calls, as state lives in the settings object and on disk.
 */
#include "backend/files/image_generation_service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/origins.h"
#include "backend/http/response.h"
#include "backend/files/image_cache_service.h"
#include "backend/utils/base64.h"
#include "backend/utils/curl_client.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/random_id.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel::image_generation_service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using oj = nlohmann::ordered_json;

const NamedLogger image_generation_log{"image_generation_service"};

// Removes every trailing slash, so `host/v1//` becomes `host/v1`. A string made only of slashes
// becomes empty, which the callers treat as having no address.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The host of an absolute URL, lower case, brackets of an IPv6 literal kept.
std::string url_host(std::string_view url) {
  std::string u = to_lower(trim(url));
  size_t sep = u.find("://");
  if (sep == std::string::npos) return "";
  // The authority ends at the first `/`, `?` or `#`. With none of them the count is huge and
  // substr stops at the end of the string.
  std::string authority = u.substr(sep + 3, u.find_first_of("/?#", sep + 3) - (sep + 3));
  // The last `@` ends the user information, so `localhost@example` yields `example`. Taking the
  // part before it would let a user name pass for a loopback host.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // `[::1]:8080` gives `[::1]`, since the colons inside the brackets must not be taken for the
  // port separator. If `]` is missing, npos + 1 wraps to 0 and the host is empty, which
  // base_url_problem refuses.
  if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The prefix alone is not enough: `127.example` is an ordinary name and fails at its first
  // letter. Requiring digits and exactly three dots leaves the dotted numeric form. The value of
  // each number is not checked.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

bool json_bool(const json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && json_truthy(*it);
}

// "a\"b" in a header parameter, with quotes and line breaks escaped as browsers do.
std::string multipart_quoted(std::string_view text) {
  // An unescaped quote would end the parameter early, and a line break would start a new header
  // line inside the part. Attachment names and media types both go through here because they come
  // from the message.
  std::string out;
  for (char c : text) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

struct ApiBody {
  std::string content_type;
  std::string bytes;
};

ApiBody json_request_body(const oj& fields) {
  return {"application/json", dump_line(fields)};
}

ApiBody multipart_request_body(const oj& fields, const std::vector<InputImage>& images) {
  // The boundary must not occur in any part. Nothing searches the data for it; a fresh random
  // value for each request makes a collision with image bytes improbable.
  const std::string boundary = "----quorvanel" + random_hex(16);
  std::string body;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + it.key() + "\"\r\n\r\n";
    body += json_text(it.value());
    body += "\r\n";
  }
  // The cap is applied here as well as in _collect_input_images, so a longer list passed in is cut
  // rather than sent. Every image uses the same part name, `image`, and their order is kept.
  for (size_t i = 0; i < images.size() && i < MAX_EDIT_IMAGES; ++i) {
    const auto& img = images[i];
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" +
            multipart_quoted(img.name) + "\"\r\nContent-Type: " + multipart_quoted(img.media_type) + "\r\n\r\n";
    body += img.data;
    body += "\r\n";
  }
  // The two dashes after the boundary mark the end of the whole body; without them a receiver
  // would wait for another part.
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

// The text of an error answer: error.message, error.code or the error object; a plain error
// value, or the whole body; for a body that is not JSON its first 500 characters.
std::string api_error_text(const std::string& body) {
  auto parsed = parse_json(body);
  // Invalid bytes are repaired before the cut, so the text placed in the exception message is
  // valid UTF-8.
  if (!parsed) return std::string(utf8_prefix(to_valid_utf8(body), 500));
  if (!parsed->is_object()) return dump_line(*parsed);
  auto err = parsed->find("error");
  if (err != parsed->end() && err->is_object()) {
    // The message is preferred over the code, and an empty value counts as absent: an error with
    // message "" and code "quota" reports `quota`.
    for (const char* key : {"message", "code"}) {
      auto v = err->find(key);
      if (v != err->end() && json_truthy(*v)) return json_text(*v);
    }
    return dump_line(*err);
  }
  if (err != parsed->end() && json_truthy(*err)) return json_text(*err);
  return dump_line(*parsed);
}

// The bytes an image url answers with (200 only), or none (the failure logged).
std::optional<std::string> download_image(const std::string& url, const ImageApiLimits& limits) {
  CurlRequest req;
  req.method = "GET";
  req.url = url;
  req.protocols = "http,https";  // never file:// or other schemes
  req.total_timeout = limits.download_timeout;
  req.max_body = limits.max_download_bytes;
  CurlClient client;
  CurlResponse r = client.perform(req);
  if (!r.ok()) {
    image_generation_log()->warn("下载图片 API URL 结果失败: {}", r.message());
    return std::nullopt;
  }
  if (r.status != 200) {
    image_generation_log()->warn("下载图片 API URL 结果失败: HTTP {}", r.status);
    return std::nullopt;
  }
  return std::move(r.body);
}

oj save_response_images(const fs::path& project_dir, const json& answer, std::string_view prompt,
                        const std::string& output_format, const ImageApiLimits& limits) {
  oj files = oj::array();
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  // An answer of another shape gives an empty list before the folder is created. The caller turns
  // an empty list into an error, so this is not a silent success.
  if (!answer.is_object() || data == answer.end() || !data->is_array()) return files;
  const fs::path images_dir = safe_make_dirs(project_dir, "docs/images", "image folder");
  // Only jpeg has a different file suffix. The same value also goes into the record's `type`, so a
  // jpeg image is reported there as `jpg`.
  const std::string suffix = output_format == "jpeg" ? "jpg" : output_format;
  std::string stem = _slugify(prompt);
  // A prompt with no usable characters, such as `!!!`, has an empty slug, and the file name would
  // otherwise start with an underscore.
  if (stem.empty()) stem = "image";
  // Taken once before the loop, so all images of one answer share a stamp and differ by their
  // position.
  const std::string stamp = format_local(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
  size_t position = 0;
  for (const auto& item : *data) {
    // Counted before any skip, so the number is the item's place in the answer. If the first of
    // two items can't be decoded, the second is still saved as `_2`.
    ++position;
    if (!item.is_object()) continue;
    std::optional<std::string> bytes;
    const std::string b64 = text_field(item, "b64_json");
    const std::string url = text_field(item, "url");
    // Inline data wins over a url. When it fails to decode, the item is dropped and its url is not
    // tried.
    if (!b64.empty()) {
      bytes = base64_decode(b64);
      if (!bytes) image_generation_log()->warn("图片 API 返回的 b64_json 无法解码，跳过第 {} 项", position);
    } else if (!url.empty()) {
      bytes = download_image(url, limits);
    }
    if (!bytes) continue;
    const std::string base = stem + "_" + stamp + "_" + std::to_string(position);
    // The callback supplies a name for each attempt: n = 0 gives `cat_STAMP_1.png`, and n = 1
    // gives `cat_STAMP_1_2.png`. The record below takes its name from the returned path because
    // the first choice may have been taken.
    fs::path written = write_new_file(images_dir, [&](size_t n) {
      return n == 0 ? base + "." + suffix : base + "_" + std::to_string(n + 1) + "." + suffix;
    }, *bytes);
    const std::string name = written.filename().string();
    oj record = oj::object();
    record["name"] = name;
    record["path"] = "docs/images/" + name;
    record["size"] = bytes->size();
    record["type"] = suffix;
    record["generated_at"] = local_isoformat();
    files.push_back(std::move(record));
  }
  return files;
}

}  // namespace

std::optional<std::string> base_url_problem(std::string_view base_url) {
  std::string u = to_lower(trim(base_url));
  std::string host = url_host(u);
  if (u.starts_with("https://") && !host.empty()) return std::nullopt;
  if (u.starts_with("http://") && is_loopback_host(host)) return std::nullopt;
  return std::string(kInsecureBaseUrl);
}

json public_config() { return config().get_image_generation_api_config(false); }

json update_config(const json& updates) {
  if (updates.is_object()) {
    auto it = updates.find("base_url");
    if (it != updates.end() && it->is_string()) {
      // The stripped copy serves only the check, and `updates` is passed on as received;
      // _effective_config strips the slashes again when reading. An empty or slashes-only address
      // skips the check. The check must stay ahead of the write so that a refusal leaves the
      // settings unchanged.
      std::string base = without_trailing_slashes(trim(it->get<std::string>()));
      if (!base.empty())
        if (auto problem = base_url_problem(base)) throw InvalidInputError(*problem);
    }
  }
  return config().update_image_generation_api_config(updates);
}

json _effective_config(const std::optional<json>& candidate) {
  json cfg = config().get_image_generation_api_config(true);
  const json defaults = default_image_generation_api();
  if (candidate && candidate->is_object()) {
    // Must be read before the overlay loop, which replaces base_url in the same object; afterwards
    // the comparison would be between the new origin and itself.
    const std::string old_origin = origin_of(json_text_at(cfg, "base_url"));
    bool new_key = false;
    for (auto it = candidate->begin(); it != candidate->end(); ++it) {
      // Skipping an empty key leaves the stored one in place and new_key false, so the origin rule
      // below still applies to it.
      if (it.key() == "api_key" && !json_truthy(it.value())) continue;
      if (it.key() == "api_key") new_key = true;
      cfg[it.key()] = it.value();
    }
    // A candidate address of another origin has no key of its own unless it brings one (an
    // address of slashes only is no address: the test says so instead).
    std::string base = json_text_at(cfg, "base_url");
    // An emptied address means the default one will be used, so the default's origin is what the
    // stored key is judged against.
    if (base.empty()) base = defaults["base_url"].get<std::string>();
    if (!new_key && !without_trailing_slashes(base).empty() && origin_of(base) != old_origin) cfg["api_key"] = "";
  }
  std::string base = json_text_at(cfg, "base_url");
  // The default is filled in before slashes are stripped. An empty address therefore becomes the
  // default, while `///` ends up empty and is refused later by test_config or
  // generate_product_images.
  if (base.empty()) base = defaults["base_url"].get<std::string>();
  cfg["base_url"] = without_trailing_slashes(base);
  for (const char* key : {"model", "size", "quality"})
    if (json_text_at(cfg, key).empty()) cfg[key] = defaults[key];
  std::string format = to_lower(json_text_at(cfg, "output_format"));
  // Lower-casing lets `PNG` match SUPPORTED_OUTPUT_FORMATS, whose comparison is exact. The quality
  // setting keeps its case.
  cfg["output_format"] = format.empty() ? "png" : format;
  return cfg;
}

oj test_config(const std::optional<json>& candidate) {
  json cfg = _effective_config(candidate);
  oj out = oj::object();
  auto refuse = [&](std::string_view error) {
    out["ok"] = false;
    out["error"] = error;
    return out;
  };
  // The key is checked before the address, so a candidate that moved to another origin without a
  // key is reported as lacking one. The enabled flag, quality and output format are not examined
  // here, though generation does check them.
  if (json_text_at(cfg, "api_key").empty()) return refuse("未设置图片 API Key");
  const std::string base = json_text_at(cfg, "base_url");
  if (base.empty()) return refuse("未设置图片 API 地址");
  if (auto problem = base_url_problem(base)) return refuse(*problem);
  out["ok"] = true;
  out["model"] = cfg["model"];
  out["base_url"] = base;
  out["message"] = "图片 API 配置完整；实际可用性将在生成时由端点返回结果确认。";
  return out;
}

std::string _slugify(std::string_view prompt) {
  const std::string text = to_valid_utf8(to_lower(trim(prompt)));
  std::string slug;
  bool in_run = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the sequence length, which relies on the text having been made
    // valid UTF-8 above. Continuation bytes are never looked at as lead bytes because i advances
    // by the whole length.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    uint32_t cp = c;
    // Joins the payload bits of three bytes: E7 8C AB gives 0x7000 | 0x300 | 0x2B = 0x732B, which
    // is kept. The kept range needs three bytes for each character, so other lengths need no
    // decoding.
    if (len == 3) cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (len == 3 && cp >= 0x4E00 && cp <= 0x9FFF);
    if (keep) {
      slug.append(text, i, len);
      // in_run makes a whole run of dropped characters produce one dash: `A cat,  2!` becomes
      // `a-cat-2-`, and trimming leaves `a-cat-2`.
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
    i += len;
  }
  auto trim_dashes = [](std::string_view s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string_view::npos) return std::string();
    return std::string(s.substr(b, s.find_last_not_of('-') + 1 - b));
  };
  slug = trim_dashes(slug);
  // Trimmed a second time because the cut can fall just after a dash. The first trim has to come
  // before the cut so that a leading dash doesn't use up part of the 48.
  slug = trim_dashes(utf8_prefix(slug, 48));
  return slug;
}

std::vector<InputImage> _collect_input_images(const fs::path& project_dir, const json& attachments,
                                              const ImageApiLimits& limits) {
  std::vector<InputImage> images;
  if (!attachments.is_array()) return images;
  // Reads no more than the cap and uses the truncated flag to detect a larger file. Such a file is
  // dropped whole, since a cut image would be of no use to the API.
  auto read_capped = [&](const fs::path& path) -> std::optional<std::string> {
    bool truncated = false;
    auto bytes = read_file_prefix(path, limits.max_input_image_bytes, &truncated);
    if (bytes && truncated) {
      image_generation_log()->warn("参考图片过大，已跳过: {}", path.string());
      return std::nullopt;
    }
    return bytes;
  };
  for (const auto& att : attachments) {
    // Counts collected images, not attachments, so skipped entries don't use up the limit.
    if (images.size() >= MAX_EDIT_IMAGES) break;
    if (!att.is_object()) continue;
    std::string name = text_field(att, "name");
    if (name.empty()) name = "image.png";
    const std::string cache_id = text_field(att, "cache_id");
    if (!cache_id.empty()) {
      if (auto cached = image_cache_service::get_path(cache_id)) {
        if (auto bytes = read_capped(*cached)) {
          images.push_back({name, std::move(*bytes),
                            image_cache_service::image_media_type(cached->filename().string()).value_or("image/png")});
        }
        // Once a cache id resolves, the entry is finished even if reading failed or the file was
        // too large. Only an id that doesn't resolve falls through to `path`.
        continue;
      }
    }
    const std::string rel = text_field(att, "path");
    if (rel.empty()) continue;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::absolute(project_dir), ec);
    if (ec) continue;
    // Both sides are made canonical before the comparison, so `..` and symbolic links are judged
    // by where they lead. An absolute `path` replaces the root in the join and passes only if it
    // lies inside the project.
    fs::path target = fs::weakly_canonical(root / rel, ec);
    if (ec || !path_is_within(root, target) || !fs::is_regular_file(target, ec)) continue;
    std::string media = text_field(att, "type");
    // The type stated in the attachment wins, and the file's own name is consulted only when there
    // is none. Anything not `image/` is left out without an error.
    if (media.empty()) media = http::mime_type_for(target);
    if (!media.starts_with("image/")) continue;
    if (auto bytes = read_capped(target)) images.push_back({name, std::move(*bytes), media});
  }
  return images;
}

oj generate_product_images(const fs::path& project_dir, std::string_view prompt, const json& attachments,
                           int count, const ImageApiLimits& limits) {
  // One snapshot serves the whole call, so a settings change during the request can't mix old and
  // new values. All the setting checks come before any file is read or anything is sent.
  const json cfg = _effective_config();
  if (!json_bool(cfg, "enabled")) throw ImageGenerationConfigError("图片 API 未启用，请先到设置页配置图片生成 API");
  const std::string api_key = json_text_at(cfg, "api_key");
  if (api_key.empty()) throw ImageGenerationConfigError("图片 API Key 未配置，请先到设置页配置");
  const std::string quality = json_text_at(cfg, "quality");
  if (std::find(SUPPORTED_QUALITIES.begin(), SUPPORTED_QUALITIES.end(), quality) == SUPPORTED_QUALITIES.end())
    throw ImageGenerationConfigError("图片 API 质量参数无效");
  const std::string output_format = json_text_at(cfg, "output_format");
  if (std::find(SUPPORTED_OUTPUT_FORMATS.begin(), SUPPORTED_OUTPUT_FORMATS.end(), output_format) ==
      SUPPORTED_OUTPUT_FORMATS.end())
    throw ImageGenerationConfigError("图片 API 输出格式仅支持 png/jpeg/webp");
  const std::string base = json_text_at(cfg, "base_url");
  if (auto problem = base_url_problem(base)) throw ImageGenerationConfigError(*problem);

  // A count of -3 becomes 1 and 9 becomes 4.
  const int n = std::clamp(count <= 0 ? 1 : count, 1, MAX_IMAGE_COUNT);
  const std::vector<InputImage> inputs = _collect_input_images(project_dir, attachments, limits);

  oj fields = oj::object();
  fields["model"] = cfg["model"];
  fields["prompt"] = trim(prompt);
  fields["n"] = n;
  fields["size"] = cfg["size"];
  fields["quality"] = quality;
  fields["output_format"] = output_format;

  // Depends on the images actually collected: if every attachment was skipped, the call becomes a
  // plain generation and `mode` reports `generate`.
  const std::string endpoint = inputs.empty() ? "images/generations" : "images/edits";
  // A base that already ends in `/v1` is not given a second one: `host/v1` leads to
  // `host/v1/images/edits`, and `host/api` to `host/api/v1/images/edits`.
  const std::string url = base.ends_with("/v1") ? base + "/" + endpoint : base + "/v1/" + endpoint;
  ApiBody body = inputs.empty() ? json_request_body(fields) : multipart_request_body(fields, inputs);

  CurlRequest req;
  req.method = "POST";
  req.url = url;
  req.protocols = "http,https";
  req.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", body.content_type}};
  req.body = std::move(body.bytes);
  req.total_timeout = limits.api_timeout;
  req.max_body = limits.max_response_bytes;
  CurlClient client;
  CurlResponse r = client.perform(req);
  // Covers failures of the transfer itself; an HTTP error status is a completed transfer and is
  // handled after this block. Timeouts and connection failures get their own texts because the
  // user can act on them differently.
  if (!r.ok()) {
    switch (r.failure) {
      case CurlFailure::kTimeout:
      case CurlFailure::kIdleTimeout:
        throw ImageGenerationAPIError("图片 API 调用超时，请稍后重试或降低图片数量/尺寸");
      case CurlFailure::kResolve:
      case CurlFailure::kConnect:
      case CurlFailure::kProxy:
        throw ImageGenerationAPIError("无法连接图片 API 端点: " + r.message());
      default:
        throw ImageGenerationAPIError("图片 API 调用失败: " + r.message());
    }
  }
  if (r.status < 200 || r.status > 299)
    throw ImageGenerationAPIError("图片 API 返回 HTTP " + std::to_string(r.status) + ": " + api_error_text(r.body));
  auto answer = parse_json(r.body);
  if (!answer) throw ImageGenerationAPIError("图片 API 调用失败: 返回内容不是 JSON");

  oj files = save_response_images(project_dir, *answer, prompt, output_format, limits);
  // One saved image is enough for success, so the list may be shorter than the requested count.
  // The error is raised only when no item could be saved.
  if (files.empty()) throw ImageGenerationAPIError("图片 API 未返回可保存的图片数据");
  oj out = oj::object();
  out["files"] = std::move(files);
  out["mode"] = inputs.empty() ? "generate" : "edit";
  out["model"] = cfg["model"];
  return out;
}

}  // namespace quorvanel::image_generation_service
